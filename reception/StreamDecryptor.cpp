/*
 * Turns a protected datagram into a plain one in place, or returns 0 to have it dropped.
 * decryptAndVerify() first takes over changed key texts through refreshKeys(), whose load ends in
 * rekey(), then tries cipherA_ on the datagram itself and cipherB_ on a copy. streak_ lives across
 * datagrams and leads to promoteSecondKey(), which changes the texts and reloads from them.
 */
#include "reception/StreamDecryptor.h"

#include "foundation/InstanceConfig.h"
#include "reception/TrpHeader.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

StreamDecryptor::StreamDecryptor(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, ReceptionCounters& counters)
    : StreamProtector(config, keyTexts)
    , counters_(counters)
{
    // While the base is being constructed, the virtual rekey() resolves to the base's empty one,
    // so the keys loaded there reach the ciphers only through the call below. The flag must be set
    // first, or that call returns at once.
    ciphersReady_ = true;
    rekey();
}

StreamDecryptor::~StreamDecryptor()
{
    sodium_memzero(copy_.data(), copy_.size());
    sodium_memzero(keyA.data(), keyA.size());
    sodium_memzero(keyB.data(), keyB.size());
}

void StreamDecryptor::rekey() noexcept
{
    // The base constructor loads the keys before the ciphers exist.
    if (!ciphersReady_)
        return;
    cipherA_.SetKey(keyA.data(), keyA.size());
    cipherB_.SetKey(keyB.data(), keyB.size());
    // Successes under the previous second key must not count towards promoting a new one.
    streak_ = 0;
}

void StreamDecryptor::refreshKeys() noexcept
{
    if (keyTexts.generation() == loadedGeneration())
        return;
    if (!keyTexts.trySnapshot(pending_))
        return; // the settings side is writing; the next datagram looks again
    // Cleared before the load, so that new texts without a valid key are reported once more.
    keyProblemReported_ = false;
    loadKeys(pending_);
    // pending_ is a member and would otherwise keep the key characters until the next reload.
    sodium_memzero(pending_.first.chars.data(), pending_.first.chars.size());
    sodium_memzero(pending_.second.chars.data(), pending_.second.chars.size());
}

std::size_t StreamDecryptor::decryptWith(CryptoPP::AES::Decryption& cipher, std::span<std::uint8_t> bytes) noexcept
{
    const std::size_t length = bytes.size();
    if (length < 2)
        return 0;
    // Byte 0 is not encrypted, and the division leaves out the tail: 40 bytes give 39 / 16 = 2
    // blocks, bytes 1 to 32, while bytes 33 to 39 stay as they came.
    const std::size_t blocks = (length - 1) / CryptoPP::AES::BLOCKSIZE;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint8_t* block = bytes.data() + 1 + i * CryptoPP::AES::BLOCKSIZE;
        cipher.ProcessBlock(block);
    }
    if (checkByte(bytes.subspan(2)) != bytes[1])
        return 0;
    std::memmove(bytes.data() + 1, bytes.data() + 2, length - 2);
    return length - 1;
}

std::size_t StreamDecryptor::decryptAndVerify(std::span<std::uint8_t> datagram) noexcept
{
    if (!keyTexts.protectionEnabled.load(std::memory_order_acquire))
        return datagram.size();
    refreshKeys();
    if (!keyLoaded()) {
        counters_.droppedWithoutKey.fetch_add(1, std::memory_order_relaxed);
        if (!keyProblemReported_) {
            keyProblemReported_ = true;
            config.statusMessages.post(
                3, "Stream protection is on, but no valid stream key is set: dropping all packets");
            config.logger.log(ZozuzoriLogger::LOG_ERROR,
                "Stream protection is on, but no valid stream key is set: dropping all packets");
        }
        return 0;
    }
    if (datagram.empty()) {
        counters_.decryptionFailures.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    const std::size_t copied = std::min(datagram.size(), copyCapacity);
    // A failed try with the first key has already overwritten the datagram, so the second key
    // needs the original bytes saved beforehand.
    if (secondKeyValid())
        std::memcpy(copy_.data(), datagram.data(), copied);

    if (firstKeyValid()) {
        if (const std::size_t n = decryptWith(cipherA_, datagram); n != 0) {
            streak_ = 0;
            return n;
        }
    }
    if (!secondKeyValid()) {
        counters_.decryptionFailures.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    const std::span<std::uint8_t> copy(copy_.data(), copied);
    const std::size_t n = decryptWith(cipherB_, copy);
    const std::span<const std::uint8_t> plain(copy_.data(), n);
    TRP::Header header;
    // The second key must also yield a plausible header, as its successes can replace the stream
    // key; a first-key success is returned on the check byte alone.
    const bool validHeader = n != 0
        && (TRP::isRecoveryPacket(plain) ? plain.size() >= TRP::recoveryHeaderLength
                                         : TRP::parseHeader(plain, header) == TRP::HeaderStatus::ok);
    if (!validHeader) {
        // Only a row counts: stray datagrams that verify by chance must not add up over a stream
        // that no key here verifies.
        streak_ = 0;
        counters_.decryptionFailures.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    counters_.secondKeyVerified.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(datagram.data(), copy_.data(), n);
    // When the texts are busy the count stays at or above the limit, so the next success tries
    // again; after a promotion the reload sets it back to 0.
    if (++streak_ >= promotionStreak)
        promoteSecondKey();
    return n;
}

bool StreamDecryptor::promoteSecondKey() noexcept
{
    if (!keyTexts.tryPromoteSecond(loadedGeneration()))
        return false;
    counters_.secondKeyPromotions.fetch_add(1, std::memory_order_relaxed);
    // The texts were free a moment ago; should another writer slip in, the next datagram
    // reloads from the newer texts instead.
    refreshKeys();
    return true;
}
