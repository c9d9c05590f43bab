#pragma once

#include <cstdint>

// One RadioText Plus tag of a text: the record's index in its table of 64 is the tag's content
// type (IEC 62106 RT+ class codes, e.g. 1 item title, 4 item artist).
struct RdsRtPlusTag {
    static constexpr int tableSize = 64;

    std::int32_t start = -1; // first tagged character in the RadioText, 0..63; -1 unset
    std::int32_t length = -1; // tagged characters, 0..64; -1 unset
    std::uint8_t changed = 0; // new or different since it was last sent in a tag group
    std::uint8_t present = 0; // the current text carries this content type
};
