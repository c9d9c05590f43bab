// MPX rebuilding at 192 kHz, per modulator size: decoded blocks of 2,040 samples (10.6 ms) through
// the whole block step (modulator, pilot loop, RDS regeneration, band filters, peak limiter,
// read-out into the output buffer), the audio loud enough to keep the limiter working. Reported as
// multiples of real time per core: seconds of MPX rebuilt per second of the process's CPU time.
#include "tests/mpx/MpxChain.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

void rebuildMpx(benchmark::State& state)
{
    const bool enhanced = state.range(0) != 0;
    const bool highTilt = state.range(1) != 0;
    mpxtest::Chain chain;
    chain.settings.enhancedStream = enhanced;
    chain.settings.highTiltOn = highTilt;
    chain.settings.highTiltRc = 3.0f;
    chain.codec[0] = [](double t) { return 0.9 * std::sin(2.0 * mpxtest::pi * 1'100.0 * t); };
    chain.codec[1] = [](double t) { return -0.7 * std::sin(2.0 * mpxtest::pi * 2'900.0 * t); };
    chain.codec[2] = [](double t) { return 0.05 * std::sin(2.0 * mpxtest::pi * 700.0 * t); };
    // The planes of one block are built once: the benchmark measures the rebuilding, not the
    // test-side decoder.
    std::uint64_t ts = chain.stream(0, 0.5, 0.8f);
    // The output ring is mapped lazily and costs a page fault per 4 KB the first time round. The
    // decoder pays that once, in the first buffer length after start; the loop below would pay it
    // for most of its run (the ring holds 28 s here). Go once round the ring during set-up.
    const std::uint32_t packet = chain.config.packetSamples;
    DecodedBlockRecord block;
    block.sampleCount = packet;
    block.pilotEnabled = true;
    block.rdsGain = 0.05f;
    block.level = 0.8f;
    const auto rebuildOneBlock = [&] {
        block.timestamp = ts & 0xffff'ffffu;
        block.endTimestamp = (ts + packet) & 0xffff'ffffu;
        block.pilotPhase = static_cast<float>(chain.senderPhase(block.endTimestamp));
        block.rdsBits = chain.rds.block(static_cast<double>(ts), static_cast<double>(ts + packet));
        chain.step->outputBlock(block, chain.planes.data());
        ts += packet;
        // The sound card's side: play what was written so that the ring never fills.
        chain.buffer->readPos.store(chain.buffer->lastWritePosition());
    };
    for (std::uint32_t n = 0; n <= chain.buffer->ringLength() / packet; ++n)
        rebuildOneBlock();
    for (auto _ : state)
        rebuildOneBlock();
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * packet / chain.rate, benchmark::Counter::kIsRate);
}

BENCHMARK(rebuildMpx)
    ->ArgNames({"modulator8192", "highTilt"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

} // namespace
