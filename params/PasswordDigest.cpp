/*
 * Joins salt and password in a fixed pattern and returns the joined text's SHA-256 hash, computed
 * by libsodium, as hexadecimal text.
 */
#include "params/PasswordDigest.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace PasswordDigest {

std::string compute(std::string_view salt, std::string_view password)
{
    if (password.empty()) {
        return {};
    }
    // Same bytes as printing "%s%%^~%s+4@@" into a 1,024-byte buffer.
    std::string joined;
    joined.reserve(salt.size() + password.size() + 7);
    // Stops at the first zero byte, as %s would; without one, find gives npos and the whole text
    // is taken.
    joined.append(salt.substr(0, salt.find('\0')));
    joined.append("%^~");
    joined.append(password.substr(0, password.find('\0')));
    joined.append("+4@@");
    // A 1,024-byte buffer holds 1,023 characters and the terminator; the min keeps a shorter text
    // from being padded with zero bytes.
    joined.resize(std::min<std::size_t>(joined.size(), 1023));

    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        // High half first: byte 0xA3 gives "a3".
        text += hex[byte >> 4];
        text += hex[byte & 0x0F];
    }
    return text;
}

} // namespace PasswordDigest
