// The receiver's output thread and the FM sound card's read-position reports.
//
// outputWakeLatency: from the moment the packet thread has decoded a data packet (onDatagram has
// returned, the packet handed over alone is handled and the output thread has been woken) until the output thread has
// taken the block. With report_us above 0, a thread of its own plays the sound-card callback and reports a short block
// (the case that asks the output side to skip) that often: every 5,333 us as a 1,024-frame
// callback at 192 kHz does, or every 100 us, 50 times as often, so that any cost a report puts on
// the output thread's wake-up shows.
//
// readPositionReport: what one such report costs the callback while the output thread sleeps.
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "mpx/MpxOutputBuffer.h"
#include "reception/StreamKeyTexts.h"
#include "tests/reception/CodecDatagrams.h"
#include "tests/support/ReceiverRig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int k = 4;

struct WakeRig {
    WakeRig()
    {
        // Room for every block a run feeds: nothing plays the buffer out.
        chain.settings().bufferSeconds.store(10.0f);
        chain.outputBuffer().levelControl.store(false);
        ReceptionSettings settings;
        road = zoztest::ReceiverRig::make(config, texts, settings, &chain);
        road->receiver->redundancy().decoderDelaySeconds = 5.0f;
        road->start();
    }
    ~WakeRig() { road->stop(); }

    // Data packets of whole recovery groups, made before the timing starts.
    std::vector<zoztest::Datagram> packets(int count)
    {
        std::vector<zoztest::Datagram> out;
        while (static_cast<int>(out.size()) < count)
            for (zoztest::Datagram d : source.nextBlock().data) {
                d[1] |= 0x02; // the sender's pilot is on
                out.push_back(std::move(d));
            }
        return out;
    }

    ZozuzoriInstanceConfig config;
    StreamKeyTexts texts;
    MpxChain chain{config};
    std::unique_ptr<zoztest::ReceiverRig> road;
    zoztest::CodecDatagramStream source{1'000'000, k, 1, 8};
};

void outputWakeLatency(benchmark::State& state)
{
    const auto reportPeriod = std::chrono::microseconds(state.range(0)); // 0: no reports
    WakeRig rig;
    const auto packets = rig.packets(static_cast<int>(state.max_iterations) + k);
    std::atomic<bool> stop{false};
    std::thread callback;
    if (reportPeriod.count() > 0)
        callback = std::thread([&] {
            std::uint64_t stamp = 1'000'000;
            while (!stop.load(std::memory_order_relaxed)) {
                rig.road->output->onReadPosition(stamp, 1'024, false);
                stamp += 1'024;
                std::this_thread::sleep_for(reportPeriod);
            }
        });

    std::vector<double> latencies_us;
    latencies_us.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t next = 0;
    for (auto _ : state) {
        const std::uint64_t blocks = rig.road->output->outputBlockCount();
        const std::uint64_t position = rig.road->output->writePosition();
        std::int64_t arrival = 0;
        rig.road->receiver->onDatagram(packets[next++], arrival, 0, false);
        rig.road->receiver->onHandedOverDone(); // a group of one packet, as the processing thread says
        const auto decoded = std::chrono::steady_clock::now();
        // The output thread moves the write position as soon as it has taken the block, before
        // the MPX chain works on it: the time to there is the wake-up's.
        while (rig.road->output->writePosition() == position) { }
        const double latency_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - decoded).count();
        state.SetIterationTime(latency_s);
        latencies_us.push_back(latency_s * 1e6);
        // The thread finishes the block and goes back to its wait before the next packet.
        while (rig.road->output->outputBlockCount() == blocks) { }
    }
    stop = true;
    if (callback.joinable())
        callback.join();
    // On a shared machine the mean follows the odd preempted wake-up; the median and the 99th
    // percentile say more about the wake-up itself.
    std::sort(latencies_us.begin(), latencies_us.end());
    if (!latencies_us.empty()) {
        state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
        state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    }
}

BENCHMARK(outputWakeLatency)
    ->ArgName("report_us")
    ->Arg(0)
    ->Arg(100)
    ->Arg(5'333)
    ->Iterations(2'000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void readPositionReport(benchmark::State& state)
{
    WakeRig rig; // its output thread waits for blocks that never come
    std::uint64_t stamp = 1'000'000;
    for (auto _ : state) {
        rig.road->output->onReadPosition(stamp, 1'024, false);
        stamp += 1'024;
    }
}

BENCHMARK(readPositionReport)->Unit(benchmark::kNanosecond);

} // namespace
