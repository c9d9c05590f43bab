#include "web/LoginThrottle.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"

#include <algorithm>

LoginThrottle::LoginThrottle(ZozuzoriLogger::Logger* logger, TimeSource now)
    : logger_(logger)
    , now_(std::move(now))
{
    if (!now_)
        now_ = [] { return Clock::now(); };
}

bool LoginThrottle::admit(std::string_view client)
{
    if (client.empty())
        return true;
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return true;
    const auto now = now_();
    Record& record = it->second;
    if (now >= record.blockedUntil)
        return true;
    record.lastTry = now;
    ++record.unreported;
    if (now - record.lastReport >= summaryInterval)
        report(client, record, now, -1);
    return false;
}

void LoginThrottle::failed(std::string_view client, int viewer)
{
    if (client.empty())
        return;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    auto it = clients_.find(client);
    if (it == clients_.end()) {
        forgetQuietClients(now);
        it = clients_.emplace(std::string(client), Record{}).first;
    }
    Record& record = it->second;
    ++record.failures;
    ++record.unreported;
    record.lastTry = now;
    if (record.failures > freeFailures) {
        const int doublings = std::min(record.failures - freeFailures - 1, 16);
        const auto wait = std::min<Clock::duration>(firstWait * (1LL << doublings), longestWait);
        record.blockedUntil = now + wait;
    }
    if (!record.reported || now - record.lastReport >= summaryInterval)
        report(client, record, now, viewer);
}

void LoginThrottle::succeeded(std::string_view client)
{
    if (client.empty())
        return;
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return;
    if (it->second.unreported > 0)
        report(client, it->second, now_(), -1);
    clients_.erase(it);
}

LoginThrottle::Clock::duration LoginThrottle::waitFor(std::string_view client)
{
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return {};
    return std::max<Clock::duration>(it->second.blockedUntil - now_(), Clock::duration::zero());
}

void LoginThrottle::report(std::string_view client, Record& record, Clock::time_point now, int viewer)
{
    if (logger_ != nullptr) {
        if (!record.reported && viewer >= 0)
            logger_->log(ZozuzoriLogger::LOG_WARNING, "Web interface: viewer {} gave a wrong password", viewer);
        else
            logger_->log(ZozuzoriLogger::LOG_WARNING,
                "Web interface: {} failed log-in tries from {} since the last report; further tries are slowed down",
                record.unreported, client);
    }
    record.unreported = 0;
    record.reported = true;
    record.lastReport = now;
}

void LoginThrottle::forgetQuietClients(Clock::time_point now)
{
    if (clients_.size() < maxClients)
        return;
    std::erase_if(clients_, [&](const auto& entry) {
        return now - entry.second.lastTry >= forgetAfter && now >= entry.second.blockedUntil;
    });
    // Still full: the quietest client makes room, so the table stays bounded whatever comes.
    if (clients_.size() >= maxClients) {
        auto quietest = std::min_element(clients_.begin(), clients_.end(),
            [](const auto& a, const auto& b) { return a.second.lastTry < b.second.lastTry; });
        clients_.erase(quietest);
    }
}
