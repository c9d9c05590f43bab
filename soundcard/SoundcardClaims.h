#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A sound-card device by what the library calls it, so that the same card is recognised in every
// scan and every copy of the library, whatever number it has there.
struct SoundcardIdentity {
    std::string hostApi; // "ALSA", "JACK Audio Connection Kit"
    std::string device; // "HDA Intel PCH: ALC892 Analog (hw:0,0)", "system"
    bool jack = false; // a device of the JACK interface

    // Whether audio played on one could be heard with audio played on the other: the same device,
    // or on JACK two devices that can feed one port. The library connects an output on the JACK
    // device "D" to the server's input ports that the pattern "D:.*" finds, searched without an
    // anchor: "system" also takes the ports of a device "mysystem" (and those may come first).
    bool sharesOutputWith(const SoundcardIdentity& other) const;
    bool operator==(const SoundcardIdentity&) const = default;
};

// Keeps the streams of one sound-card library apart: the device that a stream feeding the
// transmitter has opened, or opens next, is never open in any other stream of the program, whose
// audio would otherwise go on air mixed into the MPX (on JACK the server sums every port connected
// to a playback port).
//
// The feed has the right of way. It claims its device before every open (after a default fallback
// or on a fresh copy of the library alike, it claims the device it actually opens), and the claim
// stands until a feed claims another device: while the feed is closed between opens, and while
// its stream is replaced (a switch of the output mode), the card is still wired to the
// transmitter. When the feed claims a guest's device, the guest is told to close it, and the feed
// opens only once it has (or once the wait ran out, since a transmitter without its feed is worse).
//
// Device numbers and defaults are only good for one listing of the devices (a scan of the library,
// numbered by PortaudioWrapper::deviceScans): after a new listing the device the feed will play on
// may be another one (a sound server that appeared is the new default), and nobody knows which
// until the feed has resolved its own choice on that listing. So while a feed is expected (from
// expectFeed or any feed's claim until feedStopped), a guest that asks on a listing the feed has
// not yet settled on waits: it opens nothing until the feed's attempt on that listing is over
// (opened, failed, or found no device at all; settle), and is then told to ask again. A feed that
// has stopped, or will not start (the decoder switched off, an output that could not be built),
// makes no attempt: a guest then waits for nothing, but finds on its own listing the device the
// feed would play on there (idleFeedNumber, idleFeedChose), which becomes the claimed one, so
// that the transmitter's card stays the feed's while the feed is silent. A guest is refused a
// device that shares an output with the claimed one. Refused guests are told when the claim
// changes, so that they ask again.
//
// Called on the streams' own threads; members are called back under the lock.
class SoundcardClaims {
public:
    enum class Role {
        feed, // carries the MPX to the transmitter
        guest, // must never share the feed's device
    };

    enum class Answer {
        granted, // open it
        refused, // a guest: the device shares an output with the feed's; a feed: a guest still holds it
        waitForFeed, // a guest: the feed has not settled on this listing yet; it is told when it has
    };

    // A stream that takes part, as the claims call it back.
    class Member {
    public:
        // Close the device (if open) and ask again before the next open: a feed claimed the
        // device, or the feed's claim changed while this guest was refused. Must only set flags
        // and wake the stream's thread.
        virtual void reconsiderDevice() noexcept = 0;
        // Ask again now: the feed settled on the listing this guest waited for (a waiting guest
        // keeps asking at its own pace too, so this only hurries it). Must only wake the thread.
        virtual void askAgain() noexcept = 0;

    protected:
        ~Member() = default;
    };

    SoundcardClaims() = default;
    SoundcardClaims(const SoundcardClaims&) = delete;
    SoundcardClaims& operator=(const SoundcardClaims&) = delete;

    // A stream that feeds the transmitter runs or is about to: from now on guests wait for it on
    // every listing (see above), also before its first claim.
    void expectFeed();
    // The feed has stopped, or will not start, with `number` as its device number (-1 or any
    // number that names no device: the default output): guests no longer wait for it (those
    // waiting are told to ask again). Its claim stands.
    void feedStopped(int number);
    // While no feed is expected after one stopped: its number, for a guest to find the device
    // it would play on (see above). Empty while a feed is expected, or before any stopped.
    std::optional<int> idleFeedNumber() const;
    // The guest `asking` found that the stopped feed would play on `device` on `listing`: the
    // claim moves there (the other guests are told, as for a feed's claim), unless a feed is
    // expected again or a newer listing was settled meanwhile.
    void idleFeedChose(Member& asking, const SoundcardIdentity& device, std::uint64_t listing);

    // Before `member` opens `device`, resolved on the devices of `listing`. A feed makes it the
    // claimed device, tells every guest that holds a device sharing an output with it to close
    // that, and waits for them at most `wait`: refused when one still holds it then. A guest is
    // granted the device (and recorded as holding it) when the feed has settled on `listing` and
    // the device shares no output with the claimed one; refused otherwise, or told to wait.
    Answer claim(Member& member, Role role, const SoundcardIdentity& device, std::uint64_t listing,
        std::chrono::milliseconds wait = std::chrono::milliseconds{0});
    // The feed's attempt to open on `listing` is over, whatever came of it; guests waiting for it
    // are told to ask again.
    void settle(std::uint64_t listing);
    // A guest's device is closed (or was never opened).
    void release(Member& member);
    // `member` goes; a feed's claim stands.
    void leave(Member& member);

    // The claimed device (empty before the first claim); for status and tests.
    SoundcardIdentity feedDevice() const;
    // The latest listing the feed settled on (0 before the first).
    std::uint64_t settledListing() const;

private:
    struct Guest {
        Member* member = nullptr;
        SoundcardIdentity device; // held
        bool holds = false; // has `device` open or is opening it
        std::uint64_t waitsFor = 0; // the listing it waits for the feed to settle on; 0: none
    };

    Guest& guestOf(Member& member);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    SoundcardIdentity feedDevice_;
    bool feedExpected_ = false;
    std::optional<int> idleFeedNumber_; // set by feedStopped, cleared by expectFeed
    std::uint64_t settledListing_ = 0;
    std::vector<Guest> guests_;
};
