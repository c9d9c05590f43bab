/*
 * Decodes the two key texts into key slots and computes the check byte that tells whether a
 * decryption worked. Construction builds the table, starts the library, fills the slots with
 * random bytes and then loads the texts. Each load sets the validity flags and the generation
 * afresh and ends in rekey(), where a derived class picks up the slots.
 */
#include "reception/StreamProtector.h"

#include "foundation/InstanceConfig.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

void initialiseCryptography(ZozuzoriInstanceConfig& config)
{
    static std::once_flag once;
    static bool ok = false;
    // Concurrent first callers wait here until ok is written. sodium_init() returns 1 when the
    // library was initialised already, which counts as success.
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    if (!ok) {
        config.logger.log(ZozuzoriLogger::LOG_CRITICAL, "Failed to initialize sodium - cannot proceed!");
        config.logger.shutdown();
        std::exit(1);
    }
}

StreamProtector::StreamProtector(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts)
    : config(config)
    , keyTexts(keyTexts)
{
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        // Index 1 is shifted seven times to 0x80; the eighth shift drops the top bit and XORs in
        // the polynomial, so checkTable_[1] is 0x07.
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80) ? ((c << 1) ^ checkPolynomial) & 0xff : (c << 1) & 0xff;
        checkTable_[i] = static_cast<std::uint8_t>(c);
    }
    initialiseCryptography(config);
    randombytes_buf(keyA.data(), keyA.size());
    randombytes_buf(keyB.data(), keyB.size());
    loadKeys();
}

bool StreamProtector::loadKeys()
{
    return loadKeys(keyTexts.snapshot());
}

bool StreamProtector::loadKeys(const StreamKeyTexts::Snapshot& texts)
{
    keyLoaded_ = false;
    firstValid_ = false;
    secondValid_ = false;
    // Decoding goes through a scratch key because a text that fails midway may have written some
    // bytes already.
    Key key{};
    if (!texts.first.empty() && decodeKey(key, texts.first.view())) {
        keyA = key;
        firstValid_ = true;
    }
    if (!texts.second.empty() && decodeKey(key, texts.second.view())) {
        keyB = key;
        secondValid_ = true;
    }
    sodium_memzero(key.data(), key.size());
    keyLoaded_ = firstValid_ || secondValid_;
    loadedGeneration_ = texts.generation;
    rekey();
    return keyLoaded_;
}

bool StreamProtector::decodeKey(Key& out, std::string_view text)
{
    std::size_t decoded = 0;
    const int result = sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded, nullptr);
    // A short text can decode without error: 30 digits give 15 bytes, which only the length
    // comparison catches.
    if (result != 0 || decoded != keySize) {
        config.statusMessages.post(3, "Failed to decode stream protection key, incorrect length");
        config.logger.log(ZozuzoriLogger::LOG_CRITICAL, "Failed to decode stream protection key, incorrect length");
        return false;
    }
    return true;
}

bool StreamProtector::isValidKey(std::string_view text)
{
    if (text.empty())
        return false;
    Key scratch{};
    const bool ok = decodeKey(scratch, text);
    sodium_memzero(scratch.data(), scratch.size());
    return ok;
}

std::uint8_t StreamProtector::checkByte(std::span<const std::uint8_t> bytes) const noexcept
{
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes)
        crc = checkTable_[crc ^ b];
    return crc;
}
