#include "web/LoginThrottle.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"

#include <algorithm>

namespace {

// An account's name as the log shows it, quoted, on one line. A typed name that is no account's is
// not written: it may be a password typed into the wrong box.
std::string named(std::string_view account)
{
    if (account.empty())
        return "a name that is no account's";
    std::string out = "\"";
    for (const char c : account)
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out + "\"";
}

} // namespace

LoginThrottle::LoginThrottle(ZozuzoriLogger::Logger* logger, TimeSource now, DeskRecord* desks)
    : logger_(logger)
    , now_(std::move(now))
    , deskRecord_(desks)
{
    if (!now_)
        now_ = [] { return Clock::now(); };
    if (deskRecord_ != nullptr) {
        for (auto& [name, addresses] : deskRecord_->load()) {
            if (desks_.size() >= maxNames)
                break;
            if (addresses.size() > desksPerName)
                addresses.erase(addresses.begin(), addresses.end() - static_cast<std::ptrdiff_t>(desksPerName));
            desks_.emplace(name, std::move(addresses));
        }
    }
}

bool LoginThrottle::isMachineItself(std::string_view client) noexcept
{
    return client == "127.0.0.1" || client == "::1" || client == "::ffff:127.0.0.1";
}

LoginThrottle::Clock::duration LoginThrottle::waitAfter(int failures)
{
    const int doublings = std::clamp(failures - 1, 0, 16);
    return std::min<Clock::duration>(firstWait * (1LL << doublings), longestWait);
}

LoginThrottle::Tried& LoginThrottle::triedAt(Record& record, std::string_view name)
{
    const auto it = std::find_if(
        record.tried.begin(), record.tried.end(), [&](const Tried& tried) { return tried.name == name; });
    if (it != record.tried.end())
        return *it;
    // A client trying more names than any operator has accounts keeps its latest ones on record;
    // its own wait holds it back whatever it tries.
    if (record.tried.size() >= namesPerClient)
        record.tried.erase(record.tried.begin());
    record.tried.push_back(Tried{std::string(name)});
    return record.tried.back();
}

LoginThrottle::Record& LoginThrottle::recordFor(std::string_view client, Clock::time_point now)
{
    if (const auto it = clients_.find(client); it != clients_.end())
        return it->second;
    if (clients_.size() >= maxClients) {
        // Forget the quietest client that does not wait, else the one whose wait ends first: the
        // name brake still holds whoever comes back as new.
        auto victim = clients_.end();
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            const bool waits = now < it->second.blockedUntil;
            if (victim == clients_.end()) {
                victim = it;
                continue;
            }
            const bool victimWaits = now < victim->second.blockedUntil;
            if (waits != victimWaits ? !waits
                                     : (waits ? it->second.blockedUntil < victim->second.blockedUntil
                                              : it->second.lastTry < victim->second.lastTry))
                victim = it;
        }
        clients_.erase(victim);
    }
    return clients_.emplace(std::string(client), Record{}).first->second;
}

LoginThrottle::NameRecord& LoginThrottle::nameRecordFor(std::string_view name, Clock::time_point now)
{
    if (const auto it = names_.find(name); it != names_.end())
        return it->second;
    if (names_.size() >= maxNames)
        std::erase_if(names_, [&](const auto& entry) { return now >= entry.second.blockedUntil; });
    if (names_.size() >= maxNames)
        return overflow_; // names beyond the table wait together, never unbraked
    return names_.emplace(std::string(name), NameRecord{}).first->second;
}

bool LoginThrottle::isDesk(std::string_view name, std::string_view client) const
{
    const auto it = desks_.find(name);
    return it != desks_.end() && std::find(it->second.begin(), it->second.end(), client) != it->second.end();
}

LoginThrottle::Admission LoginThrottle::admit(
    std::string_view client, std::string_view name, bool account, std::uint64_t credentials)
{
    if (client.empty())
        return {};
    std::lock_guard lock(mutex_);
    const auto now = now_();
    Record& record = recordFor(client, now);
    record.lastTry = now;
    Admission admission;
    if (now < record.blockedUntil) {
        admission = {Admission::Verdict::clientWaits, record.blockedUntil - now};
    } else {
        // A name that never failed has no record; while the table is full, one off it may be one of
        // the names that wait together.
        const auto it = names_.find(name);
        NameRecord& brake = it != names_.end() ? it->second : names_.size() >= maxNames ? overflow_ : spare_;
        if (now < brake.blockedUntil && !isMachineItself(client) && !isDesk(name, client)) {
            Tried& tried = triedAt(record, name);
            if (!tried.guessed && now >= brake.nextNewcomer) {
                brake.nextNewcomer = now + newcomerSpacing;
            } else {
                // A second refused try with other credentials is a further guess: this address is
                // no newcomer to the name any more. The same credentials again are a retry.
                if (tried.refused && tried.lastRefused != credentials)
                    tried.guessed = true;
                tried.refused = true;
                tried.lastRefused = credentials;
                admission = {Admission::Verdict::nameWaits,
                    tried.guessed ? brake.blockedUntil - now : std::max(brake.nextNewcomer - now, Clock::duration{})};
            }
        }
    }
    if (!admission.checked())
        count(false, client, account ? name : std::string_view(), now);
    return admission;
}

void LoginThrottle::failed(std::string_view client, std::string_view name, bool account)
{
    if (client.empty())
        return;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    Record& record = recordFor(client, now);
    // Failures long past are forgotten: an operator's typing error of yesterday costs nothing today.
    if (record.failures > 0 && now - record.lastFailure >= forgetAfter && now >= record.blockedUntil) {
        record.failures = 0;
        record.tried.clear();
    }
    ++record.failures;
    record.lastTry = now;
    record.lastFailure = now;
    if (record.failures > freeFailures)
        record.blockedUntil = now + waitAfter(record.failures - freeFailures);
    Tried& tried = triedAt(record, name);
    ++tried.failures;
    tried.guessed = true;
    NameRecord& brake = nameRecordFor(name, now);
    if (now - brake.lastTry >= forgetAfter && now >= brake.blockedUntil)
        brake = NameRecord{};
    ++brake.failures;
    brake.lastTry = now;
    if (brake.failures > freeFailures)
        brake.blockedUntil = std::max(brake.blockedUntil, now + waitAfter(brake.failures - freeFailures));
    count(true, client, account ? name : std::string_view(), now);
}

void LoginThrottle::succeeded(std::string_view client, std::string_view name)
{
    if (client.empty())
        return;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    // The owner's success ends the brake on the name, unless failures from elsewhere hold it now:
    // then it would only give the guessers fresh free tries.
    if (const auto it = names_.find(name); it != names_.end() && now >= it->second.blockedUntil)
        names_.erase(it);
    if (!isMachineItself(client)) {
        auto desks = desks_.find(name);
        if (desks == desks_.end()) {
            if (desks_.size() >= maxNames)
                desks_.erase(desks_.begin());
            desks = desks_.emplace(std::string(name), std::vector<std::string>{}).first;
        }
        std::erase(desks->second, client);
        if (desks->second.size() >= desksPerName)
            desks->second.erase(desks->second.begin());
        desks->second.emplace_back(client);
        if (deskRecord_ != nullptr)
            deskRecord_->store(desks_);
    }
    if (const auto it = clients_.find(client); it != clients_.end()) {
        Record& record = it->second;
        const auto tried
            = std::find_if(record.tried.begin(), record.tried.end(), [&](const Tried& t) { return t.name == name; });
        if (tried != record.tried.end()) {
            record.failures = std::max(0, record.failures - tried->failures);
            record.tried.erase(tried);
        }
        if (record.failures <= freeFailures)
            record.blockedUntil = {};
        if (record.failures == 0 && record.tried.empty())
            clients_.erase(it);
    }
    report(now);
}

LoginThrottle::Clock::duration LoginThrottle::waitFor(std::string_view client)
{
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end())
        return {};
    return std::max<Clock::duration>(it->second.blockedUntil - now_(), Clock::duration::zero());
}

LoginThrottle::Desks LoginThrottle::desks() const
{
    std::lock_guard lock(mutex_);
    return desks_;
}

void LoginThrottle::count(bool failedTry, std::string_view client, std::string_view name, Clock::time_point now)
{
    Summary& s = summary_;
    const bool quiet = s.failed + s.refused == 0 && (!s.anyLine || now - s.lastLine >= summaryInterval);
    if (quiet) {
        // The first of a quiet minute is told at once, with its address.
        if (logger_ != nullptr) {
            logger_->log(ZozuzoriLogger::LOG_WARNING, "Web interface: {} as {} from {}",
                failedTry ? "failed log-in" : "log-in refused unchecked after failed tries", named(name), client);
        }
        s.lastLine = now;
        s.anyLine = true;
        return;
    }
    if (s.failed + s.refused == 0)
        s.since = now;
    ++(failedTry ? s.failed : s.refused);
    if (s.byName.size() < maxNames || s.byName.contains(name))
        ++s.byName[std::string(name)];
    if (s.addresses.size() < maxClients
        && std::find(s.addresses.begin(), s.addresses.end(), client) == s.addresses.end())
        s.addresses.emplace_back(client);
    report(now);
}

void LoginThrottle::report(Clock::time_point now)
{
    Summary& s = summary_;
    if (s.failed + s.refused == 0 || now - s.lastLine < summaryInterval)
        return;
    if (logger_ != nullptr) {
        const auto most = std::max_element(
            s.byName.begin(), s.byName.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - s.lastLine).count();
        logger_->log(ZozuzoriLogger::LOG_WARNING,
            "Web interface: {} failed log-ins and {} refused unchecked in the last {} s, from {}{} addresses, most as "
            "{} ({}); further tries are slowed down",
            s.failed, s.refused, seconds, s.addresses.size() >= maxClients ? "more than " : "", s.addresses.size(),
            named(most == s.byName.end() ? std::string_view() : most->first),
            most == s.byName.end() ? 0 : most->second);
    }
    s = Summary{0, 0, {}, {}, {}, now, true};
}
