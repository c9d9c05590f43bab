#pragma once

#include "reception/StreamKeyTexts.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

class ZozuzoriInstanceConfig;

// The receiving side's stream key handling: the check-byte table and two 16-byte key slots
// loaded from the instance's key texts. Slots start with random bytes, so a slot that no valid
// text fills never holds a predictable key; only slots whose text decoded are used.
class StreamProtector {
public:
    static constexpr std::size_t keySize = 16;
    using Key = std::array<std::uint8_t, keySize>;

    // CRC-8 with polynomial x^8 + x^2 + x + 1 (0x07), initial value 0, no reflection, no final
    // XOR: the check byte of a protected datagram.
    static constexpr std::uint8_t checkPolynomial = 0x07;

    StreamProtector(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts);
    virtual ~StreamProtector() = default;
    StreamProtector(const StreamProtector&) = delete;
    StreamProtector& operator=(const StreamProtector&) = delete;

    // Loads both key texts into the slots (blocking on the texts' mutex); true when at least one
    // decoded. A text that does not decode posts "Failed to decode stream protection key,
    // incorrect length" and leaves its slot as it was, unused.
    bool loadKeys();
    // The same from a snapshot taken by the caller.
    bool loadKeys(const StreamKeyTexts::Snapshot& texts);

    // Strict hexadecimal decoding into exactly 16 bytes; posts and logs the decode failure.
    bool decodeKey(Key& out, std::string_view text);
    // False for an empty text (silently) and for one that does not decode.
    bool isValidKey(std::string_view text);

    std::uint8_t checkByte(std::span<const std::uint8_t> bytes) const noexcept;

    bool keyLoaded() const noexcept { return keyLoaded_; }
    bool firstKeyValid() const noexcept { return firstValid_; }
    bool secondKeyValid() const noexcept { return secondValid_; }
    std::uint64_t loadedGeneration() const noexcept { return loadedGeneration_; }

protected:
    // Called at the end of every load; the decryptor keys its ciphers here.
    virtual void rekey() noexcept { }

    ZozuzoriInstanceConfig& config;
    StreamKeyTexts& keyTexts;
    Key keyA{};
    Key keyB{};

private:
    bool keyLoaded_ = false;
    bool firstValid_ = false;
    bool secondValid_ = false;
    std::uint64_t loadedGeneration_ = 0;
    std::array<std::uint8_t, 256> checkTable_{};
};

// Initialises the cryptography library once per process; logs "Failed to initialize sodium -
// cannot proceed!" and ends the process with exit code 1 when it cannot.
void initialiseCryptography(ZozuzoriInstanceConfig& config);
