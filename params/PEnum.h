#pragma once

#include "params/ValueParam.h"
#include "tables/OptionEntry.h"

// A choice from an option table; the value is the chosen entry's value, -9999 for no choice.
// With allowUnknown it can keep a value its table does not hold (a sound card saved in the
// settings but not plugged in), shown as an extra entry with " (not detected)". Without it the
// row is strict: a value its table does not list is refused and the current choice stays (a
// settings-file text that names no option restores the default instead).
class PEnum : public ValueParam<std::int32_t> {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitEnum(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitEnum(*this); }

    static constexpr std::int32_t noChoice = -9999;
    static constexpr std::size_t maxChoiceText = 128;

    PEnum(Model* owner, std::int32_t id, OptionTable options, bool allowUnknown, std::int32_t normScale,
        std::int32_t defaultValue, const ParamKey& key, const ParamName& section, const ParamName& keyName,
        const ParamItemList& items, ParamKind kind = 12);

    // Replaces the table (its size with it) and applies the current choice again by its name.
    void setOptions(OptionTable table);
    // Not a valid option position; for kind 12 with a non-empty table and no unknown entry it
    // first writes a diagnostic line to the standard error stream.
    bool isIndexOutOfRange(std::int32_t position) const;
    std::string choiceName() const;
    std::string choiceLabel() const;
    // The table the row offers.
    OptionTable options() const noexcept { return options_; }
    // Called by the web interface's control API after it set a kind-13 value for a viewer; the
    // base row has nothing to do.
    virtual int guiHook(int viewer) { return 0; }

    std::optional<std::string> itemText(int viewer, int item) const override;
    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;
    int itemState(int viewer) override { return optionsChangedFor.take(viewer) ? 1 : 0; }
    int itemValue(int viewer) const override { return optionsChangedFor.test(viewer) ? 1 : 0; }
    bool isSavedAtLevel(int viewer) const override;
    std::string valueText(int valueIndex) const override;
    std::string displayText() const override;
    float normalizedValue(int valueIndex) const override;
    Param& refreshHook(int viewer) override;
    // Chooses by value; the last matching entry counts. True when the live value or the
    // unknown state changed. A strict row refuses a value its table does not list.
    bool setValue(std::int32_t v) override;
    // Listed values, and any value while the row keeps unknown ones.
    bool isInRange(std::int32_t v) const override;
    // A text that names no option restores the default on a strict row.
    bool setValueText(std::string_view text, int valueIndex) override;
    std::optional<std::string> formatItem(int viewer, int item, std::int32_t v) const override;
    bool acceptsKind() const override { return ParamKinds::isEnumeration(kind); }
    bool equals(std::int32_t a, std::int32_t b) const override { return a == b; }
    // The value of the last entry whose name equals the text without its trailing blanks, or
    // -9999; records the text as the choice name and "<text> (not detected)" as its label.
    std::optional<std::int32_t> parse(std::string_view text, int valueIndex) override;
    std::int32_t fromNormalized(float position, int valueIndex) const override;

    const bool allowUnknown;
    const std::int32_t normScale;
    std::atomic<bool> unknownActive{false};
    ViewerFlags optionsChangedFor{true};

protected:
    // The texts of the choice: the name is what the settings file keeps, the label what is shown.
    void setChoice(std::string_view name, std::string_view label);

private:
    int findLast(std::int32_t v) const;

    OptionTable options_;
    mutable std::mutex choiceMutex_; // guards the two choice texts
    std::string unknownName_;
    std::string unknownDisplay_;
};
