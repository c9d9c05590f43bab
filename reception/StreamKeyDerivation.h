#pragma once

#include <string_view>

class StreamKeyTexts;
class ZozuzoriInstanceConfig;

// Derives a 16-byte stream key from an operator password (Argon2i version 1.3, 4 passes over
// 32 MiB, the salt below), announces it to the operator as 32 lower-case hexadecimal characters
// and stores it as the second key text, from where the receiver takes it over. Runs for a
// noticeable fraction of a second: operator actions only, never a real-time thread.
// Posts and logs "Failed to derive key from password" and returns false when hashing fails.
bool deriveStreamKeyFromPassword(std::string_view password, StreamKeyTexts& keyTexts, ZozuzoriInstanceConfig& config);

// The fixed salt of every password-derived key. Senders that derive their key from the same
// password must use the same 16 bytes.
inline constexpr unsigned char streamKeySalt[16]
    = {'Z', 'o', 'z', 'u', 'z', 'o', 'r', 'i', '-', 's', 't', 'r', 'e', 'a', 'm', '1'};
