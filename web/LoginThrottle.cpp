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

bool LoginThrottle::NameRecord::holdsTurns(Clock::time_point now) const
{
    return std::any_of(turns.begin(), turns.end(), [&](const Turn& turn) { return now - turn.at < turnHold; });
}

LoginThrottle::NameRecord& LoginThrottle::nameRecordFor(std::string_view name, Clock::time_point now)
{
    if (const auto it = names_.find(name); it != names_.end())
        return it->second;
    if (names_.size() >= maxNames) {
        std::erase_if(names_, [&](const auto& entry) {
            return now >= entry.second.blockedUntil && !entry.second.holdsTurns(now) && entry.second.line.empty();
        });
    }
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
    // A name that never failed has no record; while the table is full, one off it may be one of
    // the names that wait together.
    const auto it = names_.find(name);
    NameRecord& brake = it != names_.end() ? it->second : names_.size() >= maxNames ? overflow_ : spare_;
    const bool known = isMachineItself(client) || isDesk(name, client);
    const bool nameWaits = now < brake.blockedUntil && !known;
    Admission admission;
    // A turn told is kept even where the address's own failures elsewhere brake it meanwhile: it
    // was counted among the name's checked guesses when it was given.
    if (now < record.blockedUntil && !(nameWaits && turnDue(client, name, credentials, now))) {
        admission.verdict = Admission::Verdict::clientWaits;
        admission.wait = record.blockedUntil - now;
        // At a desk or on the machine nothing but the address's own wait holds it; elsewhere
        // failures from other addresses may brake the name by then.
        admission.promised = known;
    } else if (nameWaits) {
        admission = judgeNewcomer(holderOf(brake, client, now), triedAt(record, name), client, credentials, now);
    }
    if (!admission.checked())
        count(false, client, account ? name : std::string_view(), now);
    return admission;
}

void LoginThrottle::passTurnsOn(NameRecord& brake, Clock::time_point now)
{
    std::erase_if(brake.turns, [&](const Turn& turn) { return now - turn.at >= turnHold; });
    std::erase_if(brake.line, [&](const Turn& place) { return now - place.at >= placeHold; });
    std::size_t handed = 0;
    for (; handed < brake.line.size() && brake.turns.size() < turnsPerName; ++handed) {
        const Clock::time_point at = std::max(now, brake.nextNewcomer);
        brake.nextNewcomer = at + newcomerSpacing;
        brake.turns.push_back(Turn{std::move(brake.line[handed].client), at, brake.line[handed].credentials});
    }
    brake.line.erase(brake.line.begin(), brake.line.begin() + static_cast<std::ptrdiff_t>(handed));
}

LoginThrottle::NameRecord& LoginThrottle::holderOf(NameRecord& brake, std::string_view client, Clock::time_point now)
{
    // A name shared the record of the names beyond the table when its turn was given, and has
    // one of its own now: the turn told is kept there.
    const auto holds = [&](const std::vector<Turn>& list) {
        return std::any_of(list.begin(), list.end(), [&](const Turn& turn) { return turn.client == client; });
    };
    if (&brake == &overflow_ || holds(brake.turns) || holds(brake.line))
        return brake;
    passTurnsOn(overflow_, now);
    return holds(overflow_.turns) || holds(overflow_.line) ? overflow_ : brake;
}

bool LoginThrottle::turnDue(
    std::string_view client, std::string_view name, std::uint64_t credentials, Clock::time_point now)
{
    const auto it = names_.find(name);
    NameRecord& brake = holderOf(it != names_.end() ? it->second : overflow_, client, now);
    passTurnsOn(brake, now);
    return std::any_of(brake.turns.begin(), brake.turns.end(),
        [&](const Turn& turn) { return turn.client == client && turn.credentials == credentials && now >= turn.at; });
}

LoginThrottle::Admission LoginThrottle::judgeNewcomer(
    NameRecord& brake, Tried& tried, std::string_view client, std::uint64_t credentials, Clock::time_point now)
{
    using Standing = Admission::Turn;
    passTurnsOn(brake, now);
    const auto byClient = [&](const auto& entry) { return entry.client == client; };
    const auto held = std::find_if(brake.turns.begin(), brake.turns.end(), byClient);
    const auto placed = std::find_if(brake.line.begin(), brake.line.end(), byClient);
    const auto answer = [](Standing turn, Clock::duration wait = {}, std::size_t place = 0) {
        return Admission{Admission::Verdict::nameWaits, wait, turn, place, turn == Standing::held};
    };
    // Another password from here than the one given a turn or a place is a further guess.
    if ((held != brake.turns.end() && held->credentials != credentials)
        || (placed != brake.line.end() && placed->credentials != credentials)
        || (tried.refused && tried.lastRefused != credentials))
        tried.guessed = true;
    if (tried.guessed) {
        // Its turn goes to the line; its place to those behind it.
        if (held != brake.turns.end())
            brake.turns.erase(held);
        else if (placed != brake.line.end())
            brake.line.erase(placed);
        passTurnsOn(brake, now);
        return answer(Standing::withheld);
    }
    if (held != brake.turns.end()) {
        if (now < held->at)
            return answer(Standing::held, held->at - now);
        brake.turns.erase(held);
        passTurnsOn(brake, now);
        return {};
    }
    if (placed != brake.line.end())
        return answer(Standing::inLine, {}, static_cast<std::size_t>(placed - brake.line.begin()) + 1);
    if (!tried.refused) {
        // The first try from here takes the turn when it is free and nobody waits for one; else
        // it is told to try again with the same password, which is given a turn of its own.
        if (now >= brake.nextNewcomer && brake.line.empty()) {
            brake.nextNewcomer = now + newcomerSpacing;
            return {};
        }
        tried.refused = true;
        tried.lastRefused = credentials;
        return answer(Standing::askAgain);
    }
    // A retry with the same password: the next free turn is its own, else a place in line.
    if (brake.turns.size() < turnsPerName) {
        const Clock::time_point at = std::max(now, brake.nextNewcomer);
        brake.nextNewcomer = at + newcomerSpacing;
        if (at == now)
            return {};
        brake.turns.push_back(Turn{std::string(client), at, credentials});
        return answer(Standing::held, at - now);
    }
    if (brake.line.size() < placesInLine) {
        brake.line.push_back(Turn{std::string(client), now, credentials});
        return answer(Standing::inLine, {}, brake.line.size());
    }
    return answer(Standing::full);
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
    // Failures long past are forgotten here too; turns told stay promised.
    if (now - brake.lastTry >= forgetAfter && now >= brake.blockedUntil)
        brake.failures = 0;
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
    // then it would only give the guessers fresh free tries. The turns and places of others stay
    // theirs: the name may wait again before their time.
    if (const auto it = names_.find(name); it != names_.end()) {
        NameRecord& brake = it->second;
        const auto byClient = [&](const Turn& turn) { return turn.client == client; };
        std::erase_if(brake.turns, byClient);
        std::erase_if(brake.line, byClient);
        if (now >= brake.blockedUntil && !brake.holdsTurns(now) && brake.line.empty())
            names_.erase(it);
        else if (now >= brake.blockedUntil)
            brake.failures = 0;
    }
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

bool LoginThrottle::loggedInFrom(std::string_view client) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(desks_.begin(), desks_.end(), [&](const auto& name) {
        return std::find(name.second.begin(), name.second.end(), client) != name.second.end();
    });
}

void LoginThrottle::count(bool failedTry, std::string_view client, std::string_view name, Clock::time_point now)
{
    Summary& s = summary_;
    if (s.line.count(client, now)) {
        // The first of a quiet minute is told at once, with its address.
        if (logger_ != nullptr) {
            logger_->log(ZozuzoriLogger::LOG_WARNING, "Web interface: {} as {} from {}",
                failedTry ? "failed log-in" : "log-in refused unchecked after failed tries", named(name), client);
        }
        return;
    }
    ++(failedTry ? s.failed : s.refused);
    if (s.byName.size() < maxNames || s.byName.contains(name))
        ++s.byName[std::string(name)];
    report(now);
}

void LoginThrottle::report(Clock::time_point now)
{
    Summary& s = summary_;
    const auto due = s.line.takeDue(now);
    if (!due)
        return;
    if (logger_ != nullptr) {
        const auto most = std::max_element(
            s.byName.begin(), s.byName.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        logger_->log(ZozuzoriLogger::LOG_WARNING,
            "Web interface: {} failed log-ins and {} refused unchecked in the last {} s, from {}{} addresses, most as "
            "{} ({}); further tries are slowed down",
            s.failed, s.refused, due->seconds, due->moreAddresses ? "more than " : "", due->addresses,
            named(most == s.byName.end() ? std::string_view() : most->first),
            most == s.byName.end() ? 0 : most->second);
    }
    s.failed = 0;
    s.refused = 0;
    s.byName.clear();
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
    // Turns in time order and spaced as the newcomers' turns are, places in the order of
    // arrival, each address once in both together, and every turn before the next free one.
    const auto turnsAgree = [](const NameRecord& brake) {
        if (brake.turns.size() > turnsPerName || brake.line.size() > placesInLine)
            return false;
        for (std::size_t i = 0; i < brake.turns.size(); ++i) {
            if (i > 0 && brake.turns[i].at - brake.turns[i - 1].at < newcomerSpacing)
                return false;
            if (brake.turns[i].at >= brake.nextNewcomer)
                return false;
        }
        for (std::size_t i = 1; i < brake.line.size(); ++i) {
            if (brake.line[i].at < brake.line[i - 1].at)
                return false;
        }
        std::vector<std::string_view> holders;
        for (const auto* list : {&brake.turns, &brake.line}) {
            for (const Turn& entry : *list)
                holders.push_back(entry.client);
        }
        std::sort(holders.begin(), holders.end());
        return std::adjacent_find(holders.begin(), holders.end()) == holders.end();
    };
    for (const auto& [name, brake] : names_) {
        if (!turnsAgree(brake))
            return "the turns or the line of a name are out of order, doubled or too many";
    }
    if (!turnsAgree(overflow_) || !spare_.turns.empty() || !spare_.line.empty() || spare_.failures != 0)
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
    if (byName > s.failed + s.refused || s.byName.size() > maxNames || s.failed + s.refused != s.line.counted()
        || s.line.addresses() > ClientMessageSummary::maxAddresses || s.line.addresses() > s.line.counted())
        return "the summary counts more than it was told";
    return {};
}
