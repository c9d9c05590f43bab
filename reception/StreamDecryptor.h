#pragma once

#include "reception/ReceptionCounters.h"
#include "reception/StreamProtector.h"

#include <cryptopp/aes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Checks and decrypts protected datagrams on the receiver's processing thread. A protected
// datagram keeps its version byte in clear, carries whole AES-128 blocks (ECB, each block on its
// own) from byte 1 on and any remaining bytes in clear; after decryption byte 1 is the CRC-8 of
// the bytes after it.
//
// The stream key is tried first, then the second key. A second key takes over from the stream
// key only after it alone verified three datagrams in a row that parse as valid headers: a
// stream-key success or a datagram that fails the second key starts the count again. With a
// one-byte check, one stray datagram in 256 verifies under any key; a single lucky one must not
// throw the real stream's key away, nor may lucky ones add up, over a stream that neither key
// verifies, until a wrong key takes over.
class StreamDecryptor : public StreamProtector {
public:
    static constexpr std::size_t copyCapacity = 2048;
    static constexpr int promotionStreak = 3;

    StreamDecryptor(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, ReceptionCounters& counters);
    ~StreamDecryptor() override;

    // Verifies and decrypts a datagram in place; returns its new length, 0 to drop it. With
    // protection off the datagram passes unchanged. With protection on and no key loaded it is
    // dropped, and the key problem is reported once per change of the key texts. On success the
    // check byte is removed (length - 1). Never allocates, never waits for the settings thread:
    // changed key texts are taken over at the first datagram that finds them unlocked.
    std::size_t decryptAndVerify(std::span<std::uint8_t> datagram) noexcept;

    // Makes the second key the stream key (texts and slots); false when the texts are busy or
    // changed meanwhile, in which case the next verified datagram tries again.
    bool promoteSecondKey() noexcept;

    int secondKeyStreak() const noexcept { return streak_; }

    // As of the last datagram: protection is on and a key is loaded, so datagrams are verified.
    bool verifying() const noexcept
    {
        return keyTexts.protectionEnabled.load(std::memory_order_acquire) && keyLoaded();
    }
    // As of the last datagram: protection is on (with or without a key).
    bool protectionOn() const noexcept { return keyTexts.protectionEnabled.load(std::memory_order_acquire); }

protected:
    void rekey() noexcept override;

private:
    // Decrypts the whole blocks of bytes[1..] in place and checks byte 1; on success moves the
    // bytes after the check byte down by one and returns the new length, else 0.
    std::size_t decryptWith(CryptoPP::AES::Decryption& cipher, std::span<std::uint8_t> bytes) noexcept;
    void refreshKeys() noexcept;

    ReceptionCounters& counters_;
    CryptoPP::AES::Decryption cipherA_;
    CryptoPP::AES::Decryption cipherB_;
    std::array<std::uint8_t, copyCapacity> copy_{};
    StreamKeyTexts::Snapshot pending_; // scratch for key reloads, kept to avoid a large stack frame
    int streak_ = 0;
    bool keyProblemReported_ = false;
    bool ciphersReady_ = false;
};
