// Decoding one packet per stream version at a typical size: 2,040 output samples at 192 kHz
// (408 codec samples per channel, 10.6 ms of audio) with residuals of a busy signal, up to the
// block's store in the decoded-audio ring. Reported as multiples of real time (seconds of audio
// decoded per second of work; the back-end's worker decodes one channel alongside).
#include "codec/ZozuzoriBlockDecoder.h"
#include "tests/codec/CodecPacketWriter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

void decodeOnePacket(benchmark::State& state)
{
    const auto version = static_cast<std::int32_t>(state.range(0));
    const auto bitrate = static_cast<std::uint32_t>(state.range(1));
    auto ring = std::make_unique<DecodedAudioRing>();
    auto decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, ring.get());
    zoztest::CodecStream stream(version, bitrate);
    auto context = std::make_unique<DecodeContext>();
    context->free = false;
    decoder->decodeResetPacket(*stream.next(true), *context);
    // A run of packets decoded in turn, so that the state moves on as in a stream.
    std::vector<std::unique_ptr<TRP::Packet>> packets;
    for (int i = 0; i < 64; ++i)
        packets.push_back(stream.next(false));
    if (context->errorState) {
        state.SkipWithError("the reset packet did not decode");
        return;
    }
    std::size_t next = 0;
    std::int64_t bytes = 0;
    std::int64_t failed = 0;
    DecodedBlockRecord record;
    for (auto _ : state) {
        const TRP::Packet& packet = *packets[next];
        next = (next + 1) % packets.size();
        if (!decoder->decodePacket(packet, *context)) {
            ++failed;
            context->errorState = false;
        }
        ring->takeEarliest(record);
        bytes += packet.payloadBytes;
    }
    if (failed != 0)
        state.SkipWithError("packets failed to decode");
    const double audioSeconds = static_cast<double>(stream.samplesPerPacket) / 38400.0;
    state.counters["xRealTime"]
        = benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["payloadBytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(decodeOnePacket)
    ->ArgNames({"version", "kbit/s"})
    ->Args({1, 320})
    ->Args({2, 320})
    ->Args({3, 400})
    ->Args({3, 1000})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
