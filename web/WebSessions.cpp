#include "web/WebSessions.h"

#include <sodium.h>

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
            std::uint32_t value = 0;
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

int WebSessions::findSession(std::int32_t id) noexcept
{
    if (id == remoteSessionId)
        return remoteGuiIndex;
    ageAll();
    for (auto& slot : slots_) {
        if (slot.age != -1 && slot.id == id) {
            slot.age = 0;
            slot.lastUsed = now_();
            return slot.guiIndex;
        }
    }
    return -1;
}

std::uint32_t WebSessions::draw()
{
    return random_();
}

bool WebSessions::holds(std::int32_t id, int guiIndex) const noexcept
{
    for (const auto& slot : slots_) {
        if (slot.age != -1 && slot.id == id)
            return slot.guiIndex == guiIndex;
    }
    return false;
}

bool WebSessions::kept(const Slot& slot, std::chrono::steady_clock::time_point now) const
{
    return hooks_ != nullptr && now - slot.lastUsed < keepAlive && hooks_->loggedIn(slot.guiIndex);
}

std::int32_t WebSessions::createSession()
{
    int chosen = -1;
    for (int i = 0; i < slotCount && chosen < 0; ++i) {
        if (slots_[static_cast<std::size_t>(i)].age == -1)
            chosen = i;
    }
    if (chosen < 0) {
        const auto now = now_();
        for (int i = 0; i < slotCount; ++i) {
            const Slot& slot = slots_[static_cast<std::size_t>(i)];
            if (kept(slot, now))
                continue;
            if (chosen < 0 || slot.age > slots_[static_cast<std::size_t>(chosen)].age)
                chosen = i;
        }
        if (chosen < 0)
            return noSession;
    }

    // 1 to 2^31 - 1; a collision with any slot's id (the replaced one included) moves on by one,
    // wrapping past 2^31 - 1 to 1, so ids stay unique and never 0 or -1.
    std::int32_t id = static_cast<std::int32_t>(draw() & 0x7FFFFFFFu);
    const auto taken = [&](std::int32_t candidate) {
        for (const auto& slot : slots_) {
            if (slot.id == candidate)
                return true;
        }
        return false;
    };
    if (id == 0)
        id = 1;
    while (taken(id))
        id = id == 0x7FFFFFFF ? 1 : id + 1;

    auto& slot = slots_[static_cast<std::size_t>(chosen)];
    slot.id = id;
    slot.guiIndex = 2 * chosen + 3;
    slot.age = 0;
    const int guiIndex = slot.guiIndex;
    if (hooks_ != nullptr)
        hooks_->sessionCreated(guiIndex);
    findSession(id);
    return id;
}
