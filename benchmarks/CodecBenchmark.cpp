// Decoding one packet per stream version at a typical size: 2,040 output samples at 192 kHz
// (408 codec samples per channel, 10.6 ms of audio; 384 samples for version 0), up to the block's
// store in the decoded-audio ring. Versions 1 to 3 decode what the test encoder makes at the
// case's bitrate, with its reset packets, so that the packet sizes are those of a real stream at
// that rate: from its varied material (a whole 12-second cycle of tones, a sweep, noise, silence
// and peaks), where the encoder spends less than its budget where the material needs less, and
// at 1,000 kbit/s from white noise on all three channels, which needs the whole rate (the varied
// cycle carries only about 650 kbit/s at that setting). Before timing, every case decodes its
// stream once and checks that it stays within full scale. Version 0 decodes random residual
// indices, mostly small, about as many bits as its rate. Timed by the process's CPU time, every
// thread included, and reported per core: seconds of audio decoded per second of CPU time
// (xRealTime), beside the bitrate the packets carry (kbit_s, whole datagrams).
#include "codec/ZozuzoriBlockDecoder.h"
#include "platform/FloatingPointMode.h"
#include "reception/ErasureCode.h"
#include "reception/PacketFraming.h"
#include "reception/TrpHeader.h"
#include "tests/codec/CodecPacketWriter.h"
#include "tests/codec/LegacyCodecReference.h"
#include "tools/InOrderDecoding.h"
#include "tools/TestStream.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// Version 0 packets with random residual indices, mostly small: one in 14 up to 8, the rest up to
// 2, which codes to about 384 kbit/s with the header.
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
                const auto m = static_cast<std::int32_t>(random_() % 14 == 0 ? random_() % 9 : random_() % 3);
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

// Packets of the test encoder: 1,152 of 408 samples (12.2 s, the varied material's whole cycle),
// twelve reset intervals, so that the run starts again at a reset packet.
std::vector<std::unique_ptr<TRP::Packet>> encodedPackets(std::int32_t version, std::uint32_t bitrate)
{
    const auto kind
        = bitrate >= 1000 ? zoztools::ProgramMaterial::Kind::noise : zoztools::ProgramMaterial::Kind::varied;
    constexpr int count = 1'152;
    zoztools::TestStreamOptions options;
    options.encoder.version = version;
    options.encoder.bitrate_kbps = bitrate;
    options.encoder.packetSamples = 408;
    options.encoder.resetInterval = 96;
    zoztools::TestStream stream(options, zoztools::ProgramMaterial(kind, zoztools::StreamEncoder::codecRate, 7));
    std::vector<std::unique_ptr<TRP::Packet>> packets;
    for (int i = 0; i < count; ++i) {
        for (const auto& d : stream.next()) {
            auto packet = std::make_unique<TRP::Packet>();
            TRP::Header header;
            if (TRP::parseHeader(d.bytes, header) != TRP::HeaderStatus::ok || !TRP::frameBody(d.bytes, header, *packet))
                return {};
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

std::size_t datagramBytes(const TRP::Packet& packet)
{
    return static_cast<std::size_t>(packet.headerLength + packet.payloadOffset + packet.payloadBytes);
}

struct DecodeBench {
    std::unique_ptr<DecodedAudioRing> ring = std::make_unique<DecodedAudioRing>();
    std::unique_ptr<ZozuzoriBlockDecoder> decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, ring.get());
    std::unique_ptr<DecodeContext> context = std::make_unique<DecodeContext>();
    std::vector<std::unique_ptr<TRP::Packet>> packets; // decoded in turn, as a stream
    std::uint32_t samplesPerPacket = 0;
    bool sound = true;

    DecodeBench(std::int32_t version, std::uint32_t bitrate)
    {
        // As in the program, whose threads all flush subnormals (the material has silences).
        platform::flushSubnormals();
        context->free = false;
        if (version == 0) {
            LegacyPackets stream(bitrate);
            packets.push_back(stream.next(true));
            for (int i = 0; i < 64; ++i)
                packets.push_back(stream.next(false));
            samplesPerPacket = LegacyPackets::samplesPerPacket;
        } else {
            packets = encodedPackets(version, bitrate);
            samplesPerPacket = 408;
            sound = decodesWithinFullScale();
        }
    }

    // As the receiver does: a reset packet's audio is decoded by the reset step.
    bool decode(const TRP::Packet& packet) { return zoztools::decodeInOrder(*decoder, packet, *context); }

    // One pass over the stream: every packet decodes and every sample of the three channels is
    // finite and within full scale (a stream decoded from a state that left the sender's runs
    // away to values near 1e19 and would time a different computation).
    bool decodesWithinFullScale()
    {
        DecodedBlockRecord record;
        for (const auto& packet : packets) {
            if (!decode(*packet))
                return false;
            ring->takeEarliest(record);
            for (std::uint32_t c = 0; c < 3; ++c) {
                const float* plane = decoder->codecRatePlanes() + c * ZozuzoriBlockDecoder::planeLength;
                for (std::uint32_t i = 0; i < samplesPerPacket; ++i)
                    if (!(std::fabs(plane[i]) <= 1.25f))
                        return false;
            }
        }
        return true;
    }

    // Decodes a packet per iteration; with a burst length, the thread sleeps `idle` (timing
    // paused) after each burst of that many packets.
    void run(benchmark::State& state, std::uint32_t burst = 0, std::chrono::microseconds idle = {})
    {
        if (packets.empty() || !packets.front()->reset) {
            state.SkipWithError("the test stream could not be made");
            return;
        }
        if (!sound) {
            state.SkipWithError("the decoded stream leaves full scale");
            return;
        }
        std::size_t next = 0;
        std::int64_t bytes = 0;
        std::int64_t wireBytes = 0;
        std::int64_t failed = 0;
        DecodedBlockRecord record;
        std::uint32_t inBurst = 0;
        for (auto _ : state) {
            if (burst != 0 && ++inBurst > burst) {
                state.PauseTiming();
                std::this_thread::sleep_for(idle);
                state.ResumeTiming();
                inBurst = 1;
            }
            // The stream starts again from its first packet, earlier than the last: the receiver
            // decodes nothing of such a jump before it has moved its timestamp range, which empties
            // the decoded-audio ring's records, so that the blocks after it go where a flowing
            // stream's go.
            if (next == 0)
                ring->clearRecords();
            const TRP::Packet& packet = *packets[next];
            next = (next + 1) % packets.size();
            if (!decode(packet)) {
                ++failed;
                context->errorState = false;
            }
            ring->takeEarliest(record);
            bytes += packet.payloadBytes;
            wireBytes += static_cast<std::int64_t>(datagramBytes(packet));
        }
        if (failed != 0)
            state.SkipWithError("packets failed to decode");
        const double audioSeconds = static_cast<double>(samplesPerPacket) / 38400.0;
        const auto iterations = static_cast<double>(state.iterations());
        state.counters["xRealTime"] = benchmark::Counter(audioSeconds * iterations, benchmark::Counter::kIsRate);
        state.counters["payloadBytes"] = static_cast<double>(bytes) / iterations;
        state.counters["kbit_s"] = static_cast<double>(wireBytes) * 8.0 / (audioSeconds * iterations) / 1000.0;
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

// The material's noise section from its reset packet at 5.1 s, the cut to digital silence at 6 s
// and the silence to 8 s (0.9 s of noise, 2 s of silence), decoded over and over: after the cut
// the post filters' side chains decay into the subnormal numbers and stay there.
void decodeIntoSilence(benchmark::State& state)
{
    DecodeBench bench(static_cast<std::int32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    constexpr std::size_t first = 480; // a reset packet, 5.1 s
    constexpr std::size_t end = 752; // 7.99 s
    if (bench.packets.size() != 1'152 || !bench.packets[first]->reset) {
        state.SkipWithError("the test stream could not be made");
        return;
    }
    bench.packets.erase(bench.packets.begin() + end, bench.packets.end());
    bench.packets.erase(bench.packets.begin(), bench.packets.begin() + first);
    bench.run(state);
}

// Decoding as the program paces it: the socket thread hands the packets over in groups (five at
// 400 kbit/s, one every 53 ms), and the processing thread sleeps between them while the core
// runs the other threads or idles until the sound card's next period (5.3 ms at most). The same
// packets as decodeOnePacket, five at a time with idle_us of sleep after each five. On a virtual
// machine a thread that wakes from sleep finds the processor's caches and predictors cold (or
// the host's other work on its core), and the same work costs more than in a loop.
void decodeInBursts(benchmark::State& state)
{
    DecodeBench bench(static_cast<std::int32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    bench.run(state, 5, std::chrono::microseconds(state.range(2)));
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

BENCHMARK(decodeIntoSilence)
    ->ArgNames({"version", "kbit/s"})
    ->Args({1, 320})
    ->Args({3, 400})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

// A thousand packets (200 bursts): with 50 ms between bursts, 10 s of wall time.
BENCHMARK(decodeInBursts)
    ->ArgNames({"version", "kbit/s", "idle_us"})
    ->Args({3, 400, 0})
    ->Args({3, 400, 5'000})
    ->Args({3, 400, 50'000})
    ->Iterations(1'000)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
