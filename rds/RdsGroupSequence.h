#pragma once

#include <cstdint>

// The operator's group sequence: group codes (2 x group type + version, A = 0, B = 1, so "0A"
// is 0, "2A" 4, "14B" 29) sent in order, and per code a fall-through list of codes to try in its
// place when no group of that code can be sent.
struct RdsGroupSequence {
    static constexpr int maxCodes = 1023; // sequence entries
    static constexpr int maxExtendedItems = 31; // codes and '/' marks of the extended text

    std::int32_t sequence[1024];
    std::int32_t sequenceLength = 0;
    std::int32_t fallThrough[32][32];
    std::int32_t fallThroughLength[32] = {};

    RdsGroupSequence() noexcept;

    // Parses a group sequence text such as "0A 2A, 0A:8A" (codes separated by blanks, commas or
    // colons). A text that does not parse, or a code of 32 or more, gives an empty sequence;
    // false then.
    bool parseSequence(const char* text) noexcept;

    // Parses an extended group sequence text such as "8A: 3A 1A / 9A: 1A": lists separated by
    // '/', each list's first code naming the code it stands in for. Any error, or 32 or more
    // items, leaves every list empty; false then.
    bool parseExtended(const char* text) noexcept;
};
