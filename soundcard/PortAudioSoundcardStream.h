#pragma once

#include "soundcard/AudioCallbackProvider.h"
#include "soundcard/PortaudioWrapper.h"

#include <fmt/format.h>
#include <portaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CountingSignal;
class ZozuzoriInstanceConfig;

// How a sound-card stream's own thread runs; the defaults are the instance's.
struct SoundcardStreamOptions {
    int threadPriority = 0; // Windows-style scale of platform::ThreadOptions; 0 = normal
    std::uint64_t threadAffinityMask = 0; // bit n = processor n; 0 = any
    double waitSeconds = 1.0; // the thread wakes at least this often (> 0)
    double watchdogSeconds = 5.0; // a device without a block for longer than this is reopened
    // The stream plays the MPX signal to the transmitter: its device is its own (no other output
    // stream of the library opens it, see SoundcardClaims), and the chosen ALSA device is warned
    // about when it is not a direct hardware device, since ALSA's plug layer converts the rate
    // without notice. The monitoring player's stream clears it: it never opens the device of a
    // stream that carries the MPX, and leaves one as soon as such a stream claims it.
    bool carriesMpx = true;
    AudioCallbackProvider::NanosecondClock clock = platform::monotonicNanoseconds;
};

// Keeps one sound-card device open for as long as its owner wants it, calls the audio callback for
// every block the device asks for, and recovers on its own: its sound-card thread opens the device
// (one attempt per wake-up, four per series, then a re-initialisation of the library and a new
// series), wakes at least once per waitSeconds, and reopens the device when an open stream has
// delivered no block for more than watchdogSeconds. Every library call goes through the
// PortaudioWrapper's request thread, with its deadlines: a stream that the library does not stop
// or close in time is given up (its callbacks are cut off from this object, which may then go) and
// the device is opened anew on the fresh copy of the library that the wrapper starts.
//
// An outage is reported when it begins and when it ends: the first failed attempt with its cause,
// the first failed series and its re-initialisation; later attempts and series of the same outage
// are logged at debug level only, so that a box without a sound card stays quiet.
//
// Every output stream takes part in the wrapper's SoundcardClaims with the device it is about to
// open: one that carries the MPX claims it (and waits for another stream to leave it) and settles
// on the device listing after each attempt; any other waits until the MPX stream has settled on
// the current listing and is then refused a device that the MPX stream claims. A refusal or a wait
// is no failed attempt: the stream stays closed, reports deviceRefused() for a refusal, and asks
// again when the claims or its device change. The MPX stream plays on the system's default output
// when its number is -1 or names no device the library lists now, in both directions' modes.
//
// Owner threads call start, stop, restart, setCallback and the destructor; they must not run two
// of them on one stream at the same time, nor call stop from the audio callback.
class PortAudioSoundcardStream : public AudioCallbackProvider, private SoundcardClaims::Member {
public:
    enum Direction : int {
        outputOnly = 0,
        inputOnly = 1,
        inputAndOutput = 2,
    };

    // A stream of `channelCount` channels per direction at `sampleRate_hz` on PortAudio device
    // `deviceIndex` (see SoundcardEnumerator for the choice). Opens nothing before start().
    PortAudioSoundcardStream(int channelCount, std::uint32_t sampleRate_hz, ZozuzoriInstanceConfig* config,
        int deviceIndex, int direction, SoundcardStreamOptions options = {},
        PortaudioWrapper& wrapper = PortaudioWrapper::instance());
    // Stops the stream when started: the device is stopped and closed before this returns.
    ~PortAudioSoundcardStream() override;

    // Starts the sound-card thread (stopping an earlier one first); the thread opens the device.
    void start() override;
    // Ends the sound-card thread, which stops and closes the device, and waits for it.
    void stop() override;
    // Asks the thread to reopen the device, e.g. after setDeviceIndex(); a stream that plays on the
    // device the number names now (the same card numbered anew) is left playing. On a started
    // stream whose thread has ended by itself (the exit path) it starts a new thread; a stopped
    // stream opens the new device at its next start().
    void restart() override;

    // With this set, a failed series of opens ends the stream's thread and the controller's control
    // thread (see setControlThread) instead of re-initialising the library.
    void setExitOnFailure(bool exitOnFailure) noexcept { exitOnFailure_.store(exitOnFailure); }
    bool exitOnFailure() const noexcept { return exitOnFailure_.load(); }
    // The decoder controller's control thread: the exit path clears `running` (when set) and adds 1
    // to `signal`. Both outlive the stream; null pointers mean there is no controller.
    void setControlThread(std::atomic<bool>* running, CountingSignal* signal) noexcept;

    // Seconds; 0 or less uses the device's default high latency. Read at the next open.
    void setSuggestedLatency(double seconds) noexcept { suggestedLatency_.store(seconds); }

    int direction() const noexcept { return direction_; }
    bool running() const noexcept { return running_.load(); }
    bool restartRequested() const noexcept { return restartRequested_.load(); }
    bool isOpen() const noexcept { return paStream_.load() != nullptr; }
    // Streams given up because the library did not stop or close them in time.
    std::int32_t abandonedStreams() const noexcept { return abandonedStreams_.load(); }

    // Over- and underflows the device reported, per kind, since the stream was built. The callback
    // counts every flagged block and warns at most once a second per kind; the once-a-second
    // status tick reports the differences:
    //     const XrunCounts now = stream.xrunCounts();
    //     const XrunCounts d = now.since(previous); previous = now;  // d.total() != 0: report d
    struct XrunCounts {
        std::uint64_t inputOverflows = 0;
        std::uint64_t inputUnderflows = 0;
        std::uint64_t outputOverflows = 0;
        std::uint64_t outputUnderflows = 0;

        // The counts since `earlier`, a reading of the same or an older stream: a count below
        // the earlier one (a new stream took over) counts from zero.
        XrunCounts since(const XrunCounts& earlier) const noexcept;
        std::uint64_t total() const noexcept
        {
            return inputOverflows + inputUnderflows + outputOverflows + outputUnderflows;
        }
        bool operator==(const XrunCounts&) const = default;
    };
    XrunCounts xrunCounts() const noexcept;

protected:
    // A device index resolved into stream parameters; all zero when `ok` is false.
    struct ResolvedDevice {
        PaStreamParameters parameters{};
        const PaHostApiInfo* hostApiInfo = nullptr;
        const PaDeviceInfo* deviceInfo = nullptr;
        bool ok = false;
    };

    // The library's stream callback proper, on the library's callback thread: runs the audio
    // callback, reports over- and underflows, and returns paContinue while running, paComplete
    // once stopped so that the library drains and ends the stream.
    virtual int paCallback(const void* input, void* output, unsigned long frames,
        const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept;
    // The library ended the stream (after a stop, a paComplete or a failure): reopen at the next
    // wake-up of the thread.
    virtual void onStreamFinished() noexcept;

    // Everything paCallback does before its return, for derived streams that return otherwise.
    void processBlock(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
        PaStreamCallbackFlags statusFlags) noexcept;

    // Run on the sound-card thread only.
    ResolvedDevice resolveDevice(int device);
    bool openStream(); // true when the device is open and started
    void closeStream();

    ZozuzoriInstanceConfig* config() const noexcept { return config_; }
    PortaudioWrapper& wrapper() const noexcept { return wrapper_; }

    // `userData` is the stream's CallbackGate.
    static int paStreamCallback(const void* input, void* output, unsigned long frames,
        const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData);
    static void streamFinishedCallback(void* userData);

private:
    // What the library holds as the user data of one opened stream. The callbacks reach the
    // stream only through it; a stream given up is cut off (owner cleared, after any callback in
    // progress has left) and its gate is kept for the rest of the process, since the library copy
    // that holds it may still call.
    struct CallbackGate {
        std::atomic<PortAudioSoundcardStream*> owner;
        std::atomic<std::int32_t> inside{0}; // callbacks in progress
        int outputChannels = 0; // for the silence a cut-off callback writes
    };

    // Logs (and with statusKind >= 0 posts) a report about opening the device; while an outage has
    // been reported already it goes to the debug level only, without a post.
    template <typename... Args>
    void tell(std::int32_t level, std::int32_t statusKind, fmt::format_string<Args...> format, Args&&... args);
    // Cuts the callbacks off and forgets the handle without another library call.
    void abandonStream();
    void releaseGate();
    void runSoundcardThread();
    void wake();
    // Waits up to waitSeconds for a wake-up; any number of pending wake-ups is taken at once.
    void waitForWake();
    void startThread();
    void joinThread();
    void endControlThread() noexcept;
    // The stream plays on a JACK server that stalls: started, its blocks stopped for a moment, and
    // the server still there with the stream's client on it (PortaudioWrapper::serverHolds).
    bool serverStalls();
    // Begins (once) and ends the wait for such a server, which the wrapper counts and the log tells.
    void waitForServer();
    void endServerWait();
    // Warns when an ALSA device that is not a direct "hw:" device is opened for the MPX output.
    void warnAboutResampling(const ResolvedDevice& side);
    // Takes the device into the claims before it is opened: false when this stream must not open it.
    bool claimDevice(const ResolvedDevice& side);
    static SoundcardIdentity identityOf(const PaDeviceInfo& device, const PaHostApiInfo& hostApi);
    // The stream plays, and on the device that its number (or the default output, without one)
    // names now.
    bool playsChosenDevice();
    // The device this stream opens for its number on the current listing (see chosenDevice in
    // the source): the number itself, or for the feed a fallback to the default output.
    int chosenDevice(int chosen);
    // The number that the library gives a late device (PortaudioWrapper::lateDevice) once it lists
    // its devices anew, which it does only with no stream open; -1 while another stream plays.
    int listLateDevice(const LateDevice& late);
    // The feed plays while the library listed its devices anew: it settles on the new listing when
    // its number still names the device that plays, and asks for a reopen otherwise.
    void settleOnListingWhilePlaying();
    void reconsiderDevice() noexcept override;
    void askAgain() noexcept override { wake(); }

    ZozuzoriInstanceConfig* const config_;
    PortaudioWrapper& wrapper_;
    const SoundcardStreamOptions options_;
    std::atomic<bool> running_{false};
    std::atomic<bool> restartRequested_{true}; // each run of the thread opens the device first
    // The device must be closed and opened again (it stopped, or the claims took it), whatever the
    // number says; a restart by the owner alone only reopens when the number names another device.
    std::atomic<bool> reopen_{false};
    // Counts restart() calls: one that comes while the thread opens a device must not be cleared
    // by that open's success, which may have read the device before the caller changed it.
    std::atomic<std::uint64_t> restartCalls_{0};
    std::atomic<std::int32_t> openAttempts_{0};
    std::atomic<PaStream*> paStream_{nullptr}; // written by the sound-card thread only
    const int direction_;
    std::atomic<double> suggestedLatency_{-1.0};
    std::atomic<bool> exitOnFailure_{false};
    std::atomic<std::atomic<bool>*> controlThreadRunning_{nullptr};
    std::atomic<CountingSignal*> controlSignal_{nullptr};
    CallbackGate* gate_ = nullptr; // of the open stream; sound-card thread only
    std::atomic<std::int32_t> abandonedStreams_{0};
    // Per kind: input overflow, input underflow, output overflow, output underflow. The counts are
    // written by the callback alone; the warning times (steady-clock ns) are the callback's own.
    static constexpr int xrunKinds = 4;
    std::atomic<std::uint64_t> xruns_[xrunKinds] = {};
    std::int64_t xrunWarned_ns_[xrunKinds] = {};
    bool xrunWarnedOnce_[xrunKinds] = {};
    // Reporting of the current outage (sound-card thread only): its first failed attempt and its
    // first failed series have been told.
    bool attemptTold_ = false;
    bool seriesTold_ = false;
    bool quiet_ = false; // details of an attempt go to the debug level
    // Sound-card thread: the latest open was refused by the claims (not a failed attempt).
    bool refusedOpen_ = false;
    // Sound-card thread: the latest open waits for the feed to choose on the listing (not a
    // failed attempt either), and that has been logged.
    bool waitingForFeed_ = false;
    bool toldWaiting_ = false;
    // Sound-card thread: the device listing (PortaudioWrapper::deviceScans) of the latest attempt,
    // or for the feed the latest listing it settled on.
    std::uint64_t attemptListing_ = 0;
    // Sound-card thread: the open stream was started (its blocks flow until it ends or stalls).
    bool streamStarted_ = false;
    // The library ended the open stream (onStreamFinished, on the library's thread).
    std::atomic<bool> streamEnded_{false};
    // Sound-card thread: the stream waits for its stalled server; the block time when it began.
    bool waitingForServer_ = false;
    std::int64_t stallBlock_ = 0;
    SoundcardIdentity refusedDevice_; // the device of the latest refusal, logged once
    SoundcardIdentity openedDevice_; // of the open stream (sound-card thread only)

    // The sound-card thread's wake-up: a counter under its own mutex. No lock is held while the
    // library or the callback runs.
    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;
    std::int32_t wakeCount_ = 0;
    bool waiting_ = false;

    std::thread soundcardThread_;
};
