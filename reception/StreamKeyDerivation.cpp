/*
 * Hashes a password into a stream key, shows it to the operator as hexadecimal text and stores
 * that text as the second key. Salt and limits are fixed, so the same password gives the same key
 * each time.
 */
#include "reception/StreamKeyDerivation.h"

#include "foundation/InstanceConfig.h"
#include "reception/StreamKeyTexts.h"
#include "reception/StreamProtector.h"

#include <sodium.h>

#include <string_view>

// crypto_pwhash takes the salt as a bare pointer and reads this many bytes whatever the array's
// size.
static_assert(sizeof streamKeySalt == crypto_pwhash_SALTBYTES);

bool deriveStreamKeyFromPassword(std::string_view password, StreamKeyTexts& keyTexts, ZozuzoriInstanceConfig& config)
{
    initialiseCryptography(config);
    unsigned char key[StreamProtector::keySize];
    // Both limits enter the hash: changing either one gives another key for the same password.
    constexpr unsigned long long operationsLimit = 4;
    constexpr std::size_t memoryLimitBytes = 33'554'432;
    if (crypto_pwhash(key, sizeof key, password.data(), password.size(), streamKeySalt, operationsLimit,
            memoryLimitBytes, crypto_pwhash_ALG_ARGON2I13)
        != 0) {
        config.statusMessages.post(2, "Failed to derive key from password");
        config.logger.log(ZozuzoriLogger::LOG_ERROR, "Failed to derive key from password");
        return false;
    }
    char hex[2 * StreamProtector::keySize + 1];
    sodium_bin2hex(hex, sizeof hex, key, sizeof key);
    sodium_memzero(key, sizeof key);
    const std::string_view text(hex, 2 * StreamProtector::keySize);

    config.statusMessages.post(0,
        "New authentication key: {}\nSet this key on your server and all your clients so "
        "that they can authenticate the stream.",
        text);
    // The log files are readable through the web pages: the key itself stays out of them.
    config.logger.log(ZozuzoriLogger::LOG_INFO,
        "New authentication key: {}\nSet this key on your server and all your clients so that "
        "they can authenticate the stream.",
        std::string_view("********************************"));
    keyTexts.setKeyText(2, text);
    // text is a view of this buffer, so the wipe has to follow setKeyText(), which copies the
    // characters.
    sodium_memzero(hex, sizeof hex);
    return true;
}
