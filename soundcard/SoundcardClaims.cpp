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
    guests_.push_back(Guest{&member, {}, false, 0});
    return guests_.back();
}

void SoundcardClaims::expectFeed()
{
    std::lock_guard lock(mutex_);
    feedExpected_ = true;
    idleFeedNumber_.reset();
}

void SoundcardClaims::feedStopped(int number)
{
    std::lock_guard lock(mutex_);
    feedExpected_ = false;
    idleFeedNumber_ = number;
    for (Guest& g : guests_) {
        if (g.waitsFor != 0) {
            g.waitsFor = 0;
            g.member->askAgain();
        }
    }
}

std::optional<int> SoundcardClaims::idleFeedNumber() const
{
    std::lock_guard lock(mutex_);
    return idleFeedNumber_;
}

void SoundcardClaims::idleFeedChose(Member& asking, const SoundcardIdentity& device, std::uint64_t listing)
{
    std::lock_guard lock(mutex_);
    if (feedExpected_ || !idleFeedNumber_ || listing < settledListing_ || device.device.empty())
        return;
    settledListing_ = listing;
    if (feedDevice_ == device)
        return;
    feedDevice_ = device;
    for (Guest& g : guests_) {
        // Those on the device leave it; those refused another one ask again (the asking guest
        // claims next anyway).
        if ((g.holds && g.device.sharesOutputWith(device)) || (!g.holds && g.waitsFor == 0 && g.member != &asking))
            g.member->reconsiderDevice();
    }
}

SoundcardClaims::Answer SoundcardClaims::claim(
    Member& member, Role role, const SoundcardIdentity& device, std::uint64_t listing, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    if (role == Role::guest) {
        Guest& guest = guestOf(member);
        guest.holds = false;
        guest.device = {};
        guest.waitsFor = 0;
        if (feedExpected_ && settledListing_ != listing) {
            // The number it resolved belongs to a listing the feed has not chosen on yet, or one
            // already replaced: ask again once the feed has settled on the latest.
            if (settledListing_ > listing)
                member.askAgain();
            else
                guest.waitsFor = listing;
            return Answer::waitForFeed;
        }
        guest.holds = !feedDevice_.sharesOutputWith(device);
        guest.device = guest.holds ? device : SoundcardIdentity{};
        return guest.holds ? Answer::granted : Answer::refused;
    }

    feedExpected_ = true;
    const bool changed = !(feedDevice_ == device);
    feedDevice_ = device;
    const auto sharing = [&](const Guest& g) { return g.holds && g.device.sharesOutputWith(device); };
    for (Guest& g : guests_) {
        // Those on the device leave it; those refused another one ask again.
        if (sharing(g) || (changed && !g.holds && g.waitsFor == 0))
            g.member->reconsiderDevice();
    }
    const bool left
        = released_.wait_for(lock, wait, [&] { return std::none_of(guests_.begin(), guests_.end(), sharing); });
    return left ? Answer::granted : Answer::refused;
}

void SoundcardClaims::settle(std::uint64_t listing)
{
    std::lock_guard lock(mutex_);
    feedExpected_ = true;
    settledListing_ = std::max(settledListing_, listing);
    for (Guest& g : guests_) {
        if (g.waitsFor != 0 && g.waitsFor <= settledListing_) {
            g.waitsFor = 0;
            g.member->askAgain();
        }
    }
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

std::uint64_t SoundcardClaims::settledListing() const
{
    std::lock_guard lock(mutex_);
    return settledListing_;
}
