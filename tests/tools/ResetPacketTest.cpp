// Reset packets in a running stream, from the test sender through the real receiver into the MPX
// chain: what the receiver rebuilds around a reset packet, and what comes back after a loss that
// only the next reset packet ends.

#include "mpx/MpxChain.h"
#include "platform/Clock.h"
#include "playout/MpxOutputBufferReader.h"
#include "reception/Receiver.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ReceiverRig.h"
#include "tools/TestStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

using namespace zoztools;

namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return done();
}

// A receiver with the MPX chain behind its output thread, fed on the test's thread as its packet
// thread would feed it. `clock` is the receiver's: arrival times, and how long a block waited
// before the output thread wrote it.
class ReceiverWithChain {
public:
    explicit ReceiverWithChain(std::function<std::int64_t()> clock = platform::monotonicNanoseconds)
    {
        config.setStatusSink(status);
        ReceptionSettings settings;
        settings.clock = std::move(clock);
        settings.wireLogLinesPerSecond = 1'000'000;
        settings.idleChecks = false; // the test hands the datagrams over on its own thread
        rig = zoztest::ReceiverRig::make(config, texts, settings, &chain);
        rig->receiver->redundancy().decoderDelaySeconds = 5.0f;
        rig->start();
    }
    ~ReceiverWithChain() { rig->stop(); }

    void take(const Datagram& d)
    {
        std::int64_t arrival = platform::monotonicNanoseconds();
        rig->receiver->onDatagram(d.bytes, arrival, 0, false);
    }

    // The rebuilt MPX at stream positions [from, from + count) as the output buffer holds it; an
    // empty entry (a gap the sound card fills with pilot) reads as 0.
    std::vector<float> mpx(std::uint64_t from, std::uint32_t count)
    {
        MpxOutputBuffer& buffer = chain.outputBuffer();
        const std::uint32_t m = buffer.ringLength();
        const std::uint32_t offset = buffer.writeOffset();
        std::vector<float> out(count, 0.0f);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t p = from + i;
            const MpxOutputBuffer::Entry e = buffer.entry(static_cast<std::uint32_t>((p + offset) % m));
            if (e.stamp == (p & 0xffff'ffffu))
                out[i] = e.mpx;
        }
        return out;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    std::shared_ptr<zoztest::RecordingStatus> status = std::make_shared<zoztest::RecordingStatus>(config);
    StreamKeyTexts texts;
    MpxChain chain{config};
    std::unique_ptr<zoztest::ReceiverRig> rig;
};

// The band lo..hi Hz of `x` as Hann-windowed DFT bins one resolution (rate / size) apart. The RDS
// band around 57 kHz holds nothing else in these streams, whose tones put the stereo
// subcarrier's sidebands within 38 +- 1.5 kHz.
std::vector<std::complex<double>> bandBins(const std::vector<float>& x, double lo_hz, double hi_hz, double rate_hz)
{
    const std::size_t n = x.size();
    const double resolution = rate_hz / static_cast<double>(n);
    std::vector<std::complex<double>> bins;
    for (double f = lo_hz; f <= hi_hz; f += resolution) {
        std::complex<double> sum{};
        const double step = 2.0 * std::numbers::pi * f / rate_hz;
        for (std::size_t i = 0; i < n; ++i) {
            const double w
                = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
            sum += w * static_cast<double>(x[i]) * std::polar(1.0, -step * static_cast<double>(i));
        }
        bins.push_back(sum);
    }
    return bins;
}

// Root-mean-square level of a band from its bins (Parseval over the band, the Hann window's
// power, 3/8 of the window length, taken out).
double levelOf(const std::vector<std::complex<double>>& bins, std::size_t windowLength)
{
    double power = 0.0;
    for (const auto& b : bins)
        power += std::norm(b);
    const double n = static_cast<double>(windowLength);
    return std::sqrt(2.0 * power / (0.375 * n * n));
}

// How alike two signals are in a band: 1 for the same waveform at any level, 0 for unrelated ones.
double likeness(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b)
{
    std::complex<double> cross{};
    double pa = 0.0, pb = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        cross += a[i] * std::conj(b[i]);
        pa += std::norm(a[i]);
        pb += std::norm(b[i]);
    }
    return pa > 0.0 && pb > 0.0 ? std::abs(cross) / std::sqrt(pa * pb) : 0.0;
}

// The test sender's version-3 stream with a reset packet every `resetEvery` packets through a
// receiver and its chain, without the data packets in `lost`; returns the packets' duration.
std::uint32_t play(ReceiverWithChain& end, std::uint32_t resetEvery, std::uint32_t packets,
    const std::vector<std::uint32_t>& lost, std::uint64_t expectedBlocks, std::uint32_t startTimestamp = 5'000'000)
{
    TestStreamOptions options;
    options.encoder.version = 3;
    options.encoder.resetInterval = resetEvery;
    options.encoder.startTimestamp = startTimestamp;
    TestStream stream(options, ProgramMaterial(ProgramMaterial::Kind::sine, StreamEncoder::codecRate));
    std::uint32_t duration = 0;
    for (std::uint32_t p = 0; p < packets; ++p) {
        const Datagram d = stream.next().front();
        duration = d.duration;
        if (std::find(lost.begin(), lost.end(), p) == lost.end())
            end.take(d);
    }
    EXPECT_TRUE(waitUntil([&] { return end.rig->output->outputBlockCount() == expectedBlocks; }))
        << end.rig->output->outputBlockCount() << " of " << expectedBlocks << " blocks reached the chain";
    return duration;
}

// Phase (cycles, -0.5 .. 0.5) of the 19 kHz pilot in x[from, from + n), against a 19 kHz cosine
// that starts at output sample 0.
double pilotPhaseOf(const std::vector<float>& x, std::size_t from, std::uint32_t n, double rate)
{
    std::complex<double> sum{};
    for (std::uint32_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(from + i);
        sum += static_cast<double>(x[from + i]) * std::polar(1.0, -2.0 * std::numbers::pi * 19'000.0 * t / rate);
    }
    return std::arg(sum) / (2.0 * std::numbers::pi);
}

// The sound card's side of a start and of a sender restart: the card plays generated pilot before
// the stream arrives and after it stopped, and the stream's pilot, with its own phase, takes over
// when the stream is played. The phase moves, but never steps: from one 5 ms window to the next
// it moves by no more than a pilot 2 Hz off would.
TEST(PilotTakeover, ThePilotTakesOverWithoutAPhaseStepAtAStartAndAfterASenderRestart)
{
    ReceiverWithChain end;
    MpxOutputBufferReader reader(end.config, end.chain.outputBuffer());
    const double rate = end.config.sampleRate;
    std::vector<float> out;
    std::vector<float> block(1024);
    const auto playBlocks = [&](int blocks) {
        std::uint64_t stamp = 0;
        for (int b = 0; b < blocks; ++b) {
            reader.read(block.data(), 1024, stamp);
            out.insert(out.end(), block.begin(), block.end());
        }
    };
    playBlocks(20); // before the stream: silence, the pilot gain is not known yet
    const std::size_t pilotFrom = out.size();
    constexpr std::uint32_t packets = 48;
    const std::uint32_t duration = play(end, 8, packets, {}, packets);
    const std::size_t firstTakeover = out.size() + end.chain.outputBuffer().targetLevel();
    // A second of delay, the stream and the pilot after it runs dry.
    playBlocks(static_cast<int>((end.chain.outputBuffer().targetLevel() + packets * duration) / 1024 + 40));
    // The sender restarts 5 s back: the receiver follows the new timeline.
    const std::uint32_t restart = 5'000'000 + packets * duration - 5 * 192'000;
    play(end, 8, packets, {}, 2 * packets, restart);
    playBlocks(static_cast<int>((end.chain.outputBuffer().targetLevel() + packets * duration) / 1024 + 40));
    EXPECT_EQ(end.rig->receiver->counters().senderRestarts.load(), 1u);

    // Windows of 960 samples (5 ms, 95 pilot cycles): a pilot 2 Hz off, the most the rate and
    // phase controls ask for, moves by 3.6 degrees from one to the next; the programme, the stereo
    // subcarrier and RDS move the estimate by about 1 degree more. A step is a jump of tens of
    // degrees (34 at the start and 124 at the restart before the generated pilot glided).
    constexpr std::uint32_t window = 960;
    double worst = 0.0;
    std::size_t worstAt = 0;
    double previous = pilotPhaseOf(out, pilotFrom, window, rate);
    for (std::size_t w = pilotFrom + window; w + window <= out.size(); w += window) {
        const double phase = pilotPhaseOf(out, w, window, rate);
        double step = phase - previous;
        step -= std::round(step);
        if (std::abs(step) > worst) {
            worst = std::abs(step);
            worstAt = w;
        }
        previous = phase;
    }
    EXPECT_LT(worst * 360.0, 6.0) << "at output sample " << worstAt << " (the first takeover is near " << firstTakeover
                                  << ")";
}

// A new sender on the same timeline, 350 samples on, its pilot 131 degrees off the one the output
// carried to it: the modulator's pilot loop moves the output's pilot onto it over about 0.2 s,
// spreading its correction over each of its blocks. Under every read of the sound card, the pilot
// alone that the reader gives (what the backup lets a returning programme rise over) is the pilot
// the output carries, so that the output less it holds no 19 kHz: reads of 4,096 samples, as at a
// server's period of 4,096, and of 1,000, against the modulator's blocks.
TEST(PilotTakeover, ThePilotAloneUnderEveryReadIsTheOneTheOutputCarriesWhileItMovesOntoANewSender)
{
    for (const std::uint32_t readLength : {4'096u, 1'000u}) {
        SCOPED_TRACE(readLength);
        ReceiverWithChain end;
        MpxOutputBufferReader reader(end.config, end.chain.outputBuffer());
        const double rate = end.config.sampleRate;
        constexpr std::uint32_t packets = 48;
        const std::uint32_t duration = play(end, 8, packets, {}, packets);
        play(end, 8, packets, {}, 2 * packets, 5'000'000 + packets * duration + 350);
        const float pilotGain = end.chain.outputBuffer().pilotGain.load();
        ASSERT_GT(pilotGain, 0.0f);
        // What is left at 19 kHz of each read less the pilot alone under it (a Hann-windowed DFT bin,
        // as an amplitude), at its largest over the reads that the stream's programme fills from the
        // first sample to the last, but for the stream's first (where the modulator's own fade-in
        // after a start sets in).
        std::vector<float> block(readLength);
        std::vector<float> alone(readLength);
        double worst = 0.0;
        std::size_t worstRead = 0;
        std::size_t streamReads = 0;
        const std::uint32_t reads = (end.chain.outputBuffer().targetLevel() + 2 * packets * duration) / readLength + 40;
        for (std::uint32_t r = 0; r < reads; ++r) {
            std::uint64_t stamp = 0;
            const std::uint32_t n = reader.read(block.data(), readLength, stamp);
            if (reader.programmeFrom() != 0 || n != readLength || ++streamReads == 1)
                continue;
            reader.pilotOf(alone.data(), 0, readLength);
            std::complex<double> sum{};
            double weights = 0.0;
            for (std::uint32_t i = 0; i < readLength; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / readLength);
                sum += w * static_cast<double>(block[i] - alone[i])
                    * std::polar(1.0, -2.0 * std::numbers::pi * 19'000.0 * i / rate);
                weights += w;
            }
            const double left = 2.0 * std::abs(sum) / weights;
            if (left > worst) {
                worst = left;
                worstRead = r;
            }
        }
        // Both senders' packets less the gap between them, the first read and the one that runs dry.
        EXPECT_GE(streamReads + 3, 2 * packets * duration / readLength);
        // Interpolation in the pilot table differs from the modulator's carriers by below 1e-6 of
        // the pilot; the programme's tones and the stereo subcarrier's sidebands lie 16 kHz and more
        // from 19 kHz, where the window leaks below 1e-5 of them. A pilot a few degrees off would
        // leave several per cent.
        EXPECT_LT(worst / pilotGain, 1e-4) << "read " << worstRead;
    }
}

// A packet lost in the middle of a reset interval, with no recovery rows to rebuild it: decoding
// resumes at the next reset packet, and the regenerated RDS resumes with the audio, at the level it
// had before the loss and with the bits and timing of the same stream received without the loss.
TEST(ResetPacket, RdsResumesWithTheAudioAfterALossThatOnlyTheNextResetPacketEnds)
{
    constexpr std::uint32_t resetEvery = 8;
    constexpr std::uint32_t lost = 2 * resetEvery + 2; // third packet of the third reset interval
    constexpr std::uint32_t packets = 6 * resetEvery;
    constexpr std::uint64_t start = 5'000'000;
    // The lost packet's interval decodes nothing from the loss on.
    constexpr std::uint64_t decodable = packets - (3 * resetEvery - lost);

    ReceiverWithChain lossy;
    const std::uint32_t duration = play(lossy, resetEvery, packets, {lost}, decodable);
    EXPECT_EQ(lossy.rig->output->skippedGapCount(), 1u);
    ReceiverWithChain clean;
    play(clean, resetEvery, packets, {}, packets);

    const double rate = lossy.config.sampleRate;
    const auto at = [&](std::uint32_t packet) { return start + std::uint64_t{packet} * duration; };
    // Windows of 8,192 samples (43 ms, 51 RDS bits): before the loss, inside the gap, from half a
    // modulator frame after the reset packet that ends it (the fade from pilot into the stream
    // lasts one frame), and a reset interval later.
    constexpr std::uint32_t window = 8192;
    const auto rds = [&](ReceiverWithChain& end, std::uint64_t from) {
        return bandBins(end.mpx(from, window), 55'500.0, 58'500.0, rate);
    };
    const double before = levelOf(rds(lossy, at(resetEvery)), window);
    const double inGap = levelOf(rds(lossy, at(lost + 1)), window);
    const auto after = rds(lossy, at(3 * resetEvery) + 4096);
    const auto later = rds(lossy, at(5 * resetEvery));
    // RDS at the stream's level (9 %) is an injection of a few per cent; the gap holds none.
    EXPECT_GT(before, 0.01) << "no RDS before the loss";
    EXPECT_LT(inGap, 0.1 * before) << "the gap carries RDS";
    // Within 1 dB of the level before the loss, right after the resume and a reset interval later.
    EXPECT_NEAR(20.0 * std::log10(levelOf(after, window) / before), 0.0, 1.0);
    EXPECT_NEAR(20.0 * std::log10(levelOf(later, window) / before), 0.0, 1.0);
    // The same bits at the same times as without the loss: the waveforms agree to within what the
    // audio's coding noise leaves in the band.
    EXPECT_GT(likeness(after, rds(clean, at(3 * resetEvery) + 4096)), 0.99);
    EXPECT_GT(likeness(later, rds(clean, at(5 * resetEvery))), 0.99);
    // Sanity of the measure: a window shifted by half an RDS bit is not alike.
    EXPECT_LT(likeness(after, rds(clean, at(3 * resetEvery) + 4096 + 81)), 0.9);
}

struct SeamCase {
    const char* name;
    std::int32_t version;
    std::uint32_t bitrate_kbps;
    bool compactReset = false;
    bool extraBytes = false;
    std::vector<std::uint8_t> ancillary; // carried by every reset packet
};

void PrintTo(const SeamCase& c, std::ostream* os)
{
    *os << c.name;
}

class ResetPacketSeam : public testing::TestWithParam<SeamCase> { };

// A reset packet restarts the stream's prediction from the few values its reset block carries,
// rounded to 8 bits, with the predictor cleared: the sender's coding loop restarts the same way,
// so the coding noise rises for a few milliseconds after every reset packet in the sender's own
// reconstruction, and a receiver that decodes the format cannot take it out. It must add nothing
// to it: through the real receiver (a reset packet takes a context of its own), every block, reset
// packets included, is what the sender reconstructed, bit for bit.
TEST_P(ResetPacketSeam, TheReceiverRebuildsWhatTheSenderCodedAtEveryResetPacket)
{
    const SeamCase& c = GetParam();
    constexpr std::uint32_t resetEvery = 8;
    constexpr std::uint32_t packets = 20 * resetEvery;
    TestStreamOptions options;
    options.encoder.version = c.version;
    options.encoder.bitrate_kbps = c.bitrate_kbps;
    options.encoder.compactReset = c.compactReset;
    options.encoder.extraBytes = c.extraBytes;
    options.encoder.ancillary = c.ancillary;
    options.encoder.resetInterval = resetEvery;
    options.encoder.startTimestamp = 7'000'000;
    ProgramMaterial material(ProgramMaterial::Kind::sine, StreamEncoder::codecRate);
    material.setTone(0, {997.0, 0.5});
    material.setTone(1, {1499.0, 0.5});
    TestStream stream(options, material);

    ZozuzoriInstanceConfig config;
    StreamKeyTexts texts;
    ReceptionSettings settings;
    settings.wireLogLinesPerSecond = 1'000'000;
    settings.idleChecks = false;
    const std::unique_ptr<zoztest::ReceiverRig> rig = zoztest::ReceiverRig::make(config, texts, settings);
    rig->receiver->redundancy().decoderDelaySeconds = 5.0f;
    struct Delivered {
        std::uint64_t timestamp;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Delivered> delivered;
    config.ancillaryData.install(
        [](std::uint64_t timestamp, const std::uint8_t* data, std::int32_t length, void* context) {
            static_cast<std::vector<Delivered>*>(context)->push_back(
                {timestamp, std::vector<std::uint8_t>(data, data + length)});
        },
        &delivered);
    rig->start();

    const std::uint32_t n = options.encoder.packetSamples;
    const std::uint32_t stuffing = config.sampleRate / StreamEncoder::codecRate;
    ASSERT_EQ(stuffing * StreamEncoder::codecRate, config.sampleRate) << "the comparison needs a whole ratio";
    std::vector<float> plane;
    std::uint32_t resets = 0;
    std::vector<std::uint64_t> resetTimestamps;
    for (std::uint32_t p = 0; p < packets; ++p) {
        const Datagram d = stream.next().front();
        resets += d.reset ? 1 : 0;
        if (d.reset)
            resetTimestamps.push_back(d.timestamp);
        std::int64_t arrival = platform::monotonicNanoseconds();
        rig->receiver->onDatagram(d.bytes, arrival, 0, false);
        DecodedBlockRecord record;
        bool taken = false;
        ASSERT_TRUE(waitUntil([&] { return taken = taken || rig->decoding->decodedAudio().takeEarliest(record); }))
            << "packet " << p;
        ASSERT_EQ(record.timestamp, d.timestamp);
        ASSERT_EQ(record.sampleCount, n * stuffing);
        for (int ch = 0; ch < 2; ++ch) {
            plane.resize(record.sampleCount);
            rig->decoding->decodedAudio().copyOut(
                static_cast<std::uint32_t>(ch), record, plane.data(), record.sampleCount);
            const auto local = stream.encoder().reconstruction(ch);
            for (std::uint32_t i = 0; i < n; ++i) {
                // The output-rate plane holds each codec sample followed by zeros.
                const float decoded = plane[i * stuffing];
                ASSERT_EQ(std::bit_cast<std::uint32_t>(decoded), std::bit_cast<std::uint32_t>(local[i]))
                    << "packet " << p << " (reset " << d.reset << ") channel " << ch << " sample " << i;
            }
        }
        rig->output->advanceWritePosition(record.endTimestamp);
    }
    rig->stop();
    config.ancillaryData.clear();
    EXPECT_EQ(resets, packets / resetEvery);
    // The receiver's thread handed each reset packet's block over before its block was decoded.
    if (c.ancillary.empty()) {
        EXPECT_TRUE(delivered.empty());
    } else {
        ASSERT_EQ(delivered.size(), resetTimestamps.size());
        for (std::size_t i = 0; i < delivered.size(); ++i) {
            EXPECT_EQ(delivered[i].timestamp, resetTimestamps[i]);
            EXPECT_EQ(delivered[i].bytes, c.ancillary);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ResetPacketSeam,
    testing::Values(SeamCase{"v1_320", 1, 320}, SeamCase{"v2_448", 2, 448}, SeamCase{"v3_320", 3, 320},
        SeamCase{"v3_256_compact", 3, 256, true}, SeamCase{"v2_ancillary", 2, 448, false, false, {0x01, 0xab, 0xff}},
        SeamCase{"v3_compact_extra_ancillary", 3, 256, true, true, std::vector<std::uint8_t>(700, 0x5a)}),
    [](const testing::TestParamInfo<SeamCase>& i) { return std::string(i.param.name); });

struct PlacementCase {
    const char* name;
    bool enhanced; // the 8,192-sample modulator
    float bufferSeconds; // the delay setting
    std::uint32_t burst; // samples the modulator delivers at a time
};

void PrintTo(const PlacementCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputPlacement : public testing::TestWithParam<PlacementCase> { };

// With sender and sound card on one clock, the rate control pulls the pilot off 19 kHz by
// 0.001 x (mean fill / T - 1) x 19 kHz: 1 ms of buffer off its target is 0.1 Hz, and its loop
// takes tens of minutes to move the delay. So the stream must be placed such that the fill the
// control sees (once per callback, before the callback's pull) averages T from the start, also
// with the 8,192-sample modulator, which delivers in bursts of 7,680 samples, and with the packets
// handed over as the program does: the first ones one by one, then, once the stream flows, in
// groups of up to eight or one gathering time (an eighth of the buffer, at most 50 ms: at 1 s five
// packets of 10.7 ms), whose first packets have waited for the end of the window. The stream is placed by its
// first block, which did not wait, so the fill the later ones keep stands lower than it by what
// the newest packet of a group waited (7.5 ms) and half a group (26.6 ms). A buffer of 80 ms gathers less than a block
// (its eighth, 1,920 samples, is under the 2,048-sample packets): the output thread takes each block as it comes, and
// the socket thread hands them over one by one (its window ends before the next packet comes).
TEST_P(OutputPlacement, TheFillTheRateControlSeesAveragesTheTargetFromTheStart)
{
    const PlacementCase& c = GetParam();
    // The receiver runs on the stream's clock, as the card does here: a block placed anew lands
    // nearer the reader by as long as it waited for the output thread, time in which a real card
    // plays on; this card plays only as the stream's clock moves, so a wait of the output thread
    // on the machine's clock (a busy machine) must not count as one.
    constexpr std::int64_t startNs = 1'000'000'000; // when the first packet arrived
    std::atomic<std::int64_t> streamClockNs{startNs};
    ReceiverWithChain end([&streamClockNs] { return streamClockNs.load(); });
    end.chain.settings().bufferSeconds = c.bufferSeconds;
    MpxOutputBufferReader reader(end.config, end.chain.outputBuffer());
    TestStreamOptions options;
    options.encoder.version = 3;
    options.encoder.compactReset = c.enhanced; // the enhanced flag chooses the modulator
    options.encoder.startTimestamp = 5'000'000;
    TestStream stream(options, ProgramMaterial(ProgramMaterial::Kind::sine, StreamEncoder::codecRate));
    std::vector<float> block(1024);
    std::uint64_t stamp = 0;
    reader.read(block.data(), 1024, stamp); // the card runs before the stream arrives
    const double rate = end.config.sampleRate;
    const double target = end.chain.outputBuffer().targetLevel();

    // The card plays in callbacks of up to 1,024 frames, each looking at the fill before it pulls;
    // averaged from about 1 s after the start (when a 1 s buffer plays) to the end, 4.3 s later.
    constexpr std::uint32_t packets = 500;
    constexpr std::uint64_t measureFrom = 100 * 2'048;
    std::uint64_t played = 0;
    double sum = 0.0;
    double weight = 0.0;
    const auto play = [&](std::uint32_t frames) {
        for (std::uint32_t left = frames; left > 0;) {
            const std::uint32_t n = std::min<std::uint32_t>(left, 1024);
            if (played >= measureFrom) {
                sum += end.chain.outputBuffer().fillLevel() * static_cast<double>(n);
                weight += n;
            }
            reader.read(block.data(), n, stamp);
            left -= n;
            played += n;
        }
    };

    // The socket thread, on the stream's clock (nanoseconds since the first packet arrived): a
    // packet is held until the first one held has waited the output's hand-over window, or eight
    // are held. Each keeps its arrival time; the
    // processing thread tells the output side once it has handled the group, and the card plays
    // on only once the output thread has taken the group.
    struct Held {
        Datagram datagram;
        std::int64_t arrivalNs;
    };
    std::vector<Held> held;
    std::uint64_t handed = 0;
    std::uint32_t groups = 0;
    const auto handOver = [&](std::int64_t nowNs) {
        streamClockNs.store(startNs + nowNs);
        for (const Held& h : held) {
            std::int64_t arrival = startNs + h.arrivalNs;
            end.rig->receiver->onDatagram(h.datagram.bytes, arrival, 0, false);
        }
        end.rig->receiver->onHandedOverDone();
        handed += held.size();
        held.clear();
        ++groups;
        return waitUntil([&] { return end.rig->output->outputBlockCount() == handed; });
    };
    std::int64_t nowNs = 0;
    for (std::uint32_t p = 0; p < packets; ++p) {
        const Datagram d = stream.next().front();
        const std::int64_t windowNs = end.rig->output->handOverWindowNs();
        held.push_back({d, nowNs});
        if (held.size() >= Networking::Receiver::handOverCount)
            ASSERT_TRUE(handOver(nowNs)) << "packet " << p;
        const auto durationNs = static_cast<std::int64_t>(d.duration * 1e9 / rate);
        const std::int64_t windowEnd = held.empty() ? nowNs + durationNs : held.front().arrivalNs + windowNs;
        if (windowEnd < nowNs + durationNs) {
            // A window that ended already (the output thread's estimate of a group fell to none
            // after a pass that found nothing) hands over at once.
            const std::int64_t leftNs = std::max<std::int64_t>(windowEnd - nowNs, 0);
            const auto before = static_cast<std::uint32_t>(static_cast<double>(leftNs) * rate / 1e9);
            play(before);
            ASSERT_TRUE(handOver(windowEnd)) << "packet " << p << " (window end)";
            play(d.duration - before);
        } else {
            play(d.duration);
        }
        nowNs += durationNs;
    }
    // What remains: the callback's own pull (up to 1,024 frames) and the first block differing
    // from the later bursts (up to half of the modulator's bursts: 2,048 samples of the
    // 1,024-sample modulator, 7,680 of the 8,192-sample one): 2,048 samples (0.2 Hz) and 4,864.
    // The card here reads in step with the packets, not on a clock of its own, so where a real
    // card's period stands when the stream is placed (MpxOutputBuffer::cardPeriodCorrection: half
    // a read less on average) does not come into it.
    EXPECT_NEAR(sum / weight, target, 1'024.0 + c.burst / 2.0) << packets << " packets in " << groups << " hand-overs";
}

INSTANTIATE_TEST_SUITE_P(Modulators, OutputPlacement,
    testing::Values(PlacementCase{"modulator1024", false, 1.0f, 2'048},
        PlacementCase{"modulator8192", true, 1.0f, 7'680},
        PlacementCase{"modulator1024_ungathered", false, 0.08f, 2'048}),
    [](const testing::TestParamInfo<PlacementCase>& i) { return std::string(i.param.name); });

// While the stream flows, the output thread takes the blocks of a group the socket end handed over
// in one pass, once the processing thread has handled the group: not the part of it that makes up
// the thread's own estimate of a group (at 1 s, five 2,048-sample blocks of a 50 ms gathering
// time) and the rest with the next group or after the time limit. Between the packets of a group
// the output thread has time to take a pass if it would; a group is handled well within its time
// limit (twice the window, 100 ms), and the first packets of the stream go through one by one.
TEST(OutputGrouping, TheBlocksOfAGroupGoOutInOnePassOnceTheGroupIsHandled)
{
    ReceiverWithChain end;
    TestStreamOptions options;
    options.encoder.version = 3;
    options.encoder.startTimestamp = 5'000'000;
    TestStream stream(options, ProgramMaterial(ProgramMaterial::Kind::sine, StreamEncoder::codecRate));
    ReceiverOutput& output = *end.rig->output;
    std::uint64_t handed = 0;
    const auto groupHandled = [&](std::uint64_t passesBefore) {
        end.rig->receiver->onHandedOverDone();
        return waitUntil(
            [&] { return output.outputBlockCount() == handed && output.outputPassCount() != passesBefore; });
    };
    while (output.handOverWindowNs() == 0) {
        ASSERT_LT(handed, 10u) << "the stream never flowed";
        const std::uint64_t passes = output.outputPassCount();
        end.take(stream.next().front());
        ++handed;
        ASSERT_TRUE(groupHandled(passes));
        EXPECT_EQ(output.outputPassCount(), passes + 1) << "packet " << handed;
    }
    constexpr std::uint32_t groupPackets = 5; // the socket end's group at 1 s: the 10.7 ms packets of a 50 ms window
    // The output thread's time limit (twice the window) ends a gathering that takes longer, as it
    // must: a group whose feeding a busy machine stretched towards it may take a second pass (the
    // thread's wait starts when its last pass ended, a little before this side sees that pass).
    const auto limit = std::chrono::nanoseconds(output.handOverWindowNs());
    std::uint32_t withinLimit = 0;
    for (std::uint32_t group = 0; group < 8; ++group) {
        const std::uint64_t passes = output.outputPassCount();
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t p = 0; p < groupPackets; ++p) {
            end.take(stream.next().front());
            ++handed;
            std::this_thread::sleep_for(2ms);
        }
        const bool stretched = std::chrono::steady_clock::now() - start >= limit;
        ASSERT_TRUE(groupHandled(passes)) << "group " << group;
        if (stretched) {
            EXPECT_LE(output.outputPassCount(), passes + 2) << "group " << group << " (fed past the time limit)";
        } else {
            ++withinLimit;
            EXPECT_EQ(output.outputPassCount(), passes + 1) << "group " << group;
        }
    }
    RecordProperty("groupsFedWithinTheTimeLimit", static_cast<int>(withinLimit));
}

} // namespace
