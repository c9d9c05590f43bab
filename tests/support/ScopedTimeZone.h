#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zoztest {

// Sets TZ (e.g. "UTC", "Europe/Berlin") for the life of the object and restores the previous
// value afterwards. Local-time conversions in the same process follow it at once.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    // Seconds since 1970 of a local calendar time in the zone in force (daylight saving decided
    // by the zone's rules).
    static std::time_t localSeconds(int year, int month, int day, int hour, int minute, int second)
    {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        return std::mktime(&t);
    }

    // Seconds since 1970 of a UTC calendar time.
    static std::time_t utcSeconds(int year, int month, int day, int hour, int minute, int second)
    {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return ::timegm(&t);
    }

private:
    std::optional<std::string> previous_;
};

} // namespace zoztest
