#pragma once

#include "reception/RedundancyBlockDecoder.h"

#include <cstdint>

// Which recovery rows belong to a block, and which geometry a block has. Every recovery row says
// what its block is (k, m, row length, packet duration, and with its start where it ends); a
// header damaged on the way says something else, and rows that agree on all of it belong
// together. A row that disagrees with rows that more than one row vouches for is refused; one that
// disagrees with a single row is held as the block's rival until the data packets filed in the
// block, the start of the stream's next block, or a second row settles which is damaged. Data
// packets tell because a sender's packets lie on its block's grid of rows and a sender's blocks
// follow each other without gap or overlap.
//
// Plain kernel: no threads, no log, no store; it decides, and the recovery layer carries out what
// it decides on its rows and packets.
class RowMembership {
public:
    using Geometry = RedundancyBlockDecoder::Geometry;
    // What a filed data packet says of itself: its timestamp, its duration and its length.
    struct FiledPacket {
        std::uint64_t timestamp = 0;
        std::uint64_t duration = 0;
        std::uint32_t length = 0;
    };

    // What becomes of a recovery row that arrives for a block.
    enum class Verdict {
        file, // it joins the block's rows as the block is
        takeRival, // a second row vouches for the held rival: the block takes the rival's geometry
        startAfresh, // no row stands for the present geometry: the block takes the row's
        replace, // the row's geometry wins over the one row that stood for the present one
        refuse, // damaged on the way: left out
        rival, // one row against one, nothing tells yet: held as the block's rival
    };
    // Which of the block's present geometry and its rival the data packets and the next block
    // refute, when a row or a packet may have settled the disagreement.
    enum class Settlement { none, takeRival, dropRival };

    // Whether two rows describe the same block (the end follows from the start they share).
    static bool same(const Geometry& a, const Geometry& b) noexcept;
    // Whether a data packet at `timestamp` of `duration` and `length` bytes lies on the grid of
    // rows of a block at `start` with geometry `g` (and, `withinRange`, among its k rows).
    static bool fits(std::uint64_t start, const Geometry& g, std::uint64_t timestamp, std::uint64_t duration,
        std::uint32_t length, bool withinRange = true) noexcept;
    // Whether the block's filed data packets (`packetAt(row)` gives data row row's FiledPacket),
    // or the start of the stream's next block (`nextFrom` samples after the block's start, 0: none
    // known), show geometry `g` wrong.
    template <typename PacketAt>
    static bool refuted(
        const RedundancyBlockDecoder& block, const Geometry& g, PacketAt&& packetAt, std::uint64_t nextFrom) noexcept
    {
        // A data packet filed here that such rows could not hold. Packets beyond their range say
        // nothing: those belong to the next block.
        for (int i = 0; i < block.k; ++i) {
            const auto& row = block.rows[i];
            if (row.state != RedundancyBlockDecoder::normalRow || row.slot < 0)
                continue;
            const FiledPacket p = packetAt(i);
            if (!fits(block.start, g, p.timestamp, p.duration, p.length, false))
                return true;
        }
        return !followedBy(g, nextFrom);
    }
    // What becomes of a row of geometry `g` arriving for the configured `block`; `refutes(geometry)`
    // says whether the block's packets and neighbours refute a geometry.
    template <typename Refutes>
    static Verdict judgeRow(const RedundancyBlockDecoder& block, const Geometry& g, Refutes&& refutes) noexcept
    {
        const Geometry current = present(block);
        if (same(current, g))
            return Verdict::file;
        if (block.hasRival && same(block.rival, g))
            return Verdict::takeRival;
        if (block.agreeingRows == 0)
            return Verdict::startAfresh;
        if (block.agreeingRows >= 2 || block.hasRival)
            return Verdict::refuse;
        return oneAgainstOne(current, g, refutes(current), refutes(g));
    }
    static Settlement settle(bool presentRefuted, bool rivalRefuted) noexcept;
    // The block's geometry as its rows say it.
    static Geometry present(const RedundancyBlockDecoder& block) noexcept
    {
        return {block.k, block.m, block.blockLength, block.rowDuration, block.end};
    }

private:
    // A sender's blocks follow each other without gap or overlap: the next block of the stream
    // (`nextFrom` samples after this one's start, 0: none known) starts where `g` ends this one.
    static bool followedBy(const Geometry& g, std::uint64_t nextFrom) noexcept;
    // One row for the present geometry against one for `g`.
    static Verdict oneAgainstOne(
        const Geometry& current, const Geometry& g, bool presentRefuted, bool newRefuted) noexcept;
};
