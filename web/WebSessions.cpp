#include "web/WebSessions.h"

#include "web/RequestPeer.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

WebSessions::WebSessions(SessionHooks* hooks, RandomSource random, TimeSource now)
    : hooks_(hooks)
    , random_(std::move(random))
    , now_(std::move(now))
{
    if (!now_)
        now_ = [] { return std::chrono::steady_clock::now(); };
    if (!random_) {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium cannot be initialised");
        random_ = [] {
            std::uint64_t value = 0;
            randombytes_buf(&value, sizeof value);
            return value;
        };
    }
}

void WebSessions::ageAll() noexcept
{
    for (auto& slot : slots_) {
        if (slot.age != -1 && slot.age < ageCeiling)
            ++slot.age;
    }
}

int WebSessions::findSession(SessionId id)
{
    if (id == remoteSessionId)
        return remoteGuiIndex;
    ageAll();
    const std::string_view peer = RequestPeer::current();
    const auto now = now_();
    // The program's own lookups (no peer) find any session; a client's only its own.
    const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return slot.age != -1 && slot.id == id && (peer.empty() || slot.peer.empty() || slot.peer == peer);
    });
    // While the address waits after unknown ids, the sessions it holds are still found: whoever
    // shares the address (a stale tab, a script, a stranger behind the same router) must not take
    // the operator's page from under it, nor the session it was just given.
    const bool braked = !peer.empty() && !mayLookUp(peer, now);
    if (found == slots_.end() || (braked && found->peer != peer)) {
        if (braked)
            ++refusedUnchecked_;
        else if (!peer.empty())
            missed(peer, now);
        return -1;
    }
    found->age = 0;
    found->lastUsed = now;
    return found->guiIndex;
}

bool WebSessions::mayLookUp(std::string_view peer, std::chrono::steady_clock::time_point now)
{
    using Seconds = std::chrono::duration<double>;
    if (allowanceTime_ != std::chrono::steady_clock::time_point{}) {
        missAllowance_ = std::min(missBurst, missAllowance_ + Seconds(now - allowanceTime_).count() * missesPerSecond);
    }
    allowanceTime_ = now;
    const auto it = misses_.find(peer);
    if (it != misses_.end() && now < it->second.until)
        return false;
    if (missAllowance_ >= 1)
        return true;
    // The allowance in all is spent: only an address that holds a session is checked (and finds
    // at most its own) until it has grown again.
    return std::any_of(
        slots_.begin(), slots_.end(), [&](const Slot& slot) { return slot.age != -1 && slot.peer == peer; });
}

void WebSessions::missed(std::string_view peer, std::chrono::steady_clock::time_point now)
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
    // 1 to largestId; a collision with any slot's id moves on by one, wrapping past largestId to
    // 1, so ids stay unique and never 0 or -1.
    SessionId id = static_cast<SessionId>(random_() & static_cast<std::uint64_t>(largestId));
    const auto taken = [&](SessionId candidate) {
        return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& slot) { return slot.id == candidate; });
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

bool WebSessions::kept(const Slot& slot, std::chrono::steady_clock::time_point now) const
{
    if (hooks_ == nullptr)
        return false;
    return (now - slot.lastUsed < keepAlive && hooks_->loggedIn(slot.guiIndex))
        || (now - slot.lastUsed < loginKeep && hooks_->loggingIn(slot.guiIndex));
}

int WebSessions::chooseSlot(std::string_view peer, std::chrono::steady_clock::time_point now) const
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
        int anonymous = 0;
        for (const Slot& slot : slots_)
            anonymous += slot.age != -1 && slot.peer == peer && !loggedIn(slot.guiIndex) ? 1 : 0;
        if (anonymous >= anonymousPerAddress) {
            const int own = oldest(
                [&](const Slot& slot) { return slot.peer == peer && !loggedIn(slot.guiIndex) && !kept(slot, now); });
            if (own >= 0)
                return own;
        }
    }
    for (int i = 0; i < slotCount; ++i) {
        if (slots_[static_cast<std::size_t>(i)].age == -1)
            return i;
    }
    return oldest([&](const Slot& slot) { return !kept(slot, now); });
}

WebSessions::SessionId WebSessions::createSession()
{
    const std::string_view peer = RequestPeer::current();
    const int chosen = chooseSlot(peer, now_());
    if (chosen < 0)
        return noSession;

    const SessionId id = freshId();
    auto& slot = slots_[static_cast<std::size_t>(chosen)];
    slot.id = id;
    slot.guiIndex = 2 * chosen + 3;
    slot.age = 0;
    slot.peer = std::string(peer);
    const int guiIndex = slot.guiIndex;
    if (hooks_ != nullptr)
        hooks_->sessionCreated(guiIndex);
    // The creation's own lookup: every slot ages, the new one is the youngest. It is no client's
    // guess, so no brake applies.
    ageAll();
    slot.age = 0;
    slot.lastUsed = now_();
    return id;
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
