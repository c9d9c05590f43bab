#pragma once

#include <string>

// The short save key of a value parameter (at most 8 characters, for example "WebPort") and
// its optional alias (at most 8 characters, empty when none).
class ParamKey {
public:
    static constexpr std::size_t maxLength = 8;

    ParamKey() = default;
    explicit ParamKey(const char* key, const char* alias = nullptr);

    std::string key;
    std::string alias;
};
