#pragma once

#include "rds/RdsRtPlusTag.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The display steps of one encoder text (PS and programme type name 8 characters wide,
// RadioText 64): every step's text of exactly `width` characters, its scroll position and the
// minimum display time and transmission count that keep it on air. All storage is sized at
// construction for the longest part a template can expand to, so laying out a part on the
// bit-supply thread never allocates.
class RdsStepTable {
public:
    // More steps than any expanded part can yield: a part holds at most 8,191 characters and a
    // step consumes at least one of them or one blank. Steps beyond this are dropped.
    static constexpr std::int32_t maxSteps = 8192;

    RdsStepTable(std::int32_t width, bool padWithBlanks);
    RdsStepTable(const RdsStepTable&) = delete;
    RdsStepTable& operator=(const RdsStepTable&) = delete;

    // Empties the step texts and scroll positions: no steps.
    void clear() noexcept;

    // Appends one step: `length` characters of `text` (at most `width`), padded to the width
    // with blanks, or for a text that is not padded with blanks with carriage returns (0x0D, the
    // end mark of a RadioText) after one blank when the padding would start at an odd offset.
    // The step's minimum time and count start at 0. False when the table is full.
    bool appendStep(const char* text, std::int32_t length, std::int32_t scrollPosition) noexcept;

    // The `width` characters of step i, or null when i is not a step of the table.
    const char* stepText(std::int32_t i) const noexcept;

    std::int32_t count() const noexcept { return stepCount.load(std::memory_order_relaxed); }

    const std::int32_t width;
    const bool padWithBlanks;

    // Written only on the bit-supply thread; atomic because the RadioText template's hand-over asks
    // whether the RadioText shows exactly one step.
    std::atomic<std::int32_t> stepCount{0};

    std::vector<char> stepTexts; // maxSteps * width characters
    std::vector<std::int32_t> scrollPositions; // per step: 0 static, 1, 2, 3 ... within a scroll run
    std::vector<float> minSeconds; // per step: seconds, -1.0 = no minimum
    std::vector<std::int32_t> minTransmissions; // per step: complete transmissions, -1 = no minimum

    // The RadioText Plus tags of the current part, a copy taken when its text source handed the
    // part over; `hasRtPlusTags` false when the part carries none.
    RdsRtPlusTag rtPlusTags[RdsRtPlusTag::tableSize];
    bool hasRtPlusTags = false;
};
