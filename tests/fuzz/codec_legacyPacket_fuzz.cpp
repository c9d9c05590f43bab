// Arbitrary version-0 packets after a valid legacy reset: no crash, no sanitizer report, no NaN
// in the output planes or in a prediction history.
//
// Input: byte 0 chooses the bitrate of the base stream (bits 0-1: 64, 256, 576, 32 kbit/s), the
// coding variant (bit 2 secondHalfDelta, bit 3 noSecondaryChannel), the packet kind (bit 5: a
// reset packet), the form (bit 6, below) and the output rate (bit 7: 176.4 kHz); bytes 1-2 are
// laid over the duration of a valid packet (24 codec samples) by exclusive or. The rest is either
// - residual indices (bit 6 set; data packets), 16 bits per channel and sample, entropy-coded
//   here so that the back-end meets every index, escapes and levels it lacks included; or
// - bytes laid over a valid packet body (reset block and payload, or payload) by exclusive or,
//   the surplus appended, so that short inputs reach deep into the entropy stage.
#include "codec/ZozuzoriBlockDecoder.h"
#include "tests/codec/LegacyCodecReference.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t bitrates[4] = {64, 256, 576, 32};

struct Harness {
    std::unique_ptr<DecodedAudioRing> ring = std::make_unique<DecodedAudioRing>();
    std::unique_ptr<ZozuzoriBlockDecoder> decoders[2];
    std::unique_ptr<TRP::Packet> validReset[2][4];
    std::vector<std::uint8_t> resetBody[2][4];
    std::vector<std::uint8_t> dataPayload[2][4];
    std::unique_ptr<DecodeContext> base[2][4];
    std::uint8_t history[16];

    Harness()
    {
        for (int k = 0; k < 16; ++k)
            history[k] = static_cast<std::uint8_t>(100 + 4 * k);
        const std::uint32_t hz[2] = {192000, 176400};
        for (int r = 0; r < 2; ++r) {
            decoders[r] = std::make_unique<ZozuzoriBlockDecoder>(nullptr, ring.get());
            decoders[r]->setOutputSampleRate(hz[r]);
            const std::uint32_t duration = static_cast<std::uint32_t>((24ull * hz[r] + 38399) / 38400);
            for (int b = 0; b < 4; ++b) {
                const auto alphabet = zoztest::legacyAlphabet(bitrates[b] < 64 ? 64 : bitrates[b]);
                std::vector<std::int32_t> a(24), c(24);
                for (int i = 0; i < 24; ++i) {
                    a[i] = (i * 7) % 5 - 2;
                    c[i] = i % 4 == 0 ? 1 : 0;
                }
                const auto payload = zoztest::legacyPayload(alphabet, a, a, c);
                resetBody[r][b] = zoztest::resetBlock(bitrates[b], 0, history, 100, 100);
                validReset[r][b] = zoztest::packet(0, 0, duration, payload, resetBody[r][b]);
                resetBody[r][b].insert(resetBody[r][b].end(), payload.begin(), payload.end());
                dataPayload[r][b] = payload;
                base[r][b] = std::make_unique<DecodeContext>();
                base[r][b]->free = false;
                decoders[r]->decodeResetPacket(*validReset[r][b], *base[r][b]);
                if (base[r][b]->errorState)
                    std::abort(); // the harness itself is broken: the fuzzer would test nothing
            }
        }
    }

    // The decoder's tables and alphabet back to the base stream of bitrate b.
    void reseed(int r, int b)
    {
        auto context = std::make_unique<DecodeContext>();
        context->free = false;
        decoders[r]->decodeResetPacket(*validReset[r][b], *context);
    }
};

void check(const ZozuzoriBlockDecoder& decoder, const DecodeContext& context)
{
    for (std::uint32_t p = 0; p < 5; ++p) {
        for (std::uint32_t i = 0; i < decoder.lastSamples(); ++i)
            if (std::isnan(decoder.codecRatePlanes()[p * ZozuzoriBlockDecoder::planeLength + i]))
                __builtin_trap();
        for (std::uint32_t i = 0; i < decoder.lastOutputSamples(); ++i)
            if (std::isnan(decoder.outputRatePlanes()[p * ZozuzoriBlockDecoder::planeLength + i]))
                __builtin_trap();
    }
    for (int c = 0; c < 3; ++c)
        for (std::uint32_t i = 0; i < 16; ++i)
            if (!std::isfinite(context.doubleHistory[c].samples[i]))
                __builtin_trap();
    for (int c = 0; c < 2; ++c)
        if (std::isnan(context.doubleCoding[c].qS))
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    if (size < 3)
        return 0;
    const std::uint8_t mode = data[0];
    const int b = mode & 3;
    const bool reset = (mode & 0x20) != 0;
    const bool structured = (mode & 0x40) != 0 && !reset;
    const int r = (mode & 0x80) != 0 ? 1 : 0;
    const std::uint32_t hz = r == 1 ? 176400 : 192000;
    ZozuzoriBlockDecoder& decoder = *harness.decoders[r];
    harness.reseed(r, b); // the alphabet of this input's base stream
    auto context = std::make_unique<DecodeContext>(*harness.base[r][b]);
    const std::uint32_t duration
        = harness.validReset[r][b]->duration ^ static_cast<std::uint32_t>((data[1] << 8) | data[2]);
    const std::uint8_t* input = data + 3;
    const std::size_t inputSize = size - 3;
    const bool secondHalfDelta = (mode & 0x04) != 0;
    const bool noSecondaryChannel = (mode & 0x08) != 0;

    std::vector<std::uint8_t> body;
    if (structured) {
        std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(duration * 38400ull / hz), 4096);
        n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(inputSize / 6));
        std::vector<std::int32_t> a(n), bb(n), c(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* v = input + 6 * i;
            a[i] = static_cast<std::int16_t>((v[0] << 8) | v[1]) >> (v[1] & 15);
            bb[i] = static_cast<std::int16_t>((v[2] << 8) | v[3]) >> (v[3] & 15);
            c[i] = noSecondaryChannel ? 0 : static_cast<std::int16_t>((v[4] << 8) | v[5]) >> (v[5] & 15);
        }
        const auto alphabet = zoztest::legacyAlphabet(bitrates[b] < 64 ? 64 : bitrates[b]);
        body = zoztest::legacyPayload(alphabet, a, bb, c, secondHalfDelta, noSecondaryChannel);
    } else {
        body = reset ? harness.resetBody[r][b] : harness.dataPayload[r][b];
        for (std::size_t i = 0; i < inputSize; ++i) {
            if (i < body.size())
                body[i] ^= input[i];
            else
                body.push_back(input[i]);
        }
    }
    auto packet = std::make_unique<TRP::Packet>();
    packet->version = 0;
    packet->reset = reset;
    packet->timestamp = context->expectedTimestamp;
    packet->duration = duration;
    packet->headerLength = 8;
    packet->secondHalfDelta = secondHalfDelta;
    packet->noSecondaryChannel = noSecondaryChannel;
    if (!packet->readBody(body))
        return 0; // a reset block that does not fit: the receiver drops the datagram

    if (reset)
        decoder.decodeResetPacket(*packet, *context);
    else
        decoder.decodePacket(*packet, *context);
    check(decoder, *context);
    // A few packets more of the same stream: state the input left behind must stay finite.
    for (int i = 0; i < 3 && !context->errorState; ++i) {
        auto more = zoztest::packet(
            0, context->expectedTimestamp, harness.validReset[r][b]->duration, harness.dataPayload[r][b]);
        decoder.decodePacket(*more, *context);
        check(decoder, *context);
    }
    DecodedBlockRecord record;
    while (harness.ring->takeEarliest(record)) { }
    return 0;
}
