/*
 * Converts between setting values and their text: strict number parsing, names built from a
 * numbered rule, short float text and option lookup. Number parsing and float formatting do not
 * depend on the process locale.
 */
#include "tables/SettingDecl.h"

#include <fmt/printf.h>

#include <clocale>
#include <cstdlib>

namespace Settings {

std::optional<double> wholeTextNumber(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto last = text.find_last_not_of(' ');
    const std::string trimmed(text.substr(first, last - first + 1));
    // Keeps out forms that strtod would accept, such as "inf", "nan" and "0x10".
    if (trimmed.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return std::nullopt;
    }
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const double value = strtod_l(trimmed.c_str(), &end, cLocale);
    // Rejects leftovers as in "1-2", and overflow as in "1e999".
    if (end == trimmed.c_str() || *end != '\0' || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string formatName(const char* rule, int number)
{
    if (rule == nullptr) {
        return {};
    }
    if (std::strchr(rule, '%') == nullptr) {
        return rule;
    }
    return fmt::sprintf(rule, number);
}

std::string floatText(float value)
{
    // fmt formats numbers without the process locale.
    std::string text = fmt::sprintf("%.9f", static_cast<double>(value));
    // Zeros are stripped only behind a point: "0.500000000" becomes "0.5" and "2.000000000"
    // becomes "2".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') {
            text.pop_back();
        }
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
    }
    // A tiny negative such as -1e-10 rounds to "-0.000000000".
    if (text == "-0") {
        text = "0";
    }
    return text;
}

const OptionEntry* findOption(OptionTable options, std::int32_t value) noexcept
{
    // Searches backwards, so the last of several equal values wins.
    for (std::size_t i = options.size(); i-- > 0;) {
        if (options[i].value == value) {
            return &options[i];
        }
    }
    return nullptr;
}

} // namespace Settings
