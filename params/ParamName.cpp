/*
 * Copies up to two C strings, each cut to 100 bytes, and picks the effective one; a given but
 * empty second name still sets count 2, yet effective falls back to the first.
 */
#include "params/ParamName.h"

#include <string_view>

ParamName::ParamName(const char* first, const char* second)
{
    if (first != nullptr) {
        name[0] = std::string(std::string_view(first).substr(0, maxLength));
        count = 1;
    }
    if (second != nullptr) {
        name[1] = std::string(std::string_view(second).substr(0, maxLength));
        count = 2;
    }
}

const std::string& ParamName::effective() const noexcept
{
    return name[1].empty() ? name[0] : name[1];
}
