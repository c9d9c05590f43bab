// Test-side encoder: reconstruction quality per version and bitrate (sine and noise), and the
// speed of encoding and of the project's decoder, as multiples of real time.

#include "codec/ZozuzoriBlockDecoder.h"
#include "reception/PacketFraming.h"
#include "tools/TestStream.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace zoztools;

namespace {

// Callers divide this length by the packet length and truncate to whole packets: at 38,400 codec
// samples per second, 5 s is 192,000 samples, or 470 packets of 408.
constexpr double encodedSeconds = 5.0;

// Sets only the version and bitrate. Packet length and reset interval keep their defaults, so a
// caller that needs the packet length must read it from the encoder or agree with the default.
TestStreamOptions optionsOf(std::int32_t version, std::uint32_t kbps)
{
    TestStreamOptions o;
    o.encoder.version = version;
    o.encoder.bitrate_kbps = kbps;
    return o;
}

// SNR of channel 0 of the prediction loop's output against the input, after the first second
// (the step adaptation settling from the reset block's guess).
void Quality(benchmark::State& state)
{
    const auto version = static_cast<std::int32_t>(state.range(0));
    const auto kbps = static_cast<std::uint32_t>(state.range(1));
    const bool noise = state.range(2) != 0;
    double snr = 0.0;
    for (auto _ : state) {
        // Material and encoder are rebuilt in each iteration, so a measurement starts from the
        // beginning of the signal with no adaptation carried over.
        ProgramMaterial material(
            noise ? ProgramMaterial::Kind::noise : ProgramMaterial::Kind::sine, StreamEncoder::codecRate);
        TestStream stream(optionsOf(version, kbps), material);
        const std::uint32_t n = stream.encoder().settings().packetSamples;
        const auto packets = static_cast<std::uint32_t>(encodedSeconds * StreamEncoder::codecRate / n);
        double signal = 0.0, error = 0.0;
        for (std::uint32_t p = 0; p < packets; ++p) {
            stream.next();
            // The packet has already been encoded, so the adaptation advances even though its
            // samples are not counted. A packet is left out when it starts within the first
            // second: with 408 samples, packet 94 starts at 38,352 and is skipped, packet 95 at
            // 38,760 is counted.
            if (p * n < StreamEncoder::codecRate)
                continue;
            for (std::uint32_t i = 0; i < n; ++i) {
                const double x = stream.lastInput(0)[i];
                // Both buffers belong to the packet just produced by next(), so they are read
                // before the following call. The reconstruction comes from the encoder itself, so
                // this figure involves neither framing nor the decoder.
                const double e = x - stream.encoder().loopReconstruction(0)[i];
                signal += x * x;
                error += e * e;
            }
        }
        // The sums are energies, hence the factor 10: an error energy of one thousandth of the
        // signal's gives 30 dB.
        snr = 10.0 * std::log10(signal / error);
    }
    state.counters["snr_db"] = snr;
}
// The product gives 18 cases and the explicit ones four more. One iteration is enough because the
// result is the counter, which keeps only the last pass's value.
BENCHMARK(Quality)
    ->ArgsProduct({{1, 2, 3}, {320, 448, 576}, {0, 1}})
    ->Args({3, 800, 0})
    ->Args({3, 800, 1})
    ->Args({3, 1000, 0})
    ->Args({3, 1000, 1})
    ->ArgNames({"version", "kbps", "noise"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Encoding of varied material; items are seconds of audio, so items_per_second is the multiple
// of real time.
void Encode(benchmark::State& state)
{
    const auto version = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        // Construction is inside the timed loop, so its cost counts towards the encoding time.
        TestStream stream(
            optionsOf(version, 320), ProgramMaterial(ProgramMaterial::Kind::varied, StreamEncoder::codecRate));
        // The fixed 408 must match the default packet length that optionsOf leaves in place, or
        // the audio encoded no longer lasts about encodedSeconds.
        const auto packets = static_cast<std::uint32_t>(encodedSeconds * StreamEncoder::codecRate / 408);
        for (std::uint32_t p = 0; p < packets; ++p)
            benchmark::DoNotOptimize(stream.next());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * encodedSeconds));
}
BENCHMARK(Encode)->Arg(1)->Arg(2)->Arg(3)->ArgName("version")->Unit(benchmark::kMillisecond);

// Encodes the stream once before timing, then times whole passes of parsing, framing and decoding
// over the stored datagrams.
void Decode(benchmark::State& state)
{
    const auto version = static_cast<std::int32_t>(state.range(0));
    TestStreamOptions options = optionsOf(version, 320);
    TestStream stream(options, ProgramMaterial(ProgramMaterial::Kind::varied, StreamEncoder::codecRate));
    std::vector<std::vector<std::uint8_t>> datagrams;
    const auto packets = static_cast<std::uint32_t>(encodedSeconds * StreamEncoder::codecRate / 408);
    // Keeps the first datagram of each step only, which relies on next() returning at least one.
    for (std::uint32_t p = 0; p < packets; ++p)
        datagrams.push_back(stream.next().front().bytes);
    auto packet = std::make_unique<TRP::Packet>();
    for (auto _ : state) {
        // Each pass restarts at the first packet, so decoder and context are new, and their
        // construction is timed too. No decoded-audio ring is attached.
        auto decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
        DecodeContext context;
        context.free = false;
        for (const auto& d : datagrams) {
            TRP::Header header;
            TRP::parseHeader(d, header);
            TRP::frameBody(d, header, *packet);
            if (packet->reset)
                decoder->decodeResetPacket(*packet, context);
            else
                decoder->decodePacket(*packet, context);
        }
        if (context.errorState)
            state.SkipWithError("the decoder refused the stream");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * encodedSeconds));
}
BENCHMARK(Decode)->Arg(1)->Arg(2)->Arg(3)->ArgName("version")->Unit(benchmark::kMillisecond);

} // namespace
