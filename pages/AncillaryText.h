#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class AncillaryDataSlot;

// The latest ancillary bytes of the stream as the row "Last received ancillary data" shows them,
// handed over from the receiver's thread: installed in the instance's slot while it lives, it
// formats the text and stores it on the receiver's thread without locking, waiting or allocating;
// the rows' walks read it. The store never gives way to a reader: a block that arrives while a web
// worker copies the text is stored all the same (the text sits behind a version count that is odd
// while it is written), and the reader copies again.
class AncillaryText {
public:
    // Takes the blocks the receiver hands to `slot` (none when null) until it goes.
    explicit AncillaryText(AncillaryDataSlot* slot = nullptr) noexcept;
    // Out of the slot (and out of a call in progress) before the text goes.
    ~AncillaryText();
    AncillaryText(const AncillaryText&) = delete;
    AncillaryText& operator=(const AncillaryText&) = delete;

    // Receiver thread (one at a time): the value and the bytes in hexadecimal, at most 127
    // characters.
    void store(std::uint64_t value, const std::uint8_t* data, int length) noexcept;
    // The latest text, whole (any thread; copies again while a store is in progress).
    std::string text() const;

private:
    static constexpr std::size_t words = 16; // 128 characters

    AncillaryDataSlot* const slot_;
    std::atomic<std::uint32_t> version_{0};
    std::array<std::atomic<std::uint64_t>, words> buffer_{};
};
