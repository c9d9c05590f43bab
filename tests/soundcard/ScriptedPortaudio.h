#pragma once

#include "soundcard/PortaudioLibrary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zoztest {

// A steady clock that moves only when a test moves it, for the stream's watchdog and the fake
// stream's pacing. One per process; tests set it in their set-up.
struct FakeClock {
    static inline std::atomic<std::int64_t> nanoseconds{1'000'000'000'000};
    static std::int64_t now() noexcept { return nanoseconds.load(); }
    static void advanceSeconds(double seconds) noexcept
    {
        nanoseconds.fetch_add(static_cast<std::int64_t>(seconds * 1e9));
    }
    static void sleep(std::int64_t ns) noexcept { nanoseconds.fetch_add(ns); }
};

// Polls `condition` until it holds or `timeout` passed; for events that other threads cause.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A sound-card library with a device table of the test's making and scripted failures. Streams
// do not run by themselves: the test delivers each block with deliverBlock(). It behaves as the
// real library does where the code relies on it: a stop lets the stream's last block run and
// then calls the finished callback once; a callback returning paComplete ends the stream the same
// way; terminating the last initialisation closes every stream; every call fails while the
// library is not initialised.
class ScriptedPortaudio : public PortaudioLibrary {
public:
    struct Device {
        std::string name;
        int hostApi = 0;
        int maxInputChannels = 2;
        int maxOutputChannels = 2;
        double defaultSampleRate = 192000.0;
        double defaultHighInputLatency = 0.040;
        double defaultHighOutputLatency = 0.080;
        bool acceptsFormat = true; // answer of the format check for a channel count within range
    };

    // One opened stream as the library saw it.
    struct OpenRecord {
        bool hasInput = false;
        bool hasOutput = false;
        PaStreamParameters input{};
        PaStreamParameters output{};
        double sampleRate = 0.0;
        unsigned long framesPerBuffer = 0;
        std::vector<int> devicesOpen; // the devices of the other streams open at that moment
    };

    ScriptedPortaudio();
    ~ScriptedPortaudio() override;

    int addHostApi(const std::string& name, PaHostApiTypeId type);
    int addDevice(const Device& device);
    void setDefaultOutputDevice(int device) { defaultOutput_ = device; }
    void setDefaultInputDevice(int device) { defaultInput_ = device; }

    // Scripts: the next n calls fail (-1: every call fails).
    std::atomic<int> failInitializations{0};
    std::atomic<int> failTerminations{0};
    std::atomic<int> failOpens{0};
    std::atomic<int> failStarts{0};
    std::atomic<int> failFinishedCallbackRegistrations{0};
    std::atomic<int> failStops{0};
    // A device that calls back at once: startStream runs the stream's first block before it returns.
    std::atomic<bool> blockOnStart{false};
    // Scripts: the next n calls do not return until releaseHangs() (-1: every call), as PortAudio
    // does when a sound server has gone.
    std::atomic<int> hangInitializations{0};
    std::atomic<int> hangOpens{0};
    std::atomic<int> hangStops{0};
    std::atomic<int> hangCloses{0};
    std::atomic<int> hangTerminations{0};
    // Script: those hangs wait as a JACK close does whose client's notification thread was
    // cancelled while it held the library's lock: on a mutex that a thread which has ended holds,
    // as the kernel and the mutex's own record show it (until releaseHangs()).
    std::atomic<bool> hangOnLockOfEndedThread{false};
    // Script: the next n initialisations abort the process, as PortAudio does when its JACK
    // server goes between its client's open and its activation.
    std::atomic<int> abortInitializations{0};
    // Script: the next n terminations abort the process, as PortAudio does when its JACK server
    // goes before it has closed its client.
    std::atomic<int> abortTerminations{0};
    // What terminationSafe() answers.
    std::atomic<bool> safeToTerminate{true};
    // Where serverMemory() finds the sound server's shared memory: the shared mappings of files
    // under this path (none when empty). Set before the wrapper starts.
    std::string serverMemoryPrefix;
    // Each initialisation prints through the diagnostics handlers, as ALSA and JACK do on a box
    // without a card: two ALSA lines and a JACK line.
    std::atomic<bool> printsOnInitialize{false};

    // Observations.
    std::atomic<int> initializeCalls{0};
    // Initialisations from the uninitialised state: the real library scans for devices only then.
    std::atomic<int> fullInitializations{0};
    std::atomic<int> terminateCalls{0};
    std::atomic<int> openCalls{0};
    std::atomic<int> closeCalls{0};
    std::atomic<int> stopCalls{0};
    std::atomic<int> deviceCountCalls{0};
    std::atomic<int> calls{0}; // every operation but errorText
    std::atomic<int> routeCalls{0};
    std::atomic<int> hangingCalls{0}; // calls waiting for releaseHangs() now
    int initializationDepth() const;
    std::vector<OpenRecord> opens() const;
    int openStreamCount() const; // opened and not closed
    bool hasRunningStream() const;
    int lastCallbackResult() const { return lastCallbackResult_.load(); }

    // Runs one block of the stream opened last, if it is running, with the given status flags and
    // times (seconds); `output` receives a copy of the output block. Returns false when no stream
    // runs. Blocks never overlap a stop or close.
    // Lets every hanging call return, now and later.
    void releaseHangs();
    // Lets the scripted hangs hang again, once none does.
    void hangAgain();
    // Waits until no call hangs any more; false after `timeout`.
    bool waitUntilNoneHangs(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    bool deliverBlock(unsigned long frames, PaStreamCallbackFlags flags = 0, double currentTime = 0.0,
        double inputAdcTime = 0.0, double outputDacTime = 0.0, std::vector<float>* output = nullptr);

    PaError initialize() override;
    PaError terminate() override;
    const char* errorText(PaError error) override;
    PaDeviceIndex deviceCount() override;
    const PaDeviceInfo* deviceInfo(PaDeviceIndex device) override;
    const PaHostApiInfo* hostApiInfo(PaHostApiIndex hostApi) override;
    PaDeviceIndex defaultInputDevice() override;
    PaDeviceIndex defaultOutputDevice() override;
    PaError isFormatSupported(
        const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz) override;
    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
        double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags, PaStreamCallback* callback,
        void* userData) override;
    PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) override;
    PaError startStream(PaStream* stream) override;
    PaError stopStream(PaStream* stream) override;
    PaError closeStream(PaStream* stream) override;
    void routeDiagnostics() override { ++routeCalls; }
    std::vector<platform::SharedMapping> serverMemory() override
    {
        return serverMemoryPrefix.empty() ? std::vector<platform::SharedMapping>{}
                                          : platform::sharedMappings(serverMemoryPrefix);
    }
    bool terminationSafe() override
    {
        ++calls;
        return safeToTerminate.load();
    }
    // How many times serverArrived() answers true (a sound server that started since the library
    // looked for devices); each answer takes one.
    std::atomic<int> serversArriving{0};
    bool serverArrived() override
    {
        int arriving = serversArriving.load();
        while (arriving > 0 && !serversArriving.compare_exchange_weak(arriving, arriving - 1)) { }
        return arriving > 0;
    }
    // What serverStillThere() answers: a sound server that is there but may not answer now.
    std::atomic<bool> serverThere{false};
    // Counted apart from `calls`: asking makes no PortAudio call.
    bool serverStillThere() override { return serverThere.load(); }
    // What serverHoldsClient() answers: the server still has the library's client on it.
    std::atomic<bool> holdsClient{false};
    bool serverHoldsClient() override { return holdsClient.load(); }
    // Counted apart from `calls`: letting go makes no PortAudio call.
    void letGo() override { ++letGoCalls; }
    std::atomic<int> letGoCalls{0};
    // Every listed device is there but those scripted gone; counted apart from `calls`, since the
    // request thread asks on its own.
    std::vector<bool> presentDevices() override;
    void setGone(int device, bool gone);
    std::atomic<int> presenceChecks{0};
    // JACK clients that arrivedClients() tells, each once; and those that holdsJackClient() finds
    // gone. Counted apart from `calls`: no PortAudio call.
    void clientsArrive(const std::vector<std::string>& names)
    {
        std::lock_guard lock(mutex_);
        arriving_.insert(arriving_.end(), names.begin(), names.end());
    }
    std::vector<std::string> arrivedClients() override
    {
        std::lock_guard lock(mutex_);
        return std::exchange(arriving_, {});
    }
    void setClientGone(const std::string& name, bool gone)
    {
        std::lock_guard lock(mutex_);
        std::erase(goneClients_, name);
        if (gone)
            goneClients_.push_back(name);
    }
    bool holdsJackClient(const std::string& name) override
    {
        std::lock_guard lock(mutex_);
        return std::find(goneClients_.begin(), goneClients_.end(), name) == goneClients_.end();
    }

private:
    void hangIf(std::atomic<int>& script);

    struct Stream {
        PaStreamCallback* callback = nullptr;
        PaStreamFinishedCallback* finished = nullptr;
        void* userData = nullptr;
        int inputChannels = 0;
        int outputChannels = 0;
        int device = paNoDevice;
        bool open = true;
        bool active = false; // started and not yet ended
        bool stopped = true; // never started, or stopped
    };

    static bool take(std::atomic<int>& script);
    Stream* find(PaStream* handle) const; // with mutex_ held
    // Runs one block of `stream` (with deliveryMutex_ held); ends it on paComplete.
    int runBlock(Stream& stream, unsigned long frames, PaStreamCallbackFlags flags, double currentTime,
        double inputAdcTime, double outputDacTime, std::vector<float>* output);
    void finish(Stream& stream); // calls the finished callback once per start

    mutable std::mutex mutex_; // the tables and stream states
    std::recursive_mutex deliveryMutex_; // blocks against stop and close
    std::deque<std::string> names_;
    std::vector<PaHostApiInfo> hostApis_;
    std::vector<PaDeviceInfo> devices_;
    std::vector<bool> acceptsFormat_;
    std::vector<int> gone_;
    std::vector<std::string> arriving_;
    std::vector<std::string> goneClients_;
    int defaultOutput_ = paNoDevice;
    int defaultInput_ = paNoDevice;
    int depth_ = 0;
    std::vector<std::unique_ptr<Stream>> streams_; // kept until the library goes
    Stream* latest_ = nullptr;
    std::vector<OpenRecord> opens_;
    std::atomic<int> lastCallbackResult_{-1};
    mutable std::mutex hangMutex_;
    mutable std::condition_variable hangCondition_;
    bool released_ = false;
    // The C library's mutex as the kernel sees it: the lock word (2: held, with waiters), a count
    // and its owner's thread id.
    std::array<std::atomic<int>, 3> lockOfEndedThread_{};
};

} // namespace zoztest
