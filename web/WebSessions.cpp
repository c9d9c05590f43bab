#include "web/WebSessions.h"

#include "web/PeerAddress.h"
#include "web/RequestPeer.h"

#include <sodium.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

WebSessions::WebSessions(SessionHooks* hooks, RandomSource random, TimeSource now)
    : hooks_(hooks)
    , random_(std::move(random))
    , now_(std::move(now))
{
    if (!now_)
        now_ = [] { return Clock::now(); };
    if (!random_) {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium cannot be initialised");
        random_ = [] {
            std::uint64_t value = 0;
            randombytes_buf(&value, sizeof value);
            return value;
        };
    }
    pending_.reserve(pendingCount);
}

void WebSessions::ageAll() noexcept
{
    for (auto& slot : slots_) {
        if (slot.age != -1 && slot.age < ageCeiling)
            ++slot.age;
    }
}

int WebSessions::locate(SessionId id, std::string_view peer) const
{
    // The program's own lookups (no peer) find any session; a client's only its own.
    const auto ours = [&](const std::string& made) { return peer.empty() || made.empty() || made == peer; };
    for (int i = 0; i < slotCount; ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (slot.age != -1 && slot.id == id && ours(slot.peer))
            return i;
    }
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].id == id && ours(pending_[i].peer))
            return slotCount + static_cast<int>(i);
    }
    return -1;
}

int WebSessions::findSession(SessionId id)
{
    if (id == remoteSessionId)
        return remoteGuiIndex;
    ageAll();
    const std::string_view peer = RequestPeer::current();
    const auto now = now_();
    expirePending(now);
    const int at = id == noSession ? -1 : locate(id, peer);
    // While the address waits after unknown ids, the sessions it holds are still found: whoever
    // shares the address (a stale tab, a script, a stranger behind the same router) must not take
    // the operator's page from under it, nor the session it was just given.
    const bool braked = !peer.empty() && !mayLookUp(peer, now);
    const auto madeBy = [&](int where) -> const std::string& {
        return where < slotCount ? slots_[static_cast<std::size_t>(where)].peer
                                 : pending_[static_cast<std::size_t>(where - slotCount)].peer;
    };
    if (at < 0 || (braked && madeBy(at) != peer)) {
        if (braked)
            ++refusedUnchecked_;
        else if (!peer.empty())
            missed(peer, now);
        return -1;
    }
    if (at >= slotCount) {
        const int chosen = chooseSlot(peer, now);
        if (chosen < 0)
            return allInUse;
        seat(chosen, static_cast<std::size_t>(at - slotCount), now);
        return slots_[static_cast<std::size_t>(chosen)].guiIndex;
    }
    Slot& slot = slots_[static_cast<std::size_t>(at)];
    slot.age = 0;
    slot.lastUsed = now;
    return slot.guiIndex;
}

bool WebSessions::knows(SessionId id)
{
    const std::string_view peer = RequestPeer::current();
    const auto now = now_();
    if (id == remoteSessionId)
        return true;
    expirePending(now);
    if (!peer.empty() && !mayLookUp(peer, now)) {
        const int at = locate(id, peer);
        const bool own = at >= 0
            && (at < slotCount ? slots_[static_cast<std::size_t>(at)].peer
                               : pending_[static_cast<std::size_t>(at - slotCount)].peer)
                == peer;
        if (!own)
            ++refusedUnchecked_;
        return own;
    }
    if (id != noSession && locate(id, peer) >= 0)
        return true;
    if (!peer.empty())
        missed(peer, now);
    return false;
}

bool WebSessions::mayLookUp(std::string_view peer, Clock::time_point now)
{
    using Seconds = std::chrono::duration<double>;
    if (allowanceTime_ != Clock::time_point{}) {
        missAllowance_ = std::min(missBurst, missAllowance_ + Seconds(now - allowanceTime_).count() * missesPerSecond);
    }
    allowanceTime_ = now;
    const auto it = misses_.find(peer);
    if (it != misses_.end() && now < it->second.until)
        return false;
    if (missAllowance_ >= 1)
        return true;
    // The allowance in all is spent: only an address that holds a slot is checked (and finds at
    // most its own) until it has grown again. An id merely handed out does not count: any address
    // gets one for the asking, and would guess on at its own pace. Its own ids are found all the
    // same (findSession, knows).
    return std::any_of(
        slots_.begin(), slots_.end(), [&](const Slot& slot) { return slot.age != -1 && slot.peer == peer; });
}

void WebSessions::missed(std::string_view peer, Clock::time_point now)
{
    ++missesChecked_;
    missAllowance_ -= 1;
    auto it = misses_.find(peer);
    if (it == misses_.end()) {
        if (misses_.size() >= maxMissingAddresses)
            std::erase_if(misses_, [&](const auto& entry) { return now - entry.second.last >= missMemory; });
        if (misses_.size() >= maxMissingAddresses)
            return; // the allowance in all still holds these addresses back
        it = misses_.emplace(std::string(peer), Miss{}).first;
    }
    it->second = Miss{now + missSpacing, now};
}

WebSessions::SessionId WebSessions::freshId()
{
    // 1 to largestId; a collision with any slot's or pending id moves on by one, wrapping past
    // largestId to 1, so ids stay unique and never 0 or -1.
    SessionId id = static_cast<SessionId>(random_() & static_cast<std::uint64_t>(largestId));
    const auto taken = [&](SessionId candidate) {
        return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& slot) { return slot.id == candidate; })
            || std::any_of(
                pending_.begin(), pending_.end(), [&](const Pending& pending) { return pending.id == candidate; });
    };
    if (id == 0)
        id = 1;
    while (taken(id))
        id = id == largestId ? 1 : id + 1;
    return id;
}

bool WebSessions::holds(SessionId id, int guiIndex) const noexcept
{
    for (const auto& slot : slots_) {
        if (slot.age != -1 && slot.id == id)
            return slot.guiIndex == guiIndex;
    }
    return false;
}

bool WebSessions::loggedIn(int guiIndex) const
{
    return hooks_ != nullptr && hooks_->loggedIn(guiIndex);
}

bool WebSessions::atWork(const Slot& slot) const
{
    if (slot.age == -1)
        return false;
    if (slot.channelMark && slot.channelMark.use_count() > 1)
        return true;
    const auto now = now_();
    return now - slot.lastPoll < pollGap && slot.lastPoll - slot.pollStart >= pollProof;
}

bool WebSessions::kept(const Slot& slot, Clock::time_point now) const
{
    return now - slot.lastUsed < keepAlive && loggedIn(slot.guiIndex);
}

bool WebSessions::replaceable(const Slot& slot, Clock::time_point now) const
{
    return !kept(slot, now) && !atWork(slot);
}

int WebSessions::chooseSlot(std::string_view peer, Clock::time_point now) const
{
    // The oldest slot that `pick` allows; -1 when none.
    const auto oldest = [&](auto&& pick) {
        int chosen = -1;
        for (int i = 0; i < slotCount; ++i) {
            const Slot& slot = slots_[static_cast<std::size_t>(i)];
            if (slot.age == -1 || !pick(slot))
                continue;
            if (chosen < 0 || slot.age > slots_[static_cast<std::size_t>(chosen)].age)
                chosen = i;
        }
        return chosen;
    };
    if (!peer.empty()) {
        // Every slot of the address that is not logged in counts, at work, typed into or not: the
        // bound is the address's, whatever its pages do.
        int anonymous = 0;
        for (const Slot& slot : slots_)
            anonymous += slot.age != -1 && slot.peer == peer && !loggedIn(slot.guiIndex) ? 1 : 0;
        if (anonymous >= anonymousPerAddress) {
            return oldest([&](const Slot& slot) {
                return slot.peer == peer && !loggedIn(slot.guiIndex) && replaceable(slot, now);
            });
        }
    }
    for (int i = 0; i < slotCount; ++i) {
        if (slots_[static_cast<std::size_t>(i)].age == -1)
            return i;
    }
    return oldest([&](const Slot& slot) { return replaceable(slot, now); });
}

int WebSessions::chooseForLogIn(Clock::time_point now) const
{
    for (int i = 0; i < slotCount; ++i) {
        if (slots_[static_cast<std::size_t>(i)].age == -1)
            return i;
    }
    int chosen = -1;
    for (int i = 0; i < slotCount; ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (replaceable(slot, now) && (chosen < 0 || slot.age > slots_[static_cast<std::size_t>(chosen)].age))
            chosen = i;
    }
    if (chosen >= 0)
        return chosen;
    // Every slot is kept: the page not logged in of the address holding the most slots, its
    // oldest, gives way; a crowd of addresses loses one page of its own.
    std::unordered_map<std::string, int> held;
    for (const Slot& slot : slots_)
        ++held[slot.peer];
    for (int i = 0; i < slotCount; ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (loggedIn(slot.guiIndex) && kept(slot, now))
            continue;
        if (chosen < 0)
            chosen = i;
        const Slot& best = slots_[static_cast<std::size_t>(chosen)];
        const int mine = held[slot.peer];
        const int theirs = held[best.peer];
        if (mine > theirs || (mine == theirs && slot.age > best.age))
            chosen = i;
    }
    return chosen;
}

void WebSessions::seat(int slotIndex, std::size_t pendingIndex, Clock::time_point now)
{
    Pending pending = takePending(pendingIndex);
    Slot& slot = slots_[static_cast<std::size_t>(slotIndex)];
    slot.id = pending.id;
    slot.peer = std::move(pending.peer);
    slot.guiIndex = 2 * slotIndex + 3;
    slot.age = 0;
    slot.pollStart = {};
    slot.lastPoll = {};
    // Channels that carried the slot's previous session keep their old mark, which no slot holds.
    slot.channelMark = std::make_shared<const int>(0);
    const int guiIndex = slot.guiIndex;
    if (hooks_ != nullptr)
        hooks_->sessionCreated(guiIndex);
    // The seating's own lookup: every slot ages, the new one is the youngest.
    ageAll();
    slot.age = 0;
    slot.lastUsed = now;
}

namespace {

// The network of a client's address as the pool of pending ids counts it; an address that does not
// read as one (none: the program itself) is a network of its own.
std::string networkOf(std::string_view peer)
{
    const auto address = PeerAddress::parse(peer);
    return address ? address->network().text() : std::string(peer);
}

// Lowers a count of a table without zero counts.
void countDown(std::unordered_map<std::string, int>& counts, const std::string& key)
{
    if (const auto it = counts.find(key); it != counts.end() && --it->second <= 0)
        counts.erase(it);
}

} // namespace

void WebSessions::addPending(SessionId id, std::string_view peer, Clock::time_point now)
{
    pending_.push_back(Pending{id, std::string(peer), networkOf(peer), now});
    ++pendingPerPeer_[pending_.back().peer];
    ++pendingPerNetwork_[pending_.back().network];
}

WebSessions::Pending WebSessions::takePending(std::size_t index)
{
    Pending taken = std::move(pending_[index]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    countDown(pendingPerPeer_, taken.peer);
    countDown(pendingPerNetwork_, taken.network);
    return taken;
}

void WebSessions::expirePending(Clock::time_point now)
{
    // Oldest first: the expired ones are at the front.
    while (!pending_.empty() && now - pending_.front().made >= pendingLifetime)
        takePending(0);
}

WebSessions::SessionId WebSessions::createSession()
{
    const std::string_view peer = RequestPeer::current();
    const auto now = now_();
    expirePending(now);
    if (pending_.size() >= pendingCount) {
        // The network holding the most pending ids gives up one, of its address holding the most,
        // the oldest (oldest first on every tie). A count not found counts 0: the oldest of all
        // goes then.
        const auto countIn = [](const std::unordered_map<std::string, int>& counts, const std::string& key) {
            const auto it = counts.find(key);
            return it == counts.end() ? 0 : it->second;
        };
        std::size_t victim = 0;
        std::pair<int, int> most{-1, -1};
        // Neighbours in the pool are mostly of one network: its count is looked up once for them.
        const std::string* network = nullptr;
        int inNetwork = 0;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            const Pending& pending = pending_[i];
            if (network == nullptr || *network != pending.network) {
                network = &pending.network;
                inNetwork = countIn(pendingPerNetwork_, pending.network);
            }
            if (inNetwork < most.first)
                continue;
            const std::pair<int, int> held{
                inNetwork, pending.peer == pending.network ? inNetwork : countIn(pendingPerPeer_, pending.peer)};
            if (held > most) {
                most = held;
                victim = i;
            }
        }
        takePending(victim);
    }
    const SessionId id = freshId();
    addPending(id, peer, now);
    return id;
}

WebSessions::ChannelMark WebSessions::noteWork(SessionId id)
{
    const int at = id == remoteSessionId ? -1 : locate(id, RequestPeer::current());
    if (at < 0 || at >= slotCount)
        return {};
    Slot& slot = slots_[static_cast<std::size_t>(at)];
    const auto now = now_();
    if (now - slot.lastPoll >= pollGap)
        slot.pollStart = now;
    slot.lastPoll = now;
    return slot.channelMark;
}

int WebSessions::seatForLogIn(SessionId id)
{
    const std::string_view peer = RequestPeer::current();
    const auto now = now_();
    expirePending(now);
    const int at = id == remoteSessionId || id == noSession ? -1 : locate(id, peer);
    if (at < 0)
        return -1;
    if (at < slotCount)
        return slots_[static_cast<std::size_t>(at)].guiIndex;
    const int chosen = chooseForLogIn(now);
    if (chosen < 0)
        return -1;
    seat(chosen, static_cast<std::size_t>(at - slotCount), now);
    return slots_[static_cast<std::size_t>(chosen)].guiIndex;
}

WebSessions::SessionId WebSessions::renewId(SessionId id)
{
    const auto slot
        = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.age != -1 && s.id == id; });
    if (id == remoteSessionId || id == noSession || slot == slots_.end())
        return noSession;
    slot->id = freshId();
    return slot->id;
}

std::string WebSessions::checkInvariant() const
{
    std::unordered_map<std::string, int> held;
    std::unordered_map<std::string, int> heldByNetwork;
    std::set<SessionId> ids;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Pending& pending = pending_[i];
        ++held[pending.peer];
        ++heldByNetwork[pending.network];
        if (pending.network != networkOf(pending.peer))
            return "pending id of \"" + pending.peer + "\" counted in the network \"" + pending.network + "\"";
        if (pending.id < 1 || pending.id > largestId)
            return "pending id " + std::to_string(pending.id) + " out of range";
        if (!ids.insert(pending.id).second)
            return "pending id " + std::to_string(pending.id) + " held twice";
        if (i > 0 && pending.made < pending_[i - 1].made)
            return "pending ids out of order at " + std::to_string(i);
    }
    if (pending_.size() > pendingCount)
        return "pending ids: " + std::to_string(pending_.size()) + " of at most " + std::to_string(pendingCount);
    if (held != pendingPerPeer_) {
        for (const auto& [peer, count] : pendingPerPeer_) {
            const auto it = held.find(peer);
            const int actual = it == held.end() ? 0 : it->second;
            if (count != actual)
                return "address \"" + peer + "\" counted with " + std::to_string(count) + " pending ids, holds "
                    + std::to_string(actual);
        }
        return "an address holds pending ids it is not counted with";
    }
    if (heldByNetwork != pendingPerNetwork_) {
        for (const auto& [network, count] : pendingPerNetwork_) {
            const auto it = heldByNetwork.find(network);
            const int actual = it == heldByNetwork.end() ? 0 : it->second;
            if (count != actual)
                return "network \"" + network + "\" counted with " + std::to_string(count) + " pending ids, holds "
                    + std::to_string(actual);
        }
        return "a network holds pending ids it is not counted with";
    }
    for (int i = 0; i < slotCount; ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (slot.age == -1) {
            if (slot.guiIndex != -1 || slot.id != -1)
                return "never-used slot " + std::to_string(i) + " holds an id or a GuiIndex";
            continue;
        }
        if (slot.guiIndex != 2 * i + 3)
            return "slot " + std::to_string(i) + " has GuiIndex " + std::to_string(slot.guiIndex);
        if (slot.age < 0 || slot.age > ageCeiling)
            return "slot " + std::to_string(i) + " has age " + std::to_string(slot.age);
        if (slot.id < 1 || slot.id > largestId)
            return "slot " + std::to_string(i) + " holds id " + std::to_string(slot.id);
        if (!ids.insert(slot.id).second)
            return "id " + std::to_string(slot.id) + " of slot " + std::to_string(i) + " held twice";
    }
    if (misses_.size() > maxMissingAddresses)
        return "addresses with unknown ids: " + std::to_string(misses_.size());
    if (missAllowance_ > missBurst)
        return "the allowance of unknown ids exceeds its burst";
    return {};
}
