#pragma once

#include "params/TextValueParam.h"

// A text only the program writes (a read-out or an explanatory line): never typed into, saved
// or listed. With maxLength 0 it shows only the label of its item.
class PDisplayText : public TextValueParam {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitDisplayText(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitDisplayText(*this); }

    PDisplayText(
        Model* owner, std::int32_t id, int maxLength, std::string_view initialText, const ParamItemList& items);

    // Width: maxLength plus the characters the item's format adds around the value.
    void widgetHook() override;
    int labelLength(int viewer) const override;
    int width() const override { return displayWidth.load(std::memory_order_relaxed); }
    bool setFromText(std::string_view text, bool alreadyHashed) override;
    bool supportsNewline() const override { return newlineSupported.load(std::memory_order_relaxed); }
    bool acceptsKind() const override { return kind == ParamKinds::displayText; }

    std::atomic<int> displayWidth;
};
