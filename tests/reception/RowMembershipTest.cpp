// Which recovery rows belong to a block, on its own: a block of four packets of 1,024 samples and
// three rows of 200 bytes, with zero, one or two rows filed for it, a rival held or not, and a
// new row whose header says the same or something else. What the verdict must be is stated per
// case from what the rows and packets say, not from what the class happens to do.

#include "reception/RowMembership.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Its own names: the folder's tests are also compiled together in one file.
namespace membership {

using Geometry = RowMembership::Geometry;
using Verdict = RowMembership::Verdict;
using Settlement = RowMembership::Settlement;
using FiledPacket = RowMembership::FiledPacket;

constexpr std::uint64_t start = 1'000'000;
constexpr std::uint64_t duration = 1024;

Geometry geometry(std::uint8_t k, std::uint8_t m, std::uint32_t length, std::uint64_t d = duration)
{
    return {k, m, length, d, start + k * d - 1};
}

const Geometry sent = geometry(4, 3, 200);

RedundancyBlockDecoder blockOf(const Geometry& g, int agreeingRows)
{
    RedundancyBlockDecoder block;
    block.isFree = false;
    block.start = start;
    block.end = g.end;
    block.k = g.k;
    block.m = g.m;
    block.blockLength = g.length;
    block.rowDuration = g.duration;
    block.agreeingRows = agreeingRows;
    return block;
}

TEST(RowMembershipTest, ARowJoinsIsRefusedOrIsHeldAsRivalByWhatTheOtherRowsAndPacketsSay)
{
    enum Refutes { nothing, presentOnly, newOnly, both };
    struct Case {
        const char* name;
        Geometry present;
        int agreeingRows;
        bool rival; // a rival of `sent`'s geometry is held
        Geometry row; // what the new row's header says
        Refutes refutes;
        Verdict verdict;
    };
    const Geometry longer = geometry(4, 3, 208);
    const Geometry shorter = geometry(4, 3, 192);
    const Geometry otherShape = geometry(5, 3, 200);
    const Geometry otherDuration = geometry(4, 3, 200, 2048);
    const std::vector<Case> cases{
        {"the same block", sent, 2, false, sent, nothing, Verdict::file},
        {"the same block, one row so far", sent, 1, false, sent, nothing, Verdict::file},
        {"a second row for the held rival", otherShape, 1, true, sent, nothing, Verdict::takeRival},
        {"no row stands for the block yet", otherShape, 0, false, sent, nothing, Verdict::startAfresh},
        {"against two rows that agree", sent, 2, false, otherShape, newOnly, Verdict::refuse},
        {"against two rows, whatever refutes them", sent, 2, false, otherShape, presentOnly, Verdict::refuse},
        {"a third geometry while a rival is held", otherDuration, 1, true, otherShape, presentOnly, Verdict::refuse},
        // One row against one: what the packets and the next block refute decides.
        {"one against one, the present one refuted", otherShape, 1, false, sent, presentOnly, Verdict::replace},
        {"one against one, the new one refuted", sent, 1, false, otherShape, newOnly, Verdict::refuse},
        // Damage cuts a row short; it does not lengthen it.
        {"one against one, the same shape longer", shorter, 1, false, sent, nothing, Verdict::replace},
        {"one against one, the same shape shorter", sent, 1, false, shorter, nothing, Verdict::refuse},
        {"one against one, both refuted, the same shape longer", sent, 1, false, longer, both, Verdict::replace},
        {"one against one, nothing tells", sent, 1, false, otherShape, nothing, Verdict::rival},
        {"one against one, both refuted", sent, 1, false, otherDuration, both, Verdict::rival},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedundancyBlockDecoder block = blockOf(c.present, c.agreeingRows);
        if (c.rival) {
            block.hasRival = true;
            block.rival = sent;
        }
        const auto refutes = [&](const Geometry& g) {
            const bool isPresent = RowMembership::same(g, c.present);
            return c.refutes == both || (c.refutes == presentOnly && isPresent) || (c.refutes == newOnly && !isPresent);
        };
        EXPECT_EQ(RowMembership::judgeRow(block, c.row, refutes), c.verdict);
    }
}

// A geometry is refuted by a filed packet it cannot hold (another duration, a longer packet, a
// place off its grid; a packet beyond its k rows belongs to the next block and says nothing) and
// by a next block that does not start where it ends the block.
TEST(RowMembershipTest, FiledPacketsAndTheNextBlockRefuteAGeometryThatCannotHoldThem)
{
    struct Case {
        const char* name;
        FiledPacket packet; // filed as data row 1
        std::uint64_t nextFrom;
        bool refuted;
    };
    const std::vector<Case> cases{
        {"a packet of its place", {start + duration, duration, 180}, 0, false},
        {"a packet as long as the rows", {start + duration, duration, 200}, 0, false},
        {"a packet longer than the rows", {start + duration, duration, 201}, 0, true},
        {"a packet of another duration", {start + duration, 2 * duration, 180}, 0, true},
        {"a packet off the grid", {start + duration + 8, duration, 180}, 0, true},
        {"a packet beyond its rows, on the grid", {start + 5 * duration, duration, 180}, 0, false},
        {"the next block where it ends", {start + duration, duration, 180}, 4 * duration, false},
        {"the next block earlier", {start + duration, duration, 180}, 3 * duration, true},
        {"the next block later", {start + duration, duration, 180}, 5 * duration, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedundancyBlockDecoder block = blockOf(sent, 2);
        block.rows[1].state = RedundancyBlockDecoder::normalRow;
        block.rows[1].slot = 7;
        int asked = 0;
        const auto packetAt = [&](int row) {
            ++asked;
            EXPECT_EQ(row, 1);
            return c.packet;
        };
        EXPECT_EQ(RowMembership::refuted(block, sent, packetAt, c.nextFrom), c.refuted);
        EXPECT_EQ(asked, 1);
    }
    // With no packet filed, only the next block speaks.
    const RedundancyBlockDecoder empty = blockOf(sent, 2);
    const auto none = [](int) {
        ADD_FAILURE() << "no packet is filed";
        return FiledPacket{};
    };
    EXPECT_FALSE(RowMembership::refuted(empty, sent, none, 0));
    EXPECT_TRUE(RowMembership::refuted(empty, sent, none, 2 * duration));
}

TEST(RowMembershipTest, ADisagreementIsSettledOnlyWhenExactlyOneSideIsRefuted)
{
    EXPECT_EQ(RowMembership::settle(false, false), Settlement::none);
    EXPECT_EQ(RowMembership::settle(true, true), Settlement::none);
    EXPECT_EQ(RowMembership::settle(true, false), Settlement::takeRival);
    EXPECT_EQ(RowMembership::settle(false, true), Settlement::dropRival);
}

} // namespace membership
} // namespace
