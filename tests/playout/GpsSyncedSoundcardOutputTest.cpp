#include "playout/GpsSyncedSoundcardOutput.h"

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "gps/StreamGpsInfo.h"
#include "mpx/MpxChain.h"
#include "mpx/MpxOutputBuffer.h"
#include "playout/GpsSpeedController.h"
#include "playout/ZozuzoriPlayer.h"
#include "soundcard/AudioCallbackProvider.h"
#include "tests/playout/ShortChunk.h"
#include "tests/playout/SteppedOutput.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/StatusTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t nominalRate = 192'000;
constexpr std::uint32_t packetSamples = 2'040;

// Simulated time: GPS seconds since a midnight, and the computers' monotonic clock, which runs
// with GPS time from an origin of its own.
std::atomic<std::int64_t> simulatedNow_ns{0};
std::int64_t simulatedClock() noexcept
{
    return simulatedNow_ns.load(std::memory_order_relaxed);
}
constexpr double monotonicOrigin_s = 1000.0;
void setGpsTime(double gps)
{
    simulatedNow_ns = static_cast<std::int64_t>(std::llround((monotonicOrigin_s + gps) * 1e9));
}

// NMEA seconds as a receiver's reader would publish them, without a thread.
class FakeNmea : public NmeaStampSource {
public:
    std::uint32_t latestSecond() const noexcept override { return latest_; }
    bool takeStamp(std::uint32_t second, double& arrival_s) noexcept override
    {
        for (const Stamp& s : stamps_) {
            if (s.second == second) {
                arrival_s = s.arrival_s;
                return true;
            }
        }
        return false;
    }
    void arrive(std::uint32_t second, double arrival_s)
    {
        stamps_[next_] = {second, arrival_s};
        next_ = (next_ + 1) % 4;
        latest_ = second;
    }

private:
    struct Stamp {
        std::uint32_t second = 0xffff'ffffu;
        double arrival_s = 0.0;
    };
    Stamp stamps_[4];
    int next_ = 0;
    std::uint32_t latest_ = 0;
};

// The encoder: its clock runs `ppm` fast against GPS; it stamps the stream position of each GPS
// second's pulse, and its programme carries a marker there, a Gaussian of 2 samples' width
// centred exactly on the stamped (fractional) position, so that the output shows where that
// sample went. An optional tone of 1 kHz gives every sample a place in time.
struct Sender {
    double ppm = 50.0;
    double gpsAtStart = 0.0; // GPS time of stream position `start`
    std::uint64_t start = 4'200'000'000; // just below 2^32: the 32-bit stream stamps wrap during a run
    bool markers = true;
    float toneLevel = 0.0f;

    double samplesPerSecond() const { return nominalRate * (1.0 + ppm * 1e-6); }
    double positionAt(double gps) const { return static_cast<double>(start) + (gps - gpsAtStart) * samplesPerSecond(); }
    double gpsOf(double position) const
    {
        return gpsAtStart + (position - static_cast<double>(start)) / samplesPerSecond();
    }

    float sample(std::uint64_t x) const
    {
        float v = 0.0f;
        if (markers) {
            const double d = static_cast<double>(x) - positionAt(std::round(gpsOf(static_cast<double>(x))));
            if (std::fabs(d) < 12.0)
                v = static_cast<float>(0.5 * std::exp(-d * d / 8.0));
        }
        if (toneLevel != 0.0f)
            v += toneLevel * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(x % 192) / 192.0));
        return v;
    }
};

// A sound card whose blocks the test runs, on the simulated clock.
class SimulatedCard : public AudioCallbackProvider {
public:
    SimulatedCard()
        : AudioCallbackProvider(2, nominalRate, simulatedClock)
    {
        setFirstCallback(true);
    }
    void block(const float* input, float* output, std::uint32_t frames) { runCallback(input, output, frames); }
};

// One decoder site: a sound card with its own clock error, wired to a GPS receiver (pulse on input
// channel 1, NMEA seconds 0.3 s after each pulse) and fed the sender's stream with a network
// latency; the GPS-locked output on it. The card may take time to bring input in and put output
// out (frames between a block's frame count and the moment its samples are at the connectors),
// and may have its second output looped back into its second input by a cable.
class Site {
public:
    struct Options {
        double cardPpm = 0.0;
        double cardStartGps = 0.0; // GPS time of the card's frame 0
        std::uint32_t block = 1024;
        double latency_s = 0.1;
        std::int64_t inputLatency = 0; // frames
        std::int64_t outputLatency = 0; // frames
        bool loopbackCable = false;
    };

    Site(const Sender& sender, Options options)
        : sender_(sender)
        , options_(options)
        , cardRate_(nominalRate * (1.0 + options.cardPpm * 1e-6))
    {
        config.setStatusSink(std::make_shared<ZozuzoriStatus>(config));
        player = std::make_shared<ZozuzoriPlayer>(config);
        card = std::make_unique<SimulatedCard>();
        stage.reset(new GpsSyncedSoundcardOutput(card.get(), player, &stamps, &config, {&nmea, simulatedClock}));
        input_.resize(2 * options.block);
        output_.resize(2 * options.block);
        loop_.assign(static_cast<std::size_t>(options.inputLatency + options.outputLatency + options.block), 0.0f);
        const double firstGps = gpsOfFrame(0.0);
        nextPacket_ = static_cast<std::uint64_t>(std::ceil(sender.positionAt(firstGps - options.latency_s)));
        nextNmea_ = static_cast<std::int64_t>(std::floor(firstGps));
        stage->start();
    }
    ~Site()
    {
        card.reset(); // the stream goes before the stage it calls
        stage.reset();
    }

    double gpsOfFrame(double frame) const { return options_.cardStartGps + frame / cardRate_; }
    double frameOfGps(double gps) const { return (gps - options_.cardStartGps) * cardRate_; }
    double cardRate() const { return cardRate_; }
    double now() const { return gpsOfFrame(static_cast<double>(frames_)); }

    // The output frame at which the stream sample stamped with GPS second S is due: one delay after
    // the pulse, less the card's output latency. Pulse positions count from one frame before the
    // pulse search's window, so the output keeps one frame ahead of the pulse edges.
    double dueFrame(double second) const
    {
        const double delay = static_cast<double>(player->chain().settings().bufferSeconds.load())
            + static_cast<double>(config.gpsPreciseDelay.load());
        return frameOfGps(second) + delay * cardRate_ - 1.0 - static_cast<double>(options_.outputLatency);
    }

    void runUntil(double gps, const std::function<void()>& eachBlock = {})
    {
        while (now() < gps) {
            step();
            if (eachBlock)
                eachBlock();
        }
    }

    void step()
    {
        const double t = now();
        setGpsTime(t);
        deliverPackets(t);
        deliverNmea(t);
        makeInput();
        {
            zoztest::AllocationScope scope;
            card->block(input_.data(), output_.data(), options_.block);
            callbackAllocations += scope.count();
        }
        findMarkers();
        for (std::uint32_t i = 0; i < options_.block; ++i)
            loop_[static_cast<std::size_t>(frames_ + i) % loop_.size()] = output_[2 * i + 1];
        frames_ += options_.block;
    }

    // The output frame (fractional) of each marker played so far.
    std::vector<double> markers;
    // Both channels of every output frame, when recording.
    bool record = false;
    std::vector<float> recorded;
    std::vector<float> recordedSecond;
    std::int64_t recordStart = -1;

    bool pulsesOn = true;
    bool nmeaOn = true;
    // Heap allocations made by the sound-card callback (the stage's whole block).
    std::uint64_t callbackAllocations = 0;

    ZozuzoriInstanceConfig config;
    std::shared_ptr<ZozuzoriPlayer> player;
    StreamGpsInfo stamps;
    FakeNmea nmea;
    std::unique_ptr<SimulatedCard> card;
    std::unique_ptr<GpsSyncedSoundcardOutput> stage;

    const GpsStatusRecord& status() const { return stage->status(); }
    // The status words as the pages read them from the instance configuration.
    std::uint32_t word(int i) const { return config.gpsStatus[i].load(); }

private:
    void deliverPackets(double t)
    {
        float mpx[packetSamples];
        static const float phase[packetSamples] = {};
        while (sender_.gpsOf(static_cast<double>(nextPacket_ + packetSamples - 1)) + options_.latency_s <= t) {
            for (std::uint32_t i = 0; i < packetSamples; ++i)
                mpx[i] = sender_.sample(nextPacket_ + i);
            player->outputBuffer().write(nextPacket_ & 0xffff'ffffu, mpx, phase, packetSamples);
            // The stamp of each second whose pulse falls into this packet.
            const auto first = static_cast<std::int64_t>(std::ceil(sender_.gpsOf(static_cast<double>(nextPacket_))));
            for (std::int64_t s = first;; ++s) {
                const double x = sender_.positionAt(static_cast<double>(s));
                if (x >= static_cast<double>(nextPacket_ + packetSamples))
                    break;
                const double whole = std::floor(x);
                stamps.publish(static_cast<std::uint32_t>(s % 86'400), static_cast<std::uint64_t>(whole), x - whole);
            }
            nextPacket_ += packetSamples;
        }
    }

    void deliverNmea(double t)
    {
        while (static_cast<double>(nextNmea_) + 0.3 <= t) {
            if (nmeaOn)
                nmea.arrive(static_cast<std::uint32_t>(nextNmea_ % 86'400),
                    monotonicOrigin_s + static_cast<double>(nextNmea_) + 0.3);
            ++nextNmea_;
        }
    }

    // Input channel 1: a pulse of 0.5 for 10 ms at every GPS second, its edges rising and falling
    // over 4 frames around their exact (fractional) frame positions. Channel 2: what the second
    // output played the loop's latency before, or silence.
    void makeInput()
    {
        const std::uint32_t n = options_.block;
        std::fill(input_.begin(), input_.end(), 0.0f);
        if (options_.loopbackCable) {
            const std::int64_t loop = options_.inputLatency + options_.outputLatency;
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::int64_t played = frames_ + i - loop;
                input_[2 * i + 1] = played >= 0 ? loop_[static_cast<std::size_t>(played) % loop_.size()] : 0.0f;
            }
        }
        if (!pulsesOn)
            return;
        const auto f0 = static_cast<double>(frames_);
        const double latest = std::floor(gpsOfFrame(f0 + n + 4.0));
        for (double second : {latest - 1.0, latest}) {
            const double edge = frameOfGps(second) + static_cast<double>(options_.inputLatency);
            const double fall = edge + 0.01 * cardRate_;
            if (edge - 2.0 > f0 + n || fall + 2.0 < f0)
                continue;
            for (std::uint32_t i = 0; i < n; ++i) {
                const double f = f0 + i;
                auto rise = [](double x) {
                    return x <= -2.0 ? 0.0 : x >= 2.0 ? 1.0 : 0.5 + 0.5 * std::sin(M_PI * x / 4.0);
                };
                input_[2 * i] += static_cast<float>(0.5 * rise(f - edge) * (1.0 - rise(f - fall)));
            }
        }
    }

    void findMarkers()
    {
        for (std::uint32_t i = 0; i < options_.block; ++i) {
            const float y = output_[2 * i];
            const auto frame = static_cast<double>(frames_ + i);
            if (record) {
                if (recordStart < 0)
                    recordStart = frames_ + i;
                recorded.push_back(y);
                recordedSecond.push_back(output_[2 * i + 1]);
            }
            if (y > 0.005f) {
                weight_ += y;
                weighted_ += y * frame;
            } else if (weight_ > 0.0) {
                if (weight_ > 1.0) // a whole marker (2.5), not a resampling ripple
                    markers.push_back(weighted_ / weight_);
                weight_ = weighted_ = 0.0;
            }
        }
    }

    const Sender& sender_;
    const Options options_;
    const double cardRate_;
    std::int64_t frames_ = 0;
    std::uint64_t nextPacket_;
    std::int64_t nextNmea_;
    std::vector<float> input_;
    std::vector<float> output_;
    std::vector<float> loop_; // the second output's recent frames, for the cable
    double weight_ = 0.0;
    double weighted_ = 0.0;
};

// The marker errors, in frames, of the markers played between two GPS times: how far each
// stamped sample left the card from the moment it was due.
std::vector<double> markerErrors(const Site& site, double fromGps, double toGps)
{
    std::vector<double> errors;
    for (double frame : site.markers) {
        const double gps = site.gpsOfFrame(frame);
        if (gps < fromGps || gps >= toGps)
            continue;
        const double delay = static_cast<double>(site.player->chain().settings().bufferSeconds.load());
        const double second = std::round(gps - delay);
        errors.push_back(frame - site.dueFrame(second));
    }
    return errors;
}

double worst(const std::vector<double>& errors)
{
    double w = 0.0;
    for (double e : errors)
        w = std::max(w, std::fabs(e));
    return w;
}

// How long the run lasts: an hour normally; instrumented builds run far slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double simulatedSpan_s = 300.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double simulatedSpan_s = 300.0;
#else
constexpr double simulatedSpan_s = 3600.0;
#endif
#else
constexpr double simulatedSpan_s = 3600.0;
#endif

// Runs a site until its output is locked (at most `limit_s` seconds); returns the GPS time of lock.
double runUntilLocked(Site& site, double limit_s)
{
    const double end = site.now() + limit_s;
    while (site.now() < end) {
        site.step();
        if (site.status().syncState == GpsStatusRecord::locked)
            return site.now();
    }
    return -1.0;
}

std::vector<StatusMessage> gpsLockMessages(ZozuzoriInstanceConfig& config)
{
    std::vector<StatusMessage> found;
    for (const StatusMessage& m : config.statusMessages.ringCopy())
        if (m.kind != STATUS_EMPTY && m.key == StatusKey::gpsLock)
            found.push_back(m);
    return found;
}

bool contains(const char* text, const std::string& part)
{
    return std::string(text).find(part) != std::string::npos;
}

} // namespace

TEST(GpsSyncedSoundcardOutputTest, LocksToGpsAndKeepsEveryStampedSampleWithinASampleOfItsMoment)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    // Ten minutes before midnight, so that the run crosses the day's wrap; the sender 50 ppm fast,
    // the sound card 60 ppm slow (the two clocks 110 ppm apart, beyond the fine window around
    // either clock alone).
    Sender sender;
    sender.ppm = 50.0;
    sender.gpsAtStart = 86'400.0 - 600.0 - 3.0;
    Site site(sender, {-60.0, 86'400.0 - 600.0, 1024, 0.1});
    auto capture = zoztest::attachCapture(site.config.logger, ZozuzoriLogger::LOG_INFO);

    const double begin = site.now();
    // Pulses are taken after half a second, reliable after eight intervals and averaged after five
    // more; the stream's stamps need two seconds; the 0.1 s the stream stood behind its moment is
    // made up at 0.5 % in 20 s, and the rest within the narrowing windows.
    const double lockedAt = runUntilLocked(site, 180.0);
    ASSERT_GT(lockedAt, 0.0) << "no lock within three minutes";

    site.runUntil(begin + simulatedSpan_s);
    const auto errors = markerErrors(site, lockedAt + 2.0, begin + simulatedSpan_s);
    ASSERT_GE(errors.size(), static_cast<std::size_t>(begin + simulatedSpan_s - lockedAt - 5.0));
    EXPECT_LT(worst(errors), 1.0);
    EXPECT_EQ(site.status().syncState, GpsStatusRecord::locked) << "never lost, midnight included";

    // The status reached the pages whole: locked, pulses and NMEA paired, the stream's stamps there.
    EXPECT_EQ(site.word(2), 1u);
    EXPECT_EQ(site.word(0) & 0xffff'ff00u, 0x0101'0100u) << "pulse lock, pulses match NMEA, pulses reliable";
    EXPECT_EQ(site.word(3) & 0xff00u, 0x0100u) << "the stream has GPS";
    // Output frames per stream sample: the card's frames per second over the sender's samples.
    EXPECT_NEAR(std::bit_cast<float>(site.word(13)), (1.0 - 60e-6) / (1.0 + 50e-6), 2e-6);
    EXPECT_EQ(site.word(10), 0u) << "no seconds left to lock";

    site.config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Acquired GPS lock").size(), 1u);
    EXPECT_EQ(capture->messagesContaining("No GPS lock.").size(), 1u) << "reported once, at the start";
    const auto posted = gpsLockMessages(site.config);
    ASSERT_EQ(posted.size(), 1u) << "one standing message under the GPS key";
    EXPECT_EQ(posted[0].kind, STATUS_INFO);
    EXPECT_TRUE(contains(posted[0].text, "Acquired GPS lock"));
}

TEST(GpsSyncedSoundcardOutputTest, TheFirstBlockWithoutPulsesReportsNoLockWithItsFlags)
{
    Sender sender;
    Site site(sender, {0.0, 1000.0, 1024, 0.1});
    auto capture = zoztest::attachCapture(site.config.logger, ZozuzoriLogger::LOG_INFO);
    site.pulsesOn = false;
    site.runUntil(1003.0);
    EXPECT_EQ(site.status().syncState, GpsStatusRecord::nothingToSyncTo);
    EXPECT_FALSE(site.stage->lastPulse().valid) << "nothing to continue: no pulse is made up";
    const std::string text = "No GPS lock. NMEA: false, pulses: false, pulses are reliable: false, pulses match "
                             "nmea data: false, pulse level: false, stream has gps: false";
    const auto posted = gpsLockMessages(site.config);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].kind, STATUS_WARNING);
    EXPECT_TRUE(contains(posted[0].text, text)) << posted[0].text;
    site.config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("No GPS lock.").size(), 1u);
    EXPECT_EQ(capture->messagesContaining(text).size(), 1u);
}

TEST(GpsSyncedSoundcardOutputTest, LosingThePulseLosesTheLockAndItsReturnRegainsIt)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    Sender sender;
    sender.gpsAtStart = 5000.0 - 2.0;
    Site site(sender, {25.0, 5000.0, 1024, 0.1});
    auto capture = zoztest::attachCapture(site.config.logger);
    ASSERT_GT(runUntilLocked(site, 180.0), 0.0);
    site.callbackAllocations = 0; // from here on: lock, loss, made-up pulses, reports, return

    // The pulse cable is pulled for 20 s.
    site.pulsesOn = false;
    const double lost = site.now();
    // Made-up pulses continue the series one averaged interval after the last pulse.
    int madeUp = 0;
    GpsPulse previous = site.stage->lastPulse();
    site.runUntil(lost + 20.0, [&] {
        const GpsPulse& last = site.stage->lastPulse();
        if (last.position == previous.position && last.fraction == previous.fraction)
            return;
        if (last.madeUp) {
            ++madeUp;
            const double step = (static_cast<double>(last.position) + last.fraction)
                - (static_cast<double>(previous.position) + previous.fraction);
            EXPECT_NEAR(step, site.stage->pulses().pulseInterval(), 1e-6);
            EXPECT_EQ(last.second, (previous.second + 1) % 86'400);
        }
        previous = last;
    });
    EXPECT_GE(madeUp, 15) << "one a second while the pulses are away";
    EXPECT_EQ(site.status().syncState, GpsStatusRecord::nothingToSyncTo);
    EXPECT_FALSE(site.status().pulseLock);
    EXPECT_FALSE(site.status().pulseLevelOk) << "the envelope fell below 0.001 after about 7 s";
    auto posted = gpsLockMessages(site.config);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].kind, STATUS_WARNING);
    EXPECT_TRUE(contains(posted[0].text,
        "No GPS lock. NMEA: true, pulses: false, pulses are reliable: false, pulses match nmea data: false, pulse "
        "level: false, stream has gps: true"))
        << posted[0].text;

    // Plugged in again: eight good intervals and the aligned output takes over again.
    site.pulsesOn = true;
    const double back = site.now();
    ASSERT_GT(runUntilLocked(site, 180.0), 0.0);
    site.runUntil(site.now() + 30.0);
    EXPECT_LT(worst(markerErrors(site, site.now() - 25.0, site.now())), 1.0);
    posted = gpsLockMessages(site.config);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].kind, STATUS_INFO);
    EXPECT_TRUE(contains(posted[0].text, "Acquired GPS lock"));
    (void)back;
    EXPECT_EQ(site.callbackAllocations, 0u);

    site.config.logger.shutdown();
    const std::string lossText = "No GPS lock. NMEA: true, pulses: false, pulses are reliable: false, pulses match "
                                 "nmea data: false, pulse level: true, stream has gps: true";
    EXPECT_EQ(capture->messagesContaining("No GPS lock.").size(), 2u) << "at the start and at the loss";
    EXPECT_EQ(capture->messagesContaining(lossText).size(), 1u) << "the loss, logged as it began";
    EXPECT_EQ(capture->messagesContaining("Acquired GPS lock").size(), 2u);
    EXPECT_GE(capture->messagesContaining("Made up a pulse").size(), 1u);
}

TEST(GpsSyncedSoundcardOutputTest, WithoutNmeaTheLockedPulsesCountOnAndTheReaderMayComeBack)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    Sender sender;
    sender.gpsAtStart = 7000.0 - 2.0;
    Site site(sender, {-15.0, 7000.0, 1024, 0.1});
    auto capture = zoztest::attachCapture(site.config.logger, ZozuzoriLogger::LOG_INFO);
    ASSERT_GT(runUntilLocked(site, 180.0), 0.0);
    const double lockedAt = site.now();
    site.runUntil(lockedAt + 5.0);

    site.nmeaOn = false;
    bool stayedLocked = true;
    site.runUntil(site.now() + 30.0, [&] { stayedLocked &= site.status().syncState == GpsStatusRecord::locked; });
    EXPECT_TRUE(stayedLocked);
    EXPECT_FALSE(site.status().nmeaLock) << "no new NMEA second since the previous pulse";
    EXPECT_TRUE(site.status().pulsesMatchNmea);

    site.nmeaOn = true;
    site.runUntil(site.now() + 30.0, [&] { stayedLocked &= site.status().syncState == GpsStatusRecord::locked; });
    EXPECT_TRUE(stayedLocked);
    EXPECT_TRUE(site.status().nmeaLock);
    EXPECT_LT(worst(markerErrors(site, lockedAt + 2.0, site.now())), 1.0);

    site.config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("No GPS lock.").size(), 1u) << "only the one at the start";
    const auto moves = capture->messagesContaining("NMEA stamp");
    ASSERT_EQ(moves.size(), 1u) << "the returning seconds follow the pulses";
    EXPECT_EQ(moves[0].rfind("Synced-to NMEA stamp is outdated - moving from 0 to ", 0), 0u)
        << "only the first pulse after the start, placed from a stamp of the second before";
}

TEST(GpsSyncedSoundcardOutputTest, TheLoopBackMeasurementTakesTheCardsOwnDelayOffTheTarget)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    // A card that takes 1,500 frames to bring input in and 2,500 to put output out, its second
    // output cabled to its second input.
    Sender sender;
    sender.gpsAtStart = 3000.0 - 2.0;
    Site site(sender, {10.0, 3000.0, 1024, 0.1, 1'500, 2'500, true});
    site.config.loopbackInputChannel = 1;
    site.config.loopbackReferenceOutput = 1;
    site.record = true;
    site.runUntil(3000.0 + 2.0);
    // The second output plays the reference from its start, continuously across blocks.
    ASSERT_GE(site.recordedSecond.size(), 300'000u);
    const float* reference = site.stage->referenceSignal();
    for (std::size_t k = 0; k < site.recordedSecond.size(); ++k)
        ASSERT_EQ(site.recordedSecond[k], reference[k % LoopbackDelayMeter::referenceLength]) << k;
    site.record = false;

    // The measurement locks onto the 4,000 frames of the loop, and the output moves by them.
    site.callbackAllocations = 0;
    site.runUntil(3000.0 + 400.0);
    EXPECT_EQ(site.callbackAllocations, 0u);
    EXPECT_TRUE(site.status().loopbackLock);
    EXPECT_NEAR(site.stage->pulses().loopback().delay(), 4000.0, 0.01);
    EXPECT_NEAR(site.status().loopbackDelay, 4000.0 / nominalRate, 1e-7);
    EXPECT_EQ(site.status().syncState, GpsStatusRecord::locked);
    EXPECT_LT(worst(markerErrors(site, site.now() - 60.0, site.now())), 1.0);
}

TEST(GpsSyncedSoundcardOutputTest, TwoTransmittersFedTheSameStreamPlayTheSameSampleAtTheSameTime)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    // Two sites with their own cards (30 ppm fast, 20 ppm slow), callback sizes, network latencies
    // and start times; one programme of a 1 kHz tone.
    Sender sender;
    sender.gpsAtStart = 40'000.0 - 2.0;
    sender.markers = false;
    sender.toneLevel = 0.1f;
    Site a(sender, {30.0, 40'000.0, 1024, 0.1});
    Site b(sender, {-20.0, 40'003.7, 480, 0.25});
    ASSERT_GT(runUntilLocked(a, 180.0), 0.0);
    ASSERT_GT(runUntilLocked(b, 180.0), 0.0);
    const double from = std::max(a.now(), b.now()) + 5.0;
    a.runUntil(from);
    b.runUntil(from);
    a.record = true;
    b.record = true;
    a.runUntil(from + 10.0);
    b.runUntil(from + 9.0);

    // Each of B's samples against A's output at the same GPS time. The tone moves by at most
    // 0.1 x 2 pi / 192 = 0.0033 per frame: agreeing within 0.0017 means playing the same stream
    // sample within half a frame of each other (A's output is interpolated linearly between its
    // frames, which adds under 2e-5 for a 1 kHz tone).
    double largest = 0.0;
    for (std::size_t k = 0; k < b.recorded.size(); ++k) {
        const double gps = b.gpsOfFrame(static_cast<double>(b.recordStart + static_cast<std::int64_t>(k)));
        const double fa = a.frameOfGps(gps) - static_cast<double>(a.recordStart);
        if (fa < 0.0)
            continue; // B began recording a block earlier than A
        const auto i = static_cast<std::size_t>(std::floor(fa));
        ASSERT_LT(i + 1, a.recorded.size());
        const double w = fa - std::floor(fa);
        const double ya = a.recorded[i] * (1.0 - w) + a.recorded[i + 1] * w;
        largest = std::max(largest, std::fabs(ya - b.recorded[k]));
    }
    EXPECT_LT(largest, 0.0017);
    EXPECT_EQ(a.status().syncState, GpsStatusRecord::locked);
    EXPECT_EQ(b.status().syncState, GpsStatusRecord::locked);
}

TEST(GpsSyncedSoundcardOutputTest, AnOutputDelayBelowASecondLocksAsWell)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    // With 0.8 s of delay a pulse's moment comes 0.2 s before the next pulse: the output waits for
    // it instead of taking it as missing.
    Sender sender;
    sender.gpsAtStart = 9000.0 - 2.0;
    Site site(sender, {5.0, 9000.0, 1024, 0.1});
    site.player->chain().settings().bufferSeconds = 0.8f;
    auto capture = zoztest::attachCapture(site.config.logger);
    ASSERT_GT(runUntilLocked(site, 180.0), 0.0);
    bool stayedLocked = true;
    site.runUntil(site.now() + 60.0, [&] { stayedLocked &= site.status().syncState == GpsStatusRecord::locked; });
    EXPECT_TRUE(stayedLocked);
    EXPECT_LT(worst(markerErrors(site, site.now() - 58.0, site.now())), 1.0);
    site.config.logger.shutdown();
    EXPECT_TRUE(capture->messagesContaining("Made up a pulse").empty());
    EXPECT_EQ(capture->messagesContaining("No GPS lock.").size(), 1u);
}

TEST(GpsSyncedSoundcardOutputTest, APreciseDelayMovesTheOutputByThatMuchAndKeepsTheLock)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    Sender sender;
    sender.gpsAtStart = 11'000.0 - 2.0;
    Site site(sender, {-30.0, 11'000.0, 1024, 0.1});
    ASSERT_GT(runUntilLocked(site, 180.0), 0.0);
    site.runUntil(site.now() + 5.0);
    const auto before = markerErrors(site, site.now() - 4.0, site.now());
    ASSERT_FALSE(before.empty());

    // 20 us later: 3.84 frames. The change is made up as extra speed over one second.
    site.config.gpsPreciseDelay = 20e-6f;
    bool stayedLocked = true;
    const double changed = site.now();
    site.runUntil(changed + 20.0, [&] { stayedLocked &= site.status().syncState == GpsStatusRecord::locked; });
    EXPECT_TRUE(stayedLocked);
    // Against the moments moved by the precise delay, the markers are where they were.
    const auto after = markerErrors(site, changed + 3.0, site.now());
    ASSERT_FALSE(after.empty());
    EXPECT_LT(worst(after), 1.0);
    EXPECT_NEAR(site.stage->speedController().delayTerm(), 20e-6f, 0.0f);
}

// The GPS-locked output hands each sample to each display tap once: the MPX tap what the player
// delivers (about one stream sample per output frame, not two), the output tap channel 0 of every
// output frame as played, before and after the lock. The output tap is compared with what was
// played block by block, as the run goes: kept whole, the millions of frames of a run until the
// lock were most of the test's time under AddressSanitizer.
TEST(GpsSyncedSoundcardOutputTest, EachDisplayTapSeesEverySampleOnce)
{
    struct Recorder : SampleHook {
        void process(const float* samples, std::uint32_t count) noexcept override
        {
            seen.insert(seen.end(), samples, samples + count);
        }
        std::vector<float> seen;
    };
    struct Counter : SampleHook {
        void process(const float*, std::uint32_t count) noexcept override { seen += count; }
        std::size_t seen = 0;
    };
    Sender sender;
    sender.gpsAtStart = 15'000.0 - 2.0;
    Site site(sender, {-30.0, 15'000.0, 1024, 0.1});
    auto mpxTap = std::make_shared<Counter>();
    auto outputTap = std::make_shared<Recorder>();
    site.player->outputSettings().mpxSampleHook.store(mpxTap);
    site.player->outputSettings().outputSampleHook.store(outputTap);
    site.record = true;
    std::size_t frames = 0;
    std::size_t unequalBlocks = 0;
    std::size_t firstUnequalFrame = 0;
    auto compareBlock = [&] {
        if (outputTap->seen != site.recorded && unequalBlocks++ == 0)
            firstUnequalFrame = frames;
        frames += site.recorded.size();
        outputTap->seen.clear();
        site.recorded.clear();
        site.recordedSecond.clear();
    };
    const double giveUp = site.now() + 180.0;
    bool locked = false;
    while (!locked && site.now() < giveUp) {
        site.step();
        compareBlock();
        locked = site.status().syncState == GpsStatusRecord::locked;
    }
    ASSERT_TRUE(locked);
    site.runUntil(site.now() + 3.0, compareBlock);

    EXPECT_EQ(unequalBlocks, 0u) << "the first from frame " << firstUnequalFrame << " of " << frames;
    // The player delivers what the resampler needs: the output's frames times the speed ratio
    // (30 ppm), give or take the chunks held in the resamplers and a coarse step's 0.5 %.
    const auto played = static_cast<double>(frames);
    EXPECT_NEAR(static_cast<double>(mpxTap->seen), played, 0.006 * played + 3 * 4'096);
}

TEST(GpsSyncedSoundcardOutputTest, ARestartBeginsAfreshAndLocksAgain)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    Sender sender;
    sender.gpsAtStart = 13'000.0 - 2.0;
    Site site(sender, {40.0, 13'000.0, 1024, 0.1});
    auto capture = zoztest::attachCapture(site.config.logger, ZozuzoriLogger::LOG_INFO);
    ASSERT_GT(runUntilLocked(site, 180.0), 0.0);

    site.stage->stop();
    site.runUntil(site.now() + 2.0); // the stream keeps calling
    site.stage->start();
    site.step();
    EXPECT_EQ(site.status().syncState, GpsStatusRecord::nothingToSyncTo);
    EXPECT_EQ(site.stage->pulses().pulseInterval(), 0.0) << "the interval average begins again";
    EXPECT_LT(site.stage->totalFrames(), 2 * 1024) << "frames count from the restart";
    ASSERT_GT(runUntilLocked(site, 180.0), 0.0);
    site.runUntil(site.now() + 10.0);
    EXPECT_LT(worst(markerErrors(site, site.now() - 8.0, site.now())), 1.0);

    site.config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("No GPS lock.").size(), 2u) << "at each start";
    EXPECT_EQ(capture->messagesContaining("Acquired GPS lock").size(), 2u);
}

namespace {

// A message list that counts how often the GPS-lock line is rewritten.
class CountingMessageList : public zoztest::FakeMessageList {
public:
    bool replaceByKey(
        std::int32_t searchKey, const char* text, std::int32_t key, std::uint64_t condition = 0) noexcept override
    {
        if (searchKey == StatusKey::gpsLock)
            ++gpsLockPosts;
        return FakeMessageList::replaceByKey(searchKey, text, key, condition);
    }
    std::atomic<int> gpsLockPosts{0};
};

} // namespace

TEST(GpsSyncedSoundcardOutputTest, AStandingNoLockMessageIsRefreshedOnceASecondNotEveryBlock)
{
    Sender sender;
    Site site(sender, {0.0, 20'000.0, 1024, 0.1});
    CountingMessageList list;
    site.config.statusMessages.switchToList(list);
    site.pulsesOn = false;
    site.stamps.publish(0, 0, 0.0); // keep the stream's flag from changing during the run
    site.runUntil(20'000.5);
    const int settled = list.gpsLockPosts;
    // 10 s of 1,024-frame blocks: 1,875 blocks, each with the same six flags.
    site.runUntil(20'010.5);
    const int refreshed = list.gpsLockPosts - settled;
    EXPECT_GE(refreshed, 9);
    EXPECT_LE(refreshed, 11);
    ASSERT_EQ(list.texts().size(), 1u);
    EXPECT_NE(list.texts()[0].find("No GPS lock."), std::string::npos);
}

TEST(GpsSyncedSoundcardOutputTest, StartRunsItsNmeaReaderWhoseSecondsReachThePagesAndStopEndsIt)
{
    // The stage's own reader on the system clock, on a thread of its own.
    ZozuzoriInstanceConfig config;
    config.setStatusSink(std::make_shared<ZozuzoriStatus>(config));
    config.gpsSourceSelection = GpsNmeaTimeReader::selectSystemClock;
    config.nmeaReaderThreadPriority = 0;
    auto player = std::make_shared<ZozuzoriPlayer>(config);
    SimulatedCard card;
    auto stage = std::make_unique<GpsSyncedSoundcardOutput>(&card, player, nullptr, &config);
    EXPECT_FALSE(player->outputBuffer().levelControl.load()) << "the GPS speed control keeps the level";
    stage->start();
    std::vector<float> input(2 * 256, 0.0f);
    std::vector<float> output(2 * 256, 0.0f);
    // Blocks until the reader's second has come through the stage into the configuration (the
    // system clock gives one within a millisecond of the start; 0 only exactly at midnight).
    std::uint32_t second = 0;
    for (int i = 0; i < 500 && second == 0; ++i) {
        card.block(input.data(), output.data(), 256);
        second = config.gpsStatus[9].load();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stage->stop();
    EXPECT_NE(second, 0u);
    EXPECT_LT(second, 86'400u);
    card.block(input.data(), output.data(), 256); // a stopped stage still plays
    EXPECT_EQ(stage->status().syncState, GpsStatusRecord::nothingToSyncTo);
    stage.reset();
}

namespace {

// The speed control of a GPS-locked output on its own, rendering as it does while there is nothing
// to align to, from a player whose output buffer the test fills with a ramp.
struct FollowingRig {
    FollowingRig()
    {
        player->chain().settings().bufferSeconds = 0.2f; // T = 38,400: a bounded pull takes what it holds
        // The test places the read position itself.
        buffer.levelControl = false;
        controller = std::make_unique<GpsSpeedController>(
            nominalRate, config, *player, nullptr, status, pulses, soundcardSpeed);
        write(38'400);
        const std::uint32_t m = buffer.ringLength();
        buffer.readPos = (buffer.lastWritePosition() + m - 38'400) % m;
    }

    // Stream samples of a ramp rising by 1e-5 per sample from 0.2, far from 0.
    void write(std::uint32_t count)
    {
        std::vector<float> mpx(count);
        const std::vector<float> phase(count, 0.0f);
        for (std::uint32_t i = 0; i < count; ++i)
            mpx[i] = 0.2f + static_cast<float>(written + i) * 1e-5f;
        buffer.write((1'000'000 + written) & 0xffff'ffffu, mpx.data(), phase.data(), count);
        written += count;
    }

    void play(std::uint32_t frames)
    {
        write(frames);
        played.resize(played.size() + frames, -0.25f); // what the card's buffer held before
        controller->renderFollowingStream(played.data() + played.size() - frames, frames);
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<ZozuzoriPlayer> player = std::make_shared<ZozuzoriPlayer>(config);
    MpxOutputBuffer& buffer = player->outputBuffer();
    GpsStatusRecord status;
    FakeNmea nmea;
    GpsPulseTracker pulses{config, status, nmea, 2, nominalRate, simulatedClock};
    SpeedMeter<32'768> soundcardSpeed;
    std::unique_ptr<GpsSpeedController> controller;
    std::uint64_t written = 0;
    std::vector<float> played;
};

} // namespace

// After a disturbance of the following resampler's ring the bounded pull can leave it short of a
// whole chunk: the frames it cannot produce hold its last sample, neither what the block held
// before nor silence, and the chunks after it play on as before. (The aligned resampler's ring
// is touched by nothing but its own requests, which always cover the chunk.)
TEST(GpsSyncedSoundcardOutputTest, FollowingTheStreamAChunkTheResamplerCannotFillHoldsItsLastSample)
{
    struct Case {
        const char* what;
        std::uint32_t frames; // of the block that meets the short ring
        std::uint32_t left; // frames the ring holds beyond the kernel after the bounded pull
    };
    // A pull buffer of half the ring always leaves the ring a frame at least: the first produced
    // frame is then held.
    const Case cases[] = {
        {"part of a chunk", 1'024, 400},
        {"one frame of a chunk", 1'024, 1},
        {"the first of two chunks", 5'000, 1'500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = std::make_unique<FollowingRig>();
        for (int k = 0; k < 3; ++k)
            rig->play(1'024);
        std::vector<float>& played = rig->played;
        played.erase(played.begin(), played.end() - 1'024); // the kernel's ramp-in at the start
        const std::size_t disturbed = played.size();
        playouttest::disturbRing(
            rig->controller->synchronizer().resampler().resample(), GpsSpeedController::stagingCapacity, c.left);
        rig->play(c.frames);
        EXPECT_EQ(rig->controller->boundedPulls(), 1u);
        for (int k = 0; k < 10; ++k)
            rig->play(1'024);
        playouttest::expectLastFrameHeld(
            played, disturbed, disturbed + std::min(c.frames, GpsSpeedController::chunkFrames), c.left, 1e-5f);
    }
}

// The GPS-locked output while it follows the stream (nothing to align to), as the stream-locked one.
TEST(GpsSyncedSoundcardOutputTest, ACardAwayOrMissingDeadlinesIsSteppedBackToTheDelayNotLapped)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    playouttest::expectMissedPeriodsSteppedBack(true);
}
