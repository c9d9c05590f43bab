// Cost of Logger::log on the caller's thread. Run: build/benchmarks/zoz_benchmarks --benchmark_filter=Log
#include "foundation/Logger.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

using namespace ZozuzoriLogger;

// Takes raw entries and counts them: the logger thread's cost stays off the caller's path anyway.
class CountingSink : public LogSink {
public:
    void write(const char*, std::int32_t) override { count.fetch_add(1, std::memory_order_relaxed); }
    void writeEntry(const LogEntry&) override { count.fetch_add(1, std::memory_order_relaxed); }
    bool wantsFormattedLine() const override { return false; }
    void flush() override { }
    std::atomic<std::int64_t> count{0};
};

// A disabled logger: the call tests one flag and formats nothing.
void BM_LogDisabled(benchmark::State& state)
{
    Logger logger;
    std::uint64_t ts = 0;
    for (auto _ : state) {
        logger.log(LOG_INFO, "Decoded packet {} from stream on port {}", ts++, 8854);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LogDisabled);

// An enabled logger in a tight loop. The logger thread drains the queue only every 100 ms once it
// found it empty, so most calls here meet a full queue: this is the format-and-try-to-push cost a
// real-time thread pays in a burst. "delivered" is the share of calls that reached the sink.
void BM_LogEnabledSustained(benchmark::State& state)
{
    Logger logger;
    auto sink = std::make_shared<CountingSink>();
    logger.sinks.push_back(sink);
    logger.enable();
    std::uint64_t ts = 0;
    for (auto _ : state)
        logger.log(LOG_INFO, "Decoded packet {} from stream on port {}", ts++, 8854);
    logger.shutdown();
    state.counters["delivered"]
        = static_cast<double>(sink->count.load()) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_LogEnabledSustained);
BENCHMARK(BM_LogEnabledSustained)->Threads(4);

// Bursts of 200 calls into an empty queue, so that every push finds room: the cost of a call that
// queues its entry. Only the burst is timed; the wait for the thread to drain it is not.
void BM_LogEnabledBurstIntoRoom(benchmark::State& state)
{
    constexpr int burst = 200;
    Logger logger;
    auto sink = std::make_shared<CountingSink>();
    logger.sinks.push_back(sink);
    logger.enable();
    std::int64_t expected = 0;
    std::uint64_t ts = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < burst; ++i)
            logger.log(LOG_INFO, "Packet speed: {:.14f}, Sound card speed: {:.14f}", 1.0000123 * double(ts++), 0.99999);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        expected += burst;
        while (sink->count.load(std::memory_order_relaxed) < expected)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetItemsProcessed(state.iterations() * burst);
    logger.shutdown();
}
// Each drain waits for the thread's 100-ms poll, so keep the count of bursts small.
BENCHMARK(BM_LogEnabledBurstIntoRoom)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

} // namespace
