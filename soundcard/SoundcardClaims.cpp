#include "soundcard/SoundcardClaims.h"

#include <algorithm>
#include <regex>

namespace {

// Whether the library's pattern for a JACK device's ports, "<device>:.*", searched as JACK searches
// (an extended regular expression, unanchored), finds a port of the device `other`: a port name
// starts with its device's name and a colon. A name that is no valid expression is taken as text.
bool patternTakesPortsOf(const std::string& device, const std::string& other)
{
    const std::string port = other + ":";
    try {
        return std::regex_search(port, std::regex(device + ":", std::regex::extended));
    } catch (const std::regex_error&) {
        return port.find(device + ":") != std::string::npos;
    }
}

} // namespace

bool SoundcardIdentity::sharesOutputWith(const SoundcardIdentity& other) const
{
    if (device.empty() || other.device.empty() || hostApi != other.hostApi)
        return false;
    if (device == other.device)
        return true;
    return jack && other.jack
        && (patternTakesPortsOf(device, other.device) || patternTakesPortsOf(other.device, device));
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
