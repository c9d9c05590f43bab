#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

// Header names, methods and schemes compare without regard to letter case (ASCII only, as the
// protocol defines them).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}
