/*
 * Turns a block of two-channel samples into two half spectra, in place in spectrumBuffer. The
 * constructor allocates for the largest order, so a later setOrder() only recomputes framing and
 * window. The caller fills spectrumBuffer before each process(), which tapers, splits, transforms
 * and merges, then raises the ready flags that reset() lowers. If an allocation failed, valid_
 * stays false and processing does nothing.
 */
#include "dsp/BlackmanHarris.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::size_t spectrumFloats = 4 * BlackmanHarris::maxSize; // 131,072 bytes
constexpr std::size_t packedFloats = 2 * BlackmanHarris::maxSize; // 65,536 bytes
// A real frame of n samples becomes n/2 + 1 complex bins in place, hence two floats more than the
// samples need.
constexpr std::size_t scratchFloats = BlackmanHarris::maxSize + 2;

float* allocateZeroed(std::size_t floats) noexcept
{
    auto* block = static_cast<float*>(AlignedAllocation::allocate(floats * sizeof(float)));
    if (block != nullptr) {
        std::memset(block, 0, floats * sizeof(float));
    }
    return block;
}

} // namespace

BlackmanHarris::BlackmanHarris()
{
    setOrder(11);
    spectrumBuffer = allocateZeroed(spectrumFloats);
    packedBuffer = allocateZeroed(packedFloats);
    scratchA_ = allocateZeroed(scratchFloats);
    scratchB_ = allocateZeroed(scratchFloats);
    bool planned = true;
    try {
        // One transform per permitted order, so any order that setOrder() lets through has its
        // entry once valid_ is true.
        for (int n = minOrder; n <= maxOrder; ++n) {
            transforms_[static_cast<std::size_t>(n)] = std::make_unique<RealFft>(n);
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Memory allocation of size %zu failed.\n", sizeof(RealFft));
        planned = false;
    }
    valid_ = planned && spectrumBuffer != nullptr && packedBuffer != nullptr && scratchA_ != nullptr
        && scratchB_ != nullptr;
    reset();
}

BlackmanHarris::~BlackmanHarris()
{
    AlignedAllocation::release(spectrumBuffer);
    AlignedAllocation::release(packedBuffer);
    AlignedAllocation::release(scratchA_);
    AlignedAllocation::release(scratchB_);
}

int BlackmanHarris::setOrder(int newOrder) noexcept
{
    newOrder = std::clamp(newOrder, minOrder, maxOrder);
    if (newOrder == order) {
        return order;
    }
    frameFull(newOrder);
    computeWindow();
    return order;
}

void BlackmanHarris::computeWindow() noexcept
{
    // x runs from 0 up to (hop - 1) / (2 hop), the rising half of the window; the ratio, the
    // angles and the cosines are single precision, the weighted sum double.
    const auto entries = std::min<int>(hop, windowCapacity);
    // For hop 1,024, entry 512 has x = 0.25: c1 and c3 are about 0 and c2 is -1, so the weight is
    // about a0 - a2.
    for (int i = 0; i < entries; ++i) {
        const float x = static_cast<float>(i) / static_cast<float>(hop) * 0.5F;
        const float c1 = std::cos(6.2831855F * x);
        const float c2 = std::cos(12.566371F * x);
        const float c3 = std::cos(18.849556F * x);
        window[static_cast<std::size_t>(i)] = static_cast<float>(
            a0 - a1 * static_cast<double>(c1) + a2 * static_cast<double>(c2) - a3 * static_cast<double>(c3));
    }
}

void BlackmanHarris::reset() noexcept
{
    readyA = false;
    readyB = false;
}

void BlackmanHarris::forwardRealFft(float* data) noexcept
{
    if (!valid_ || data == nullptr) {
        return;
    }
    transforms_[static_cast<std::size_t>(order)]->forwardInPlace(data);
}

void BlackmanHarris::process() noexcept
{
    if (!valid_) {
        return;
    }
    const int n = size;
    // Weighting from both ends; frames between the two tapered stretches pass unweighted.
    for (int k = 0; k < n; ++k) {
        // Mirrors the rising half for the frame's end. With n = 2,048 and hop 256, frames 0 and
        // 2,047 both take window[0], and frames 256 to 1,791 keep weight 1.
        const int fromEnd = std::min(k, n - 1 - k);
        const float w = fromEnd < hop ? window[static_cast<std::size_t>(fromEnd)] : 1.0F;
        // Input frames are four floats apart, and only floats 0 and 2 are read, one per channel.
        packedBuffer[2 * k] = w * spectrumBuffer[4 * k];
        packedBuffer[2 * k + 1] = w * spectrumBuffer[4 * k + 2];
    }
    // Split the pairs into one real sequence per channel.
    for (int k = 0; k < n; ++k) {
        scratchA_[k] = packedBuffer[2 * k];
        scratchB_[k] = packedBuffer[2 * k + 1];
    }
    forwardRealFft(scratchA_);
    forwardRealFft(scratchB_);
    // Merge: frame c holds bin c of both channels.
    for (int c = 0; c <= n / 2; ++c) {
        // Overwrites the input, which is no longer needed since both channels sit in the scratch
        // arrays. Frames above n/2 keep their old input.
        spectrumBuffer[4 * c] = scratchA_[2 * c];
        spectrumBuffer[4 * c + 1] = scratchA_[2 * c + 1];
        spectrumBuffer[4 * c + 2] = scratchB_[2 * c];
        spectrumBuffer[4 * c + 3] = scratchB_[2 * c + 1];
    }
    readyA = true;
    readyB = true;
}
