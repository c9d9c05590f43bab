#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

// The stream-protection switch and the two key texts of an instance (each empty or 32
// hexadecimal characters): the stream key in use and a newly set second key that the receiver
// takes over once the sender has switched to it.
//
// The settings and web threads set the texts; the receiver's processing thread reads them when
// they changed and writes them when it promotes the second key. The texts sit behind one short
// mutex; the processing thread only ever try-locks it and retries with its next datagram, so it
// never waits for a settings thread. Every change bumps `generation`, which tells the reader
// that it must load the keys again.
class StreamKeyTexts {
public:
    static constexpr std::size_t capacity = 64; // longer texts are cut (and then fail to decode)

    struct Text {
        std::array<char, capacity + 1> chars{};
        std::size_t length = 0;
        std::string_view view() const noexcept { return {chars.data(), length}; }
        bool empty() const noexcept { return length == 0; }
        void assign(std::string_view text) noexcept;
    };

    struct Snapshot {
        Text first; // stream key text
        Text second; // second stream key text
        std::uint64_t generation = 0;
    };

    StreamKeyTexts() = default;
    StreamKeyTexts(const StreamKeyTexts&) = delete;
    StreamKeyTexts& operator=(const StreamKeyTexts&) = delete;

    // Index 1 sets the stream key text, 2 the second one; other indices do nothing.
    void setKeyText(int index, std::string_view text);
    Snapshot snapshot() const;
    // As snapshot(), but gives up at once when another thread holds the texts.
    bool trySnapshot(Snapshot& out) const noexcept;
    // Moves the second text into the first and empties the second, unless the texts changed
    // since `seenGeneration` or another thread holds them; true when done.
    bool tryPromoteSecond(std::uint64_t seenGeneration) noexcept;

    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

    // Protection in force (the settings set it when the switch is on and a key text is set).
    std::atomic<bool> protectionEnabled{false};

private:
    mutable std::mutex mutex_;
    Text first_;
    Text second_;
    std::atomic<std::uint64_t> generation_{1};
};
