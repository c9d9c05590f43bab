#pragma once

#include "params/PInt.h"

// A small non-negative whole number typed in decimal (for example the web-interface port): 0 to
// 99,999, five digits.
class PDec : public PInt {
public:
    PDec(Model* owner, std::int32_t id, std::int32_t defaultValue, const ParamKey& key, const ParamName& section,
        const ParamName& keyName, const ParamItemList& items);

    bool acceptsKind() const override { return kind == ParamKinds::dec; }

protected:
    // A whole number by the one rule of every road (NumberText::typedWholeNumber): "8080",
    // " 8080", "+8080", "8080.0" and "8.08e3" are 8080, while "8080x", "80,80" and "8080.5" are
    // refused, never read in part. The control APIs, the control socket and the settings file
    // read a port the same way, so a text gets the same answer wherever it is given.
    std::optional<std::int64_t> typedValue(std::string_view text) const override;
    std::string fieldNumber(std::int64_t v) const override { return std::to_string(v); }
};
