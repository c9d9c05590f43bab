#pragma once

#include "params/ParamSlider.h"
#include "params/ParamTextfield.h"
#include "params/ValueParam.h"
#include "tables/OptionEntry.h"

#include <cstdint>
#include <limits>

// A whole-number setting (signed 64-bit) moved with a slider and step keys or typed in.
// PHex and PDec change how it is typed and shown.
class PInt : public ValueParam<std::int64_t>, public ParamSlider, public ParamTextfield {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitInt(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitInt(*this); }

    PInt(Model* owner, std::int32_t id, ParamKind kind, std::int64_t minimum, std::int64_t maximum,
        std::uint64_t normScale, std::int64_t defaultValue, const ParamKey& key, const ParamName& section,
        const ParamName& keyName, const ParamItemList& items);

    std::int64_t current() const { return value(kindLive); }

    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;
    void writeWidgetWords(WordWriter& words) override;
    void widgetHook() override;
    std::string valueText(int valueIndex) const override;
    std::string displayText() const override;
    float normalizedValue(int valueIndex) const override;

    // Snaps to the end values while their texts are set; the limits are the callers' check.
    bool setValue(std::int64_t v) override;
    std::optional<std::string> formatItem(int viewer, int item, std::int64_t v) const override;
    bool acceptsKind() const override;
    bool equals(std::int64_t a, std::int64_t b) const override { return a == b; }
    // Settings text: whole numbers exactly, other numbers as atof truncated toward zero; the
    // result is clamped to the limits. A text that is not a number (nan) is refused.
    std::optional<std::int64_t> parse(std::string_view text, int valueIndex) override;
    std::int64_t fromNormalized(float position, int valueIndex) const override;
    bool isInRange(std::int64_t v) const override;

    float position(std::int32_t valueKind) const override;
    bool isAtCopy(std::int32_t valueKind) const override { return current() == value(valueKind); }
    float stepCount() const override;
    bool setFromSlider(float position) override;

    int width() const override { return textWidth; }
    int maxDigits() const override { return widthDigits; }
    // Typed whole number (NumberText::typedWholeNumber) minus displayOffset; refused when it is
    // empty, no whole number or outside the limits. A refused text is told to the operator with
    // the reason: typedNotation when it is no number the box takes, else the range.
    bool setFromText(std::string_view text, bool alreadyHashed) override;
    // What a text typed into the row's box must be: "a whole number" (PHex: hexadecimal digits).
    virtual std::string_view typedNotation() const { return "a whole number"; }
    std::string fieldText(int viewer) const override;
    std::string typedRange() const override;
    std::string valueRange() const override;

    std::int64_t minimum;
    std::int64_t maximum;
    std::uint64_t normScale; // the value at normalised position 1.0
    std::int64_t displayOffset = 0; // added wherever the value is shown as a number
    int digits = 20; // characters a typed value may have
    int textWidth = -1; // -1 until widgetHook ran
    int widthDigits = -1;
    std::int64_t lowEndValue = std::numeric_limits<std::int64_t>::min();
    std::int64_t highEndValue = std::numeric_limits<std::int64_t>::max();
    const char* lowEndText = nullptr; // shown instead of the number at the low end
    const char* highEndText = nullptr;
    bool blankEnabled = false; // blankValue shows as an empty text in item texts
    bool blankInField = false; // ... and in the text field
    std::int64_t blankValue = 0;
    // A state's words (the stream state: "Receiving"), shown in item texts in place of its number
    // where the table names the value; the text field and the value stay the number.
    OptionTable valueNames{};

protected:
    // Typed text to a value (before the range check); no value: the text is no number of the
    // box's notation.
    virtual std::optional<std::int64_t> typedValue(std::string_view text) const;
    virtual bool unsignedRange() const { return false; }
    virtual std::string fieldNumber(std::int64_t v) const;
    std::int64_t clampToLimits(std::int64_t v) const;
};
