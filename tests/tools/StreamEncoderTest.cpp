#include "tools/StreamEncoder.h"
#include "codec/ZozuzoriBlockDecoder.h"
#include "reception/PacketFraming.h"
#include "reception/TrpHeader.h"
#include "tests/support/Sanitizers.h"
#include "tools/InOrderDecoding.h"
#include "tools/ProgramMaterial.h"
#include "tools/SideDataClock.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iostream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using namespace zoztools;

namespace {

// A minute of material in the plain build; the sanitizer builds run ten times slower, so they
// walk a shorter span of the same cycle (every section of the 12-second cycle still appears).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double lockstepSeconds = 12.0;
#else
constexpr double lockstepSeconds = 60.0;
#endif

// The project's decoder fed with datagrams the way the receiver feeds it: header parsed, body
// framed, then decoded in order on one context as the benchmarks decode (so that the lockstep
// test below holds for their way of decoding too).
class ReceivingEnd {
public:
    ReceivingEnd()
        : decoder_(std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr))
        , packet_(std::make_unique<TRP::Packet>())
    {
    }

    bool take(const std::vector<std::uint8_t>& datagram)
    {
        TRP::Header header;
        if (TRP::parseHeader(datagram, header) != TRP::HeaderStatus::ok)
            return false;
        if (!TRP::frameBody(datagram, header, *packet_))
            return false;
        return decodeInOrder(*decoder_, *packet_, context_);
    }

    const ZozuzoriBlockDecoder& decoder() const { return *decoder_; }
    const TRP::Packet& lastPacket() const { return *packet_; }

private:
    std::unique_ptr<ZozuzoriBlockDecoder> decoder_;
    std::unique_ptr<TRP::Packet> packet_;
    DecodeContext context_;
};

struct LockstepCase {
    const char* name;
    EncoderSettings settings;
    bool withAux = true;
};

EncoderSettings settingsOf(std::int32_t version, std::uint32_t kbps)
{
    EncoderSettings s;
    s.version = version;
    s.bitrate_kbps = kbps;
    s.resetInterval = 200;
    return s;
}

std::vector<LockstepCase> lockstepCases()
{
    std::vector<LockstepCase> cases;
    cases.push_back({"v1_320", settingsOf(1, 320)});
    cases.push_back({"v2_448", settingsOf(2, 448)});
    cases.push_back({"v3_320", settingsOf(3, 320)});
    EncoderSettings compact = settingsOf(3, 256);
    compact.compactReset = true;
    compact.extraBytes = true;
    compact.minimumStepByte = 3;
    compact.controlBitrate_kbps = 240;
    compact.packetSamples = 960;
    compact.startTimestamp = 0xffff'0000u; // crosses the 32-bit wrap
    cases.push_back({"v3_compact_extra_wrap", compact});
    EncoderSettings mono = settingsOf(3, 200);
    mono.mono = true;
    cases.push_back({"v3_mono", mono, false});
    EncoderSettings delta = settingsOf(2, 384);
    delta.secondHalfDelta = true;
    delta.packetSamples = 256;
    cases.push_back({"v2_delta_no_aux", delta, false});
    return cases;
}

void PrintTo(const LockstepCase& c, std::ostream* os)
{
    *os << c.name;
}

class Lockstep : public testing::TestWithParam<LockstepCase> { };

// The encoder's local reconstruction is what the decoder rebuilds, sample for sample, over
// varied material, and every packet's RDS bits, RDS phase and pilot phase come back unchanged.
TEST_P(Lockstep, ReconstructionMatchesDecoderOutputExactly)
{
    const LockstepCase& c = GetParam();
    StreamEncoder encoder(c.settings);
    ReceivingEnd receiver;
    ProgramMaterial material(ProgramMaterial::Kind::varied, StreamEncoder::codecRate, 7);
    SideDataClock clock;
    const std::uint32_t n = c.settings.packetSamples;
    std::vector<float> in[3];
    for (auto& v : in)
        v.resize(n);
    const auto packets = static_cast<std::uint32_t>(lockstepSeconds * StreamEncoder::codecRate / n);
    std::uint32_t resets = 0;
    double signal = 0.0, error = 0.0;
    for (std::uint32_t p = 0; p < packets; ++p) {
        material.fill(in[0], in[1], in[2]);
        const PacketSideData side = clock.next(n, StreamEncoder::codecRate);
        const EncodedPacket packet
            = encoder.encode(in[0], in[1], c.withAux ? std::span<const float>(in[2]) : std::span<const float>{}, side);
        ASSERT_FALSE(packet.oversized) << "packet " << p;
        resets += packet.reset ? 1 : 0;
        ASSERT_TRUE(receiver.take(packet.datagram)) << "packet " << p << " not decoded";
        const ZozuzoriBlockDecoder& d = receiver.decoder();
        ASSERT_EQ(d.lastSamples(), n) << "packet " << p;
        for (int ch = 0; ch < 3; ++ch) {
            const float* plane = d.codecRatePlanes() + ch * ZozuzoriBlockDecoder::planeLength;
            const auto local = encoder.reconstruction(ch);
            for (std::uint32_t i = 0; i < n; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(plane[i]), std::bit_cast<std::uint32_t>(local[i]))
                    << "packet " << p << " channel " << ch << " sample " << i;
        }
        const CarriedRdsBits& rds = d.lastRdsBits();
        ASSERT_EQ(rds.bitCount, side.rds.bitCount);
        for (std::uint32_t i = 0; i < rds.bitCount; ++i)
            ASSERT_EQ(rds.bit(i), side.rds.bit(i)) << "packet " << p << " RDS bit " << i;
        ASSERT_EQ(rds.phase, side.rds.phase);
        ASSERT_FLOAT_EQ(d.lastPilotPhase(), side.pilotPhase);
        ASSERT_EQ(receiver.lastPacket().timestamp, packet.timestamp);
        for (std::uint32_t i = 0; i < n; ++i) {
            signal += double(in[0][i]) * in[0][i];
            const double e = double(in[0][i]) - encoder.loopReconstruction(0)[i];
            error += e * e;
        }
    }
    EXPECT_GT(resets, 1u); // later reset packets reseed both ends from the carried state
    // The reconstruction follows the input (the codec is not passing zeros in lockstep): over
    // the varied cycle the error stays well below the signal at every tested rate.
    EXPECT_GT(10.0 * std::log10(signal / error), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Versions, Lockstep, testing::ValuesIn(lockstepCases()),
    [](const testing::TestParamInfo<LockstepCase>& info) { return std::string(info.param.name); });

// At the top rates the decoded stream stays sound: white noise, which needs the whole rate, and
// the varied cycle (whose noise section needs it too) come out of the decoder within full scale
// and close to the input in every second, and noise carries nearly the rate asked for. A decoder
// whose prediction state has left the sender's (a block decoded twice) runs away here within a
// few packets, to values near 1e19.
TEST(SenderToDecoder, TopRatesStayWithinFullScaleAndFollowTheInput)
{
    struct Case {
        ProgramMaterial::Kind kind;
        const char* name;
        std::uint32_t kbps;
        double seconds;
        double minimumSnr_dB; // in every second that sounds
    };
    // Bounds a few dB under what the encoder reaches (17, 28, 20 and 54 dB): noise on all three
    // channels, the auxiliary one included, shares the rate three ways; in the varied cycle the
    // noise section is the least well coded second.
    const Case cases[] = {
        {ProgramMaterial::Kind::noise, "noise", 400, 4.0, 12.0},
        {ProgramMaterial::Kind::noise, "noise", 1000, 4.0, 24.0},
        {ProgramMaterial::Kind::varied, "varied", 400, 12.0, 15.0},
        {ProgramMaterial::Kind::varied, "varied", 1000, 12.0, 45.0},
    };
    std::string table;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.kbps) + " kbit/s");
        StreamEncoder encoder(settingsOf(3, c.kbps));
        ReceivingEnd receiver;
        ProgramMaterial material(c.kind, StreamEncoder::codecRate, 7);
        const std::uint32_t n = encoder.settings().packetSamples;
        std::vector<float> in[3];
        for (auto& v : in)
            v.resize(n);
        const std::uint32_t perSecond = StreamEncoder::codecRate / n;
        const auto packets = static_cast<std::uint32_t>(c.seconds * StreamEncoder::codecRate / n);
        double bytes = 0.0, peak = 0.0, worstSnr = 1e9;
        double signal = 0.0, error = 0.0;
        for (std::uint32_t p = 0; p < packets; ++p) {
            material.fill(in[0], in[1], in[2]);
            const EncodedPacket packet = encoder.encode(in[0], in[1], in[2]);
            ASSERT_FALSE(packet.oversized) << "packet " << p;
            bytes += static_cast<double>(packet.datagram.size());
            ASSERT_TRUE(receiver.take(packet.datagram)) << "packet " << p;
            const float* planes = receiver.decoder().codecRatePlanes();
            for (int ch = 0; ch < 3; ++ch) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    const double y = planes[ch * ZozuzoriBlockDecoder::planeLength + i];
                    ASSERT_TRUE(std::isfinite(y)) << "packet " << p << " channel " << ch;
                    peak = std::max(peak, std::fabs(y));
                    if (ch < 2) {
                        signal += double(in[ch][i]) * in[ch][i];
                        error += (y - in[ch][i]) * (y - in[ch][i]);
                    }
                }
            }
            if ((p + 1) % perSecond == 0) {
                // A silent second must decode to near silence; one that sounds, close to it.
                if (signal > 1e-6 * 2 * n * perSecond) {
                    const double snr = 10.0 * std::log10(signal / error);
                    worstSnr = std::min(worstSnr, snr);
                    EXPECT_GT(snr, c.minimumSnr_dB) << "second " << (p + 1) / perSecond;
                } else {
                    EXPECT_LT(error, 1e-8 * 2 * n * perSecond) << "second " << (p + 1) / perSecond;
                }
                signal = error = 0.0;
            }
        }
        // Full scale is 1; coarse steps on the full-scale peaks overshoot it a little (1.06 at
        // 400 kbit/s).
        EXPECT_LT(peak, 1.25);
        const double kbps = bytes * 8.0 / (packets * n / double(StreamEncoder::codecRate)) / 1000.0;
        if (c.kind == ProgramMaterial::Kind::noise) {
            EXPECT_GT(kbps, 0.95 * c.kbps);
        }
        table += "\n  " + std::string(c.name) + " at " + std::to_string(c.kbps) + " kbit/s: " + std::to_string(kbps)
            + " kbit/s carried, peak " + std::to_string(peak) + ", worst second " + std::to_string(worstSnr) + " dB";
    }
    std::cout << "decoded streams at the top rates:" << table << "\n";
}

// Sender to decoder, single tones at -20 dBFS (peak 0.1) on channel 0, channel 1 or both, in
// every stream version: the decoder's output holds each tone's level within 0.5 dB, including the
// high tones that its post filter stretches most when nothing else sounds beside them.
TEST(SenderToDecoder, SingleTonesKeepTheirLevel)
{
    std::string failures;
    std::string table; // every case's levels, printed for the record
    for (const std::int32_t version : {1, 2, 3}) {
        for (const double frequency : {1'000.0, 5'000.0, 10'000.0, 15'000.0}) {
            for (const int channels : {1, 2, 3}) { // bit 0: channel 0 sounds, bit 1: channel 1
                StreamEncoder encoder(settingsOf(version, 320));
                ReceivingEnd receiver;
                const std::uint32_t n = encoder.settings().packetSamples;
                std::vector<float> in[2] = {std::vector<float>(n), std::vector<float>(n)};
                // Two seconds, one of them to settle; half that under the sanitizers, which run
                // the same steps four times slower.
                const std::uint32_t packets = (zoztest::shortSimulations ? 1 : 2) * StreamEncoder::codecRate / n;
                double power[2] = {0.0, 0.0};
                double inputPower = 0.0;
                for (std::uint32_t p = 0; p < packets; ++p) {
                    for (std::uint32_t i = 0; i < n; ++i) {
                        const double t = static_cast<double>(p * n + i) / StreamEncoder::codecRate;
                        const auto x = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * frequency * t));
                        in[0][i] = (channels & 1) != 0 ? x : 0.0f;
                        in[1][i] = (channels & 2) != 0 ? x : 0.0f;
                    }
                    const EncodedPacket packet = encoder.encode(in[0], in[1], {});
                    ASSERT_TRUE(receiver.take(packet.datagram));
                    if (p < packets / 2)
                        continue; // the step adaptation settles first
                    const float* planes = receiver.decoder().codecRatePlanes();
                    for (std::uint32_t i = 0; i < n; ++i) {
                        inputPower += 0.01 * 0.5 / n;
                        for (int c = 0; c < 2; ++c) {
                            const double y = planes[c * ZozuzoriBlockDecoder::planeLength + i];
                            power[c] += y * y / n;
                        }
                    }
                }
                table += "\n  v" + std::to_string(version) + " " + std::to_string(int(frequency)) + " Hz, tone on "
                    + (channels == 3        ? "both"
                            : channels == 1 ? "channel 0"
                                            : "channel 1")
                    + ":";
                for (int c = 0; c < 2; ++c) {
                    const double dB = 10.0 * std::log10(power[c] / inputPower);
                    const bool sounds = (channels & (1 << c)) != 0;
                    table += " " + std::to_string(c) + ": " + std::to_string(dB) + " dB";
                    // A silent channel stays 40 dB below the tone.
                    if (sounds ? std::abs(dB) > 0.5 : dB > -40.0)
                        failures += " v" + std::to_string(version) + " " + std::to_string(int(frequency))
                            + " Hz, tone on " + std::to_string(channels) + ", channel " + std::to_string(c) + ": "
                            + std::to_string(dB) + " dB;";
                }
            }
        }
    }
    std::cout << "output level against the input, per channel:" << table << "\n";
    EXPECT_TRUE(failures.empty()) << failures;
}

} // namespace
