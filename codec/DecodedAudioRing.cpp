#include "codec/DecodedAudioRing.h"

#include <algorithm>
#include <new>

using ZozuzoriLogger::LOG_CRITICAL;

namespace {

// Heap order: the record that is later sits lower, so the earliest one is on top.
bool laterFirst(const DecodedBlockRecord& a, const DecodedBlockRecord& b) noexcept
{
    return DecodedAudioRing::isLater(a.timestamp, b.timestamp);
}

} // namespace

DecodedAudioRing::DecodedAudioRing(ZozuzoriInstanceConfig* config) noexcept
    : config_(config)
    , planes_(new (std::nothrow) float[static_cast<std::size_t>(planeCount) * planeStride]())
    , transit_(new (std::nothrow) Transit[transitCapacity])
    , heap_(new (std::nothrow) DecodedBlockRecord[recordCapacity])
{
    if (!planes_ || !transit_ || !heap_) {
        planes_.reset();
        if (config_ != nullptr)
            config_->logger.log(LOG_CRITICAL, "DecodedAudioRing: no memory for the decoded audio");
    }
}

bool DecodedAudioRing::isLater(std::uint64_t a, std::uint64_t b) noexcept
{
    constexpr std::uint64_t modulus = std::uint64_t{1} << 32;
    const std::uint64_t d = ((a & 0xffff'ffffu) - (b & 0xffff'ffffu)) & 0xffff'ffffu;
    if (d > wrapWindow && d < modulus - wrapWindow)
        return a > b;
    if (a <= wrapWindow && b >= modulus - wrapWindow)
        return true;
    if (a >= modulus - wrapWindow && b <= wrapWindow)
        return false;
    return a > b;
}

void DecodedAudioRing::writePlanes(
    std::uint64_t timestamp, const float* source, std::uint32_t sourceStride, std::uint32_t count) noexcept
{
    if (!usable())
        return;
    count = std::min(count, ringLength);
    const auto position = static_cast<std::uint32_t>(timestamp % ringLength);
    const std::uint32_t first = std::min(ringLength - position, count);
    for (std::uint32_t p = 0; p < planeCount; ++p) {
        const float* from = source + static_cast<std::size_t>(p) * sourceStride;
        float* to = plane(p);
        std::copy_n(from, first, to + position);
        std::copy_n(from + first, count - first, to);
    }
}

void DecodedAudioRing::blendJoin(std::uint64_t timestamp, const float (&first)[planeCount], float ratio) noexcept
{
    if (!usable() || !(ratio >= 1.0f) || ratio > 16.0f)
        return;
    const auto position = static_cast<std::uint32_t>(timestamp % ringLength);
    const auto steps = static_cast<std::uint32_t>(ratio);
    const std::uint32_t previous = (ringLength + position - 1) % ringLength;
    // From the farthest sample to the one just before the block, so that the sample before the
    // block, which the sample planes ramp from, is rewritten last.
    for (std::uint32_t i = steps; i >= 1; --i) {
        const std::uint32_t index = (ringLength + position - i) % ringLength;
        const float w = static_cast<float>(i) / ratio;
        for (std::uint32_t p = 0; p < 3; ++p) {
            float* samples = plane(p);
            samples[index] = samples[previous] * w + first[p] * (1.0f - w);
        }
        for (std::uint32_t p = 3; p < planeCount; ++p) {
            float* widths = plane(p);
            widths[index] = widths[index] * w + first[p] * (1.0f - w);
        }
    }
}

std::uint32_t DecodedAudioRing::live(std::uint64_t appended, std::uint64_t taken) noexcept
{
    const std::uint32_t out = generationOf(taken) == generationOf(appended) ? countOf(taken) : 0;
    return countOf(appended) > out ? countOf(appended) - out : 0;
}

bool DecodedAudioRing::append(const DecodedBlockRecord& record) noexcept
{
    if (!usable())
        return false;
    const std::uint64_t appended = appended_.load(std::memory_order_relaxed); // ours
    if (live(appended, taken_.load(std::memory_order_acquire)) >= recordCapacity)
        return false;
    // Records of cleared generations that the reader has not looked at yet still hold transit
    // slots; with the reader stopped they can fill the ring.
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) >= transitCapacity)
        return false;
    Transit& slot = transit_[w % transitCapacity];
    slot.record = record;
    slot.generation = generationOf(appended);
    written_.store(w + 1, std::memory_order_release);
    appended_.store(appended + 1, std::memory_order_release);
    return true;
}

void DecodedAudioRing::clearRecords() noexcept
{
    const std::uint64_t appended = appended_.load(std::memory_order_relaxed);
    appended_.store(pack(generationOf(appended) + 1, 0), std::memory_order_release);
}

std::uint32_t DecodedAudioRing::recordCount() const noexcept
{
    const std::uint64_t appended = appended_.load(std::memory_order_acquire);
    return live(appended, taken_.load(std::memory_order_acquire));
}

void DecodedAudioRing::drain() noexcept
{
    // The generation is read after the slot count: a clear that came before a record was
    // written is then seen, so no record is newer than the generation in hand.
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    const std::uint32_t generation = generationOf(appended_.load(std::memory_order_acquire));
    if (generation != heapGeneration_) {
        heapSize_ = 0;
        heapGeneration_ = generation;
    }
    for (std::uint64_t r = read_.load(std::memory_order_relaxed); r < w; ++r) {
        const Transit& slot = transit_[r % transitCapacity];
        if (slot.generation != generation || heapSize_ >= recordCapacity)
            continue; // cleared (the writer's count bounds the heap, so never full)
        heap_[heapSize_++] = slot.record;
        std::push_heap(heap_.get(), heap_.get() + heapSize_, laterFirst);
    }
    read_.store(w, std::memory_order_release);
}

bool DecodedAudioRing::earliest(DecodedBlockRecord& out) noexcept
{
    if (!usable())
        return false;
    drain();
    if (heapSize_ == 0)
        return false;
    out = heap_[0];
    return true;
}

bool DecodedAudioRing::takeEarliest(DecodedBlockRecord& out) noexcept
{
    if (!earliest(out))
        return false;
    std::pop_heap(heap_.get(), heap_.get() + heapSize_, laterFirst);
    --heapSize_;
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed); // ours
    taken_.store(
        generationOf(taken) == heapGeneration_ ? taken + 1 : pack(heapGeneration_, 1), std::memory_order_release);
    return true;
}

void DecodedAudioRing::copyOut(
    std::uint32_t p, std::uint64_t timestamp, float* dest, std::uint32_t count) const noexcept
{
    if (!usable() || p >= planeCount)
        return;
    count = std::min(count, ringLength);
    const auto position = static_cast<std::uint32_t>(timestamp % ringLength);
    const std::uint32_t first = std::min(ringLength - position, count);
    const float* from = plane(p);
    std::copy_n(from + position, first, dest);
    std::copy_n(from, count - first, dest + first);
}
