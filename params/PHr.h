#pragma once

#include "params/Param.h"

// A heading line inside a page: drawn as the open/close heading of a section of `columns`
// columns while collapsible, else as a plain separator.
class PHr : public Param {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitHeading(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitHeading(*this); }

    PHr(Model* owner, std::int32_t id, const char* heading, int columns);

    // The heading followed by "|".
    std::optional<std::string> itemText(int viewer, int item) const override;
    bool isAtDefault() const override { return true; }

    std::atomic<bool> collapsible{true};
    const int columns;
};
