#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Which code the stream's recovery rows 1 and up follow. Row 0 of a block is the XOR of its data
// rows for every sender; rows 1 and up come from a matrix, and a sender whose matrix is not ours
// sends rows 1 and up that never agree with its blocks. Used as ours, those rows contradict row 0
// in every block that lost a packet, and nothing tells which row is wrong: the block would be
// lost where row 0 alone rebuilds the packet.
//
// The evidence is the blocks whose data packets all came: row 0 agreeing with them shows them
// intact, and then rows 1 and up either agree or follow another code (or were damaged on the
// way, which does not happen to every one of them block after block). `blocksToRecognise` blocks
// in a row in which none of them does make them another code's: they are then left out of
// rebuilding and checking. One block in which a row 1 or up agrees makes them ours again. This is
// judged for as long as the stream lasts, not only at its start: a sender of another code may take
// over on the same timeline (a backup encoder on a shared clock), and rows that agreed before
// then say nothing of it. Between the first such block and the last of the row, rows 1 and up are
// in doubt: a contradiction among them then is no proof of damage.
//
// Plain kernel: no threads, no log. Only the receiver's processing thread calls in.
class SenderRowCode {
public:
    // Whole blocks with row 0 agreeing and every row 1 and up present disagreeing, in a row,
    // before rows 1 and up count as another code's: three blocks of a sender of ours whose rows
    // 1 and up are all damaged on the way while row 0 comes intact do not happen by chance.
    static constexpr int blocksToRecognise = 3;
    // Ports whose operator was told about another code: a station listens on a few.
    static constexpr std::size_t toldPortCount = 8;

    enum class Change {
        none,
        recognised, // rows 1 and up follow another code from now on; the first time for this port
        recognisedAgain, // the same, again on a port the operator was told about
        ours, // rows 1 and up that were another code's agree again
    };

    // A block of the stream on `port` whose data packets all came, with row 0 and at least one row
    // 1 or up present: whether row 0 agrees with the data packets, and whether any row 1 or up does.
    Change observe(std::int32_t port, bool rowZeroAgrees, bool furtherRowAgrees) noexcept;
    // Whether recovery rows 1 and up of the stream on `port` rebuild and check packets.
    bool usesFurtherRows(std::int32_t port) const noexcept { return port != port_ || state_ != State::foreign; }
    // Whether rows 1 and up of the stream on `port` are still used but the newest whole block said
    // they may be another code's (the first blocks of a row that recognises them).
    bool inDoubt(std::int32_t port) const noexcept { return port == port_ && state_ != State::foreign && streak_ > 0; }
    // The stream starts anew (its range moved): it may come from another sender, whose rows are
    // judged afresh. The operator is not told twice about the same port.
    void restart() noexcept;

private:
    enum class State { unknown, ours, foreign };
    // Whether the operator was told about `port` (and remembers it from now on).
    bool tell(std::int32_t port) noexcept;

    std::int32_t port_ = -1;
    State state_ = State::unknown;
    int streak_ = 0; // whole blocks in a row whose rows 1 and up all disagreed
    // The ports the operator was told about (-1: a free place), the oldest overwritten once every
    // place is taken; toldNext_ is the place the next one takes.
    std::array<std::int32_t, toldPortCount> toldPorts_ = freePlaces();
    std::size_t toldNext_ = 0;

    static constexpr std::array<std::int32_t, toldPortCount> freePlaces() noexcept
    {
        std::array<std::int32_t, toldPortCount> places{};
        places.fill(-1);
        return places;
    }
};
