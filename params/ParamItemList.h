#pragma once

#include <array>
#include <string>
#include <string_view>

// Up to four display texts of a parameter, short to long forms of the same label; each is a
// label, a "|" and a display format applied to the value (for example "Port|%d").
class ParamItemList {
public:
    static constexpr int maxItems = 4;
    static constexpr std::size_t maxLength = 100; // characters per item

    ParamItemList() = default;
    // Same as assign on an empty list.
    ParamItemList(
        const char* text1, const char* text2 = nullptr, const char* text3 = nullptr, const char* text4 = nullptr);

    // For k = 1 to 4: a given text k is copied (cut at 100 characters) into item k - 1 and the
    // count becomes k; a null text leaves item k - 1 empty. With no text given the count stays.
    ParamItemList& assign(
        const char* text1, const char* text2 = nullptr, const char* text3 = nullptr, const char* text4 = nullptr);

    int count = 0; // 0 to 4
    std::array<std::string, maxItems> item;
};
