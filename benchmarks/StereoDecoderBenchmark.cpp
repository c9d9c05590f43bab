// The monitoring path's stereo decoder at 192 kHz, reported as multiples of real time (seconds of
// MPX decoded per second of work), without and with de-emphasis (four more transforms per frame).
// A second run decodes the program's own rebuilt MPX (the MPX chain fed with a left-only tone)
// and reports the separation of the whole chain, modulator and decoder together.
#include "monitor/MPXD.h"

#include "foundation/InstanceConfig.h"
#include "tests/monitor/StereoMpx.h"
#include "tests/mpx/MpxChain.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void decodeMpx(benchmark::State& state)
{
    ZozuzoriInstanceConfig config;
    auto decoder = monitortest::makeDecoder(&config);
    decoder->setSampleRate(192'000);
    decoder->setDeemphasisMode(static_cast<std::int32_t>(state.range(0)));
    const monitortest::StereoMpx mpx{.left = monitortest::tone(0.5, 1'000.0),
        .right = monitortest::tone(0.3, 2'500.0),
        .rds = monitortest::tone(0.03, 1'100.0)};
    // One second, played again and again in steps of one frame's new samples.
    const std::vector<float> x = mpx.samples(62 * MPXD::hop);
    std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
    std::size_t at = 0;
    for (auto _ : state) {
        decoder->inputBuffer.write(x.data() + at, MPXD::hop);
        at = (at + MPXD::hop) % x.size();
        while (decoder->processBlock(frames.data(), MPXD::maxFrames) != 0) { }
    }
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * MPXD::hop / 192'000.0, benchmark::Counter::kIsRate);
}

BENCHMARK(decodeMpx)->ArgName("deemphasis")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void decodeProgramMpx(benchmark::State& state)
{
    // 1.5 s of the program's MPX: a 1 kHz tone of 0.4 on the left only, pilot and RDS on.
    mpxtest::Chain chain;
    chain.settings.enhancedStream = state.range(0) != 0;
    chain.codec[0] = [](double t) { return 0.4 * std::sin(2.0 * mpxtest::pi * 1'000.0 * t); };
    const std::uint64_t start = 1'000;
    chain.stream(start, 1.5);
    std::vector<float> x, phase;
    if (!chain.read(start, static_cast<std::uint32_t>(1.4 * chain.rate), x, phase)) {
        state.SkipWithError("the chain did not rebuild the whole stretch");
        return;
    }

    double separation = 0.0;
    std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
    for (auto _ : state) {
        ZozuzoriInstanceConfig config;
        auto decoder = monitortest::makeDecoder(&config);
        decoder->setSampleRate(chain.rate);
        monitortest::Decoded out;
        monitortest::feed(*decoder, x, out);
        // Half a second from 0.8 s on: the chain's fade-in and the loop's settling are over,
        // and the tone has a whole number of cycles.
        const auto from = static_cast<std::size_t>(0.8 * chain.rate);
        const std::size_t n = chain.rate / 2;
        separation = monitortest::dB(monitortest::amplitudeOf(out.left, from, n, 1'000.0, chain.rate)
            / monitortest::amplitudeOf(out.right, from, n, 1'000.0, chain.rate));
    }
    // Its time includes building a decoder per run; decodeMpx gives the decoding cost.
    state.counters["separation_dB"] = separation;
}

BENCHMARK(decodeProgramMpx)->ArgName("modulator8192")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
