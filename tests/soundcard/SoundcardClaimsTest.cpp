// The stream that feeds the transmitter keeps its device: other streams are refused it, leave it
// when it claims it, and hear when its claim changes.
#include "soundcard/SoundcardClaims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Role = SoundcardClaims::Role;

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
    std::atomic<int> told{0};
};

TEST(SoundcardClaimsTest, AGuestIsRefusedTheFeedsDeviceAndGrantedAnother)
{
    SoundcardClaims claims;
    Member feed;
    Member guest;
    EXPECT_TRUE(claims.claim(feed, Role::feed, jackSystem, 0ms));
    EXPECT_FALSE(claims.claim(guest, Role::guest, jackSystem, 0ms));
    EXPECT_TRUE(claims.claim(guest, Role::guest, alsaCard, 0ms));
    EXPECT_EQ(claims.feedDevice(), jackSystem);
    // A claim stands while the feed is closed between opens: it will open the device again.
    claims.release(feed);
    EXPECT_FALSE(claims.claim(guest, Role::guest, jackSystem, 0ms));
    // A guest refused one device and granted another is not told about its refusal again.
    EXPECT_EQ(guest.told.load(), 0);
}

TEST(SoundcardClaimsTest, TheFeedTakesAGuestsDeviceOnlyOnceTheGuestHasClosedIt)
{
    SoundcardClaims claims;
    Member feed;
    Member guest;
    ASSERT_TRUE(claims.claim(guest, Role::guest, alsaCard, 0ms));
    std::atomic<bool> claimed{false};
    std::thread feedThread([&] {
        EXPECT_TRUE(claims.claim(feed, Role::feed, alsaCard, 10s));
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
    EXPECT_FALSE(claims.claim(guest, Role::guest, alsaCard, 0ms));
}

TEST(SoundcardClaimsTest, AFeedWhoseGuestDoesNotLeaveInTimeIsToldSo)
{
    SoundcardClaims claims;
    Member feed;
    Member guest;
    ASSERT_TRUE(claims.claim(guest, Role::guest, alsaCard, 0ms));
    EXPECT_FALSE(claims.claim(feed, Role::feed, alsaCard, 30ms));
    // A guest on another device is left alone.
    Member other;
    ASSERT_TRUE(claims.claim(other, Role::guest, alsaUsb, 0ms));
    claims.release(guest);
    EXPECT_TRUE(claims.claim(feed, Role::feed, alsaCard, 0ms));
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
        ASSERT_TRUE(claims.claim(feed, Role::feed, alsaCard, 0ms));
        ASSERT_FALSE(claims.claim(guest, Role::guest, alsaCard, 0ms));
        ASSERT_TRUE(claims.claim(feed, Role::feed, alsaCard, 0ms));
        EXPECT_EQ(guest.told.load(), 0);
        claims.leave(feed);
    }
    EXPECT_FALSE(claims.claim(guest, Role::guest, alsaCard, 0ms));
    EXPECT_EQ(guest.told.load(), 0);

    Member rebuilt;
    ASSERT_TRUE(claims.claim(rebuilt, Role::feed, alsaUsb, 0ms));
    EXPECT_EQ(guest.told.load(), 1);
    EXPECT_TRUE(claims.claim(guest, Role::guest, alsaCard, 0ms));
    EXPECT_EQ(claims.feedDevice(), alsaUsb);
}

} // namespace
