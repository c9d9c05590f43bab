#pragma once

#include "params/ParamSlider.h"
#include "params/ParamTextfield.h"
#include "params/ValueParam.h"

#include <limits>

// A fractional setting (32-bit float) with a power-law slider, optional end values that carry a
// text ("off", "always", "never"), a typed form and a settings-file form. The number a viewer
// sees and types is value x displayScale x auxScale + displayOffset.
class PFloat : public ValueParam<float>, public ParamSlider, public ParamTextfield {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitFloat(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitFloat(*this); }

    PFloat(Model* owner, std::int32_t id, ParamKind kind, float minimum, float maximum, float normScale,
        float defaultValue, int digits, float curve, const ParamKey& key, const ParamName& section,
        const ParamName& keyName, const ParamItemList& items, float displayScale);

    float current() const { return value(kindLive); }
    // Second display factor, set by the routines that apply settings.
    void setAuxValue(float factor);
    virtual void setMinimum(float x);
    virtual void setMaximum(float x);
    virtual PFloat& setLowEnd(float x, const char* text);
    virtual PFloat& setHighEnd(float x, const char* text);
    // Slider position of a value and value at a slider position.
    virtual float sliderPosition(float v) const;
    virtual float sliderValue(float p) const;

    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;
    void writeWidgetWords(WordWriter& words) override;
    void widgetHook() override;
    // "%.09f" without trailing zeros and point, plus " (end text)" at an end value.
    std::string valueText(int valueIndex) const override;
    std::string displayText() const override;
    float normalizedValue(int valueIndex) const override;

    // Snaps to the end values; refuses non-finite values.
    bool setValue(float v) override;
    std::optional<std::string> formatItem(int viewer, int item, float v) const override;
    bool acceptsKind() const override { return ParamKinds::isFloat(kind); }
    bool equals(float a, float b) const override { return a == b; }
    // "(off)" or "(none)" reads as the end value whose text is "off" or "none"; otherwise the
    // leading number. Non-finite results are refused; finite values are not clamped.
    std::optional<float> parse(std::string_view text, int valueIndex) override;
    float fromNormalized(float position, int valueIndex) const override;
    bool isInRange(float v) const override;

    float position(std::int32_t valueKind) const override { return sliderPosition(value(valueKind)); }
    bool isAtCopy(std::int32_t valueKind) const override { return current() == value(valueKind); }
    float stepCount() const override;
    bool setFromSlider(float position) override;
    void stepSizes(int& normal, int& normalDrag, int& fast) const override;

    int width() const override { return textWidth; }
    int maxDigits() const override { return maxChars; }
    // A refused text is told to the operator with the range.
    bool setFromText(std::string_view text, bool alreadyHashed) override;
    std::string fieldText(int viewer) const override;
    std::string typedRange() const override;
    std::string valueRange() const override;

    float minimum;
    float maximum;
    float sliderMinimum;
    float sliderMaximum;
    float normScale;
    float curve;
    float displayScale;
    float auxScale = 1.0F;
    float displayOffset = 0.0F;
    int digits;
    float digitScale; // slider steps per shown unit: 10^digits
    int textWidth = -1;
    int maxChars = -1;
    bool zeroAtBottom = false;
    float lowEndValue = std::numeric_limits<float>::min();
    float highEndValue = std::numeric_limits<float>::max();
    float lowEndLimit = std::numeric_limits<float>::min();
    float highEndLimit = std::numeric_limits<float>::max();
    const char* lowEndText = nullptr;
    const char* highEndText = nullptr;

protected:
    // The end of every typed value's road: a value that `fits` is set and committed as the user's
    // edit, any other is told to the operator with the typed range and left alone.
    bool takeTyped(std::string_view text, float value, bool fits);
    float shownNumber(float v) const { return v * displayScale * auxScale + displayOffset; }
    void announce();
    // Item-text clean-up: a zero shows no sign, a factor of exactly 1 shows no factor.
    static void cleanSignsOf(std::string& text);
    // The conversion the text field prints with: the first floating conversion of item 0 ('s'
    // taken as 'f'), else "%f".
    static std::string fieldConversionOf(const ParamItemList& items);
};
