// Decoding one packet per version at a typical size (2,040 output samples at 192 kHz, i.e. 408
// codec samples per channel), reported as multiples of real time.
#include "codec/ZozuzoriBlockDecoder.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// A block of zero residuals (the prediction work per sample does not depend on the values).
void appendBlock(std::vector<std::uint8_t>& out, std::uint32_t count, int w)
{
    std::vector<int> bits;
    auto put = [&bits](std::uint32_t v, int width) {
        for (int i = width - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    };
    put(0, 8);  // one histogram entry: only zeros and zero runs
    put(1, w);
    put(0, w);
    for (std::uint32_t i = 0; i < count; ++i) bits.push_back(1);
    while (bits.size() % 8) bits.push_back(0);
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b = static_cast<std::uint8_t>((b << 1) | bits[i + k]);
        out.push_back(b);
    }
}

void decodeOnePacket(benchmark::State& state)
{
    const auto version = static_cast<std::int32_t>(state.range(0));
    const std::uint32_t n = 408;
    auto decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr);
    auto context = std::make_unique<DecodeContext>();
    context->free = false;
    auto packet = std::make_unique<TRP::Packet>();
    packet->version = version;
    packet->duration = n * 5;
    std::uint8_t wire[41] = {255, 255, 1, 144, 0};
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 16; ++k) wire[5 + 18 * c + k] = static_cast<std::uint8_t>(120 + 3 * k);
        wire[5 + 18 * c + 16] = 100;
        wire[5 + 18 * c + 17] = 100;
    }
    packet->resetInfo.extract(wire, version);
    std::vector<std::uint8_t> payload = {0x40, 0x00, 0x00, 0x00, 0x00};
    appendBlock(payload, 2 * n, version < 3 ? 3 : 4);
    appendBlock(payload, n, version < 3 ? 3 : 4);
    std::copy(payload.begin(), payload.end(), packet->payload);
    packet->payloadBytes = static_cast<std::uint32_t>(payload.size());
    decoder->decodeResetPacket(*packet, *context);
    packet->reset = false;
    for (auto _ : state) {
        packet->timestamp = context->expectedTimestamp;
        context->errorState = false;
        benchmark::DoNotOptimize(decoder->decodePacket(*packet, *context));
    }
    // Multiples of real time: seconds of audio decoded per second of work.
    state.counters["xRealTime"] = benchmark::Counter(static_cast<double>(n) / 38400.0 * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(decodeOnePacket)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);
