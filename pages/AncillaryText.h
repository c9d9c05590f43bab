#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class AncillaryDataSlot;

// The latest ancillary bytes of the stream as the row "Last received ancillary data" shows them,
// handed over from the receiver's thread: installed in the instance's slot while it lives, it
// formats and stores the text under a try-lock flag on the receiver's thread, without locking or
// allocating; the rows' walks read it. A text that arrives while the previous one is being read is
// dropped (and counted).
class AncillaryText {
public:
    // Takes the blocks the receiver hands to `slot` (none when null) until it goes.
    explicit AncillaryText(AncillaryDataSlot* slot = nullptr) noexcept;
    // Out of the slot (and out of a call in progress) before the text goes.
    ~AncillaryText();
    AncillaryText(const AncillaryText&) = delete;
    AncillaryText& operator=(const AncillaryText&) = delete;

    // Receiver thread: the value and the bytes in hexadecimal, at most 127 characters.
    void store(std::uint64_t value, const std::uint8_t* data, int length) noexcept;
    // The latest text (any thread; waits out a store in progress, one copy of 128 bytes).
    std::string text() const;

private:
    AncillaryDataSlot* const slot_;
    mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::array<char, 128> buffer_{};
    std::atomic<std::uint64_t> dropped_{0};
};
