#pragma once

#include "params/ValueParam.h"

// An on/off setting or status lamp: style 0 check box, 1 switch, 2 status lamp (never saved,
// never edited).
class PBool : public ValueParam<bool> {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitBool(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitBool(*this); }

    PBool(Model* owner, std::int32_t id, bool defaultValue, int style, const ParamKey& key, const ParamName& section,
        const ParamName& keyName, const ParamItemList& items);

    // The live value while the row is operable, else false.
    bool isActiveAndSet() const;

    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;
    void writeWidgetWords(WordWriter& words) override;
    WidgetType widgetType() const override;
    std::string valueText(int valueIndex) const override;
    std::string displayText() const override;
    float normalizedValue(int valueIndex) const override;
    std::optional<std::string> formatItem(int viewer, int item, bool v) const override;
    bool acceptsKind() const override { return kind == ParamKinds::boolean; }
    bool equals(bool a, bool b) const override { return a == b; }
    // A decimal integer text; any non-zero number is true.
    std::optional<bool> parse(std::string_view text, int valueIndex) override;
    bool fromNormalized(float position, int valueIndex) const override { return position >= 0.5F; }

    const int style;
    std::atomic<bool> showInverted{false};
};
