#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

// The latest ancillary bytes of the stream as the row "Last received ancillary data" shows them,
// handed over from the receiver's thread to the rows: the receiver's thread formats and stores the
// text under a try-lock flag, without locking or allocating, and marks it pending; the next walk
// takes it. A text that arrives while the previous one is being taken is dropped (and counted).
class AncillaryText {
public:
    // Receiver thread: the value and the bytes in hexadecimal, at most 127 characters.
    void store(std::uint64_t value, const std::uint8_t* data, int length) noexcept;
    // The latest text (any thread; waits out a store in progress, one copy of 128 bytes).
    std::string text() const;
    // True once for every stored text.
    bool takePending() noexcept { return pending_.exchange(false, std::memory_order_relaxed); }

private:
    mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::array<char, 128> buffer_{};
    std::atomic<bool> pending_{false};
    std::atomic<std::uint64_t> dropped_{0};
};
