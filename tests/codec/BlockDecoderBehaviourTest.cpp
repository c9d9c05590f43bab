// The block decoder end to end on encoded streams: what it reports, what the reset block sets,
// its failure paths, and equivalences that pin down the coding variants and the state reset.
#include "codec/ZozuzoriBlockDecoder.h"
#include "tests/codec/CodecPacketWriter.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Messages = std::vector<std::pair<std::int32_t, std::string>>;
constexpr std::uint32_t stride = ZozuzoriBlockDecoder::planeLength;
const std::string bitstreamError = "Bitstream error - decoding failed. Check the log for details";

// Opens a context for the stream's next packet, a reset packet, and decodes it.
std::unique_ptr<DecodeContext> join(ZozuzoriBlockDecoder& decoder, zoztest::CodecStream& stream)
{
    auto context = zoztest::openContext(stream.timestamp);
    decoder.decodeResetPacket(*stream.next(true), *context);
    return context;
}

template <typename T>
void expectSameHistory(const PredictionHistory<T>& a, const PredictionHistory<T>& b, const char* what)
{
    EXPECT_EQ(std::memcmp(a.samples, b.samples, sizeof a.samples), 0) << what;
    EXPECT_EQ(a.writeIndex, b.writeIndex) << what;
    EXPECT_EQ(a.sampleCount, b.sampleCount) << what;
    EXPECT_EQ(std::memcmp(&a.lastPrediction, &b.lastPrediction, sizeof(T)), 0) << what;
    EXPECT_EQ(std::memcmp(&a.previousPrediction, &b.previousPrediction, sizeof(T)), 0) << what;
}

template <typename T>
void expectSameCoding(const ChannelCodingState<T>& a, const ChannelCodingState<T>& b, const char* what)
{
    EXPECT_EQ(std::memcmp(&a.rR, &b.rR, sizeof(T)), 0) << what;
    EXPECT_EQ(std::memcmp(&a.qS, &b.qS, sizeof(T)), 0) << what;
    EXPECT_EQ(a.band, b.band) << what;
}

// The stream state of two contexts, bit for bit.
void expectSameState(const DecodeContext& a, const DecodeContext& b)
{
    for (int c = 0; c < 3; ++c) {
        expectSameHistory(a.floatHistory[c], b.floatHistory[c], "float history");
        expectSameHistory(a.doubleHistory[c], b.doubleHistory[c], "double history");
        expectSameCoding(a.floatCoding[c], b.floatCoding[c], "float coding");
        expectSameCoding(a.doubleCoding[c], b.doubleCoding[c], "double coding");
    }
    EXPECT_EQ(a.reservoir, b.reservoir);
    EXPECT_EQ(a.expectedTimestamp, b.expectedTimestamp);
}

void expectSamePlanes(
    const ZozuzoriBlockDecoder& a, const ZozuzoriBlockDecoder& b, std::uint32_t firstPlane, std::uint32_t n)
{
    for (std::uint32_t p = firstPlane; p < 5; ++p)
        EXPECT_EQ(std::memcmp(a.codecRatePlanes() + p * stride, b.codecRatePlanes() + p * stride, n * sizeof(float)), 0)
            << "plane " << p;
}

TEST(BlockDecoderReports, BitrateChangesAreAnnouncedOnce)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_INFO);
    auto decoder = std::make_unique<ZozuzoriBlockDecoder>(&config, nullptr);
    zoztest::CodecStream stream(1, 320);
    const std::uint32_t sent[] = {320, 400, 400, 0}; // 0 keeps the known rate
    const std::uint32_t used[] = {320, 400, 400, 400};
    for (int i = 0; i < 4; ++i) {
        stream.bitrate = sent[i];
        stream.knownBitrate = 400;
        auto context = join(*decoder, stream);
        EXPECT_FALSE(context->errorState) << i;
        EXPECT_EQ(context->bitrate, used[i]) << i;
    }
    EXPECT_EQ(decoder->status().streamBitrate.load(), 400u);
    config.logger.shutdown();
    EXPECT_EQ(zoztest::operatorMessages(config), (Messages{{0, "Stream changed bitrate from 320 to 400"}}));
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"Stream changed bitrate from 320 to 400"});
}

// The clock of the block decoders' once-a-second rule for reports: still, unless a test moves it.
std::int64_t reportNow = 1'000'000'000'000;
std::int64_t reportClock() noexcept
{
    return reportNow;
}

TEST(BlockDecoderReports, AnUnknownBitrateIsPostedOnceUntilABitrateIsKnown)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_ERROR);
    auto decoder = std::make_unique<ZozuzoriBlockDecoder>(&config, nullptr);
    decoder->setReportClock(reportClock);
    zoztest::CodecStream stream(3, 0);
    for (int i = 0; i < 2; ++i) {
        auto context = join(*decoder, stream);
        EXPECT_TRUE(context->errorState);
        EXPECT_EQ(context->version, 3); // gains and version are set all the same
        EXPECT_FLOAT_EQ(context->pilotGain, 0.18f);
        EXPECT_EQ(context->expectedTimestamp, context->openTimestamp) << "nothing decoded";
    }
    stream.bitrate = 400;
    EXPECT_FALSE(join(*decoder, stream)->errorState);
    stream.bitrate = 0;
    stream.knownBitrate = 400;
    EXPECT_FALSE(join(*decoder, stream)->errorState);
    config.logger.shutdown();
    EXPECT_EQ(zoztest::operatorMessages(config), (Messages{{2, bitstreamError}}));
    // Both reset packets came within a second: one line.
    EXPECT_EQ(zoztest::count(capture->messages(), "Unknown decoder bitrate - cannot decode!"), 1);
}

// A sender that keeps failing is posted once per condition, and logged once a second, the line
// after a quiet second saying how many were left out.
TEST(BlockDecoderReports, ABrokenStreamIsPostedOncePerConditionAndLoggedOnceASecond)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_ERROR);
    auto decoder = std::make_unique<ZozuzoriBlockDecoder>(&config, nullptr);
    decoder->setReportClock(reportClock);
    zoztest::CodecStream stream(2, 320);
    auto broken = [&] {
        auto context = zoztest::openContext(stream.timestamp);
        auto packet = stream.next(true);
        packet->payloadBytes += 1; // one byte that no block claims
        decoder->decodeResetPacket(*packet, *context);
        EXPECT_TRUE(context->errorState);
    };
    broken();
    broken(); // a sender that keeps failing: no second message
    ASSERT_FALSE(join(*decoder, stream)->errorState);
    broken(); // a new failure after a decoded packet
    reportNow += 1'500'000'000;
    broken();
    config.logger.shutdown();
    EXPECT_EQ(zoztest::operatorMessages(config), (Messages{{2, bitstreamError}, {2, bitstreamError}}));
    EXPECT_EQ(capture->messagesContaining("Not enough bytes consumed. ts ").size(), 2u);
    EXPECT_EQ(capture->messagesContaining("2 more lines like the next one were left out in the last 1.5 s").size(), 1u);
}

TEST(BlockDecoderReports, TracesOfAReset)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_TRACE);
    std::int32_t payloadBytes = 0;
    {
        auto decoder = std::make_unique<ZozuzoriBlockDecoder>(&config, nullptr);
        zoztest::CodecStream stream(3, 400);
        auto context = zoztest::openContext(0);
        auto packet = stream.next(true);
        payloadBytes = packet->payloadBytes;
        decoder->decodeResetPacket(*packet, *context);
        ASSERT_FALSE(context->errorState);
    }
    config.logger.shutdown();
    const auto messages = capture->messages();
    EXPECT_EQ(zoztest::count(messages, "Reset packet received @ 0 (" + std::to_string(payloadBytes) + " bytes)"), 1);
    EXPECT_EQ(zoztest::count(messages, "Decoder state reset"), 1);
    EXPECT_EQ(zoztest::count(messages, "Pilot gain: 18%, RDS gain: 9%"), 1);
}

TEST(BlockDecoderResetBlock, FlagsAndExtraBytes)
{
    struct Case {
        std::int32_t version;
        std::uint8_t flags;
        bool quadrature, enhanced, mono, extended;
        std::uint32_t controlBitrate; // kbit/s the step adaptation budgets with
    } cases[] = {
        {3, 0x80, true, false, false, false, 320},
        {3, 0x48, false, true, true, false, 80}, // compact block, a mono payload, a quarter of the minimum
        {1, 0x48, false, true, true, false, 160}, // versions below 3 send the full block whatever bit 6 says
        {3, 0x20, false, false, false, true, 1000},
        {3, 0x00, false, false, false, false, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "version " << c.version << " flags " << int{c.flags});
        auto decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
        zoztest::CodecStream stream(c.version, 400, c.flags);
        stream.extraScaleCode = 100; // 640 x 2^-15
        stream.extraBitrate = 1500;
        auto context = join(*decoder, stream);
        ASSERT_FALSE(context->errorState);
        EXPECT_EQ(context->rdsQuadrature, c.quadrature);
        EXPECT_EQ(decoder->status().enhancedStream.load(), c.enhanced);
        EXPECT_EQ(decoder->status().mono.load(), c.mono);
        EXPECT_EQ(context->mono, c.mono);
        EXPECT_EQ(context->extended, c.extended);
        if (c.mono) {
            for (std::uint32_t i = 0; i < 408; ++i)
                ASSERT_EQ(decoder->codecRatePlanes()[i], decoder->codecRatePlanes()[stride + i]) << i;
        }
        EXPECT_EQ(context->controlBitrate, c.controlBitrate);
        if (c.version == 3) {
            EXPECT_EQ(decoder->floatBackEnd()->quantizers[0]->minStep, c.extended ? 0.01953125f : 0x1p-15f);
        }
        EXPECT_TRUE(decoder->decodePacket(*stream.next(false), *context));
    }
}

TEST(BlockDecoderFailures, ConsumedBytesAreCheckedAfterTheStepsAdapted)
{
    auto decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
    zoztest::CodecStream stream(2, 320);
    auto context = join(*decoder, stream);
    ASSERT_FALSE(context->errorState);
    const DecodeContext before = *context;
    auto packet = stream.next(false);
    packet->payloadBytes += 1;
    EXPECT_FALSE(decoder->decodePacket(*packet, *context));
    EXPECT_TRUE(context->errorState);
    EXPECT_EQ(context->expectedTimestamp, before.expectedTimestamp);
    // The back-end ran and the step adaptation took the packet into account.
    EXPECT_EQ(context->doubleHistory[0].sampleCount, before.doubleHistory[0].sampleCount + 408);
    EXPECT_NE(context->reservoir, before.reservoir);
    EXPECT_NE(context->doubleCoding[0].qS, before.doubleCoding[0].qS);
}

TEST(BlockDecoderFailures, AnIndexBeyondItsTableIsRefused)
{
    // At 320 kbit/s channels 0 and 1 use table 2 (128 levels); channel 2 always table 0 (32).
    struct Case {
        int channel;
        std::int32_t value;
        bool refused;
    } cases[] = {{2, 31, false}, {2, 32, true}, {2, -40, true}, {0, 127, false}, {0, 128, true}, {1, -200, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel " << c.channel << " value " << c.value);
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_ERROR);
        auto decoder = std::make_unique<ZozuzoriBlockDecoder>(&config, nullptr);
        zoztest::CodecStream stream(3, 320);
        auto context = join(*decoder, stream);
        ASSERT_FALSE(context->errorState);
        std::vector<std::int32_t> a = zoztest::residuals(408, 5, 1), b = a, aux = zoztest::residuals(408, 5, 2);
        (c.channel == 0 ? a : c.channel == 1 ? b : aux)[100] = c.value;
        zoztest::PayloadShape shape;
        shape.effective = 320;
        auto packet = zoztest::packet(3, stream.timestamp, stream.duration(), zoztest::payload(shape, a, b, aux));
        EXPECT_EQ(decoder->decodePacket(*packet, *context), !c.refused);
        EXPECT_EQ(context->errorState, c.refused);
        config.logger.shutdown();
        EXPECT_EQ(capture->messagesContaining("Quantiser index " + std::to_string(c.value) + " out of range").size(),
            c.refused ? 1u : 0u);
    }
}

// Pads the header length of the shorter packet so that both count the same datagram bytes: the
// step adaptation budgets whole datagrams, and the variants below differ in size only.
void sameDatagramBytes(TRP::Packet& x, TRP::Packet& y)
{
    const std::int32_t dx = x.headerLength + x.payloadBytes;
    const std::int32_t dy = y.headerLength + y.payloadBytes;
    (dx < dy ? x : y).headerLength += dx < dy ? dy - dx : dx - dy;
}

TEST(BlockDecoderFailures, ARunawayStreamKeepsThePlanesFinite)
{
    // The largest index on every sample makes the step grow by orders of magnitude per sample:
    // the decoded values leave the float range within a packet. Nothing a sender produces, but
    // the planes must stay finite (and the histories free of NaN) whatever arrives.
    for (std::int32_t version : {1, 3}) {
        SCOPED_TRACE(version);
        auto decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
        zoztest::CodecStream stream(version, 400);
        auto context = join(*decoder, stream);
        ASSERT_FALSE(context->errorState);
        const std::vector<std::int32_t> largest(408, 255), alternating = [] {
            std::vector<std::int32_t> v(408);
            for (std::size_t i = 0; i < v.size(); ++i)
                v[i] = i % 2 ? -255 : 255;
            return v;
        }();
        zoztest::PayloadShape shape;
        shape.version = version;
        shape.effective = 400;
        for (int i = 0; i < 6; ++i) {
            const auto& main = i % 2 ? alternating : largest;
            auto packet = zoztest::packet(version, stream.timestamp, stream.duration(),
                zoztest::payload(shape, main, alternating, std::vector<std::int32_t>(408, 31)));
            stream.timestamp += stream.duration();
            ASSERT_TRUE(decoder->decodePacket(*packet, *context)) << i;
            for (std::uint32_t p = 0; p < 5; ++p)
                for (std::uint32_t k = 0; k < 408; ++k)
                    ASSERT_TRUE(std::isfinite(decoder->codecRatePlanes()[p * stride + k])) << i << " " << p << " " << k;
            for (int c = 0; c < 3; ++c)
                for (std::uint32_t k = 0; k < 128; ++k) {
                    ASSERT_FALSE(std::isnan(context->doubleHistory[c].samples[k]));
                    ASSERT_FALSE(std::isnan(context->floatHistory[c].samples[k]));
                }
        }
    }
}

// A packet that sends the prediction far beyond full scale is damage: with the receiver's level
// set it is refused like any other damaged packet, before its block is stored.
TEST(BlockDecoderFailures, ABlockFarBeyondFullScaleIsRefusedAsDamage)
{
    for (float level : {0.0f, ZozuzoriBlockDecoder::damagedSampleLevel}) {
        SCOPED_TRACE(level);
        ZozuzoriInstanceConfig config;
        auto capture = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_ERROR);
        auto decoder = std::make_unique<ZozuzoriBlockDecoder>(&config, nullptr);
        decoder->refuseBeyond(level);
        zoztest::CodecStream stream(3, 400);
        auto context = join(*decoder, stream);
        ASSERT_FALSE(context->errorState);
        zoztest::PayloadShape shape;
        shape.effective = 400;
        int decoded = 0;
        DecodeContext before = *context;
        for (int i = 0; i < 6 && !context->errorState; ++i) {
            before = *context;
            auto packet = zoztest::packet(3, stream.timestamp, stream.duration(),
                zoztest::payload(shape, std::vector<std::int32_t>(408, 255), std::vector<std::int32_t>(408, 255),
                    std::vector<std::int32_t>(408, 31)));
            stream.timestamp += stream.duration();
            decoded += decoder->decodePacket(*packet, *context) ? 1 : 0;
        }
        config.logger.shutdown();
        const auto refusals = capture->messagesContaining("times full scale at packet ts");
        if (level == 0.0f) {
            EXPECT_EQ(decoded, 6);
            EXPECT_TRUE(refusals.empty());
        } else {
            EXPECT_LT(decoded, 6);
            EXPECT_TRUE(context->errorState);
            // Nothing was stored: the stream still waits for the refused packet.
            EXPECT_EQ(context->expectedTimestamp, before.expectedTimestamp);
            EXPECT_EQ(refusals.size(), 1u);
        }
    }
}

TEST(BlockDecoderEquivalence, CodingVariantsDecodeLikeThePlainForm)
{
    // The same residuals sent as one block or as a first half and a difference, and a silent
    // auxiliary channel sent or left out, decode to the same planes and the same stream state.
    for (std::int32_t version : {2, 3}) {
        SCOPED_TRACE(version);
        struct Pair {
            zoztest::CodecStream reference, variant;
            std::unique_ptr<ZozuzoriBlockDecoder> referenceDecoder
                = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
            std::unique_ptr<ZozuzoriBlockDecoder> variantDecoder
                = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
            std::unique_ptr<DecodeContext> referenceContext = zoztest::openContext(0);
            std::unique_ptr<DecodeContext> variantContext = zoztest::openContext(0);
        };
        Pair delta{zoztest::CodecStream(version, 400), zoztest::CodecStream(version, 400)};
        delta.variant.secondHalfDelta = true;
        Pair noAux{zoztest::CodecStream(version, 400), zoztest::CodecStream(version, 400)};
        noAux.reference.auxLimit = 0;
        noAux.variant.noSecondaryChannel = true;
        for (Pair* pair : {&delta, &noAux}) {
            for (int i = 0; i < 4; ++i) {
                auto x = pair->reference.next(i == 0);
                auto y = pair->variant.next(i == 0);
                sameDatagramBytes(*x, *y);
                if (i == 0) {
                    pair->referenceDecoder->decodeResetPacket(*x, *pair->referenceContext);
                    pair->variantDecoder->decodeResetPacket(*y, *pair->variantContext);
                } else {
                    pair->referenceDecoder->decodePacket(*x, *pair->referenceContext);
                    pair->variantDecoder->decodePacket(*y, *pair->variantContext);
                }
                ASSERT_FALSE(pair->referenceContext->errorState);
                ASSERT_FALSE(pair->variantContext->errorState);
                expectSamePlanes(*pair->referenceDecoder, *pair->variantDecoder, 0, 408);
            }
            expectSameState(*pair->referenceContext, *pair->variantContext);
        }
    }
}

TEST(BlockDecoderEquivalence, AStateResetDecodesLikeAFreshDecoder)
{
    // A back-end that decoded another stream before is reset by the new stream's reset packet:
    // from then on the stream's state and the planes that bypass the post filters (channel 2 and
    // the cell widths) match a fresh decoder bit for bit. The post filters carry on across a
    // reset by design, so planes 0 and 1 are compared through the unfiltered histories.
    for (std::int32_t version : {2, 3}) {
        SCOPED_TRACE(version);
        auto used = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
        // The earlier stream also sets a minimum step of its own (float back-end), which the new
        // stream's reset must take back.
        zoztest::CodecStream earlier(version, 500, StreamResetInfo::extraFollows, 11);
        auto earlierContext = join(*used, earlier);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(used->decodePacket(*earlier.next(false), *earlierContext));

        auto fresh = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
        zoztest::CodecStream forUsed(version, 400, 0, 22), forFresh(version, 400, 0, 22);
        forUsed.timestamp = forFresh.timestamp = 7'000'000;
        auto usedContext = join(*used, forUsed);
        auto freshContext = join(*fresh, forFresh);
        ASSERT_FALSE(usedContext->errorState);
        expectSameState(*usedContext, *freshContext);
        expectSamePlanes(*used, *fresh, 2, 408);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(used->decodePacket(*forUsed.next(false), *usedContext));
            ASSERT_TRUE(fresh->decodePacket(*forFresh.next(false), *freshContext));
            expectSameState(*usedContext, *freshContext);
            expectSamePlanes(*used, *fresh, 2, 408);
        }
    }
}

} // namespace
