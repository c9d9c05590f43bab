#pragma once

// What a real-time test saw of its machine: the load average when it started and when it ended,
// and the sound-card underflows the decoder logged meanwhile. A test that fails says so in a
// failure of its own, so that a failure under load reads as one, and a failure on a quiet machine
// cannot be put down to load.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/types.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zoztest {

// The output underflows of every once-a-second status line in `log` ("Sound card: N output
// underflows, ..."), summed.
inline std::size_t outputUnderflowsIn(const std::string& log)
{
    const std::string tally = "Sound card: ";
    std::size_t underflows = 0;
    for (std::size_t at = log.find(tally); at != std::string::npos; at = log.find(tally, at + 1))
        underflows += std::strtoul(log.c_str() + at + tally.size(), nullptr, 10);
    return underflows;
}

// The time of a log line ("YYYY-MM-DD hh:mm:ss.mmm ..."), in seconds, or nothing for a line
// without a stamp. Only differences of these times are used.
inline std::optional<double> logLineTime(const std::string& line)
{
    std::tm t{};
    int milliseconds = 0;
    if (line.size() < 23
        || std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
               &t.tm_min, &t.tm_sec, &milliseconds)
            != 7)
        return std::nullopt;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(::timegm(&t)) + milliseconds / 1000.0;
}

// Now on the time scale of logLineTime: the local time as the log lines show it.
inline double logClockNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto milliseconds
        = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return static_cast<double>(::timegm(&local)) + static_cast<double>(milliseconds) / 1000.0;
}

// The times of the decoder's once-a-second status lines in `log` that count output underflows.
inline std::vector<double> underflowTimes(const std::string& log)
{
    std::vector<double> times;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find("Sound card: ") != std::string::npos && outputUnderflowsIn(line) > 0)
            if (const std::optional<double> time = logLineTime(line))
                times.push_back(*time);
        start = end + 1;
    }
    return times;
}

// The time of the first line of `log` from `from` on that holds `text`.
inline std::optional<double> timeOfLine(const std::string& log, std::size_t from, const std::string& text)
{
    const std::size_t at = log.find(text, from);
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t start = log.rfind('\n', at);
    return logLineTime(log.substr(start == std::string::npos ? 0 : start + 1));
}

// The lines of `log` from `from` on that hold `text`, with their times.
inline std::vector<std::pair<double, std::string>> timedLinesWith(
    const std::string& log, std::size_t from, const std::string& text)
{
    std::vector<std::pair<double, std::string>> found;
    std::size_t start = from;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos)
            if (const std::optional<double> time = logLineTime(line))
                found.emplace_back(*time, line);
        start = end + 1;
    }
    return found;
}

// Whether an underflow counted in `underflows` (underflowTimes) explains a line logged at `time`:
// one was counted in the `before` seconds up to it or in the second after it (the decoder's
// once-a-second status line counts an underflow up to a second after it happened).
inline bool explainedByUnderflows(const std::vector<double>& underflows, double time, double before)
{
    return std::any_of(underflows.begin(), underflows.end(),
        [&](double counted) { return counted >= time - before && counted <= time + 1.5; });
}

// The lines of `log` from `from` on that hold `text` and that no sound-card underflow explains.
// What a machine that misses periods does to the output (the level control's steps, a move back
// into range, pilot generated while the buffer ran dry, a jump of the card's time) follows within
// seconds; where the machine kept time none of it may happen.
inline std::vector<std::string> linesUnexplainedByUnderflows(
    const std::string& log, std::size_t from, const std::string& text, double before = 5.0)
{
    const std::vector<double> underflows = underflowTimes(log);
    std::vector<std::string> unexplained;
    for (const auto& [time, line] : timedLinesWith(log, from, text))
        if (!explainedByUnderflows(underflows, time, before))
            unexplained.push_back(line);
    return unexplained;
}

// The times of the lines of `log` from `from` on that hold `text` and that sound-card underflows
// explain: the others are linesUnexplainedByUnderflows'.
inline std::vector<double> timesExplainedByUnderflows(
    const std::string& log, std::size_t from, const std::string& text, double before = 5.0)
{
    const std::vector<double> underflows = underflowTimes(log);
    std::vector<double> explained;
    for (const auto& [time, line] : timedLinesWith(log, from, text))
        if (explainedByUnderflows(underflows, time, before))
            explained.push_back(time);
    return explained;
}

// The time the threads of a process spent waiting for a processor, as the kernel's scheduler counts
// it per thread (/proc/<pid>/task/<tid>/schedstat, the second figure, in nanoseconds): where the
// machine keeps time for the process it stays near zero; on a loaded one it is what the process
// lost to others.
class ProcessorWait {
public:
    explicit ProcessorWait(pid_t pid)
    {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream in(task.path() / "schedstat");
            std::uint64_t running = 0;
            std::uint64_t waiting = 0;
            if (in >> running >> waiting)
                waits_[task.path().filename().string()] = waiting;
        }
    }

    // Seconds the threads waited between `earlier` and this; a thread started since counts whole,
    // one that ended since not at all.
    double secondsSince(const ProcessorWait& earlier) const
    {
        std::uint64_t waited = 0;
        for (const auto& [thread, waiting] : waits_) {
            const auto before = earlier.waits_.find(thread);
            const std::uint64_t from = before == earlier.waits_.end() ? 0 : before->second;
            waited += waiting > from ? waiting - from : 0;
        }
        return static_cast<double>(waited) / 1e9;
    }

private:
    std::map<std::string, std::uint64_t> waits_;
};

// The processors this process may run on (fewer than the machine has when it is pinned).
inline int processorsAvailable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The machine's load averages over 1, 5 and 15 minutes, as the kernel gives them.
inline std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen))
        return "unknown";
    return one + " " + five + " " + fifteen;
}

// The test's programs write their consoles to "*.out" files of the test's folder; the underflows
// are read from every one of those (only the decoder's status line reports any).
class RunConditions {
public:
    explicit RunConditions(std::string folder)
        : folder_(std::move(folder))
        , loadAtStart_(loadAverage())
    {
    }
    RunConditions(const RunConditions&) = delete;
    RunConditions& operator=(const RunConditions&) = delete;
    ~RunConditions()
    {
        if (::testing::Test::HasFailure())
            ADD_FAILURE() << "The run's conditions: " << describe();
    }

    std::string describe() const
    {
        return fmt::format("load average (1, 5, 15 min) {} at the start, {} now, on {} processors; {} sound-card "
                           "output underflows logged",
            loadAtStart_, loadAverage(), processorsAvailable(), underflowsLogged());
    }

private:
    std::size_t underflowsLogged() const
    {
        std::size_t underflows = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, error))
            if (entry.path().extension() == ".out") {
                std::ifstream in(entry.path(), std::ios::binary);
                underflows
                    += outputUnderflowsIn({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
            }
        return underflows;
    }

    std::string folder_;
    std::string loadAtStart_;
};

} // namespace zoztest
