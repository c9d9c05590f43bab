#include "web/LoginThrottle.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"

#include <algorithm>
#include <string>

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
        if (now < brake.blockedUntil && !isMachineItself(client) && !isDesk(name, client))
            admission = judgeNewcomer(brake, triedAt(record, name), client, credentials, now);
    }
    if (!admission.checked())
        count(false, client, account ? name : std::string_view(), now);
    return admission;
}

LoginThrottle::Admission LoginThrottle::judgeNewcomer(
    NameRecord& brake, Tried& tried, std::string_view client, std::uint64_t credentials, Clock::time_point now)
{
    std::erase_if(brake.turns, [&](const Turn& turn) { return now - turn.at >= turnHold; });
    const auto held
        = std::find_if(brake.turns.begin(), brake.turns.end(), [&](const Turn& turn) { return turn.client == client; });
    const auto waits = [&](Clock::duration wait, bool turnHeld = false) {
        return Admission{Admission::Verdict::nameWaits, std::max(wait, Clock::duration{}), turnHeld};
    };
    if (tried.guessed)
        return waits(brake.blockedUntil - now);
    if (!tried.refused) {
        // The first try from here takes the turn when it is free; else it is told to try again.
        if (now >= brake.nextNewcomer) {
            brake.nextNewcomer = now + newcomerSpacing;
            return {};
        }
        tried.refused = true;
        tried.lastRefused = credentials;
        return waits(brake.nextNewcomer - now);
    }
    if (tried.lastRefused != credentials) {
        // Another password from here is a further guess: no turn while the name waits.
        tried.guessed = true;
        if (held != brake.turns.end())
            brake.turns.erase(held);
        return waits(brake.blockedUntil - now);
    }
    if (held != brake.turns.end()) {
        if (now < held->at)
            return waits(held->at - now, true);
        brake.turns.erase(held);
        return {};
    }
    // A retry with the same password: the next free turn is its own.
    const Clock::time_point at = std::max(now, brake.nextNewcomer);
    if (at == now) {
        brake.nextNewcomer = now + newcomerSpacing;
        return {};
    }
    if (brake.turns.size() >= turnsPerName)
        return waits(at - now); // as many turns held as there is room for: no promise
    brake.nextNewcomer = at + newcomerSpacing;
    brake.turns.push_back(Turn{std::string(client), at});
    return waits(at - now, true);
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
    else if (it != names_.end())
        std::erase_if(it->second.turns, [&](const Turn& turn) { return turn.client == client; });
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

void LoginThrottle::writeDueSummary()
{
    std::lock_guard lock(mutex_);
    report(now_());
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

std::string LoginThrottle::checkInvariant() const
{
    std::lock_guard lock(mutex_);
    if (clients_.size() > maxClients)
        return "clients: " + std::to_string(clients_.size());
    for (const auto& [client, record] : clients_) {
        if (record.tried.size() > namesPerClient)
            return "client " + client + " holds " + std::to_string(record.tried.size()) + " names";
        int failures = 0;
        for (std::size_t i = 0; i < record.tried.size(); ++i) {
            failures += record.tried[i].failures;
            for (std::size_t j = i + 1; j < record.tried.size(); ++j) {
                if (record.tried[i].name == record.tried[j].name)
                    return "client " + client + " holds a name twice";
            }
        }
        if (record.failures < failures)
            return "client " + client + " counted with " + std::to_string(record.failures)
                + " failures, its names with " + std::to_string(failures);
    }
    if (names_.size() > maxNames)
        return "names: " + std::to_string(names_.size());
    const auto turnsAgree = [](const NameRecord& brake) {
        if (brake.turns.size() > turnsPerName)
            return false;
        for (std::size_t i = 0; i < brake.turns.size(); ++i) {
            if (i > 0 && brake.turns[i].at < brake.turns[i - 1].at)
                return false;
            for (std::size_t j = i + 1; j < brake.turns.size(); ++j) {
                if (brake.turns[i].client == brake.turns[j].client)
                    return false;
            }
        }
        return true;
    };
    for (const auto& [name, brake] : names_) {
        if (!turnsAgree(brake))
            return "the turns of a name are out of order, doubled or too many";
    }
    if (!turnsAgree(overflow_) || !spare_.turns.empty() || spare_.failures != 0)
        return "the shared name records hold what they may not";
    if (desks_.size() > maxNames)
        return "names with desks: " + std::to_string(desks_.size());
    for (const auto& [name, addresses] : desks_) {
        if (addresses.empty() || addresses.size() > desksPerName)
            return "a name with " + std::to_string(addresses.size()) + " desks";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (std::find(addresses.begin() + static_cast<std::ptrdiff_t>(i) + 1, addresses.end(), addresses[i])
                != addresses.end())
                return "a desk held twice";
        }
    }
    const Summary& s = summary_;
    std::uint64_t byName = 0;
    for (const auto& [name, count] : s.byName)
        byName += count;
    if (byName > s.failed + s.refused || s.byName.size() > maxNames || s.addresses.size() > maxClients)
        return "the summary counts more than it was told";
    return {};
}
