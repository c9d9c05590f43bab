#pragma once

#include "rds/RdsStepTable.h"

#include <cstdint>

// Cuts the display text of one part into display steps and reads the part's timing list.
// Pure text work on preallocated storage; runs on the bit-supply thread.
class RdsTextLayout {
public:
    RdsTextLayout() = default;
    RdsTextLayout(const RdsTextLayout&) = delete;
    RdsTextLayout& operator=(const RdsTextLayout&) = delete;

    // Appends the steps of `text` (`length` characters) to `steps`, whose steps the caller has
    // emptied. `scroll` is the scroll step (0 static, > 0 forward, < 0 backward windows),
    // `wrapMarks` the split mode (1 word wrap, 2 one word per step), `isPs` selects the PS word
    // mode (words packed and centred in 8 characters) when both are 0. Every step's minimum time
    // and count are set to 0. An empty text gives no step.
    void layout(RdsStepTable& steps, const char* text, std::int32_t length, std::int32_t scroll, std::int32_t wrapMarks,
        bool isPs) noexcept;

    // Writes the minimum display time and transmission count that the timing list `list` gives
    // into steps first..last of `steps` (one step that does not scroll when first == last, else
    // one scroll run). Items are "[lo][..[hi]][=value]" separated by ','; positions count from 1
    // at `first`, from -1 at `last`, 0 names a single step; a value holds a number followed by
    // 's' (seconds) or 't' (transmissions). Malformed items are dropped or read leniently, and
    // no entry outside first..last or outside the table is ever written.
    static void applyTimingList(RdsStepTable& steps, const char* list, std::int32_t first, std::int32_t last) noexcept;

private:
    void appendFrames(RdsStepTable& steps, const char* piece, std::int32_t length, std::int32_t scroll) noexcept;

    // The word being collected by the splitter; a part holds at most 8,191 characters.
    char word[8200] = {};
};
