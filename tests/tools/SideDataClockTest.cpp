#include "tools/SideDataClock.h"

#include "mpx/MpxChain.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ReceiverRig.h"
#include "tools/TestStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace zoztools;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t codecRate = StreamEncoder::codecRate; // Hz
// RDS runs at the pilot divided by 16: 1,187.5 bit/s, or 2,375 half bits per second. Counted in
// half bits and in pilot cycles, the reference timing below stays in exact integers.
constexpr std::uint64_t halfBitsPerSecond = 2'375;
constexpr std::uint64_t pilotHz = 19'000;

// How the regenerator reads a packet's RDS head: the last bit edge lies (phase + offset) bits
// before the packet end, and `flipped` inverts the sign of every carried bit. The offset and the
// flip follow from the two half flags and from the half of the bit the phase falls in.
struct EdgeReading {
    double offset; // bits
    bool flipped;
};

EdgeReading readEdge(const CarriedRdsBits& rds)
{
    const int a = rds.flag7 != 0 ? 1 : 0;
    const int b = rds.flag6 != 0 ? 1 : 0;
    const int u = rds.phase >= 0.5f ? 1 : 0;
    return {0.5 * (a + b - u), ((a ^ b ^ u) & 1) != 0};
}

// A transmitter's clocks, followed exactly: after `samples` codec samples, how many RDS bits have
// ended, how far (in bits) the block end lies after the last bit edge, and the pilot phase there.
struct ReferenceTiming {
    std::uint64_t bitsEnded;
    double sinceEdge; // bits, [0, 1)
    double pilotCycles; // [0, 1)
};

ReferenceTiming referenceAt(std::uint64_t samples)
{
    const std::uint64_t halfBitUnits = samples * halfBitsPerSecond; // bits * 2 * codecRate
    const std::uint64_t pilotUnits = samples * pilotHz; // cycles * codecRate
    return {halfBitUnits / (2 * codecRate),
        static_cast<double>(halfBitUnits % (2 * codecRate)) / static_cast<double>(2 * codecRate),
        static_cast<double>(pilotUnits % codecRate) / static_cast<double>(codecRate)};
}

// Every packet carries the bits whose trailing edge falls inside it and places its last bit edge
// where a transmitter's bit clock has it, without flipping the bits' signs; packets of very
// different lengths (a fraction of a bit up to the 63 bits a packet can carry) leave the clock
// neither early nor late.
TEST(SideDataClock, CarriesTheBitsThatEndInEachPacketTheirLastEdgeAndThePilotPhaseAtTheEnd)
{
    const std::uint32_t lengths[] = {408, 97, 1'000, 2'037, 1, 555, 31, 408, 1'999, 7};
    SideDataClock clock;
    std::uint64_t samples = 0;
    std::uint64_t bitsBefore = 0;
    int halfFlagsSeen = 0;
    for (int round = 0; round < 40; ++round) {
        for (const std::uint32_t n : lengths) {
            const PacketSideData side = clock.next(n, static_cast<double>(codecRate));
            samples += n;
            const ReferenceTiming ref = referenceAt(samples);
            SCOPED_TRACE(::testing::Message() << "after " << samples << " samples");
            ASSERT_EQ(side.rds.bitCount, ref.bitsEnded - bitsBefore);
            bitsBefore = ref.bitsEnded;

            // The wire carries the phase in steps of 2^-16 bit: the edge comes back to within one.
            const EdgeReading edge = readEdge(side.rds);
            EXPECT_FALSE(edge.flipped);
            const double x = side.rds.phase + edge.offset;
            EXPECT_NEAR(x, ref.sinceEdge, 0x1p-16);
            halfFlagsSeen += side.rds.flag7 + side.rds.flag6;

            // The pilot phase holds at the packet end, in steps of 1/65,535 of a cycle.
            const double pilotError = std::remainder(side.pilotPhase - ref.pilotCycles, 1.0);
            EXPECT_LE(std::abs(pilotError), 0.5 / 65'535.0 + 1e-7);
            EXPECT_GE(side.pilotPhase, 0.0f);
            EXPECT_LT(side.pilotPhase, 1.0f);
        }
    }
    EXPECT_GT(halfFlagsSeen, 0); // packet ends in the second half of a bit occur and are flagged
}

// A packet longer than 63 bits cannot carry all of them: it carries 63, and the bits it dropped
// do not shift the timing of the packets after it.
TEST(SideDataClock, APacketCarriesAtMost63BitsAndKeepsTheTiming)
{
    SideDataClock clock;
    const PacketSideData longPacket = clock.next(4'096, static_cast<double>(codecRate));
    EXPECT_EQ(longPacket.rds.bitCount, 63u);
    const PacketSideData next = clock.next(408, static_cast<double>(codecRate));
    const ReferenceTiming before = referenceAt(4'096);
    const ReferenceTiming after = referenceAt(4'096 + 408);
    EXPECT_EQ(next.rds.bitCount, after.bitsEnded - before.bitsEnded);
    EXPECT_NEAR(next.rds.phase + readEdge(next.rds).offset, after.sinceEdge, 0x1p-16);
}

// ---- The test sender's stream through the receiver and its MPX chain ----

constexpr std::uint32_t receiverRate = 192'000; // Hz, the receiver's default
constexpr double samplesPerBit = receiverRate * 2.0 / halfBitsPerSecond; // 161.684 output samples

struct ChainCase {
    const char* name;
    std::uint32_t packetSamples; // codec samples per packet
    std::uint32_t startTimestamp;
    double seconds;
};

void PrintTo(const ChainCase& c, std::ostream* os)
{
    *os << c.name;
}

class SenderRdsThroughTheChain : public ::testing::TestWithParam<ChainCase> { };

// The rebuilt multiplex as the output buffer holds it, for consecutive stream positions.
struct Multiplex {
    std::vector<float> mpx;
    std::vector<float> pilotPhase; // cycles
};

// The output buffer's entries for positions [from, from + count), found back from the last entry
// written; false when one is missing.
bool readMultiplex(const MpxOutputBuffer& buffer, std::uint64_t from, std::uint32_t count, Multiplex& out)
{
    out.mpx.resize(count);
    out.pilotPhase.resize(count);
    const std::uint32_t m = buffer.ringLength();
    const std::uint32_t lastIndex = (buffer.lastWritePosition() + m - 1) % m;
    const std::uint64_t lastStamp = buffer.entry(lastIndex).stamp;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t p = (from + i) & 0xffff'ffffu;
        const std::uint64_t back = (lastStamp - p) & 0xffff'ffffu;
        if (back >= m)
            return false;
        const MpxOutputBuffer::Entry e = buffer.entry(static_cast<std::uint32_t>((lastIndex + m - back) % m));
        if (e.stamp != p)
            return false;
        out.mpx[i] = e.mpx;
        out.pilotPhase[i] = e.pilotPhase;
    }
    return true;
}

// Demodulates the RDS of a multiplex whose bit j starts `firstEdge` + j bit lengths after its
// first sample: mixes the 57 kHz carrier (the third harmonic of the pilot, sine phase) down and
// gives each bit the sign of its first half minus its second half, 1 for a positive first half.
std::vector<int> demodulate(const Multiplex& signal, double firstEdge, std::size_t bits)
{
    const std::size_t n = signal.mpx.size();
    std::vector<double> sum(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        sum[i + 1] = sum[i] + 2.0 * signal.mpx[i] * std::sin(6.0 * M_PI * signal.pilotPhase[i]);
    auto integral = [&](double from, double to) {
        return sum[static_cast<std::size_t>(std::llround(to))] - sum[static_cast<std::size_t>(std::llround(from))];
    };
    std::vector<int> out;
    for (std::size_t j = 0; j < bits; ++j) {
        const double edge = firstEdge + static_cast<double>(j) * samplesPerBit;
        const double value
            = integral(edge, edge + samplesPerBit / 2) - integral(edge + samplesPerBit / 2, edge + samplesPerBit);
        out.push_back(value > 0.0 ? 1 : 0);
    }
    return out;
}

// The sender's stream, decoded by the receiver and rebuilt by its output thread through the MPX
// chain: the RDS regenerator accepts every packet's bit timing (no interval miss, so nothing to
// warn about), and the RDS demodulated from the rebuilt multiplex at the sender's own bit timing
// is the sender's bit sequence, bit for bit and with the right signs.
TEST_P(SenderRdsThroughTheChain, RegeneratesTheSendersBitsWithoutIntervalMisses)
{
    const ChainCase& c = GetParam();
    ZozuzoriInstanceConfig config;
    const auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts texts;
    MpxChain chain(config);
    // No sound card reads the buffer: make it long enough to hold the whole run.
    chain.settings().bufferSeconds = 2.0f;
    chain.outputBuffer().levelControl = false;
    zoztest::FakeClock clock;
    ReceptionSettings settings;
    settings.clock = [&clock] { return clock(); };
    settings.timerTick = std::chrono::hours(1); // no watchdog tick during the run
    settings.idleChecks = false; // the test hands the datagrams over on its own thread
    auto rig = zoztest::ReceiverRig::make(config, texts, settings, &chain);
    rig->start();

    TestStreamOptions options;
    options.encoder.packetSamples = c.packetSamples;
    options.encoder.startTimestamp = c.startTimestamp;
    options.encoder.outputSampleRate = receiverRate;
    // Silence: the multiplex holds the pilot and the RDS alone.
    TestStream stream(options, [](std::span<float> a, std::span<float> b, std::span<float> x) {
        std::fill(a.begin(), a.end(), 0.0f);
        std::fill(b.begin(), b.end(), 0.0f);
        std::fill(x.begin(), x.end(), 0.0f);
    });

    // Fed as the packet thread would, a tenth of a second at a time, waiting for the output
    // thread to catch up (the decoded-audio store is not meant to hold the whole run).
    std::vector<int> sent;
    std::uint64_t fed = 0;
    const auto packets = static_cast<std::uint64_t>(c.seconds * codecRate / c.packetSamples);
    const std::uint64_t perRound = std::max<std::uint64_t>(1, codecRate / 10 / c.packetSamples);
    std::uint64_t duration = 0;
    while (fed < packets) {
        for (std::uint64_t i = 0; i < perRound && fed < packets; ++i) {
            const std::vector<Datagram> datagrams = stream.next();
            const CarriedRdsBits& rds = stream.lastSideData().rds;
            for (std::uint32_t b = 0; b < rds.bitCount; ++b)
                sent.push_back(rds.bit(b) ? 1 : 0);
            duration = datagrams.front().duration;
            std::int64_t arrival = clock();
            ASSERT_GE(rig->receiver->onDatagram(datagrams.front().bytes, arrival, 0, false), 0);
            clock.advanceSeconds(static_cast<double>(c.packetSamples) / codecRate);
            ++fed;
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (rig->output->outputBlockCount() < fed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(rig->output->outputBlockCount(), fed) << "the output thread did not take every block";
    }
    ASSERT_EQ(duration, c.packetSamples * receiverRate / codecRate);

    // Demodulated from a quarter second on: the modulator fades in from a pure pilot, and the
    // first block's bits are spread from wherever the regenerator's last edge lay before it.
    const auto skip = static_cast<std::uint32_t>(receiverRate / 4);
    const std::uint64_t firstBit = static_cast<std::uint64_t>(std::ceil(skip / samplesPerBit));
    const std::uint64_t from = c.startTimestamp + skip;
    const std::uint64_t written = fed * duration - 16'384; // the modulator holds back its last frame
    const std::uint64_t lastBit = static_cast<std::uint64_t>(static_cast<double>(written) / samplesPerBit) - 1;
    ASSERT_GT(lastBit, firstBit);
    ASSERT_LE(lastBit, sent.size());
    // Read while the receiver runs: stopping it empties the buffer. The output thread has taken
    // every block, so it writes nothing meanwhile.
    Multiplex signal;
    ASSERT_TRUE(readMultiplex(chain.outputBuffer(), from, static_cast<std::uint32_t>(written - skip), signal));
    rig->stop();
    const double firstEdge = static_cast<double>(firstBit) * samplesPerBit - skip;
    const std::vector<int> received = demodulate(signal, firstEdge, lastBit - firstBit);
    std::size_t wrong = 0;
    std::size_t firstWrong = received.size();
    for (std::size_t j = 0; j < received.size(); ++j) {
        if (received[j] != sent[firstBit + j]) {
            ++wrong;
            firstWrong = std::min(firstWrong, j);
        }
    }
    EXPECT_EQ(wrong, 0u) << "of " << received.size() << " bits, first at bit " << firstBit + firstWrong;
    // All but the skipped quarter second and the last frame: the comparison covers the run.
    EXPECT_GT(received.size(), static_cast<std::size_t>((c.seconds - 0.5) * 1'187.5));

    EXPECT_EQ(chain.rdsRegenerator().missCount(), 0);
    config.logger.shutdown();
    EXPECT_TRUE(capture->messagesContaining("RDS decoder: interval out of range").empty());
}

INSTANTIATE_TEST_SUITE_P(Packets, SenderRdsThroughTheChain,
    ::testing::Values(ChainCase{"Default408", 408, 1'000'000, 1.0}, ChainCase{"Short100", 100, 1'000'000, 1.0},
        ChainCase{"Long2000", 2'000, 1'000'000, 1.2},
        ChainCase{"AcrossTimestampWrap", 408, 0xffff'ffffu - receiverRate / 2, 1.0}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

} // namespace
