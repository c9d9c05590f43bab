// Arbitrary packets after a valid reset of each stream version: no crash, no sanitizer report,
// no NaN in the output planes or in a prediction history.
//
// Input: byte 0 chooses the version (bits 0-1: 1, 2, 3, 3), the coding variant (bit 2
// secondHalfDelta, bit 3 noSecondaryChannel, bit 4 mono), the packet kind (bit 5: a reset
// packet), the form (bit 6, below) and the output rate (bit 7: 176.4 kHz, else 192 kHz); bytes
// 1-2 are laid over the duration of a valid packet (24 codec samples) by exclusive or, so that
// zeros keep it. The rest is either
// - residual indices (bit 6 set; data packets), 16 bits per channel and sample, which are
//   entropy-coded here, so that the back-ends meet every index, escapes and out-of-range values
//   included; or
// - bytes laid over a valid packet body of the version (its reset block and payload for a reset
//   packet, its payload otherwise) by exclusive or, the input's surplus appended, so that short
//   inputs already reach deep into the entropy decoding and the reset step.
#include "codec/ZozuzoriBlockDecoder.h"
#include "tests/codec/CodecPacketWriter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Harness {
    struct Rate {
        std::uint32_t hz;
        // One decoder per back-end kind, so that switching versions never rebuilds a back-end.
        std::unique_ptr<ZozuzoriBlockDecoder> doubles, floats;
        std::unique_ptr<DecodeContext> base[4];
    };
    std::unique_ptr<DecodedAudioRing> ring = std::make_unique<DecodedAudioRing>();
    Rate rates[2];
    std::unique_ptr<TRP::Packet> validReset[2][4];
    std::vector<std::uint8_t> resetBody[2][4];
    std::vector<std::uint8_t> dataPayload[2][4];

    Harness()
    {
        const std::uint32_t hz[2] = {192000, 176400};
        for (int r = 0; r < 2; ++r) {
            rates[r].hz = hz[r];
            rates[r].doubles = std::make_unique<ZozuzoriBlockDecoder>(nullptr, ring.get());
            rates[r].floats = std::make_unique<ZozuzoriBlockDecoder>(nullptr, ring.get());
            rates[r].doubles->setOutputSampleRate(hz[r]);
            rates[r].floats->setOutputSampleRate(hz[r]);
            for (std::int32_t version = 1; version <= 3; ++version) {
                zoztest::CodecStream stream(version, 400);
                stream.outputRate = hz[r];
                stream.samplesPerPacket = 24; // short packets keep the runs fast
                validReset[r][version] = stream.next(true);
                const auto& p = *validReset[r][version];
                resetBody[r][version] = stream.resetWire();
                resetBody[r][version].insert(
                    resetBody[r][version].end(), p.payload.begin(), p.payload.begin() + p.payloadBytes);
                const auto data = stream.next(false);
                dataPayload[r][version].assign(data->payload.begin(), data->payload.begin() + data->payloadBytes);
                reseed(r, version);
            }
        }
    }

    ZozuzoriBlockDecoder& decoder(int r, std::int32_t version)
    {
        return version == 3 ? *rates[r].floats : *rates[r].doubles;
    }

    // Seeds the version's base context (and the back-end's rate settings) with a valid stream.
    void reseed(int r, std::int32_t version)
    {
        rates[r].base[version] = std::make_unique<DecodeContext>();
        rates[r].base[version]->free = false;
        decoder(r, version).decodeResetPacket(*validReset[r][version], *rates[r].base[version]);
        if (rates[r].base[version]->errorState)
            std::abort(); // the harness itself is broken: the fuzzer would test nothing
    }
};

template <typename T> bool finite(const PredictionHistory<T>& h, std::uint32_t length)
{
    for (std::uint32_t i = 0; i < length; ++i)
        if (!std::isfinite(h.samples[i]))
            return false;
    return std::isfinite(h.lastPrediction) && std::isfinite(h.previousPrediction);
}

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
    const std::uint32_t floatLengths[3] = {320, 320, 32};
    const std::uint32_t doubleLengths[3] = {128, 128, 64};
    for (int c = 0; c < 3; ++c)
        if (!finite(context.floatHistory[c], floatLengths[c]) || !finite(context.doubleHistory[c], doubleLengths[c]))
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    if (size < 3)
        return 0;
    const std::uint8_t mode = data[0];
    const std::int32_t version = 1 + std::min(mode & 3, 2);
    const bool reset = (mode & 0x20) != 0;
    const bool structured = (mode & 0x40) != 0 && !reset;
    const int r = (mode & 0x80) != 0 ? 1 : 0;
    ZozuzoriBlockDecoder& decoder = harness.decoder(r, version);
    auto context = std::make_unique<DecodeContext>(*harness.rates[r].base[version]);
    context->mono = (mode & 0x10) != 0;
    const std::uint32_t duration
        = harness.validReset[r][version]->duration ^ static_cast<std::uint32_t>((data[1] << 8) | data[2]);
    const std::uint8_t* input = data + 3;
    const std::size_t inputSize = size - 3;

    std::vector<std::uint8_t> body;
    if (structured) {
        // Residual indices, three per step (channels 0, 1, 2), 16 bits each, shifted right by
        // the low three bits of their second byte so that small values are common.
        std::uint32_t n = std::min<std::uint32_t>(duration * 38400ull / harness.rates[r].hz, 4096);
        n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(inputSize / 6));
        std::vector<std::int32_t> a(n), b(n), c(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* v = input + 6 * i;
            a[i] = static_cast<std::int16_t>((v[0] << 8) | v[1]) >> (v[1] & 7);
            b[i] = static_cast<std::int16_t>((v[2] << 8) | v[3]) >> (v[3] & 7);
            c[i] = static_cast<std::int16_t>((v[4] << 8) | v[5]) >> (v[5] & 7);
        }
        zoztest::PayloadShape shape;
        shape.version = version;
        shape.effective = context->bitrate;
        shape.mono = context->mono;
        shape.escapeBits = zoztest::escapeBitsFor(context->bitrate, false); // as the base stream set them
        shape.secondHalfDelta = (mode & 0x04) != 0;
        shape.noSecondaryChannel = (mode & 0x08) != 0;
        body = zoztest::payload(shape, a, b, c);
    } else {
        body = reset ? harness.resetBody[r][version] : harness.dataPayload[r][version];
        for (std::size_t i = 0; i < inputSize; ++i) {
            if (i < body.size())
                body[i] ^= input[i];
            else
                body.push_back(input[i]);
        }
    }
    auto packet = std::make_unique<TRP::Packet>();
    packet->version = version;
    packet->reset = reset;
    packet->timestamp = context->expectedTimestamp;
    packet->duration = duration;
    packet->headerLength = 8;
    packet->secondHalfDelta = (mode & 0x04) != 0;
    packet->noSecondaryChannel = (mode & 0x08) != 0;
    if (!packet->readBody(body))
        return 0; // a reset block that does not fit: the receiver drops the datagram

    if (reset) {
        decoder.decodeResetPacket(*packet, *context);
        check(decoder, *context);
        // The back-end's rate settings back to the base stream's, when this reset changed them.
        const TRP::Packet& valid = *harness.validReset[r][version];
        if (!std::equal(
                packet->resetInfo.bytes.begin(), packet->resetInfo.bytes.begin() + 5, valid.resetInfo.bytes.begin())
            || packet->extraPresent || valid.extraPresent)
            harness.reseed(r, version);
    } else {
        decoder.decodePacket(*packet, *context);
        check(decoder, *context);
    }
    DecodedBlockRecord record;
    while (harness.ring->takeEarliest(record)) { }
    return 0;
}
