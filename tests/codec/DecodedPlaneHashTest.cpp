// The decoder's output must not change by one bit when its kernels are rewritten for speed: the
// sender's analysis runs in the same order with the same roundings, so any difference, however
// small, makes the two predictors drift apart. Fixed streams of every version and several rates
// are decoded here, and a hash of every decoded plane is compared with the hash the decoder gave
// before the rewrite (DecodedPlaneHashes.inc, committed with it).
//
// The streams come from three sources that share nothing with the decoder's prediction: the
// closed-loop test encoder over varied program material, random residual indices written with
// the test-side packet writer, and the plain legacy reference choosing indices for tones.
#include "codec/KernelSet.h"
#include "codec/ZozuzoriBlockDecoder.h"
#include "reception/PacketFraming.h"
#include "reception/TrpHeader.h"
#include "tests/codec/CodecPacketWriter.h"
#include "tests/codec/LegacyCodecReference.h"
#include "tools/ProgramMaterial.h"
#include "tools/SideDataClock.h"
#include "tools/StreamEncoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct ExpectedHash {
    const char* name;
    std::uint64_t hash;
    std::uint32_t blocks;
};

constexpr ExpectedHash expectedHashes[] = {
#include "tests/codec/DecodedPlaneHashes.inc"
};

// FNV-1a over the bit patterns of the planes: every bit of every sample counts.
class PlaneHash {
public:
    void add(std::uint32_t word) noexcept
    {
        for (int b = 0; b < 4; ++b) {
            hash_ ^= (word >> (8 * b)) & 0xffu;
            hash_ *= 0x100000001b3ull;
        }
    }
    void addPlanes(const float* planes, std::uint32_t planeLength, std::uint32_t count) noexcept
    {
        add(count);
        for (std::uint32_t p = 0; p < DecodedAudioRing::planeCount; ++p)
            for (std::uint32_t i = 0; i < count; ++i)
                add(std::bit_cast<std::uint32_t>(planes[p * planeLength + i]));
    }
    std::uint64_t value() const noexcept { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// Decodes packets on one context as the receiver does and hashes what each block leaves.
class HashingReceiver {
public:
    HashingReceiver()
        : decoder_(std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr))
        , packet_(std::make_unique<TRP::Packet>())
    {
    }

    // Intact packets of a sender's programme never reach the receiver's damage level.
    void refuseDamaged() { decoder_->refuseBeyond(ZozuzoriBlockDecoder::damagedSampleLevel); }

    // A packet already framed; false when it did not decode.
    bool take(const TRP::Packet& packet)
    {
        if (packet.reset) {
            context_ = DecodeContext{};
            context_.free = false;
            context_.openTimestamp = packet.timestamp;
            context_.expectedTimestamp = packet.timestamp;
            const std::uint64_t before = context_.expectedTimestamp;
            decoder_->decodeResetPacket(packet, context_);
            if (context_.errorState || context_.expectedTimestamp == before)
                return false;
        } else if (!decoder_->decodePacket(packet, context_)) {
            return false;
        }
        hash_.addPlanes(decoder_->codecRatePlanes(), ZozuzoriBlockDecoder::planeLength, decoder_->lastSamples());
        hash_.addPlanes(decoder_->outputRatePlanes(), ZozuzoriBlockDecoder::planeLength, decoder_->lastOutputSamples());
        ++blocks_;
        return true;
    }

    bool takeDatagram(const std::vector<std::uint8_t>& datagram)
    {
        TRP::Header header;
        if (TRP::parseHeader(datagram, header) != TRP::HeaderStatus::ok)
            return false;
        if (!TRP::frameBody(datagram, header, *packet_))
            return false;
        return take(*packet_);
    }

    std::uint64_t hash() const noexcept { return hash_.value(); }
    std::uint32_t blocks() const noexcept { return blocks_; }

private:
    std::unique_ptr<ZozuzoriBlockDecoder> decoder_;
    std::unique_ptr<TRP::Packet> packet_;
    DecodeContext context_;
    PlaneHash hash_;
    std::uint32_t blocks_ = 0;
};

struct HashCase {
    std::string name;
    std::function<void(HashingReceiver&)> run; // feeds the receiver; fails the test on a refusal
};

// The closed-loop encoder over varied material (its 12-second cycle begins with tones, a sweep
// and noise), with reset packets every 200 packets.
HashCase encoded(std::string name, zoztools::EncoderSettings s, double seconds, bool withAux = true)
{
    return {std::move(name), [s, seconds, withAux](HashingReceiver& receiver) {
                receiver.refuseDamaged();
                zoztools::StreamEncoder encoder(s);
                zoztools::ProgramMaterial material(
                    zoztools::ProgramMaterial::Kind::varied, zoztools::StreamEncoder::codecRate, 7);
                zoztools::SideDataClock clock;
                const std::uint32_t n = s.packetSamples;
                std::vector<float> in[3];
                for (auto& v : in)
                    v.resize(n);
                const auto packets = static_cast<std::uint32_t>(seconds * zoztools::StreamEncoder::codecRate / n);
                for (std::uint32_t p = 0; p < packets; ++p) {
                    material.fill(in[0], in[1], in[2]);
                    const auto side = clock.next(n, zoztools::StreamEncoder::codecRate);
                    const auto packet = encoder.encode(
                        in[0], in[1], withAux ? std::span<const float>(in[2]) : std::span<const float>{}, side);
                    ASSERT_TRUE(receiver.takeDatagram(packet.datagram)) << "packet " << p;
                }
            }};
}

zoztools::EncoderSettings settingsOf(std::int32_t version, std::uint32_t kbps)
{
    zoztools::EncoderSettings s;
    s.version = version;
    s.bitrate_kbps = kbps;
    s.resetInterval = 200;
    s.smoothInput = false; // the streams the committed hashes were taken from
    return s;
}

// Random residual indices: large and frequent, so that the steps and the prediction range far.
// The packet writer is test code that no kernel set runs through: the packets are written once, at
// the case's first run, and decoded with every kernel set.
HashCase residuals(std::string name, std::int32_t version, std::uint32_t bitrate, std::uint8_t flags, int packets,
    std::function<void(zoztest::CodecStream&)> shape = {})
{
    auto sent = std::make_shared<std::vector<std::unique_ptr<TRP::Packet>>>();
    return {std::move(name), [=](HashingReceiver& receiver) {
                if (sent->empty()) {
                    zoztest::CodecStream stream(version, bitrate, flags, 3);
                    if (shape)
                        shape(stream);
                    for (int p = 0; p < packets; ++p)
                        sent->push_back(stream.next(p % 150 == 0));
                }
                for (std::size_t p = 0; p < sent->size(); ++p)
                    ASSERT_TRUE(receiver.take(*(*sent)[p])) << "packet " << p;
            }};
}

// Version 0: the plain reference chooses indices for three tones, as a sender would. The reference
// is test code that no kernel set runs through, so its packets are made once, at the case's first
// run, and decoded with every kernel set: it took nine tenths of each case's time, three times over.
HashCase legacy(std::string name, std::uint32_t bitrate, int packets, bool secondHalfDelta = false)
{
    auto sent = std::make_shared<std::vector<std::unique_ptr<TRP::Packet>>>();
    return {std::move(name), [=](HashingReceiver& receiver) {
                if (sent->empty()) {
                    constexpr std::uint32_t n = 384; // 1,920 output samples at 192 kHz
                    std::uint8_t history[16];
                    for (int k = 0; k < 16; ++k)
                        history[k] = static_cast<std::uint8_t>(120 + 3 * k);
                    zoztest::LegacyReference sender;
                    std::vector<std::int32_t> q[3];
                    std::uint64_t timestamp = 5000;
                    double phase = 0.0;
                    std::mt19937 random(11);
                    std::uniform_real_distribution<double> noise(-0.05, 0.05);
                    for (int p = 0; p < packets; ++p) {
                        const bool reset = p % 100 == 0;
                        if (reset)
                            sender.reset(bitrate, history, 120, 60);
                        std::vector<double> target[3];
                        for (int c = 0; c < 3; ++c) {
                            target[c].resize(n);
                            for (std::uint32_t i = 0; i < n; ++i)
                                target[c][i] = 0.4 * std::sin(0.031 * (c + 1) * (phase + i)) + noise(random);
                        }
                        phase += n;
                        sender.encode(target, q, 1000);
                        std::vector<float> planes[3];
                        std::vector<double> steps[2];
                        sender.block(q, planes, steps);
                        const auto payload = zoztest::legacyPayload(
                            zoztest::legacyAlphabet(bitrate), q[0], q[1], q[2], secondHalfDelta, false);
                        auto packet = zoztest::packet(0, timestamp, n * 5, payload,
                            reset ? zoztest::resetBlock(bitrate, 0, history, 120, 60) : std::vector<std::uint8_t>{});
                        packet->secondHalfDelta = secondHalfDelta;
                        timestamp += n * 5;
                        sent->push_back(std::move(packet));
                    }
                }
                for (std::size_t p = 0; p < sent->size(); ++p)
                    ASSERT_TRUE(receiver.take(*(*sent)[p])) << "packet " << p;
            }};
}

std::vector<HashCase> hashCases()
{
    constexpr double seconds = 4.0;
    std::vector<HashCase> cases;
    cases.push_back(legacy("v0_128", 128, 120));
    cases.push_back(legacy("v0_256", 256, 120));
    cases.push_back(legacy("v0_384_delta", 384, 120, true));
    cases.push_back(legacy("v0_576", 576, 120));
    cases.push_back(encoded("v1_320", settingsOf(1, 320), seconds));
    cases.push_back(encoded("v1_576", settingsOf(1, 576), seconds));
    cases.push_back(encoded("v2_448", settingsOf(2, 448), seconds));
    auto delta = settingsOf(2, 384);
    delta.secondHalfDelta = true;
    delta.packetSamples = 256;
    cases.push_back(encoded("v2_384_delta_no_aux", delta, seconds, false));
    cases.push_back(encoded("v3_320", settingsOf(3, 320), seconds));
    cases.push_back(encoded("v3_400", settingsOf(3, 400), seconds));
    cases.push_back(encoded("v3_1000", settingsOf(3, 1000), seconds));
    auto compact = settingsOf(3, 256);
    compact.compactReset = true;
    compact.extraBytes = true;
    compact.minimumStepByte = 3;
    compact.controlBitrate_kbps = 240;
    compact.packetSamples = 960;
    cases.push_back(encoded("v3_256_compact_extra", compact, seconds));
    auto mono = settingsOf(3, 200);
    mono.mono = true;
    cases.push_back(encoded("v3_200_mono", mono, seconds, false));
    cases.push_back(residuals("v1_320_random", 1, 320, 0, 300));
    cases.push_back(residuals("v2_576_random", 2, 576, 0, 300));
    cases.push_back(residuals("v3_400_random", 3, 400, 0, 300));
    cases.push_back(residuals(
        "v3_1000_random_long_packets", 3, 1000, 0, 120, [](zoztest::CodecStream& s) { s.samplesPerPacket = 800; }));
    cases.push_back(residuals("v3_480_random_compact", 3, 480, StreamResetInfo::enhancedStream, 300));
    return cases;
}

void PrintTo(const HashCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodedPlaneHashes : public testing::TestWithParam<HashCase> { };

// Every block of every fixed stream decodes to the planes the decoder gave before its kernels
// were rewritten, bit for bit (compared through one hash per stream).
// Every instruction-set build of the kernels that this processor can run is checked.
TEST_P(DecodedPlaneHashes, StayAsBefore)
{
    const HashCase& c = GetParam();
    const ExpectedHash* expected = nullptr;
    for (const auto& e : expectedHashes)
        if (c.name == e.name)
            expected = &e;
    const KernelSet chosen = activeKernelSet();
    for (const KernelSet set : {KernelSet::baseline, KernelSet::x86_64_v3, KernelSet::x86_64_v4}) {
        const char* setName = set == KernelSet::baseline ? "baseline"
            : set == KernelSet::x86_64_v3                ? "x86-64-v3"
                                                         : "x86-64-v4";
        if (!selectKernelSet(set)) {
            std::printf("the %s kernels are not checked: this processor cannot run them\n", setName);
            continue;
        }
        SCOPED_TRACE(setName);
        HashingReceiver receiver;
        c.run(receiver);
        selectKernelSet(chosen);
        if (HasFatalFailure())
            return;
        if (std::getenv("ZOZ_PRINT_PLANE_HASHES") != nullptr)
            std::printf("    {\"%s\", 0x%016llxull, %u},\n", c.name.c_str(),
                static_cast<unsigned long long>(receiver.hash()), receiver.blocks());
        ASSERT_NE(expected, nullptr) << "no committed hash for " << c.name;
        EXPECT_EQ(receiver.blocks(), expected->blocks);
        EXPECT_EQ(receiver.hash(), expected->hash) << "the decoded planes of " << c.name << " changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodedPlaneHashes, testing::ValuesIn(hashCases()),
    [](const testing::TestParamInfo<HashCase>& info) { return info.param.name; });

} // namespace
