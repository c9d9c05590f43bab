#include "soundcard/SoundcardClaims.h"

#include <algorithm>

bool SoundcardIdentity::sharesOutputWith(const SoundcardIdentity& other) const noexcept
{
    if (!device.empty() && hostApi == other.hostApi && device == other.device)
        return true;
    return std::any_of(jackPorts.begin(), jackPorts.end(), [&](const std::string& port) {
        return std::find(other.jackPorts.begin(), other.jackPorts.end(), port) != other.jackPorts.end();
    });
}

SoundcardClaims::Guest& SoundcardClaims::guestOf(Member& member)
{
    const auto found
        = std::find_if(guests_.begin(), guests_.end(), [&](const Guest& g) { return g.member == &member; });
    if (found != guests_.end())
        return *found;
    guests_.push_back(Guest{&member, {}, false});
    return guests_.back();
}

bool SoundcardClaims::claim(Member& member, Role role, const SoundcardIdentity& device, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    if (role == Role::guest) {
        Guest& guest = guestOf(member);
        guest.holds = !feedDevice_.sharesOutputWith(device);
        guest.device = guest.holds ? device : SoundcardIdentity{};
        return guest.holds;
    }

    const bool changed = !(feedDevice_ == device);
    feedDevice_ = device;
    const auto sharing = [&](const Guest& g) { return g.holds && g.device.sharesOutputWith(device); };
    for (Guest& g : guests_) {
        // Those on the device leave it; those refused another one ask again.
        if (sharing(g) || (changed && !g.holds))
            g.member->reconsiderDevice();
    }
    return released_.wait_for(lock, wait, [&] { return std::none_of(guests_.begin(), guests_.end(), sharing); });
}

void SoundcardClaims::release(Member& member)
{
    std::lock_guard lock(mutex_);
    for (Guest& g : guests_) {
        if (g.member == &member) {
            g.holds = false;
            g.device = {};
        }
    }
    released_.notify_all();
}

void SoundcardClaims::leave(Member& member)
{
    std::lock_guard lock(mutex_);
    std::erase_if(guests_, [&](const Guest& g) { return g.member == &member; });
    released_.notify_all();
}

SoundcardIdentity SoundcardClaims::feedDevice() const
{
    std::lock_guard lock(mutex_);
    return feedDevice_;
}
