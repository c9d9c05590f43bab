/*
 * Copies key and alias up to their length limit; null is tested first because a string_view cannot
 * be built from it.
 */
#include "params/ParamKey.h"

#include <string_view>

ParamKey::ParamKey(const char* keyText, const char* aliasText)
{
    if (keyText != nullptr) {
        key = std::string(std::string_view(keyText).substr(0, maxLength));
    }
    if (aliasText != nullptr) {
        alias = std::string(std::string_view(aliasText).substr(0, maxLength));
    }
}
