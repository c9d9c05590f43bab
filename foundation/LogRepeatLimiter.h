#pragma once

#include "foundation/Logger.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ZozuzoriLogger {

// At most one line a second of each kind of message (its format text) from one source: input from
// the network can repeat a message at packet rate (a damaged stream fails every packet), and a log
// that says the same thing a hundred times a second hides everything else. The lines left out are
// counted, and the next line of the kind is preceded by one that says how many went in how long.
// One thread per object; nothing is allocated.
class LogRepeatLimiter {
public:
    static constexpr std::int64_t intervalNs = 1'000'000'000;
    static constexpr std::size_t kindCount = 16; // kinds remembered; the least recent makes way

    template <typename... Args>
    void log(Logger& logger, std::int64_t nowNs, std::int32_t level, fmt::format_string<Args...> format,
        Args&&... args) noexcept
    {
        Kind& kind = find(static_cast<fmt::string_view>(format).data());
        if (kind.logged && nowNs >= kind.last && nowNs - kind.last < intervalNs) {
            ++kind.leftOut;
            ++leftOut_;
            return;
        }
        const double seconds = static_cast<double>(nowNs - kind.last) * 1e-9;
        if (kind.leftOut == 1)
            logger.log(level, "1 more line like the next one was left out in the last {:.1f} s", seconds);
        else if (kind.leftOut > 1)
            logger.log(
                level, "{} more lines like the next one were left out in the last {:.1f} s", kind.leftOut, seconds);
        kind.logged = true;
        kind.last = nowNs;
        kind.leftOut = 0;
        logger.log(level, format, std::forward<Args>(args)...);
    }

    // Lines left out so far, of every kind.
    std::uint64_t leftOut() const noexcept { return leftOut_; }

private:
    struct Kind {
        const char* text = nullptr;
        bool logged = false;
        std::int64_t last = 0; // ns of the last line logged
        std::uint32_t leftOut = 0;
        std::uint64_t used = 0; // when the kind was last asked for, in calls
    };

    Kind& find(const char* text) noexcept
    {
        ++calls_;
        Kind* oldest = &kinds_[0];
        for (Kind& k : kinds_) {
            if (k.text == text) {
                k.used = calls_;
                return k;
            }
            if (k.used < oldest->used)
                oldest = &k;
        }
        *oldest = Kind{text, false, 0, 0, calls_};
        return *oldest;
    }

    std::array<Kind, kindCount> kinds_{};
    std::uint64_t calls_ = 0;
    std::uint64_t leftOut_ = 0;
};

} // namespace ZozuzoriLogger
