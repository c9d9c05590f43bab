#pragma once

// What a real-time test saw of its machine: the load average when it started and when it ended,
// and the sound-card underflows the decoder logged meanwhile. A test that fails says so in a
// failure of its own, so that a failure under load reads as one, and a failure on a quiet machine
// cannot be put down to load.

#include <gtest/gtest.h>

#include <sched.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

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
