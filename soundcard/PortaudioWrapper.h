#pragma once

#include "soundcard/PortaudioLibrary.h"
#include "soundcard/SideListing.h"
#include "soundcard/SoundcardClaims.h"

#include <portaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ZozuzoriInstanceConfig;

// Request codes of the sound-card library service. Any other code (0, or above 12) runs no
// library call and clears the whole request block.
namespace PortaudioRequestCode {
inline constexpr std::int32_t none = 0;
inline constexpr std::int32_t deviceInfo = 1; // index -> pointerResult
inline constexpr std::int32_t deviceCount = 2; // -> result
inline constexpr std::int32_t hostApiInfo = 3; // index -> pointerResult
inline constexpr std::int32_t openStream = 4; // streamOut, parameters, rate, frames, flags, callback, stream
inline constexpr std::int32_t setFinishedCallback = 5; // stream, finishedCallback -> result
inline constexpr std::int32_t startStream = 6; // stream -> result
inline constexpr std::int32_t closeStream = 7; // stream -> result
inline constexpr std::int32_t stopStream = 8; // stream -> result
inline constexpr std::int32_t defaultInputDevice = 9; // -> result
inline constexpr std::int32_t defaultOutputDevice = 10; // -> result
inline constexpr std::int32_t formatCheck = 11; // parameters, rate -> result (0 = supported)
inline constexpr std::int32_t reinitialize = 12;
} // namespace PortaudioRequestCode

// One request as a caller fills it and as it comes back. All zero when idle.
struct PortaudioRequest {
    std::int32_t code = PortaudioRequestCode::none;
    std::int32_t index = 0; // device or host-API index
    PaStream** streamOut = nullptr; // open: where the new handle is stored
    const PaStreamParameters* inputParameters = nullptr;
    const PaStreamParameters* outputParameters = nullptr;
    double sampleRate = 0.0; // Hz
    unsigned long framesPerBuffer = 0;
    PaStreamFlags streamFlags = 0;
    PaStreamCallback* callback = nullptr;
    PaStreamFinishedCallback* finishedCallback = nullptr;
    void* stream = nullptr; // the stream handle; for an open, the user data handed to the library
    const void* pointerResult = nullptr;
    std::int32_t result = 0;
    // Set when a request thread executed the request. A request that found no thread, that the
    // thread did not answer in time (result paTimedOut) or that named a stream of a library copy
    // given up since (result paBadStreamPtr) comes back with this clear, so that it is not
    // mistaken for a successful library call.
    bool answered = false;
};

// Holds one initialisation of the library: initialises on construction, terminates on destruction
// only when the initialisation succeeded (the library counts nested initialisations), unless it
// was released: an initialisation that cannot be terminated safely is left as it is.
class PortaudioInitializer {
public:
    // `onFailure` reports a failed initialisation or termination (true for initialisation).
    using Report = std::function<void(bool initialising, PaError error)>;

    PortaudioInitializer(PortaudioLibrary& library, Report onFailure);
    virtual ~PortaudioInitializer();
    PortaudioInitializer(const PortaudioInitializer&) = delete;
    PortaudioInitializer& operator=(const PortaudioInitializer&) = delete;

    bool initialised() const noexcept { return initialised_; }
    // The library aborted the initialisation (see initializeSurvivingAbort): its copy must not be
    // called again.
    bool aborted() const noexcept { return aborted_; }
    // Forgets the initialisation without terminating it.
    void release() noexcept { initialised_ = false; }
    // Terminates the initialisation now, if it succeeded and was not released; answers false when
    // the library aborted the termination (see terminateSurvivingAbort): its copy must not be
    // called again. The destructor does the same.
    bool end();

private:
    PortaudioLibrary& library_;
    Report onFailure_;
    bool initialised_ = false;
    bool aborted_ = false;
};

// A device that a listing beside the copy in use found (see SideListing) and that the copy in use
// does not list: its number follows the copy's own devices, for the copy's current listing only.
struct LateDevice {
    int number = -1;
    ListedDevice device;
};

// The longest waits of PortaudioWrapper for the library, in seconds.
struct PortaudioDeadlines {
    double requestSeconds = 3.0; // device and host-interface queries, finished callback, start
    double openSeconds = 5.0; // open and format check (ALSA opens the device for both)
    double stopSeconds = 1.5; // stop and close: a healthy stream drains within its latency
    double initializeSeconds = 10.0; // a new request thread's initialisation; a re-initialisation
    double shutdownSeconds = 3.0; // the end of the request thread, termination included
    // How often a request past its deadline asks whether the copy's sound server is still there
    // (see PortaudioWrapper): a server that has gone ends the wait at once.
    double slowServerCheckSeconds = 0.25;
    // How often the idle request thread asks whether the listed devices are still there (0: never).
    // The pages list the devices anew at the main loop's once-a-second tick: a device that has
    // gone leaves them within this plus a second and the listing.
    double presenceSeconds = 0.5;
};

// The sound-card library service: every library call made outside an audio callback runs on its
// request thread, which initialises the library, executes the numbered requests posted to it and
// terminates the library when it ends. A caller posts a request and blocks until it is answered,
// at most for the request's deadline; callers are served one at a time. The audio callbacks run
// on the library's own threads and never come here.
//
// A library call that does not return within its deadline because its sound server, still there,
// does not answer (a server stopped or starved for any length of time) is waited for for as long
// as the server's socket listens: the call returns once the server runs again, and the copy goes
// on with its one client on the server. A copy given up then would leave its client registered
// there without ever answering it, which makes the server miss every period for all its clients
// (and a later loss of the server ends the process in the library's clean-up of the stream it was
// closing); a fresh copy could not start on that server before it answers either. Callers that
// must not wait for such a server (the web interface, the main loop) ask waitsForServer first.
// A call that waits on a lock which one of the library's own threads left held when it ended is
// not waiting for the server: JACK cancels a client's notification thread wherever it is when the
// client closes, and one cancelled while it handled another client's arrival or departure leaves
// its lock held for good, so that the close, or the copy's next client, waits for ever. Such a
// copy is given up as below.
//
// A library call that does not return within its deadline (a sound server that went away while a
// stream played leaves PortAudio waiting minutes in a stop or a close) does not hold the program:
// the caller gets paTimedOut, the request thread is given up where it hangs, and the copy of the
// library it used is never called again, since its state is then unknown. The next request starts
// a new request thread on a fresh copy of the library (see PortaudioLibrary::loadFreshCopy), which
// scans the devices anew, so that the output plays again once the device or the server is back.
// Streams opened on a given-up copy are gone with it: stopping or closing them returns
// paBadStreamPtr without a library call. A re-initialisation that finds the copy in use unable to
// terminate (its JACK server has gone) moves to a fresh copy in the same way, and so does a stop
// or close of a JACK stream whose server has gone, which is not made (PortAudio would wait ten
// minutes in it) and answers paTimedOut at once. Every copy given up is let go of on a thread of
// its own (see PortaudioLibrary::letGo), so that it keeps neither threads nor the server's memory.
//
// The process has one, instance(), started once at start-up. Tests may build their own on a
// scripted library.
class PortaudioWrapper {
public:
    using Deadlines = PortaudioDeadlines;
    // Where fresh copies of the library come from; null (with the reason) when none can be had.
    using FreshLibrarySource = std::function<PortaudioLibrary*(std::string& error)>;
    // Where the copy for listings beside the copy in use comes from (see SideListing); none: a
    // client that joins the sound server while a stream is open is listed at the next listing.
    using ListingLibrarySource = SideListing::Source;

    // The process-wide wrapper on PortAudio itself, built on first use (not started) and destroyed
    // at process exit. The first call is made on the main thread before other threads use it.
    static PortaudioWrapper& instance();

    explicit PortaudioWrapper(PortaudioLibrary& library, Deadlines deadlines = {}, FreshLibrarySource fresh = {},
        ListingLibrarySource listing = {});
    virtual ~PortaudioWrapper();
    PortaudioWrapper(const PortaudioWrapper&) = delete;
    PortaudioWrapper& operator=(const PortaudioWrapper&) = delete;

    // Stores the configuration (logger and status messages; also on a second call) and starts the
    // request thread with the sound-card thread priority and processor mask (0 = any). A second
    // start logs a critical line and starts nothing. Requests posted before start wait for it.
    void start(ZozuzoriInstanceConfig* config, int threadPriority = 0, std::uint64_t threadAffinityMask = 0);

    // Called once, with the wrapper's lock held (so it must only post or set a flag), when no fresh
    // copy of the library can be had any more and the output would stay silent: the application
    // restarts the process then, which gets it a new set of copies.
    void setOnLibraryExhausted(std::function<void()> onExhausted);

    // Forgets `config` if it is the stored one, waiting for a report that uses it; messages then go
    // to standard error. The owner of the configuration calls this before destroying it, since the
    // wrapper lives until process exit and terminates the library after the configuration is gone.
    void detachConfig(const ZozuzoriInstanceConfig* config) noexcept;

    // The process is about to end: from now on a stream on a JACK device is stopped but never
    // closed (its close is answered paTimedOut, as for a call that did not return), and the
    // library is not terminated while such a stream is left open. Closing one unregisters its
    // ports, and libjack frees a port's entry of the client's port list while its notification
    // thread may be walking that list to recompute latencies (whenever any client of the server
    // changes its connections): the process crashed in that thread at its end. The server removes
    // the client and its ports when the process has ended. Safe on any thread.
    void prepareProcessEnd();

    // Ends the request thread as the destructor does: the library is terminated (unless that is
    // not safe), a caller waiting now returns at once, and every later request returns at once
    // with zero results and null pointers. Waits at most the shutdown deadline; a thread that does
    // not end by then is given up and reported. A later start() runs a new request thread.
    void shutdown();

    // Posts one request and blocks until it was answered, the thread has ended or the request's
    // deadline passed; returns the request as answered. The input fields are copied, so nothing of
    // the caller's is touched after a deadline; an open stores the handle through streamOut only
    // when answered.
    PortaudioRequest post(const PortaudioRequest& request);

    const PaDeviceInfo* getDeviceInfo(int device);
    int getDeviceCount(); // or a negative PaError
    const PaHostApiInfo* getHostApiInfo(int hostApi);
    int getDefaultInputDevice(); // -1 for none
    int getDefaultOutputDevice(); // -1 for none
    PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz);
    // The first device named exactly "snd_rpi_wsp", or -1.
    int findWspDevice();

    PaError openStream(PaStream** streamOut, const PaStreamParameters* input, const PaStreamParameters* output,
        double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags, PaStreamCallback* callback,
        void* userData);
    PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback);
    PaError startStream(PaStream* stream);
    PaError stopStream(PaStream* stream);
    PaError closeStream(PaStream* stream);
    // Initialises the library anew, then releases the previous initialisation: while a stream is
    // open this keeps every open stream open; with none open it terminates first, so that the
    // library scans for devices again; after a failed initialisation it is a real new attempt.
    void reinitialize();
    // How many times the library has looked for devices (a first or fresh initialisation, a
    // re-initialisation with no stream open): the device numbers and the device list may have
    // changed whenever this changes. Safe on any thread.
    std::uint64_t deviceScans() const noexcept;
    // Whether `device` of the current listing is there now, as the request thread last found
    // (PortaudioLibrary::presentDevices); true for a device it has not found gone. Safe on any
    // thread; no library call.
    bool devicePresent(int device) const;
    // Changes whenever the devices the library offers may have changed: a new listing
    // (deviceScans) or a listed device found gone or back. Safe on any thread.
    std::uint64_t deviceListChanges() const noexcept;
    // The devices that a listing beside the copy in use found since its current listing, in number
    // order, those found gone since left out. The request thread looks for them when a JACK client
    // joins the sound server (see PortaudioLibrary::arrivedClients) while a stream is open, and
    // lists afresh instead while none is. Safe on any thread; no library call.
    std::vector<LateDevice> lateDevices() const;
    // The late device of that number, if it is one.
    std::optional<LateDevice> lateDevice(int number) const;

    // Whether `stream`, a stream of the copy in use on a JACK device, has its sound server still
    // there with the copy's client on it (PortaudioLibrary::serverHoldsClient): when its blocks
    // have stopped, the server stalls, and a stop or a close of the stream would wait for it. No
    // library call; any thread.
    bool serverHolds(PaStream* stream);
    // Whether a request or a stream waits now for a sound server that is there but does not answer
    // (see beginServerWait). Any thread.
    bool waitsForServer() const noexcept { return serverWaits_.load() > 0; }
    // A stream of this library waits for its stalled sound server from beginServerWait to
    // endServerWait (one each).
    void beginServerWait() noexcept { serverWaits_.fetch_add(1); }
    void endServerWait() noexcept { serverWaits_.fetch_sub(1); }
    // Whether prepareProcessEnd was called.
    bool processEnding();

    // Keeps the streams of this library off the device of the stream that feeds the transmitter.
    SoundcardClaims& claims() noexcept { return claims_; }

    // PortAudio's text for an error code; needs no request.
    const char* errorText(PaError error) { return Pa_GetErrorText(error); }

    bool running() const noexcept { return running_.load(); }
    // Request threads given up so far because the library did not answer or end in time.
    std::uint32_t abandonedThreads() const noexcept { return abandoned_.load(); }
    // Request threads that have not ended yet, given-up ones included.
    std::int32_t requestThreadsAlive() const noexcept;
    // Copies of the library taken into use after the first.
    std::uint32_t freshCopies() const noexcept { return freshCopies_.load(); }

private:
    struct Reporter;
    struct Worker;

    static void runWorker(std::shared_ptr<Worker> worker, std::shared_ptr<Reporter> reporter);
    static void execute(Worker& worker, Reporter& reporter, PortaudioRequest& request);
    // Whether `initializer`'s initialisation aborted; if so, the worker's copy is called no more,
    // and the log says so.
    static bool noteAbortedInitialisation(Worker& worker, Reporter& reporter, const PortaudioInitializer& initializer);
    // The worker's copy aborted its termination: it is called no more, and the log says so.
    static void noteAbortedTermination(Worker& worker, Reporter& reporter);
    // Asks the worker's copy which listed devices are there now and keeps the answer for
    // devicePresent; on the request thread.
    static void checkPresence(Worker& worker, Reporter& reporter);
    // Looks for JACK clients that joined the sound server: lists afresh with no stream open, beside
    // the copy in use otherwise; takes a finished listing's devices in. On the request thread.
    // True when a client was seen that the next check may tell: that check comes sooner.
    static bool followArrivals(
        const std::shared_ptr<Worker>& worker, const std::shared_ptr<Reporter>& reporter, bool streamsOpen);
    // Takes the devices of a finished listing beside the copy in use that it does not list.
    static void takeLateDevices(Worker& worker, Reporter& reporter, const SideListing::Result& listing);
    // Drops the late devices found gone (a JACK client that left, a card unplugged).
    static void checkLatePresence(Worker& worker, Reporter& reporter);
    // Starts a request thread on the library in use (a fresh copy after one was given up); null
    // when no copy can be had. Called with stateMutex_ held.
    std::shared_ptr<Worker> startWorkerLocked();
    // Gives `worker` up where it hangs; its library copy is never called again.
    void abandon(const std::shared_ptr<Worker>& worker, const PortaudioRequest& request, double seconds);
    double deadlineFor(std::int32_t code) const noexcept;
    // Leaves the copy in use as it is, once it was found unable to let go of its JACK client (its
    // server has gone): its request thread ends, and the next request starts a fresh copy. With
    // `onlyWhenServerGone`, only when its request thread skipped a stop or close for that reason.
    void leaveLibraryInUse(bool onlyWhenServerGone);
    // Lets go of a copy just given up, on a thread of its own (see PortaudioLibrary::letGo).
    void letGoOf(PortaudioLibrary& library);

    PortaudioLibrary* library_; // the copy in use
    const Deadlines deadlines_;
    const FreshLibrarySource fresh_;
    std::shared_ptr<Reporter> reporter_;

    std::mutex callerMutex_; // held by a caller for its whole exchange: one request in flight
    std::mutex stateMutex_; // guards the fields below
    std::condition_variable startedCondition_;
    bool started_ = false; // between start and shutdown
    bool processEnding_ = false; // see prepareProcessEnd; carried to every later request thread
    bool everStarted_ = false;
    bool libraryGivenUp_ = false; // library_ must not be called again
    std::function<void()> onLibraryExhausted_;
    bool noLibrary_ = false; // no fresh copy could be had: requests fail at once
    int threadPriority_ = 0;
    std::uint64_t threadAffinityMask_ = 0;
    std::shared_ptr<Worker> worker_;

    std::atomic<bool> running_{false};
    std::atomic<std::uint32_t> abandoned_{0};
    std::atomic<std::uint32_t> freshCopies_{0};
    std::atomic<std::int32_t> serverWaits_{0}; // see waitsForServer
    SoundcardClaims claims_;
};
