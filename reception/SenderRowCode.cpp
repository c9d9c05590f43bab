#include "reception/SenderRowCode.h"

SenderRowCode::Change SenderRowCode::observe(std::int32_t port, bool rowZeroAgrees, bool furtherRowAgrees) noexcept
{
    if (port != port_) {
        port_ = port;
        state_ = State::unknown;
        streak_ = 0;
        told_ = false;
    }
    if (furtherRowAgrees) {
        const bool wasForeign = state_ == State::foreign;
        state_ = State::ours;
        streak_ = 0;
        return wasForeign ? Change::ours : Change::none;
    }
    // Row 0 disagreeing says that a data packet (or row 0) was damaged: nothing about rows 1 and
    // up. Rows that agreed once are ours whatever comes after.
    if (!rowZeroAgrees || state_ != State::unknown)
        return Change::none;
    if (++streak_ < blocksToRecognise)
        return Change::none;
    state_ = State::foreign;
    const bool first = !told_;
    told_ = true;
    return first ? Change::recognised : Change::recognisedAgain;
}

void SenderRowCode::restart() noexcept
{
    state_ = State::unknown;
    streak_ = 0;
}
