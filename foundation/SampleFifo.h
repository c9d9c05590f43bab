#pragma once

#include "foundation/InstanceConfig.h"
#include "foundation/LogEntry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace SampleFifoStorage {

// The sample storage of a FIFO: made once at construction (so a 192,000-sample FIFO never lands
// on a stack), zeroed, and aligned to 64 bytes so that block copies and the overlap-add loop run
// on whole cache lines. Running out of memory here throws std::bad_alloc from the constructor.
template <typename T> struct Release {
    void operator()(T* samples) const noexcept { ::operator delete (samples, std::align_val_t{64}); }
};

template <typename T> using Samples = std::unique_ptr<T[], Release<T>>;

template <typename T> Samples<T> make(std::size_t count)
{
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 64);
    T* samples = static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{64}));
    std::fill_n(samples, count, T{});
    return Samples<T>(samples);
}

} // namespace SampleFifoStorage

// A fixed-capacity ring of N samples between one producer thread and one consumer thread (they
// may be the same thread). Neither side ever waits: a short read fills the rest of the caller's
// window with zeros, an overfull write stores what fits (a sliding write stores nothing), and each
// such event logs one error line naming the FIFO.
//
// Two operations serve overlapping FFT frames:
// - read(dest, count, slide) returns a window of `count` samples but consumes only `slide`, so
//   consecutive windows overlap by count - slide (analysis frames);
// - writeSliding(src, count, slide) adds the first count - slide samples of a frame onto the tail
//   that the previous frame left behind, stores the other `slide` after it and publishes `slide`
//   (overlap-add synthesis with hop `slide`); the new tail stays unpublished for the next frame.
//
// Concurrency: the producer alone advances writePos and writes the slots from writePos up to
// readPos + N (the unpublished tail included); the consumer alone advances readPos and reads the
// slots from readPos up to writePos. Each side loads writePos, then readPos, and advances its own
// counter only after the copy that the advance covers (release), so the consumer never sees a
// count before its samples and the producer never refills a slot the consumer still copies.
//
// The capacities in use (102,400 and 192,000 among them) are not powers of two: slot numbers are
// true remainders. The 64-bit counters do not wrap in the life of the program.
template <typename T, std::uint32_t N> class SampleFifo {
public:
    static_assert(N > 0);
    static constexpr std::uint32_t capacity = N; // samples

    // `owner` receives the error lines; it outlives the FIFO. All samples start at 0.
    SampleFifo(std::string name, ZozuzoriInstanceConfig* owner)
        : owner(owner)
        , name(std::move(name))
        , samples(SampleFifoStorage::make<T>(N))
    {
    }
    SampleFifo(const SampleFifo&) = delete;
    SampleFifo& operator=(const SampleFifo&) = delete;

    // Copies min(fill level, count) samples to dest and consumes min(slide, that many). The first
    // `count` samples of dest are always written: the samples read, then zeros. Returns the number
    // read; a short read logs one error line.
    std::uint32_t read(T* dest, std::uint32_t count, std::uint32_t slide) noexcept
    {
        const std::uint64_t w = writePos.load(std::memory_order_acquire);
        const std::uint64_t r = readPos.load(std::memory_order_acquire);
        const std::uint32_t n = std::min(fillLevel(w, r), count);

        const std::uint32_t p = static_cast<std::uint32_t>(r % N);
        const std::uint32_t first = std::min(N - p, n);
        copySamples(dest, samples.get() + p, first);
        copySamples(dest + first, samples.get(), n - first);
        readPos.fetch_add(std::min(slide, n), std::memory_order_release);

        if (n < count) {
            logError("Buffer empty, but {:d} samples requested @ {} (reading {} instead, sliding size {})", count, name,
                n, slide);
            std::fill_n(dest + n, count - n, T{});
        }
        return n;
    }

    // Stores min(free room, count) samples and publishes them; the rest of src is dropped with one
    // error line. Returns the number stored.
    std::uint32_t write(const T* src, std::uint32_t count) noexcept
    {
        const std::uint64_t w = writePos.load(std::memory_order_acquire);
        const std::uint64_t r = readPos.load(std::memory_order_acquire);
        const std::uint32_t n = std::min(N - fillLevel(w, r), count);

        if (n < count)
            logError("Buffer too full: cannot write {:d} samples @ {} (writing {})", count, name, n);

        const std::uint32_t p = static_cast<std::uint32_t>(w % N);
        const std::uint32_t first = std::min(N - p, n);
        copySamples(samples.get() + p, src, first);
        copySamples(samples.get(), src + first, n - first);
        writePos.fetch_add(n, std::memory_order_release);
        return n;
    }

    // Overlap-add write of one frame of `count` samples with hop `slide`: all or nothing. The room
    // test counts the whole frame, tail included, so the tail never overwrites unread samples; a
    // FIFO whose capacity equals the frame length therefore accepts a frame only when empty.
    void writeSliding(const T* src, std::uint32_t count, std::uint32_t slide) noexcept
    {
        if (slide > count) {
            // The overlap count - slide would be negative: refused rather than run off the frame.
            logError("Invalid sliding window: cannot write {:d} samples with slide {:d} @ {}", count, slide, name);
            return;
        }
        const std::uint64_t w = writePos.load(std::memory_order_acquire);
        const std::uint64_t r = readPos.load(std::memory_order_acquire);
        if (std::uint64_t{fillLevel(w, r)} + count > N) {
            logError("Buffer too full: cannot write {:d} samples in sliding window @ {}", count, name);
            return;
        }

        const std::uint32_t overlap = count - slide;
        const std::uint32_t p = static_cast<std::uint32_t>(w % N);
        const std::uint32_t addFirst = std::min(N - p, overlap);
        addSamples(samples.get() + p, src, addFirst);
        addSamples(samples.get(), src + addFirst, overlap - addFirst);

        const std::uint32_t t = static_cast<std::uint32_t>((std::uint64_t{p} + overlap) % N);
        const std::uint32_t storeFirst = std::min(N - t, slide);
        copySamples(samples.get() + t, src + overlap, storeFirst);
        copySamples(samples.get(), src + overlap + storeFirst, slide - storeFirst);
        writePos.fetch_add(slide, std::memory_order_release);
    }

    // The fill level in samples; 0 whenever readPos >= writePos (as between the two stores of a
    // reset). Either side may call it.
    std::uint32_t available() const noexcept
    {
        const std::uint64_t w = writePos.load(std::memory_order_acquire);
        const std::uint64_t r = readPos.load(std::memory_order_acquire);
        return fillLevel(w, r);
    }

    // Empties the FIFO and zeroes its samples, so the first sliding write afterwards adds its
    // overlap onto zeros, as after construction, and not onto samples of the old stream. Only
    // while neither side is active. Costs one pass over the storage; resets are rare.
    void reset() noexcept
    {
        std::fill_n(samples.get(), N, T{});
        writePos.store(0);
        readPos.store(0);
    }

    ZozuzoriInstanceConfig* const owner;
    const std::string name; // e.g. "MPXModulator.rdsInputBuffer"; printed after "@ " in every message

private:
    static std::uint32_t fillLevel(std::uint64_t w, std::uint64_t r) noexcept
    {
        return w > r ? static_cast<std::uint32_t>(std::min<std::uint64_t>(w - r, N)) : 0u;
    }

    static void copySamples(T* to, const T* from, std::uint32_t n) noexcept
    {
        if (n != 0)
            std::memcpy(to, from, std::size_t{n} * sizeof(T));
    }

    static void addSamples(T* to, const T* from, std::uint32_t n) noexcept
    {
        for (std::uint32_t i = 0; i < n; ++i)
            to[i] += from[i];
    }

    template <typename... Args> void logError(fmt::format_string<Args...> format, Args&&... args) noexcept
    {
        if (owner != nullptr)
            owner->logger.log(ZozuzoriLogger::LOG_ERROR, format, std::forward<Args>(args)...);
    }

    SampleFifoStorage::Samples<T> samples; // N samples, slot k mod N holds sample k

public:
    // Samples consumed and published since construction or the last reset. The consumer alone
    // advances readPos, the producer alone writePos; anyone may load them.
    alignas(64) std::atomic<std::uint64_t> readPos{0};
    std::atomic<std::uint64_t> writePos{0};
};

// The capacities in use are compiled once, in SampleFifo.cpp.
extern template class SampleFifo<float, 1'024>;
extern template class SampleFifo<float, 4'096>;
extern template class SampleFifo<float, 8'192>;
extern template class SampleFifo<float, 32'768>;
extern template class SampleFifo<float, 102'400>;
extern template class SampleFifo<float, 192'000>;
