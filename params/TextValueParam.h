#pragma once

#include "params/ParamTextfield.h"
#include "params/ValueParam.h"

// The value base of the text parameters: four text copies of at most maxLength bytes each
// (longer texts are cut), compared over their first maxLength bytes, with the text-field face.
class TextValueParam : public ValueParam<std::string>, public ParamTextfield {
public:
    TextValueParam(Model* owner, std::int32_t id, ParamKind kind, int maxLength, std::string_view defaultText,
        const ParamItemList& items, const ParamKey& key = {}, const ParamName& section = {},
        const ParamName& keyName = {});

    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;
    void writeWidgetWords(WordWriter& words) override;
    std::string valueText(int valueIndex) const override { return value(kindLive); }
    std::string displayText() const override { return value(kindLive); }
    float normalizedValue(int) const override { return -1.0F; }
    // The item as a printf format with the text as its one argument.
    std::optional<std::string> formatItem(int viewer, int item, std::string_view v) const override;
    bool equals(std::string_view a, std::string_view b) const override;
    void store(ValueCell<std::string>& copy, std::string_view v) override;
    std::optional<std::string> parse(std::string_view text, int) override { return std::string(text); }
    std::string fromNormalized(float, int) const override { return {}; }
    std::string fieldText(int) const override { return value(kindLive); }

    const int maxLength; // bytes a value can hold
    std::atomic<bool> newlineSupported{false};
};
