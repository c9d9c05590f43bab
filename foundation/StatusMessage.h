#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// Severity of an operator message. Callers that also log the text do so at the log level two
// above the kind (information at info, warning at warning, ...).
enum StatusKind : std::int32_t {
    STATUS_INFO = 0,
    STATUS_WARNING = 1,
    STATUS_ERROR = 2,
    STATUS_CRITICAL = 3,
    STATUS_EMPTY = 4, // marks a ring slot that holds no message; never posted
};

// Message keys: a post by key replaces the message that holds the key, so that a lasting state
// occupies one line that is brought up to date. One system-wide list; a new key goes here.
namespace StatusKey {
inline constexpr std::int32_t none = 0; // appended messages, never replaced
inline constexpr std::int32_t outage = 1; // the current stream outage
inline constexpr std::int32_t outageEnded = 2; // an outage that has ended
inline constexpr std::int32_t inputLevel = 6; // input level too high, too low or OK again
inline constexpr std::int32_t streamRate = 7; // incoming stream too fast or too slow
inline constexpr std::int32_t streamRateOk = 8; // incoming stream speed OK again
inline constexpr std::int32_t versionMismatch = 9; // packet from a different codec version
inline constexpr std::int32_t gpsLock = 10; // GPS lock lost or acquired

// Loss events get keys of their own, far above the fixed keys, so that a run with many loss
// events never overwrites (or is overwritten by) the input-level, rate, version or GPS messages.
// The sequence is folded so that the key stays a positive 32-bit number for ever.
inline constexpr std::int32_t lossEventBase = 1000;
inline constexpr std::int32_t lossEventSpan = 1'000'000'000;

constexpr std::int32_t lossEvent(std::int32_t sequence) noexcept
{
    const std::int32_t folded = sequence % lossEventSpan;
    return lossEventBase + (folded < 0 ? folded + lossEventSpan : folded);
}
} // namespace StatusKey

// One operator message: a plain record of 1,048 bytes, copied whole by value.
struct StatusMessage {
    static constexpr std::int32_t textCapacity = 1032;
    static constexpr std::int32_t maxTextLength = 1023; // characters before the NUL

    std::int32_t kind = STATUS_CRITICAL;
    std::int32_t key = StatusKey::none;
    // What the message is about, whatever its figures: the message list counts a message of a
    // condition it holds already on that entry instead of giving it one more (see
    // StatusMessageList). 0: not given; then only the same text is the same condition.
    std::uint64_t condition = 0;
    char text[textCapacity] = {}; // local-time prefix and message, NUL-terminated

    StatusMessage() noexcept = default;

    // Takes the first min(length, 1,023) characters of a text built by formatStatusText, whose
    // length result (the uncut length) is passed as `length`; the rest stays zero.
    StatusMessage(std::int32_t kind, std::int32_t key, const char* formatted, std::int32_t length,
        std::uint64_t condition = 0) noexcept
        : kind(kind)
        , key(key)
        , condition(condition)
    {
        const std::int32_t n = std::clamp(length, std::int32_t{0}, maxTextLength);
        std::memcpy(text, formatted, static_cast<std::size_t>(n));
    }
};

static_assert(sizeof(StatusMessage) == 1048);
static_assert(StatusKey::lossEvent(0) == 1000 && StatusKey::lossEvent(0x7fffffff) > StatusKey::gpsLock);
