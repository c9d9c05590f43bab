/*
 * Turns findings on whole blocks into a verdict on rows 1 and up, held for one port at a time.
 * observe moves state and streak, which usesFurtherRows and inDoubt read. The told ports are kept
 * apart, so neither a port change nor restart forgets them.
 */
#include "reception/SenderRowCode.h"

#include <algorithm>

SenderRowCode::Change SenderRowCode::observe(std::int32_t port, bool rowZeroAgrees, bool furtherRowAgrees) noexcept
{
    if (port != port_) {
        port_ = port;
        state_ = State::unknown;
        streak_ = 0;
    }
    if (furtherRowAgrees) {
        const bool wasForeign = state_ == State::foreign;
        state_ = State::ours;
        streak_ = 0;
        return wasForeign ? Change::ours : Change::none;
    }
    // Row 0 disagreeing says that a data packet (or row 0) was damaged: nothing about rows 1 and
    // up.
    if (!rowZeroAgrees || state_ == State::foreign)
        return Change::none;
    // The first two disagreeing blocks only raise the streak; one whose row 0 disagrees neither
    // adds to it nor clears it.
    if (++streak_ < blocksToRecognise)
        return Change::none;
    state_ = State::foreign;
    streak_ = 0;
    return tell(port) ? Change::recognised : Change::recognisedAgain;
}

bool SenderRowCode::tell(std::int32_t port) noexcept
{
    if (std::find(toldPorts_.begin(), toldPorts_.end(), port) != toldPorts_.end())
        return false;
    toldPorts_[toldNext_] = port;
    toldNext_ = (toldNext_ + 1) % toldPortCount;
    return true;
}

void SenderRowCode::restart() noexcept
{
    state_ = State::unknown;
    streak_ = 0;
}
