#pragma once

#include "params/PInt.h"

// A small non-negative number typed as plain decimal digits (for example the web-interface
// port): 0 to 99,999, five digits.
class PDec : public PInt {
public:
    PDec(Model* owner, std::int32_t id, std::int32_t defaultValue, const ParamKey& key, const ParamName& section,
        const ParamName& keyName, const ParamItemList& items);

    bool acceptsKind() const override { return kind == ParamKinds::dec; }

protected:
    // The whole text, blanks around it aside, is decimal digits; anything else ("8080x", "80,80")
    // or more than 32 bits is refused, never read in part.
    std::optional<std::int64_t> typedValue(std::string_view text) const override;
    std::string fieldNumber(std::int64_t v) const override { return std::to_string(v); }
};
