/*
 * Stores steps as fixed-width slices of one preallocated buffer, with parallel arrays for scroll
 * position and minima. appendStep fills the slice at the current count and then raises the count;
 * clear just resets it, so old text stays until overwritten and stepText refuses to reach it.
 */
#include "rds/RdsStepTable.h"

RdsStepTable::RdsStepTable(std::int32_t width, bool padWithBlanks)
    : width(width)
    , padWithBlanks(padWithBlanks)
    , stepTexts(static_cast<std::size_t>(maxSteps) * static_cast<std::size_t>(width), ' ')
    , scrollPositions(maxSteps, 0)
    , minSeconds(maxSteps, 0.0f)
    , minTransmissions(maxSteps, 0)
{
}

void RdsStepTable::clear() noexcept
{
    stepCount.store(0, std::memory_order_relaxed);
}

bool RdsStepTable::appendStep(const char* text, std::int32_t length, std::int32_t scrollPosition) noexcept
{
    const std::int32_t n = count();
    if (n >= maxSteps)
        return false;
    char* out = stepTexts.data() + static_cast<std::size_t>(n) * static_cast<std::size_t>(width);
    if (length > width)
        length = width;
    if (length < 0)
        length = 0;
    for (std::int32_t i = 0; i < length; ++i)
        out[i] = text[i];
    // With width 64 and 5 characters, offset 5 gets a blank and 6 to 63 get carriage returns; with
    // 6 characters the carriage returns start at once.
    for (std::int32_t i = length; i < width; ++i) {
        if (padWithBlanks || (i == length && (i % 2) != 0))
            out[i] = ' ';
        else
            out[i] = '\r';
    }
    scrollPositions[n] = scrollPosition;
    minSeconds[n] = 0.0f;
    minTransmissions[n] = 0;
    stepCount.store(n + 1, std::memory_order_relaxed);
    return true;
}

const char* RdsStepTable::stepText(std::int32_t i) const noexcept
{
    if (i < 0 || i >= count())
        return nullptr;
    return stepTexts.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(width);
}
