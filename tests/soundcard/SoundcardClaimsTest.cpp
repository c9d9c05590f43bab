// The stream that feeds the transmitter keeps its device: other streams are refused it, leave it
// when it claims it, and hear when its claim changes.
#include "soundcard/SoundcardClaims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Role = SoundcardClaims::Role;
using Answer = SoundcardClaims::Answer;

const std::string jack = "JACK Audio Connection Kit";
const SoundcardIdentity jackSystem{jack, "system", true};
const SoundcardIdentity alsaCard{"ALSA", "HDA Intel PCH: ALC892 Analog (hw:0,0)", false};
const SoundcardIdentity alsaUsb{"ALSA", "USB Audio: - (hw:1,0)", false};

TEST(SoundcardIdentityTest, SharesAnOutputWhenItIsTheSameDeviceOrCanFeedTheSamePort)
{
    struct Case {
        SoundcardIdentity a;
        SoundcardIdentity b;
        bool shared;
    };
    const std::vector<Case> cases{
        {alsaCard, alsaCard, true},
        {alsaCard, alsaUsb, false},
        // The same name on another host interface is another device.
        {{"ALSA", "system", false}, jackSystem, false},
        // JACK's pattern for "system" also finds the ports of "mysystem", and its pattern for
        // "sys.em" (any character for the dot) those of "system".
        {jackSystem, {jack, "mysystem", true}, true},
        {jackSystem, {jack, "sys.em", true}, true},
        {jackSystem, {jack, "system2", true}, false},
        {jackSystem, {jack, "firewire_pcm", true}, false},
        // A name that is no valid pattern is compared as text (and the other's pattern "b:" does
        // find the ports "a(b:...").
        {{jack, "a(b", true}, {jack, "xa(b", true}, true},
        {{jack, "a(b", true}, {jack, "b", true}, true},
        {{jack, "a(b", true}, {jack, "c", true}, false},
        // Nothing known of a device shares nothing.
        {{}, {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.sharesOutputWith(c.b), c.shared) << c.a.device << " / " << c.b.device;
        EXPECT_EQ(c.b.sharesOutputWith(c.a), c.shared) << c.b.device << " / " << c.a.device;
    }
}

// A member that counts what it was told; as a stream's thread would, it may let go of its device
// when told (on another thread, as the claims' caller waits meanwhile).
struct Member : SoundcardClaims::Member {
    void reconsiderDevice() noexcept override { ++told; }
    void askAgain() noexcept override { ++asked; }
    std::atomic<int> told{0};
    std::atomic<int> asked{0};
};

// One listing of the devices for the cases that are not about listings: the feed settles on it
// after each claim, as its stream does after each attempt.
constexpr std::uint64_t listing = 1;

bool feedClaims(
    SoundcardClaims& claims, Member& feed, const SoundcardIdentity& device, std::chrono::milliseconds wait = 0ms)
{
    const bool granted = claims.claim(feed, Role::feed, device, listing, wait) == Answer::granted;
    claims.settle(listing);
    return granted;
}

bool guestGets(SoundcardClaims& claims, Member& guest, const SoundcardIdentity& device)
{
    return claims.claim(guest, Role::guest, device, listing) == Answer::granted;
}

TEST(SoundcardClaimsTest, AGuestIsRefusedTheFeedsDeviceAndGrantedAnother)
{
    SoundcardClaims claims;
    Member feed;
    Member guest;
    EXPECT_TRUE(feedClaims(claims, feed, jackSystem, 0ms));
    EXPECT_FALSE(guestGets(claims, guest, jackSystem));
    EXPECT_TRUE(guestGets(claims, guest, alsaCard));
    EXPECT_EQ(claims.feedDevice(), jackSystem);
    // A claim stands while the feed is closed between opens: it will open the device again.
    claims.release(feed);
    EXPECT_FALSE(guestGets(claims, guest, jackSystem));
    // A guest refused one device and granted another is not told about its refusal again.
    EXPECT_EQ(guest.told.load(), 0);
}

TEST(SoundcardClaimsTest, TheFeedTakesAGuestsDeviceOnlyOnceTheGuestHasClosedIt)
{
    SoundcardClaims claims;
    Member feed;
    Member guest;
    ASSERT_TRUE(guestGets(claims, guest, alsaCard));
    std::atomic<bool> claimed{false};
    std::thread feedThread([&] {
        EXPECT_TRUE(feedClaims(claims, feed, alsaCard, 10s));
        claimed = true;
    });
    // The guest is told, and the feed waits for it.
    while (guest.told.load() == 0)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(claimed.load());
    claims.release(guest);
    feedThread.join();
    EXPECT_TRUE(claimed.load());
    EXPECT_EQ(guest.told.load(), 1);
    EXPECT_FALSE(guestGets(claims, guest, alsaCard));
}

TEST(SoundcardClaimsTest, AFeedWhoseGuestDoesNotLeaveInTimeIsToldSo)
{
    SoundcardClaims claims;
    Member feed;
    Member guest;
    ASSERT_TRUE(guestGets(claims, guest, alsaCard));
    EXPECT_FALSE(feedClaims(claims, feed, alsaCard, 30ms));
    // A guest on another device is left alone.
    Member other;
    ASSERT_TRUE(guestGets(claims, other, alsaUsb));
    claims.release(guest);
    EXPECT_TRUE(feedClaims(claims, feed, alsaCard, 0ms));
    EXPECT_EQ(other.told.load(), 0);
}

// The claim outlives the feed's stream: the card stays wired to the transmitter while the output
// is rebuilt (a switch of the output mode) until a feed claims another card. Refused guests ask
// again when the claim changes, not at a reopen of the same card.
TEST(SoundcardClaimsTest, TheClaimStandsUntilAFeedClaimsAnotherDevice)
{
    SoundcardClaims claims;
    Member guest;
    {
        Member feed;
        ASSERT_TRUE(feedClaims(claims, feed, alsaCard, 0ms));
        ASSERT_FALSE(guestGets(claims, guest, alsaCard));
        ASSERT_TRUE(feedClaims(claims, feed, alsaCard, 0ms));
        EXPECT_EQ(guest.told.load(), 0);
        claims.leave(feed);
    }
    EXPECT_FALSE(guestGets(claims, guest, alsaCard));
    EXPECT_EQ(guest.told.load(), 0);

    Member rebuilt;
    ASSERT_TRUE(feedClaims(claims, rebuilt, alsaUsb, 0ms));
    EXPECT_EQ(guest.told.load(), 1);
    EXPECT_TRUE(guestGets(claims, guest, alsaCard));
    EXPECT_EQ(claims.feedDevice(), alsaUsb);
}

// Numbers and the default device hold for one listing of the devices. In a program with a feed, a
// guest opens nothing on a listing until the feed has made its attempt there, whatever came of it
// (opened, failed, or found no card at all): before that nobody knows which device the feed will
// play on (a sound server that has just appeared is the new default). A guest that resolved its
// number on a listing already replaced asks again at once.
TEST(SoundcardClaimsTest, AGuestWaitsUntilTheFeedHasMadeItsAttemptOnTheListingItAsksOn)
{
    SoundcardClaims claims;
    Member feed;
    Member guest;
    claims.expectFeed();
    EXPECT_EQ(claims.claim(guest, Role::guest, alsaCard, 1), Answer::waitForFeed);
    // The claim alone is not the end of the feed's attempt: the guest is told when it is.
    ASSERT_EQ(claims.claim(feed, Role::feed, jackSystem, 1), Answer::granted);
    EXPECT_EQ(guest.asked.load(), 0);
    claims.settle(1);
    EXPECT_EQ(guest.asked.load(), 1);
    EXPECT_EQ(claims.claim(guest, Role::guest, jackSystem, 1), Answer::refused);
    EXPECT_EQ(claims.claim(guest, Role::guest, alsaCard, 1), Answer::granted);

    // A new listing: the guest on it waits again. The feed found no card there, which settles it
    // too, and its claim stands.
    EXPECT_EQ(claims.claim(guest, Role::guest, jackSystem, 2), Answer::waitForFeed);
    claims.settle(2);
    EXPECT_EQ(guest.asked.load(), 2);
    EXPECT_EQ(claims.settledListing(), 2u);
    EXPECT_EQ(claims.claim(guest, Role::guest, jackSystem, 2), Answer::refused);
    // A number from the listing before: asked again at once, on the listing of now.
    EXPECT_EQ(claims.claim(guest, Role::guest, alsaCard, 1), Answer::waitForFeed);
    EXPECT_EQ(guest.asked.load(), 3);
    // A late end of an older attempt settles nothing new.
    claims.settle(1);
    EXPECT_EQ(claims.settledListing(), 2u);
    EXPECT_EQ(claims.claim(guest, Role::guest, alsaCard, 2), Answer::granted);
    // Waiting is no refusal: the guest was never told to close anything.
    EXPECT_EQ(guest.told.load(), 0);
}

// A guest waits only while the feed is expected: once it has stopped (or will not start), the
// guests that wait are told to ask again and wait no more. Its claim stands, and moves to the
// device a guest finds the stopped feed would play on for a listing (the other guests are told as
// for a feed's claim); a feed expected again (started anew) makes the next listing wait.
TEST(SoundcardClaimsTest, AGuestWaitsForNoStoppedFeedButKeepsOffTheDeviceItWouldPlayOn)
{
    SoundcardClaims claims;
    Member feed;
    Member guest;
    Member other;
    ASSERT_TRUE(feedClaims(claims, feed, jackSystem));
    EXPECT_FALSE(claims.idleFeedNumber());
    EXPECT_EQ(claims.claim(guest, Role::guest, alsaCard, 2), Answer::waitForFeed);
    claims.feedStopped(-1);
    EXPECT_EQ(guest.asked.load(), 1);
    EXPECT_EQ(claims.idleFeedNumber(), std::optional<int>(-1));
    EXPECT_EQ(claims.claim(guest, Role::guest, jackSystem, 2), Answer::refused);
    ASSERT_EQ(claims.claim(other, Role::guest, alsaUsb, 2), Answer::granted);

    // On listing 3 the stopped feed would play on the USB card: the guest there is told to leave
    // it, the asking guest is not told (it claims next), and the JACK device is free.
    claims.idleFeedChose(guest, alsaUsb, 3);
    EXPECT_EQ(claims.feedDevice(), alsaUsb);
    EXPECT_EQ(other.told.load(), 1);
    EXPECT_EQ(guest.told.load(), 0);
    EXPECT_EQ(claims.claim(guest, Role::guest, jackSystem, 3), Answer::granted);
    // A late finding for an older listing changes nothing.
    claims.idleFeedChose(guest, alsaCard, 2);
    EXPECT_EQ(claims.feedDevice(), alsaUsb);

    claims.expectFeed();
    EXPECT_FALSE(claims.idleFeedNumber());
    claims.idleFeedChose(guest, alsaCard, 4);
    EXPECT_EQ(claims.feedDevice(), alsaUsb) << "a feed that is expected chooses for itself";
    EXPECT_EQ(claims.claim(guest, Role::guest, alsaCard, 4), Answer::waitForFeed);
}

// Without a feed (a program, or a test, with guests only) a guest waits for nobody; the first
// claim of a feed makes every later listing wait for it.
TEST(SoundcardClaimsTest, AGuestWaitsOnlyInAProgramThatHasAFeed)
{
    SoundcardClaims claims;
    Member guest;
    EXPECT_EQ(claims.claim(guest, Role::guest, jackSystem, 5), Answer::granted);
    Member feed;
    ASSERT_EQ(claims.claim(feed, Role::feed, alsaCard, 5), Answer::granted);
    EXPECT_EQ(claims.claim(guest, Role::guest, jackSystem, 6), Answer::waitForFeed);
}

} // namespace
