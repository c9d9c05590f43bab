#pragma once

// Test-side writer of codec packets for stream versions 1 to 3: binned entropy blocks coded the
// way a sender codes them (histogram, then the prefix code that the decoder rebuilds from it),
// the payload around them and the reset block. The prefix code is taken from the decoder's own
// tree construction, which has tests of its own against worked weights and a naive reference.

#include "codec/BinnedEntropyDecoder.h"
#include "codec/Codec.h"
#include "codec/TrpPacket.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace zoztest {

class BitWriter {
public:
    void put(std::uint64_t value, std::uint32_t width)
    {
        for (std::uint32_t i = width; i-- > 0;) {
            if (bits_ % 8 == 0)
                bytes_.push_back(0);
            if ((value >> i) & 1u)
                bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (0x80u >> (bits_ % 8)));
            ++bits_;
        }
    }
    std::size_t bitCount() const { return bits_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; } // last byte zero-padded

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

// Bitrate after the decoder's clamps (kbit/s), and the escape width it then uses.
inline std::uint32_t effectiveBitrate(std::int32_t version, std::uint32_t bitrate, bool enhanced, bool mono)
{
    if (version >= 3) {
        const std::uint32_t f = enhanced ? 160 : 320;
        return std::max(std::min<std::uint32_t>(bitrate, 1000), mono ? f / 2 : f);
    }
    return std::max(std::min<std::uint32_t>(bitrate, 576), mono ? 160u : 320u);
}

inline std::uint32_t escapeBitsFor(std::uint32_t effective, bool mono)
{
    return static_cast<std::uint32_t>(5 + Codec<double, 0>::bandOf(mono ? 2 * effective : effective));
}

// One binned block of `values`. Magnitudes up to 254 get histogram bins (an entry per occupied
// bin, larger for fuller bins); larger ones are escaped with `escapeBits` raw bits.
inline std::vector<std::uint8_t> binnedBlock(
    std::span<const std::int32_t> values, std::int32_t version, std::int32_t rate, std::uint32_t escapeBits)
{
    const std::uint32_t w = version < 3 ? 3 : 4;
    const std::uint32_t maxEntry = (1u << w) - 1;
    // Bin layout: one magnitude per bin up to bin L, then each bin the size of the two before.
    std::vector<std::uint32_t> binOf(255);
    const std::int32_t l = BinnedEntropyDecoder::singleBins(rate);
    std::uint32_t base = 0, size1 = 0, size2 = 0;
    for (std::uint32_t bin = 0; base <= 254; ++bin) {
        const std::uint32_t size = static_cast<std::int32_t>(bin) <= l ? 1 : size1 + size2;
        for (std::uint32_t m = base; m < base + size && m <= 254; ++m)
            binOf[m] = bin;
        base += size;
        size2 = size1;
        size1 = size;
    }
    std::vector<std::uint32_t> counts(256, 0);
    bool escapes = false;
    std::uint32_t bins = 1;
    for (std::int32_t v : values) {
        const std::uint32_t m = static_cast<std::uint32_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
        if (m > 254) {
            escapes = true;
            continue;
        }
        ++counts[binOf[m]];
        bins = std::max(bins, binOf[m] + 1);
    }
    auto decoder = std::make_unique<BinnedEntropyDecoder>();
    decoder->escapeBits = escapeBits;
    for (std::uint32_t i = 0; i < bins; ++i) {
        std::uint32_t h = 0;
        while (h < maxEntry && (counts[i] >> h) != 0)
            ++h; // 1 + floor(log2(count)) for an occupied bin
        decoder->histogram[i] = h;
    }
    decoder->escapeCount = escapes ? 1 : 0;
    decoder->buildTree(bins, rate);

    BitWriter out;
    out.put(bins - 1, 8);
    for (std::uint32_t i = 0; i < bins; ++i)
        out.put(decoder->histogram[i], w);
    out.put(decoder->escapeCount, w);
    for (std::int32_t v : values) {
        const std::int64_t m = v < 0 ? -static_cast<std::int64_t>(v) : v;
        const std::int32_t symbol = m > 254 ? (v < 0 ? -255 : 255) : v;
        const auto& code = decoder->codeTable[symbol + 255];
        out.put(code.code, code.length);
        if (m > 254)
            out.put(static_cast<std::uint64_t>(m), escapeBits);
    }
    return out.bytes();
}

// What a packet's payload carries besides its coded blocks.
struct PayloadHead {
    std::uint16_t pilotPhase = 0x4000;
    std::uint8_t rdsHead = 0; // flags in bits 7 and 6, bit count in bits 5-0
    std::uint16_t rdsPhase = 0;
    std::vector<bool> rdsBits;
};

// The payload of a packet carrying channels a, b (the two main channels) and c (auxiliary), as
// a stream at `effective` kbit/s codes it.
struct PayloadShape {
    std::int32_t version = 3;
    std::uint32_t effective = 320; // kbit/s after the decoder's clamps
    bool mono = false; // only a is sent
    bool secondHalfDelta = false; // a, then b - a, as separate blocks
    bool noSecondaryChannel = false;
    std::uint32_t escapeBits = 0; // raw bits after an escape; 0: as the bitrate set-up gives them
};

inline std::vector<std::uint8_t> payload(const PayloadShape& shape, std::span<const std::int32_t> a,
    std::span<const std::int32_t> b, std::span<const std::int32_t> c, const PayloadHead& head = {})
{
    BitWriter section;
    section.put(head.pilotPhase, 16);
    section.put(static_cast<std::uint8_t>((head.rdsHead & 0xC0) | (head.rdsBits.size() & 0x3F)), 8);
    section.put(head.rdsPhase, 16);
    for (bool bit : head.rdsBits)
        section.put(bit ? 1 : 0, 1);
    std::vector<std::uint8_t> out = section.bytes();

    const auto rate = static_cast<std::int32_t>(shape.mono ? 2 * shape.effective : shape.effective);
    const std::uint32_t escapeBits
        = shape.escapeBits != 0 ? shape.escapeBits : escapeBitsFor(shape.effective, shape.mono);
    auto append = [&out](const std::vector<std::uint8_t>& block) { out.insert(out.end(), block.begin(), block.end()); };
    if (shape.mono) {
        append(binnedBlock(a, shape.version, rate, escapeBits));
    } else if (shape.secondHalfDelta) {
        std::vector<std::int32_t> delta(b.size());
        for (std::size_t i = 0; i < b.size(); ++i)
            delta[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[i]) - static_cast<std::uint32_t>(a[i]));
        append(binnedBlock(a, shape.version, rate, escapeBits));
        append(binnedBlock(delta, shape.version, static_cast<std::int32_t>(shape.effective), escapeBits));
    } else {
        std::vector<std::int32_t> both(a.begin(), a.end());
        both.insert(both.end(), b.begin(), b.end());
        append(binnedBlock(both, shape.version, rate, escapeBits));
    }
    if (!shape.noSecondaryChannel)
        append(binnedBlock(c, shape.version, rate, escapeBits));
    return out;
}

// A 41-byte reset block: both channel records hold the same history bytes and codes.
inline std::vector<std::uint8_t> resetBlock(std::uint32_t bitrate, std::uint8_t flags,
    std::span<const std::uint8_t> history, std::uint8_t rRCode, std::uint8_t qSCode, std::uint8_t pilotGain = 255,
    std::uint8_t rdsGain = 255)
{
    std::vector<std::uint8_t> block(41, 0);
    block[0] = pilotGain;
    block[1] = rdsGain;
    block[2] = static_cast<std::uint8_t>(bitrate >> 8);
    block[3] = static_cast<std::uint8_t>(bitrate);
    block[4] = flags;
    for (int c = 0; c < 2; ++c) {
        for (std::size_t k = 0; k < 16 && k < history.size(); ++k)
            block[5 + 18 * c + k] = history[k];
        block[5 + 18 * c + 16] = rRCode;
        block[5 + 18 * c + 17] = qSCode;
    }
    return block;
}

// A packet as the receiver hands it over, its body framed by Packet::readBody.
inline std::unique_ptr<TRP::Packet> packet(std::int32_t version, std::uint64_t timestamp, std::uint32_t duration,
    const std::vector<std::uint8_t>& payloadBytes, const std::vector<std::uint8_t>& resetWire = {})
{
    auto p = std::make_unique<TRP::Packet>();
    p->version = version;
    p->timestamp = timestamp;
    p->duration = duration;
    p->headerLength = 8;
    p->reset = !resetWire.empty();
    std::vector<std::uint8_t> body = resetWire;
    body.insert(body.end(), payloadBytes.begin(), payloadBytes.end());
    p->readBody(body);
    return p;
}

// Quantiser indices of a busy signal: mostly small, now and then larger, never beyond `limit`.
inline std::vector<std::int32_t> residuals(std::size_t count, std::int32_t limit, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::geometric_distribution<std::int32_t> magnitude(0.45);
    std::bernoulli_distribution negative(0.5);
    std::vector<std::int32_t> out(count);
    for (auto& v : out) {
        const std::int32_t m = std::min(magnitude(random), limit);
        v = negative(random) ? -m : m;
    }
    return out;
}

// A stream of packets with random residuals, as a sender would send it: a reset packet, then
// data packets at consecutive timestamps.
class CodecStream {
public:
    CodecStream(std::int32_t version, std::uint32_t bitrate, std::uint8_t flags = 0, std::uint32_t seed = 1)
        : version(version)
        , bitrate(bitrate)
        , flags(flags)
        , seed(seed)
    {
        for (std::uint8_t k = 0; k < 16; ++k)
            history[k] = static_cast<std::uint8_t>(110 + 5 * k);
    }

    std::int32_t version;
    std::uint32_t bitrate; // kbit/s as the reset block carries it
    std::uint32_t knownBitrate = 0; // kbit/s the decoder keeps when the reset block carries 0
    std::uint8_t flags; // reset block flags
    std::uint32_t seed;
    std::uint32_t samplesPerPacket = 408; // codec samples per channel (2,040 output samples at 192 kHz)
    std::uint32_t outputRate = 192000;
    std::uint8_t history[16];
    std::uint8_t rRCode = 100;
    std::uint8_t qSCode = 100;
    std::uint8_t extraScaleCode = 40; // extra bytes, sent with the extraFollows flag
    std::uint16_t extraBitrate = 400;
    PayloadHead head;
    bool secondHalfDelta = false;
    bool noSecondaryChannel = false;
    std::int32_t mainLimit = 24; // largest residual index magnitude of channels 0 and 1
    std::int32_t auxLimit = 12; // of channel 2 (band 0 has 32 levels)
    std::uint64_t timestamp = 0;
    std::vector<std::int32_t> a, b, c; // the residuals of the last packet

    bool mono() const { return (flags & StreamResetInfo::mono) != 0; }
    std::uint32_t effective() const
    {
        return effectiveBitrate(
            version, bitrate != 0 ? bitrate : knownBitrate, (flags & StreamResetInfo::enhancedStream) != 0, mono());
    }
    // Output samples that decode to samplesPerPacket codec samples.
    std::uint32_t duration() const
    {
        return static_cast<std::uint32_t>((std::uint64_t{samplesPerPacket} * outputRate + 38399) / 38400);
    }

    std::vector<std::uint8_t> resetWire() const
    {
        std::vector<std::uint8_t> block = resetBlock(bitrate, flags, history, rRCode, qSCode);
        if (version >= 3 && (flags & StreamResetInfo::enhancedStream)) { // the compact form
            std::vector<std::uint8_t> compact(block.begin(), block.begin() + 17);
            compact.insert(compact.end(), block.begin() + 21, block.begin() + 35);
            compact.insert(compact.end(), block.begin() + 39, block.end());
            block = compact;
        }
        if (flags & StreamResetInfo::extraFollows) {
            block.push_back(extraScaleCode);
            block.push_back(static_cast<std::uint8_t>(extraBitrate >> 8));
            block.push_back(static_cast<std::uint8_t>(extraBitrate));
        }
        return block;
    }

    // The next packet of the stream; the timestamp then moves on by its duration.
    std::unique_ptr<TRP::Packet> next(bool reset)
    {
        const std::uint32_t n = samplesPerPacket;
        a = residuals(n, mainLimit, seed * 7919 + static_cast<std::uint32_t>(timestamp));
        b = mono() ? a : residuals(n, mainLimit, seed * 104729 + static_cast<std::uint32_t>(timestamp));
        c = residuals(n, auxLimit, seed * 1299709 + static_cast<std::uint32_t>(timestamp));
        PayloadShape shape;
        shape.version = version;
        shape.effective = effective();
        shape.mono = mono();
        shape.secondHalfDelta = secondHalfDelta;
        shape.noSecondaryChannel = noSecondaryChannel;
        if (noSecondaryChannel)
            std::fill(c.begin(), c.end(), 0);
        auto p = packet(version, timestamp, duration(), payload(shape, a, b, c, head),
            reset ? resetWire() : std::vector<std::uint8_t>{});
        p->secondHalfDelta = secondHalfDelta;
        p->noSecondaryChannel = noSecondaryChannel;
        timestamp = (timestamp + duration()) & 0xffff'ffffu;
        return p;
    }
};

} // namespace zoztest
