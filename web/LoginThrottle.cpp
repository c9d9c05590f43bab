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

LoginThrottle::Clock::duration LoginThrottle::waitAfter(int failures)
{
    const int doublings = std::clamp(failures - 1, 0, 16);
    return std::min<Clock::duration>(firstWait * (1LL << doublings), longestWait);
}

LoginThrottle::Tried* LoginThrottle::triedAt(Record& record, std::string_view account)
{
    const auto it = std::find_if(
        record.tried.begin(), record.tried.end(), [&](const Tried& tried) { return tried.account == account; });
    return it == record.tried.end() ? nullptr : &*it;
}

void LoginThrottle::noteTry(Record& record, std::string_view account)
{
    if (account.empty() || triedAt(record, account) != nullptr)
        return;
    // A client trying more names than any operator has accounts keeps its latest ones on record;
    // its own wait holds it back whatever it tries.
    if (record.tried.size() >= accountsPerClient)
        record.tried.erase(record.tried.begin());
    record.tried.push_back(Tried{std::string(account), 0});
}

bool LoginThrottle::holdsWaitingAccount(const Record& record, Clock::time_point now) const
{
    return std::any_of(record.tried.begin(), record.tried.end(), [&](const Tried& tried) {
        const auto it = accounts_.find(tried.account);
        return it != accounts_.end() && now < it->second.blockedUntil;
    });
}

LoginThrottle::Record* LoginThrottle::recordFor(std::string_view client, Clock::time_point now)
{
    auto it = clients_.find(client);
    if (it != clients_.end())
        return &it->second;
    if (clients_.size() >= maxClients)
        forgetQuiet(now);
    if (clients_.size() >= maxClients)
        return nullptr; // full of clients that wait: the newcomer stays off the record
    return &clients_.emplace(std::string(client), Record{}).first->second;
}

bool LoginThrottle::admit(std::string_view client, std::string_view account)
{
    if (client.empty())
        return true;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    const auto found = clients_.find(client);
    Record* record = found == clients_.end() ? nullptr : &found->second;
    const auto accountIt = account.empty() ? accounts_.end() : accounts_.find(account);
    AccountRecord* accountRecord = accountIt == accounts_.end() ? nullptr : &accountIt->second;
    const bool accountWaits = accountRecord != nullptr && now < accountRecord->blockedUntil;

    bool admitted = true;
    if (record != nullptr && now < record->blockedUntil) {
        admitted = false;
    } else if (accountWaits) {
        // A desk the account logged in from before is checked; a client that never tried this
        // account may have a check now and then.
        const auto desks = desks_.find(account);
        const bool desk = desks != desks_.end()
            && std::find(desks->second.begin(), desks->second.end(), client) != desks->second.end();
        const bool newcomer = record == nullptr || triedAt(*record, account) == nullptr;
        admitted = desk || (newcomer && now >= accountRecord->nextNewcomer);
        if (admitted && !desk)
            accountRecord->nextNewcomer = now + newcomerSpacing;
    } else if (record == nullptr && clients_.size() >= maxClients) {
        admitted = now >= nextUnrecorded_;
        if (admitted)
            nextUnrecorded_ = now + unrecordedSpacing;
    }

    if (accountWaits) {
        // A client seen at a waiting account is no newcomer to it any more, checked or not.
        if (record == nullptr)
            record = recordFor(client, now);
        if (record != nullptr)
            noteTry(*record, account);
    }
    if (record != nullptr)
        record->lastTry = now;
    if (admitted)
        return true;
    if (record != nullptr) {
        ++record->summary.unreported;
        if (now - record->summary.lastReport >= summaryInterval)
            reportClient(client, *record, now, -1);
    }
    if (accountRecord != nullptr) {
        ++accountRecord->summary.unreported;
        accountRecord->lastTry = now;
        if (now - accountRecord->summary.lastReport >= summaryInterval)
            reportAccount(account, *accountRecord, now);
    }
    return false;
}

void LoginThrottle::failed(std::string_view client, std::string_view account, int viewer)
{
    if (client.empty())
        return;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (Record* record = recordFor(client, now)) {
        ++record->failures;
        record->lastTry = now;
        if (record->failures > freeFailures)
            record->blockedUntil = now + waitAfter(record->failures - freeFailures);
        if (!account.empty()) {
            noteTry(*record, account);
            ++triedAt(*record, account)->failures;
        }
        ++record->summary.unreported;
        if (!record->summary.reported || now - record->summary.lastReport >= summaryInterval)
            reportClient(client, *record, now, viewer);
    }
    if (account.empty())
        return;
    auto it = accounts_.find(account);
    if (it == accounts_.end()) {
        if (accounts_.size() >= maxAccounts) {
            std::erase_if(accounts_, [&](const auto& entry) { return now >= entry.second.blockedUntil; });
        }
        if (accounts_.size() >= maxAccounts)
            return; // only renamed-away names fill it, and those wait out their time
        it = accounts_.emplace(std::string(account), AccountRecord{}).first;
    }
    AccountRecord& accountRecord = it->second;
    ++accountRecord.failures;
    accountRecord.lastTry = now;
    const bool wasWaiting = now < accountRecord.blockedUntil;
    if (accountRecord.failures > freeFailures) {
        accountRecord.blockedUntil
            = std::max(accountRecord.blockedUntil, now + waitAfter(accountRecord.failures - freeFailures));
    }
    ++accountRecord.summary.unreported;
    const bool startsWaiting = !wasWaiting && now < accountRecord.blockedUntil;
    if ((startsWaiting && !accountRecord.summary.reported)
        || (accountRecord.summary.reported && now - accountRecord.summary.lastReport >= summaryInterval))
        reportAccount(account, accountRecord, now);
}

void LoginThrottle::succeeded(std::string_view client, std::string_view account)
{
    if (client.empty())
        return;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    if (const auto it = accounts_.find(account); it != accounts_.end()) {
        if (it->second.summary.unreported > 0)
            reportAccount(account, it->second, now);
        accounts_.erase(it);
    }
    if (!account.empty()) {
        auto desks = desks_.find(account);
        if (desks == desks_.end() && desks_.size() < maxAccounts)
            desks = desks_.emplace(std::string(account), std::vector<std::string>{}).first;
        if (desks != desks_.end()) {
            std::erase(desks->second, client);
            if (desks->second.size() >= desksPerAccount)
                desks->second.erase(desks->second.begin());
            desks->second.emplace_back(client);
        }
    }
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return;
    Record& record = it->second;
    if (Tried* tried = triedAt(record, account)) {
        record.failures = std::max(0, record.failures - tried->failures);
        record.tried.erase(record.tried.begin() + (tried - record.tried.data()));
    }
    if (record.failures <= freeFailures)
        record.blockedUntil = {};
    if (record.summary.unreported > 0)
        reportClient(client, record, now, -1);
    if (record.failures == 0 && record.tried.empty())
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

LoginThrottle::Clock::duration LoginThrottle::accountWait(std::string_view account)
{
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(account);
    if (it == accounts_.end())
        return {};
    return std::max<Clock::duration>(it->second.blockedUntil - now_(), Clock::duration::zero());
}

void LoginThrottle::reportClient(std::string_view client, Record& record, Clock::time_point now, int viewer)
{
    if (logger_ != nullptr) {
        if (!record.summary.reported && viewer >= 0)
            logger_->log(ZozuzoriLogger::LOG_WARNING, "Web interface: viewer {} gave a wrong password", viewer);
        else
            logger_->log(ZozuzoriLogger::LOG_WARNING,
                "Web interface: {} failed log-in tries from {} since the last report; further tries are slowed down",
                record.summary.unreported, client);
    }
    record.summary = Summary{0, now, true};
}

void LoginThrottle::reportAccount(std::string_view account, AccountRecord& record, Clock::time_point now)
{
    if (logger_ != nullptr)
        logger_->log(ZozuzoriLogger::LOG_WARNING,
            "Web interface: {} failed log-in tries at account \"{}\" since the last report; further tries at it are "
            "slowed down",
            record.summary.unreported, account);
    record.summary = Summary{0, now, true};
}

void LoginThrottle::forgetQuiet(Clock::time_point now)
{
    std::erase_if(clients_, [&](const auto& entry) {
        const Record& record = entry.second;
        return now - record.lastTry >= forgetAfter && now >= record.blockedUntil && !holdsWaitingAccount(record, now);
    });
}
