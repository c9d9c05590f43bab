#pragma once

#include "foundation/CountingSignal.h"
#include "soundcard/PortaudioLibrary.h"

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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

// The single request block that a caller fills and the request thread executes. All zero when idle.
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
    // Set by the request thread when it has executed the request. A request that finds the thread
    // ended comes back with this clear, so that it is not mistaken for a successful library call.
    bool answered = false;
};

class PortaudioWrapper;

// Holds one initialisation of the library: initialises on construction, terminates on destruction
// only when the initialisation succeeded (the library counts nested initialisations).
class PortaudioInitializer {
public:
    explicit PortaudioInitializer(PortaudioWrapper& wrapper);
    virtual ~PortaudioInitializer();
    PortaudioInitializer(const PortaudioInitializer&) = delete;
    PortaudioInitializer& operator=(const PortaudioInitializer&) = delete;

    bool initialised() const noexcept { return initialised_; }

private:
    PortaudioWrapper& wrapper_;
    bool initialised_ = false;
};

// The sound-card library service: every library call made outside an audio callback runs on its
// one request thread, which initialises the library, executes the numbered requests posted into
// its single request block and terminates the library when it ends. A caller fills the block,
// wakes the thread and blocks until the request is answered; callers are served one at a time.
// The audio callbacks run on the library's own threads and never come here.
//
// The process has one, instance(), started once at start-up. Tests may build their own on a
// scripted library.
class PortaudioWrapper {
public:
    // The process-wide wrapper on PortAudio itself, built on first use (not started) and destroyed
    // at process exit. The first call is made on the main thread before other threads use it.
    static PortaudioWrapper& instance();

    explicit PortaudioWrapper(PortaudioLibrary& library);
    virtual ~PortaudioWrapper();
    PortaudioWrapper(const PortaudioWrapper&) = delete;
    PortaudioWrapper& operator=(const PortaudioWrapper&) = delete;

    // Stores the configuration (logger and status messages; also on a second call) and starts the
    // request thread with the sound-card thread priority and processor mask (0 = any). A second
    // start logs a critical line and starts nothing. Requests posted before start wait for it.
    void start(ZozuzoriInstanceConfig* config, int threadPriority = 0, std::uint64_t threadAffinityMask = 0);

    // Forgets `config` if it is the stored one, waiting for a report that uses it; messages then go
    // to standard error. The owner of the configuration calls this before destroying it, since the
    // wrapper lives until process exit and terminates the library after the configuration is gone.
    void detachConfig(const ZozuzoriInstanceConfig* config) noexcept;

    // Ends the request thread as the destructor does: the library is terminated, a caller waiting
    // now returns at once, and every later request returns at once with zero results and null
    // pointers. A later start() runs a new request thread.
    void shutdown();

    // Posts one request and blocks until it was answered (or the thread has ended); returns the
    // block as the thread left it. The input fields of `request` are copied; its results ignored.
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
    // Initialises the library anew, then releases the previous initialisation: while the library
    // is initialised this keeps every open stream open; after a failed initialisation it is a real
    // new attempt.
    void reinitialize();

    // PortAudio's text for an error code; needs no request.
    const char* errorText(PaError error) { return library_.errorText(error); }

    bool running() const noexcept { return running_.load(); }

private:
    friend class PortaudioInitializer;

    void run();
    void execute(PortaudioRequest& request);
    // Reports a library (de)initialisation failure through the configuration, or to standard error
    // while none is attached.
    void reportInitializeFailure(PaError error);
    void reportTerminateFailure(PaError error);

    PortaudioLibrary& library_;
    std::atomic<bool> running_{false};
    CountingSignal requestSignal_;
    CountingSignal replySignal_;
    std::thread thread_;
    std::mutex callerMutex_; // held by a caller for its whole exchange: one request in flight
    // Guards request_ for the moments it is copied in or out, so that a caller released early by
    // the end of the thread never reads the block while the thread writes it. Taken alone, never
    // while waiting on a signal.
    std::mutex blockMutex_;
    PortaudioRequest request_;
    std::unique_ptr<PortaudioInitializer> initializer_; // request thread only
    int openStreams_ = 0; // streams opened and not yet closed; request thread only
    std::mutex configMutex_; // guards config_ against detachConfig while a report uses it
    ZozuzoriInstanceConfig* config_ = nullptr;
};
