#pragma once

#include "params/PInt.h"

// A number shown and typed in hexadecimal (for example an RDS programme identifier); its range
// is 0 to 16^digits - 1, the whole unsigned 64-bit space for 16 digits.
class PHex : public PInt {
public:
    PHex(Model* owner, std::int32_t id, int digits, std::int64_t defaultValue, const ParamKey& key,
        const ParamName& section, const ParamName& keyName, const ParamItemList& items);

    std::string displayText() const override;
    // A request gives the value in decimal (as it reports it), its page in hexadecimal: the range
    // in both, so that a refusal shown in the page's message list reads in the page's notation.
    std::string valueRange() const override;
    std::string_view typedNotation() const override { return "hexadecimal digits"; }
    bool acceptsKind() const override { return kind == ParamKinds::hex; }

protected:
    // The whole text, blanks around it aside, is hexadecimal digits, after an optional "0x"
    // ("C201", "0xC201"); anything else ("C2O1", "C201h") or more than 64 bits is refused, never
    // read in part.
    std::optional<std::int64_t> typedValue(std::string_view text) const override;
    bool unsignedRange() const override { return true; }
    std::string fieldNumber(std::int64_t v) const override;
};
