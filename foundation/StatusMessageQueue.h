#pragma once

#include "foundation/MessageList.h"
#include "foundation/StatusMessage.h"
#include "foundation/TryLockCombiner.h"
#include "platform/Clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace statusText {

// Capacity of the buffer that status texts are formatted into.
inline constexpr std::size_t bufferSize = 1024;

// Single-precision arguments are formatted as double, so "{}" of a float prints the same digits
// as "{}" of the double it widens to.
template <typename T> using Widened = std::conditional_t<std::is_same_v<std::remove_cvref_t<T>, float>, double, T>;

template <typename T> decltype(auto) widen(T&& value) noexcept
{
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, float>)
        return static_cast<double>(value);
    else
        return std::forward<T>(value);
}

// A text in a message that is one of its figures, like a number: shown as it is, but not part of
// what the message is about (a value typed and refused: the refusals of one setting are one
// condition, whatever was typed).
struct Figure {
    std::string_view text;
};

// A number that names a thing (a port, a device's number): shown as the number, and part of what
// the message is about, as a name would be, so that the same trouble on two ports is two
// conditions and each keeps its own entry.
struct Named {
    std::int64_t value;
};

// What a message is about: its format and the texts and named numbers in it (a setting's name, a
// device, a port, a cause), not its other numbers and figures. The message list counts the messages of one condition on
// one entry, so that a state that comes back every few seconds ("Buffer out of range (...) - resetting") is one line
// with a count rather than the whole list. Never 0 (0 means "not given").
class ConditionHash {
public:
    constexpr explicit ConditionHash(std::string_view format) noexcept { mix(format); }

    template <typename T> constexpr void add(const T& argument) noexcept
    {
        using Plain = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>) {
            mix(argument == nullptr ? std::string_view() : std::string_view(argument));
        } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<Plain, Figure>) {
            mix(std::string_view(argument));
        } else if constexpr (std::is_same_v<Plain, Named>) {
            char bytes[sizeof(std::int64_t)] = {};
            for (std::size_t i = 0; i < sizeof bytes; ++i)
                bytes[i] = static_cast<char>(static_cast<std::uint64_t>(argument.value) >> (8 * i));
            mix(std::string_view(bytes, sizeof bytes));
        }
        // Numbers, flags and figures leave it as it is.
    }

    constexpr std::uint64_t value() const noexcept { return hash_ == 0 ? 1 : hash_; }

private:
    constexpr void mix(std::string_view text) noexcept
    {
        for (const char c : text)
            hash_ = (hash_ ^ static_cast<unsigned char>(c)) * 0x100000001b3ull; // FNV-1a
        hash_ = (hash_ ^ 0x1fU) * 0x100000001b3ull; // an end mark: "ab" + "c" is not "a" + "bc"
    }

    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

template <typename... Args> std::uint64_t conditionOf(fmt::string_view format, const Args&... args) noexcept
{
    ConditionHash hash(std::string_view(format.data(), format.size()));
    (hash.add(args), ...);
    return hash.value();
}

// Writes "YYYY/MM/DD hh:mm:ss " (local time of nowTicks) into the buffer, bounded by capacity, and
// returns its full length.
std::size_t writePrefix(std::int64_t nowTicks, char* buffer, std::size_t capacity) noexcept;

// Places the newline at min(n, capacity - 2) and the NUL at min(n + 1, capacity - 1).
void terminate(char* buffer, std::size_t capacity, std::size_t n) noexcept;

} // namespace statusText

template <> struct fmt::formatter<statusText::Named> : fmt::formatter<std::int64_t> {
    template <typename FormatContext> auto format(const statusText::Named& named, FormatContext& context) const
    {
        return fmt::formatter<std::int64_t>::format(named.value, context);
    }
};

template <> struct fmt::formatter<statusText::Figure> : fmt::formatter<std::string_view> {
    template <typename FormatContext> auto format(const statusText::Figure& figure, FormatContext& context) const
    {
        return fmt::formatter<std::string_view>::format(figure.text, context);
    }
};

// Formats a status text: the local date and time of nowTicks (100-ns ticks since 1970 UTC) as
// "YYYY/MM/DD hh:mm:ss ", then the message. Returns n, the length of prefix and message before any
// cut. The buffer then holds min(n, capacity - 2) characters, a newline and a NUL; a
// StatusMessage built from (buffer, n) keeps up to 1,022 characters without the newline, or the
// first 1,022 and the newline when the text was longer. Capacity is at least 2.
template <typename... Args>
std::int32_t formatStatusText(std::int64_t nowTicks, char* buffer, std::size_t capacity,
    fmt::format_string<statusText::Widened<Args>...> format, Args&&... args) noexcept
{
    const std::size_t prefix = statusText::writePrefix(nowTicks, buffer, capacity);
    std::size_t message = 0;
    if (prefix < capacity) {
        try {
            message = fmt::vformat_to_n(buffer + prefix, capacity - prefix, format,
                fmt::make_format_args(statusText::widen(std::forward<Args>(args))...))
                          .size;
        } catch (...) {
            message = 0; // a formatter failure must not escape into a real-time caller
        }
    }
    const std::size_t n = prefix + message;
    statusText::terminate(buffer, capacity, n);
    return static_cast<std::int32_t>(std::min<std::size_t>(n, 0x7fffffff));
}

// The store of operator messages of one instance. Until the pages' message list exists, messages
// collect in a ring of 16 (the 16 newest survive); after the switch-over every post goes to the
// list. A post either appends or, by key, replaces the message that an earlier post with the same
// key left. Posting never logs.
//
// Posts come from many threads at once, the sound-card callback and the receiver's threads among
// them, so posting never waits: a post that finds another one in progress leaves its message to
// that one (see TryLockCombiner) and returns. The list's own change is queued on the model later,
// from a non-real-time thread, by completePending.
class StatusMessageQueue {
public:
    static constexpr std::int32_t ringSize = 16;

    // `clock` gives the wall-clock time of posting (100-ns ticks since 1970 UTC); it must outlive
    // the queue.
    explicit StatusMessageQueue(const platform::TickClock& clock) noexcept;
    StatusMessageQueue(const StatusMessageQueue&) = delete;
    StatusMessageQueue& operator=(const StatusMessageQueue&) = delete;

    // Appends a message of the given kind with key 0.
    template <typename... Args>
    void post(std::int32_t kind, fmt::format_string<statusText::Widened<Args>...> format, Args&&... args) noexcept
    {
        post(kind, StatusKey::none, format, std::forward<Args>(args)...);
    }

    // Appends a message of the given kind and key.
    template <typename... Args>
    void post(std::int32_t kind, std::int32_t key, fmt::format_string<statusText::Widened<Args>...> format,
        Args&&... args) noexcept
    {
        char buffer[statusText::bufferSize];
        const std::uint64_t condition = statusText::conditionOf(fmt::string_view(format), args...);
        const std::int32_t n = formatStatusText(now(), buffer, sizeof buffer, format, std::forward<Args>(args)...);
        append(StatusMessage(kind, key, buffer, n, condition));
    }

    // Replaces the message that holds searchKey by one of the given kind and key, or appends it
    // when none does. key == searchKey keeps one message up to date; another key closes it.
    template <typename... Args>
    void postByKey(std::int32_t searchKey, std::int32_t kind, std::int32_t key,
        fmt::format_string<statusText::Widened<Args>...> format, Args&&... args) noexcept
    {
        char buffer[statusText::bufferSize];
        const std::uint64_t condition = statusText::conditionOf(fmt::string_view(format), args...);
        const std::int32_t n = formatStatusText(now(), buffer, sizeof buffer, format, std::forward<Args>(args)...);
        postByKey(searchKey, StatusMessage(kind, key, buffer, n, condition));
    }

    void append(const StatusMessage& message) noexcept;
    void postByKey(std::int32_t searchKey, const StatusMessage& message) noexcept;

    // The wall-clock time that posts stamp their texts with.
    std::int64_t now() const noexcept { return (*clock_)(); }

    // Switch-over to list mode, once, by the service thread when the pages exist: hands the ring's
    // messages to the list oldest first, then sends every later post there. Posts that arrive
    // meanwhile wait in order and reach the list too. Waits (briefly) for a post in progress.
    void switchToList(StatusMessageList& list);
    // Gives the list up before its owner destroys it (the program's stop): later posts land in
    // the ring again, and a later switch-over may hand them to a new list.
    void detachList();

    // Queues the list's change on the model when a post changed it since the last call. Called
    // regularly by a non-real-time thread; may wait for the model's mutex.
    void completePending();

    // Reading, for the service thread and tests; waits (briefly) for a post in progress.
    std::array<StatusMessage, ringSize> ringCopy();
    std::int32_t index() const noexcept { return index_.load(); }
    bool listMode() const noexcept { return listMode_.load(); }
    // Messages lost because more than the pending store's capacity piled up during one post.
    std::uint64_t droppedMessages() const noexcept { return combiner_.dropped(); }

private:
    struct Post {
        bool byKey;
        std::int32_t searchKey;
        StatusMessage message;
    };

    void deliver(const Post& post) noexcept; // with the combiner held
    void appendToRing(const StatusMessage& message) noexcept;
    auto deliverer() noexcept
    {
        return [this](const Post& post) noexcept { deliver(post); };
    }

    const platform::TickClock* clock_;

    // Plain data touched only while the combiner is held.
    std::array<StatusMessage, ringSize> ring_;

    std::atomic<StatusMessageList*> list_{nullptr}; // set before list mode, cleared after it
    std::atomic<std::int32_t> index_{0};
    std::atomic<bool> listMode_{false};
    std::atomic<bool> publishPending_{false};
    TryLockCombiner<Post, 32> combiner_;
};
