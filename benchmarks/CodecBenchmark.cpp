// Decoding one packet per stream version at a typical size: 2,040 output samples at 192 kHz
// (408 codec samples per channel, 10.6 ms of audio; 384 samples for version 0) with residuals of
// a busy signal, up to the block's store in the decoded-audio ring. Timed by the process's CPU
// time, every thread included, and reported per core: seconds of audio decoded per second of
// CPU time (xRealTime).
#include "codec/ZozuzoriBlockDecoder.h"
#include "reception/ErasureCode.h"
#include "tests/codec/CodecPacketWriter.h"
#include "tests/codec/LegacyCodecReference.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// Version 0 packets with random residual indices, mostly small.
class LegacyPackets {
public:
    static constexpr std::uint32_t samplesPerPacket = 384;

    explicit LegacyPackets(std::uint32_t bitrate)
        : bitrate_(bitrate)
    {
    }

    std::unique_ptr<TRP::Packet> next(bool reset)
    {
        std::vector<std::int32_t> q[3];
        for (auto& channel : q) {
            channel.assign(samplesPerPacket, 0);
            for (auto& v : channel) {
                const auto m = static_cast<std::int32_t>(random_() % 10 == 0 ? random_() % 9 : random_() % 3);
                v = random_() % 2 ? -m : m;
            }
        }
        std::uint8_t history[16];
        for (int k = 0; k < 16; ++k)
            history[k] = static_cast<std::uint8_t>(120 + k);
        auto p = zoztest::packet(0, timestamp_, samplesPerPacket * 5,
            zoztest::legacyPayload(zoztest::legacyAlphabet(bitrate_), q[0], q[1], q[2]),
            reset ? zoztest::resetBlock(bitrate_, 0, history, 120, 60) : std::vector<std::uint8_t>{});
        timestamp_ += samplesPerPacket * 5;
        return p;
    }

private:
    std::uint32_t bitrate_;
    std::uint64_t timestamp_ = 0;
    std::mt19937 random_{5};
};

struct DecodeBench {
    std::unique_ptr<DecodedAudioRing> ring = std::make_unique<DecodedAudioRing>();
    std::unique_ptr<ZozuzoriBlockDecoder> decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, ring.get());
    std::unique_ptr<DecodeContext> context = std::make_unique<DecodeContext>();
    std::vector<std::unique_ptr<TRP::Packet>> packets;
    std::uint32_t samplesPerPacket = 0;

    DecodeBench(std::int32_t version, std::uint32_t bitrate)
    {
        context->free = false;
        // A run of packets decoded in turn, so that the state moves on as in a stream.
        if (version == 0) {
            LegacyPackets stream(bitrate);
            decoder->decodeResetPacket(*stream.next(true), *context);
            for (int i = 0; i < 64; ++i)
                packets.push_back(stream.next(false));
            samplesPerPacket = LegacyPackets::samplesPerPacket;
        } else {
            zoztest::CodecStream stream(version, bitrate);
            decoder->decodeResetPacket(*stream.next(true), *context);
            for (int i = 0; i < 64; ++i)
                packets.push_back(stream.next(false));
            samplesPerPacket = stream.samplesPerPacket;
        }
        DecodedBlockRecord record;
        ring->takeEarliest(record);
    }

    void run(benchmark::State& state)
    {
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
        const double audioSeconds = static_cast<double>(samplesPerPacket) / 38400.0;
        state.counters["xRealTime"]
            = benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["payloadBytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    }
};

void decodeOnePacket(benchmark::State& state)
{
    DecodeBench bench(static_cast<std::int32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    bench.run(state);
}

// The same decoding after the thread rebuilt a block through the erasure code (several rows
// lost, so the library's wide-vector routine runs): the decoder must run as fast as before
// (rebuilt:1 against rebuilt:0). The rebuilt:0 case starts from a clean upper vector state, as a
// thread that never called the library.
void decodeAfterRebuild(benchmark::State& state)
{
    DecodeBench bench(static_cast<std::int32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    if (state.range(2) != 0) {
        constexpr int k = 20;
        constexpr int m = 4;
        constexpr std::size_t length = 1024;
        ErasureCode code(length);
        std::vector<std::vector<std::uint8_t>> rows(k + m, std::vector<std::uint8_t>(length));
        std::mt19937 random(3);
        for (int j = 0; j < k; ++j)
            for (auto& b : rows[j])
                b = static_cast<std::uint8_t>(random());
        std::vector<const std::uint8_t*> data;
        std::vector<std::uint8_t*> recovery;
        for (int j = 0; j < k; ++j)
            data.push_back(rows[j].data());
        for (int r = 0; r < m; ++r)
            recovery.push_back(rows[k + r].data());
        code.encode(k, m, data, recovery, length);
        std::vector<ErasureCode::Row> given;
        for (int j = 3; j < k; ++j)
            given.push_back({rows[j].data(), static_cast<std::uint8_t>(j)});
        for (int r = 0; r < 3; ++r)
            given.push_back({rows[k + r].data(), static_cast<std::uint8_t>(k + r)});
        if (code.rebuild(k, m, given, length) != ErasureCode::ok) {
            state.SkipWithError("the rebuild failed");
            return;
        }
    } else {
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx"))
            asm volatile("vzeroupper" ::: "memory");
#endif
    }
    bench.run(state);
}

} // namespace

BENCHMARK(decodeOnePacket)
    ->ArgNames({"version", "kbit/s"})
    ->Args({0, 384})
    ->Args({1, 320})
    ->Args({2, 320})
    ->Args({3, 400})
    ->Args({3, 1000})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

BENCHMARK(decodeAfterRebuild)
    ->ArgNames({"version", "kbit/s", "rebuilt"})
    ->Args({3, 400, 0})
    ->Args({3, 400, 1})
    ->Args({1, 320, 0})
    ->Args({1, 320, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
