/*
 * Derives the sizes that frame-based blocks share from one order, and fills the history ring whose
 * block size and wrap point that framing sets.
 */
#include "dsp/Audio.h"

#include <algorithm>

namespace {

constexpr int minOrder = 1;
constexpr int maxOrder = 16;

} // namespace

void Audio::process() noexcept
{
    if (input == nullptr || ring == nullptr || historyBlock <= 0 || ringLength <= 0)
        return;
    const auto advance = [this] { writeIndex = writeIndex + 1 == ringLength ? 0 : writeIndex + 1; };
    // Copies whole pairs, so an odd historyBlock would read one sample beyond it; frameFull()
    // yields an even one.
    for (int j = 0; 2 * j < historyBlock; ++j) {
        ring[writeIndex] = input[2 * j];
        advance();
        ring[writeIndex] = input[2 * j + 1];
        advance();
    }
}

void Audio::attachContext(const AudioContext& context) noexcept
{
    if (context.scratchBlock != nullptr) {
        scratchA = reinterpret_cast<float*>(context.scratchBlock + scratchAOffset);
        scratchB = reinterpret_cast<float*>(context.scratchBlock + scratchBOffset);
    } else {
        scratchA = nullptr;
        scratchB = nullptr;
    }
    workBuffer = context.workBuffer;
}

void Audio::frameTransform(int newOrder) noexcept
{
    order = std::clamp(newOrder, minOrder, maxOrder);
    size = 1 << order;
    sizeMask = size - 1;
    half = size / 2;
    halfMask = half - 1;
}

void Audio::frameFull(int newOrder) noexcept
{
    frameTransform(newOrder);
    // Order 13 with overlapShift 2 gives half 4,096, hop 1,024 and historyBlock 14,336. Capping
    // the shift at order - 1 keeps the hop at least 1.
    hop = half >> std::clamp(overlapShift, 0, order - 1);
    historyBlock = 2 * size - 2 * hop;
    ringLength = historyBlock + 2;
    writeIndex = 0;
}
