/*
 * Sums up request-caused log lines by kind, so that a flood of requests yields few lines. A
 * message is counted in its kind's summary, which decides whether it is written at once or only
 * counted. Summary lines come out through report, reached both from log and from the periodic
 * writeDue. One mutex guards the table and stays held while the logger is called.
 */
#include "web/RequestMessages.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"

#include <algorithm>

namespace {

// The kind that stands for those beyond the table.
constexpr std::string_view otherKind = "other messages caused by requests";

} // namespace

RequestMessages::RequestMessages(ZozuzoriLogger::Logger* logger, TimeSource now)
    : logger_(logger)
    , now_(std::move(now))
{
    if (!now_)
        now_ = [] { return Clock::now(); };
}

void RequestMessages::log(std::int32_t level, std::string_view kind, std::string_view client, std::string_view text)
{
    std::lock_guard lock(mutex_);
    const auto now = now_();
    auto it = kinds_.find(kind);
    // The first 31 kinds get entries of their own; any further new kind shares the 32nd, so the
    // table stays within maxKinds.
    if (it == kinds_.end())
        it = kinds_.try_emplace(std::string(kinds_.size() < maxKinds - 1 ? kind : otherKind)).first;
    Kind& k = it->second;
    // The summary line takes the highest level its kind has had; it is not lowered again.
    k.level = std::max(k.level, level);
    if (k.summary.count(client, now)) {
        if (logger_ != nullptr)
            logger_->log(level, "{} (from {})", text, client.empty() ? std::string_view("the program") : client);
        return;
    }
    report(it->first, k, now);
}

void RequestMessages::writeDue()
{
    std::lock_guard lock(mutex_);
    const auto now = now_();
    for (auto& [kind, k] : kinds_)
        report(kind, k, now);
}

// The caller must hold mutex_. The due summary is taken before the logger is tested, so both cases
// treat the counts alike.
void RequestMessages::report(const std::string& kind, Kind& k, Clock::time_point now)
{
    const auto due = k.summary.takeDue(now);
    if (!due || logger_ == nullptr)
        return;
    logger_->log(k.level, "Web interface: {} more like \"{}\" in the last {} s, from {}{} addresses", due->count, kind,
        due->seconds, due->moreAddresses ? "more than " : "", due->addresses);
}

std::string RequestMessages::checkInvariant() const
{
    std::lock_guard lock(mutex_);
    if (kinds_.size() > maxKinds)
        return "kinds: " + std::to_string(kinds_.size());
    for (const auto& [kind, k] : kinds_) {
        if (k.summary.addresses() > k.summary.counted() || k.summary.addresses() > ClientMessageSummary::maxAddresses)
            return "the kind \"" + kind + "\" counts more addresses than messages";
    }
    return {};
}
