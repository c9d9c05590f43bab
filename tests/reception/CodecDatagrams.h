#pragma once

// Test-side sender of whole decodable streams: codec packets from the codec tests' packet writer,
// wrapped in data headers written bit by bit, grouped into blocks of k data packets with m
// recovery packets computed over the padded rows the way a sender computes them.

#include "reception/ErasureCode.h"
#include "tests/codec/CodecPacketWriter.h"

#include <cstdint>
#include <vector>

namespace zoztest {

using Datagram = std::vector<std::uint8_t>;

// Data header of a version 1-2 packet, no time and no level fields.
inline Datagram codecDataHeader(const TRP::Packet& p)
{
    BitWriter w;
    w.put(static_cast<std::uint32_t>(p.version), 8);
    w.put(0, 1);
    w.put(p.reset ? 1 : 0, 1);
    w.put(p.secondHalfDelta ? 1 : 0, 1);
    w.put(p.noSecondaryChannel ? 1 : 0, 1);
    w.put(0, 2);
    w.put(p.pilotEnabled ? 1 : 0, 1);
    w.put(0, 1); // no time fields
    w.put(p.timestamp & 0xffff'ffffu, 32);
    w.put(p.duration, 16);
    return w.bytes();
}

struct SentBlock {
    std::uint32_t start = 0;
    std::vector<Datagram> data; // k datagrams, consecutive timestamps
    std::vector<Datagram> recovery; // m datagrams
};

// Blocks of a version-2 stream with a reset packet every `resetEvery` packets.
class CodecDatagramStream {
public:
    CodecDatagramStream(std::uint32_t firstTimestamp, int k, int m, int resetEvery, std::uint32_t codecSamples = 408)
        : codec_(2, 320, 0, 7)
        , k_(k)
        , m_(m)
        , resetEvery_(resetEvery)
    {
        codec_.timestamp = firstTimestamp;
        codec_.samplesPerPacket = codecSamples;
        codec_.mainLimit = 2;
        codec_.auxLimit = 2;
    }

    std::uint32_t duration() const { return codec_.duration(); }

    SentBlock nextBlock()
    {
        SentBlock block;
        block.start = static_cast<std::uint32_t>(codec_.timestamp);
        std::size_t longest = 0;
        for (int i = 0; i < k_; ++i) {
            const bool reset = count_++ % resetEvery_ == 0;
            auto p = codec_.next(reset);
            Datagram d = codecDataHeader(*p);
            if (reset) {
                const auto wire = codec_.resetWire();
                d.insert(d.end(), wire.begin(), wire.end());
            }
            d.insert(d.end(), p->payload.begin(), p->payload.begin() + p->payloadBytes);
            longest = std::max(longest, d.size());
            block.data.push_back(std::move(d));
        }
        const std::size_t length = (longest + 7) / 8 * 8 + 8;
        std::vector<Datagram> rows;
        for (const Datagram& d : block.data) {
            Datagram row = d;
            const std::size_t added = length - d.size();
            row.resize(length, 0);
            if (added < 256) {
                row[1] |= 1u << 2;
                row[length - 1] = static_cast<std::uint8_t>(added);
            } else {
                row[1] |= 2u << 2;
                row[length - 2] = static_cast<std::uint8_t>(added >> 8);
                row[length - 1] = static_cast<std::uint8_t>(added);
            }
            rows.push_back(std::move(row));
        }
        std::vector<Datagram> parity(static_cast<std::size_t>(m_), Datagram(length));
        std::vector<const std::uint8_t*> in;
        std::vector<std::uint8_t*> out;
        for (auto& r : rows)
            in.push_back(r.data());
        for (auto& r : parity)
            out.push_back(r.data());
        code_.encode(k_, m_, in, out, length);
        for (int r = 0; r < m_; ++r) {
            BitWriter w;
            w.put(2, 8);
            w.put(1, 1);
            w.put(block.start, 32);
            w.put(duration(), 16);
            w.put(static_cast<std::uint32_t>(r), 8);
            w.put(static_cast<std::uint32_t>(k_), 8);
            w.put(static_cast<std::uint32_t>(m_), 8);
            Datagram d = w.bytes();
            d.insert(d.end(), parity[static_cast<std::size_t>(r)].begin(), parity[static_cast<std::size_t>(r)].end());
            block.recovery.push_back(std::move(d));
        }
        return block;
    }

private:
    CodecStream codec_;
    ErasureCode code_{4096};
    int k_;
    int m_;
    int resetEvery_;
    int count_ = 0;
};

} // namespace zoztest
