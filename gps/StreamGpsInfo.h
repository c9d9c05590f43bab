#pragma once

#include <atomic>
#include <cstdint>

// The GPS stamps the incoming stream carries: for each GPS second the encoder saw a pulse of, the
// stream position of the sample at that pulse. The receiver's processing thread writes one stamp
// per stamped packet; the GPS-locked output reads them on the sound-card callback thread and
// consumes them in order.
//
// Ten stamps are kept; the writer overwrites the oldest whether or not it was consumed. Each slot
// is handed over whole under a sequence count (odd while the writer is in it); `valid` marks a
// stamp not yet left behind by the reader.
class StreamGpsInfo {
public:
    static constexpr int size = 10;

    struct Stamp {
        std::uint32_t second = 0; // GPS second of day of the encoder's pulse
        std::uint64_t streamPosition = 0; // stream position of the sample at the pulse
        double fraction = 0.0; // sub-sample part of that position
        bool valid = false;
    };

    // Writer side: files a stamp and publishes its second as the latest.
    void publish(std::uint32_t second, std::uint64_t streamPosition, double fraction) noexcept
    {
        Slot& slot = slots_[writeIndex_.load(std::memory_order_relaxed)];
        const std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
        slot.sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.second.store(second, std::memory_order_relaxed);
        slot.streamPosition.store(streamPosition, std::memory_order_relaxed);
        slot.fraction.store(fraction, std::memory_order_relaxed);
        slot.valid.store(true, std::memory_order_relaxed);
        slot.sequence.store(sequence + 2, std::memory_order_release);
        writeIndex_.store((writeIndex_.load(std::memory_order_relaxed) + 1) % size, std::memory_order_relaxed);
        latestSecond_.store(second, std::memory_order_release);
    }

    // Reader side: a consistent copy of slot `index` (one retry per concurrent write; a slot that
    // keeps changing reads as not valid).
    Stamp read(int index) const noexcept
    {
        const Slot& slot = slots_[index];
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
            if (before & 1u)
                continue;
            Stamp s{slot.second.load(std::memory_order_relaxed), slot.streamPosition.load(std::memory_order_relaxed),
                slot.fraction.load(std::memory_order_relaxed), slot.valid.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if (slot.sequence.load(std::memory_order_relaxed) == before)
                return s;
        }
        return Stamp{};
    }

    // Reader side: the stamp in `index` has been left behind.
    void markUsed(int index) noexcept { slots_[index].valid.store(false, std::memory_order_relaxed); }

    int readIndex() const noexcept { return readIndex_; }
    void setReadIndex(int index) noexcept { readIndex_ = index; }
    std::uint32_t latestSecond() const noexcept { return latestSecond_.load(std::memory_order_acquire); }

private:
    struct Slot {
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<std::uint32_t> second{0};
        std::atomic<std::uint64_t> streamPosition{0};
        std::atomic<double> fraction{0.0};
        std::atomic<bool> valid{false};
    };

    Slot slots_[size];
    int readIndex_ = 0; // moved by the reader only
    std::atomic<int> writeIndex_{0}; // moved by the writer only
    std::atomic<std::uint32_t> latestSecond_{0};
};
