/*
 * Carries five-channel audio from one producer to one consumer through a planar ring, without
 * locks. Both positions only count upwards until a reset and are reduced modulo the capacity just
 * for indexing, so their difference is the fill level and a full ring differs from an empty one.
 * Each side copies its frames first and advances its own position afterwards, which is what hands
 * frames or free room to the other side. Requests that do not fit are shortened and logged, never
 * waited for.
 */
#include "foundation/MultiChannelSampleFifo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr std::uint32_t N = MultiChannelSampleFifo::capacity;
constexpr std::uint32_t stride = MultiChannelSampleFifo::planeStride;
constexpr std::uint32_t channels = MultiChannelSampleFifo::channelCount;

// A reader that is neither side can load w, then an r that has since moved past it; that counts as
// empty instead of wrapping to a huge level. The cap at N keeps N minus the level from going below
// zero in write().
std::uint32_t fillLevel(std::uint64_t w, std::uint64_t r) noexcept
{
    return w > r ? static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, N)) : 0u;
}

// Copies frames [from, from + n) of every plane to frames [to, to + n); both buffers are planar
// with the same stride.
void copyFrames(float* toBase, std::uint32_t to, const float* fromBase, std::uint32_t from, std::uint32_t n) noexcept
{
    if (n == 0)
        return;
    for (std::uint32_t c = 0; c < channels; ++c)
        std::memcpy(toBase + c * stride + to, fromBase + c * stride + from, std::size_t{n} * sizeof(float));
}

} // namespace

MultiChannelSampleFifo::MultiChannelSampleFifo(std::string name, ZozuzoriInstanceConfig* owner)
    : owner(owner)
    , name(std::move(name))
    , samples(SampleFifoStorage::make<float>(std::size_t{channels} * stride))
{
}

std::uint32_t MultiChannelSampleFifo::read(float* frames, std::uint32_t count, std::uint32_t slide) noexcept
{
    const std::uint64_t w = writePos.load(std::memory_order_acquire);
    const std::uint64_t r = readPos.load(std::memory_order_acquire);
    const std::uint32_t n = std::min(fillLevel(w, r), count);

    const std::uint32_t p = static_cast<std::uint32_t>(r % N);
    // With p = 32,760 and n = 20, 8 frames come from the end of the ring and 12 from its start.
    const std::uint32_t first = std::min(N - p, n);
    copyFrames(frames, 0, samples.get(), p, first);
    copyFrames(frames, first, samples.get(), 0, n - first);
    // A slide below n keeps the overlap for the next read: n = 1,024 and slide = 256 leave 768
    // frames to be read again.
    readPos.fetch_add(std::min(slide, n), std::memory_order_release);

    if (n < count) {
        if (owner != nullptr)
            owner->logger.log(ZozuzoriLogger::LOG_ERROR,
                "Buffer empty, but {:d} samples requested @ {} (reading {} instead, sliding size {})", count, name, n,
                slide);
        // A planar buffer holds at most `stride` frames per plane: a larger count must not zero
        // the next plane (or run past the last one).
        const std::uint32_t end = std::min(count, stride);
        for (std::uint32_t c = 0; c < channels; ++c)
            std::fill_n(frames + c * stride + n, end - n, 0.0f);
    }
    return n;
}

std::uint32_t MultiChannelSampleFifo::write(const float* frames, std::uint32_t count) noexcept
{
    const std::uint64_t w = writePos.load(std::memory_order_acquire);
    const std::uint64_t r = readPos.load(std::memory_order_acquire);
    const std::uint32_t n = std::min(N - fillLevel(w, r), count);

    if (n < count && owner != nullptr)
        owner->logger.log(
            ZozuzoriLogger::LOG_ERROR, "Buffer too full: cannot write {:d} samples @ {} (writing {})", count, name, n);

    const std::uint32_t p = static_cast<std::uint32_t>(w % N);
    const std::uint32_t first = std::min(N - p, n);
    copyFrames(samples.get(), p, frames, 0, first);
    copyFrames(samples.get(), 0, frames, first, n - first);
    // The release makes the copied samples visible to a consumer that acquires the new position.
    writePos.fetch_add(n, std::memory_order_release);
    return n;
}

std::uint32_t MultiChannelSampleFifo::available() const noexcept
{
    const std::uint64_t w = writePos.load(std::memory_order_acquire);
    const std::uint64_t r = readPos.load(std::memory_order_acquire);
    return fillLevel(w, r);
}

void MultiChannelSampleFifo::applyRamp(std::uint32_t back, std::uint32_t length, bool rising) noexcept
{
    const std::uint64_t w = writePos.load(std::memory_order_acquire);
    const std::uint64_t r = readPos.load(std::memory_order_acquire);
    const std::uint32_t queued = fillLevel(w, r);
    back = std::min(back, queued);
    length = std::min(length, back);
    if (length == 0)
        return;
    constexpr double pi = 3.141592653589793;
    for (std::uint32_t i = 0; i < length; ++i) {
        // Sampling at half steps keeps the ramp symmetric: length 4 gives rising gains of about
        // 0.04, 0.31, 0.69 and 0.96.
        const double x = (static_cast<double>(i) + 0.5) / static_cast<double>(length);
        const auto up = static_cast<float>(0.5 - 0.5 * std::cos(pi * x));
        const float gain = rising ? up : 1.0f - up;
        const auto index = static_cast<std::uint32_t>((w - back + i) % N);
        for (std::uint32_t c = 0; c < channels; ++c)
            samples.get()[c * stride + index] *= gain;
    }
}

void MultiChannelSampleFifo::reset() noexcept
{
    // Between the two stores writePos is not above readPos, which reads as empty.
    writePos.store(0);
    readPos.store(0);
}
