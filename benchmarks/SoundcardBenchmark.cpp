// The FM sound card's callback at 192 kHz: one StreamSyncedSoundcardOutput block (speed meter,
// rate control step, pull from the output buffer, windowed-sinc resampling, post-processing) on a
// buffer that holds stream data, per block size. Reported as microseconds of the process's CPU
// time per block, as multiples of real time and as the share of one core it takes at 192 kHz
// (core_pct); the callback has the block's duration (5.3 ms at 1,024 frames) at most. With taps
// on, both display taps write into their sample histories as the web displays need.
#include "dsp/OldSamples.h"
#include "foundation/InstanceConfig.h"
#include "monitor/InterfaceSampleHook.h"
#include "mpx/MpxChain.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "tests/soundcard/ManualStream.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

void soundcardCallback(benchmark::State& state)
{
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const bool tilt = state.range(1) != 0;
    const bool taps = state.range(2) != 0;
    ZozuzoriInstanceConfig config;
    auto player = std::make_shared<ZozuzoriPlayer>(config);
    MpxOutputBuffer& buffer = player->outputBuffer();
    buffer.levelControl.store(false);
    player->chain().settings().bufferSeconds.store(1.0f);
    player->outputSettings().outputTiltOn.store(tilt);
    player->outputSettings().outputTiltRc.store(0.5f);
    if (taps) {
        const auto rate = static_cast<std::int32_t>(config.sampleRate);
        std::shared_ptr<OldSamples> mpxHistory(new OldSamples(rate, true));
        std::shared_ptr<OldSamples> outputHistory(new OldSamples(rate, false));
        player->outputSettings().mpxSampleHook.store(std::make_shared<InterfaceSampleHook>(mpxHistory));
        player->outputSettings().outputSampleHook.store(std::make_shared<InterfaceSampleHook>(outputHistory));
    }
    soundcardtest::ManualStream stream(1, config.sampleRate, frames);
    std::unique_ptr<StreamSyncedSoundcardOutput> stage(new StreamSyncedSoundcardOutput(&stream, player, &config));

    // Stream data the writer stores in packets, topped up outside the timed region.
    constexpr std::uint32_t packet = 2'040;
    std::vector<float> mpx(packet);
    std::vector<float> phase(packet);
    std::uint64_t ts = 0;
    auto write = [&](std::uint32_t samples) {
        for (std::uint32_t done = 0; done < samples; done += packet) {
            for (std::uint32_t i = 0; i < packet; ++i) {
                mpx[i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(ts + i)));
                phase[i] = static_cast<float>(std::fmod(static_cast<double>(ts + i) * 19'000.0 / 192'000.0, 1.0));
            }
            buffer.write(ts, mpx.data(), phase.data(), packet);
            ts += packet;
        }
    };
    write(buffer.targetLevel());
    std::int64_t now = 0;
    const auto period = static_cast<std::int64_t>(1e9 * frames / config.sampleRate);
    for (auto _ : state) {
        if (player->outputBufferFill() < buffer.targetLevel()) {
            state.PauseTiming();
            write(buffer.targetLevel() / 2);
            state.ResumeTiming();
        }
        now += period;
        benchmark::DoNotOptimize(stream.block(frames, now));
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * frames / config.sampleRate;
    state.counters["realtime_x"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["core_pct"]
        = benchmark::Counter(audioSeconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(soundcardCallback)
    ->ArgNames({"frames", "tilt", "taps"})
    ->Args({256, 0, 0})
    ->Args({1'024, 0, 0})
    ->Args({4'096, 0, 0})
    ->Args({1'024, 1, 0})
    ->Args({256, 0, 1})
    ->Args({1'024, 0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

} // namespace
