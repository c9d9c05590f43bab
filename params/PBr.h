#pragma once

#include "params/Param.h"

// A break in the page layout: the start of a block of `columns` columns when startsColumns is
// set, otherwise a line break (a plain one with newLine, one that keeps an empty space without).
// Never registered: its identifier is always -1.
class PBr : public Param {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitLineBreak(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitLineBreak(*this); }

    PBr(Model* owner, bool newLine, bool startsColumns, int columns);

    // The empty text.
    std::optional<std::string> itemText(int viewer, int item) const override;

    const bool newLine;
    const bool startsColumns;
    const int columns;
};
