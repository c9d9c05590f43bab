/*
 * Both methods share one timestamp, that of the last line let out, whether a first message or a
 * summary; it holds back the next.
 */
#include "web/ClientMessageSummary.h"

bool ClientMessageSummary::count(std::string_view client, Clock::time_point now)
{
    // A count still waiting for takeDue, even overdue, keeps this message from being written ahead
    // of the summary.
    if (count_ == 0 && (!anyLine_ || now - lastLine_ >= interval)) {
        lastLine_ = now;
        anyLine_ = true;
        return true;
    }
    ++count_;
    if (addresses_.size() < maxAddresses)
        addresses_.emplace(client);
    else if (!addresses_.contains(std::string(client)))
        moreAddresses_ = true;
    return false;
}

std::optional<ClientMessageSummary::Due> ClientMessageSummary::takeDue(Clock::time_point now)
{
    if (count_ == 0 || now - lastLine_ < interval)
        return std::nullopt;
    // Read before the resets below; the cast truncates, so 60.9 seconds gives 60.
    const Due due{count_, addresses_.size(), moreAddresses_,
        std::chrono::duration_cast<std::chrono::seconds>(now - lastLine_).count()};
    count_ = 0;
    addresses_.clear();
    moreAddresses_ = false;
    lastLine_ = now;
    return due;
}
