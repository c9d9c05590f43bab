#pragma once

#include "params/PInt.h"

// A number shown and typed in hexadecimal (for example an RDS programme identifier); its range
// is 0 to 16^digits - 1, the whole unsigned 64-bit space for 16 digits.
class PHex : public PInt {
public:
    PHex(Model* owner, std::int32_t id, int digits, std::int64_t defaultValue, const ParamKey& key,
        const ParamName& section, const ParamName& keyName, const ParamItemList& items);

    std::string displayText() const override;
    bool acceptsKind() const override { return kind == ParamKinds::hex; }

protected:
    // Leading characters that are not hexadecimal digits are skipped, then digits are taken up
    // to the first other character ("0x1A" reads as 0). More than 64 bits is refused.
    std::optional<std::int64_t> typedValue(std::string_view text) const override;
    bool unsignedRange() const override { return true; }
    std::string fieldNumber(std::int64_t v) const override;
};
