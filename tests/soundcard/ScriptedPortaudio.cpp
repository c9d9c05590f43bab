/*
 * Plays the part of the PortAudio library from host API and device tables the caller fills,
 * counting calls and making them fail, hang or abort as scripted. initialize() raises a depth that
 * the device queries and openStream() check; a started stream then gets its blocks from
 * deliverBlock(), from a stop, or from the start itself when so scripted, and ends through
 * finish(). mutex_ guards the tables and stream states and is released before a stream's callbacks
 * run. deliveryMutex_ keeps blocks apart from start, stop and close, and is taken before mutex_
 * where both are needed. Scripted hangs wait before either is taken.
 */
#include "tests/soundcard/ScriptedPortaudio.h"

#include "platform/Threads.h"
#include "soundcard/SoundLibraryDiagnostics.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <thread>

namespace zoztest {

ScriptedPortaudio::ScriptedPortaudio() = default;
ScriptedPortaudio::~ScriptedPortaudio() = default;

int ScriptedPortaudio::addHostApi(const std::string& name, PaHostApiTypeId type)
{
    std::lock_guard lock(mutex_);
    // PortAudio's structs hold bare char pointers, so the strings live in a deque: push_back
    // leaves its existing elements where they are, while a growing vector would move them and
    // leave earlier names dangling.
    names_.push_back(name);
    PaHostApiInfo info{};
    info.structVersion = 1;
    info.type = type;
    info.name = names_.back().c_str();
    hostApis_.push_back(info);
    return static_cast<int>(hostApis_.size()) - 1;
}

// Returns the new device's index, 0 for the first. isFormatSupported() looks up devices_ and
// acceptsFormat_ by the same index, so both must grow together.
int ScriptedPortaudio::addDevice(const Device& device)
{
    std::lock_guard lock(mutex_);
    names_.push_back(device.name);
    PaDeviceInfo info{};
    info.structVersion = 2;
    info.name = names_.back().c_str();
    info.hostApi = device.hostApi;
    info.maxInputChannels = device.maxInputChannels;
    info.maxOutputChannels = device.maxOutputChannels;
    // The low latencies are a quarter of the high ones: the default 0.040 s input gives 0.010 s,
    // the default 0.080 s output 0.020 s.
    info.defaultLowInputLatency = device.defaultHighInputLatency / 4;
    info.defaultLowOutputLatency = device.defaultHighOutputLatency / 4;
    info.defaultHighInputLatency = device.defaultHighInputLatency;
    info.defaultHighOutputLatency = device.defaultHighOutputLatency;
    info.defaultSampleRate = device.defaultSampleRate;
    devices_.push_back(info);
    acceptsFormat_.push_back(device.acceptsFormat);
    return static_cast<int>(devices_.size()) - 1;
}

// Spends one use of a script and tells whether it applies to this call. A script of 2 answers
// true, true, then false; a negative one answers true without being counted down.
bool ScriptedPortaudio::take(std::atomic<int>& script)
{
    int n = script.load();
    while (n != 0) {
        if (n < 0)
            return true;
        // A failed exchange reloads n, so the loop judges the new value again and two threads
        // cannot both spend the last use.
        if (script.compare_exchange_weak(n, n - 1))
            return true;
    }
    return false;
}

// Holds the caller until releaseHangs() if the script applies. The use is spent even while hangs
// are released, in which case the call passes straight through.
void ScriptedPortaudio::hangIf(std::atomic<int>& script)
{
    if (!take(script))
        return;
    ++hangingCalls;
    if (hangOnLockOfEndedThread.load()) {
        int owner = 0;
        // The thread is joined before its id is used, so the id names a thread that has already
        // ended.
        std::thread([&owner] { owner = platform::currentThreadId(); }).join();
        std::atomic<int>& word = lockOfEndedThread_[0];
        {
            std::lock_guard lock(hangMutex_);
            // Checked under hangMutex_, which releaseHangs() takes to set released_ before it
            // zeroes the word. Either the release is seen here and the word stays 0, or the 2 is
            // stored first and the release overwrites it; a 2 stored after the release would hang
            // for good.
            if (!released_) {
                lockOfEndedThread_[2] = owner;
                word = 2;
            }
        }
        // The kernel sleeps only while the word is still 2, and a wait can also end early through
        // a signal, so the word is read again after each return.
        while (word.load() != 0)
            ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    } else {
        std::unique_lock lock(hangMutex_);
        hangCondition_.wait(lock, [this] { return released_; });
    }
    --hangingCalls;
    hangCondition_.notify_all();
}

void ScriptedPortaudio::releaseHangs()
{
    {
        std::lock_guard lock(hangMutex_);
        released_ = true;
    }
    hangCondition_.notify_all();
    // Zeroed before the wake: a thread woken while the word was still 2 would go back to sleep.
    // INT_MAX wakes all waiters.
    lockOfEndedThread_[0] = 0;
    ::syscall(
        SYS_futex, reinterpret_cast<int*>(&lockOfEndedThread_[0]), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void ScriptedPortaudio::hangAgain()
{
    std::lock_guard lock(hangMutex_);
    // A waiter on hangCondition_ that has not yet seen released_ as true would sleep on after
    // this, hence waitUntilNoneHangs() belongs before it.
    released_ = false;
}

bool ScriptedPortaudio::waitUntilNoneHangs(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (hangingCalls.load() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int ScriptedPortaudio::initializationDepth() const
{
    std::lock_guard lock(mutex_);
    return depth_;
}

std::vector<ScriptedPortaudio::OpenRecord> ScriptedPortaudio::opens() const
{
    std::lock_guard lock(mutex_);
    return opens_;
}

int ScriptedPortaudio::openStreamCount() const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    // Closed streams stay in streams_, so its size would count too many.
    for (const auto& s : streams_)
        n += s->open ? 1 : 0;
    return n;
}

bool ScriptedPortaudio::hasRunningStream() const
{
    std::lock_guard lock(mutex_);
    // Looks at the stream opened last; an older one that still runs does not count.
    return latest_ != nullptr && latest_->open && latest_->active;
}

PaError ScriptedPortaudio::initialize()
{
    ++calls;
    ++initializeCalls;
    if (printsOnInitialize.load()) {
        SoundLibraryDiagnostics::alsaHandler("confmisc.c", 855, "parse_card", 0, "cannot find card '%d'", 0);
        SoundLibraryDiagnostics::alsaHandler(
            "conf.c", 5180, "_snd_config_evaluate", -2, "function %s returned error", "snd_func_card_inum");
        SoundLibraryDiagnostics::jackHandler("jack server is not running or cannot be started\n");
    }
    // The outcomes are tried in the order abort, failure, hang. A failed initialisation returns
    // before the depth changes, so it needs no matching terminate().
    if (take(abortInitializations))
        std::abort();
    if (take(failInitializations))
        return paUnanticipatedHostError;
    hangIf(hangInitializations);
    std::lock_guard lock(mutex_);
    // Nested initialisations raise the depth without counting as full: two in a row give a depth
    // of 2 and one full initialisation.
    if (depth_ == 0)
        ++fullInitializations;
    ++depth_;
    return paNoError;
}

PaError ScriptedPortaudio::terminate()
{
    ++calls;
    ++terminateCalls;
    if (take(abortTerminations))
        std::abort();
    hangIf(hangTerminations);
    std::lock_guard lock(mutex_);
    if (depth_ == 0)
        return paNotInitialized;
    if (--depth_ == 0) {
        // The last termination closes every stream, as the library does.
        for (auto& s : streams_) {
            // The flags are cleared directly rather than through finish(), so no finished callback
            // runs for streams closed this way.
            s->open = false;
            s->active = false;
        }
        latest_ = nullptr;
    }
    // The scripted failure is taken after the depth has dropped: at depth 1 the call closes the
    // streams, leaves depth 0 and still reports paInternalError.
    return take(failTerminations) ? paInternalError : paNoError;
}

const char* ScriptedPortaudio::errorText(PaError error)
{
    return Pa_GetErrorText(error);
}

PaDeviceIndex ScriptedPortaudio::deviceCount()
{
    ++calls;
    ++deviceCountCalls;
    std::lock_guard lock(mutex_);
    return depth_ > 0 ? static_cast<PaDeviceIndex>(devices_.size()) : paNotInitialized;
}

std::vector<bool> ScriptedPortaudio::presentDevices()
{
    ++presenceChecks;
    std::lock_guard lock(mutex_);
    // Empty while uninitialised; otherwise one entry per listed device, true unless setGone()
    // marked it. Marks outside the table are skipped.
    std::vector<bool> present(depth_ > 0 ? devices_.size() : 0, true);
    for (const int device : gone_)
        if (device >= 0 && static_cast<std::size_t>(device) < present.size())
            present[static_cast<std::size_t>(device)] = false;
    return present;
}

void ScriptedPortaudio::setGone(int device, bool gone)
{
    std::lock_guard lock(mutex_);
    // Erasing first keeps at most one entry per device, so marking it gone twice is undone by a
    // single setGone(device, false).
    std::erase(gone_, device);
    if (gone)
        gone_.push_back(device);
}

const PaDeviceInfo* ScriptedPortaudio::deviceInfo(PaDeviceIndex device)
{
    ++calls;
    std::lock_guard lock(mutex_);
    if (depth_ == 0 || device < 0 || static_cast<std::size_t>(device) >= devices_.size())
        return nullptr;
    // Points into the vector itself, so a later addDevice() can invalidate it; the table should be
    // complete before pointers are handed out.
    return &devices_[static_cast<std::size_t>(device)];
}

const PaHostApiInfo* ScriptedPortaudio::hostApiInfo(PaHostApiIndex hostApi)
{
    ++calls;
    std::lock_guard lock(mutex_);
    if (depth_ == 0 || hostApi < 0 || static_cast<std::size_t>(hostApi) >= hostApis_.size())
        return nullptr;
    return &hostApis_[static_cast<std::size_t>(hostApi)];
}

PaDeviceIndex ScriptedPortaudio::defaultInputDevice()
{
    ++calls;
    std::lock_guard lock(mutex_);
    return depth_ > 0 ? defaultInput_ : paNoDevice;
}

PaDeviceIndex ScriptedPortaudio::defaultOutputDevice()
{
    ++calls;
    std::lock_guard lock(mutex_);
    return depth_ > 0 ? defaultOutput_ : paNoDevice;
}

PaError ScriptedPortaudio::isFormatSupported(
    const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz)
{
    ++calls;
    std::lock_guard lock(mutex_);
    if (depth_ == 0)
        return paNotInitialized;
    // An absent side passes. Device, channel count and format are checked in that order, so 4
    // channels on a 2-channel device give paInvalidChannelCount whatever the rate.
    auto check = [&](const PaStreamParameters* p, bool isInput) -> PaError {
        if (p == nullptr)
            return paFormatIsSupported;
        if (p->device < 0 || static_cast<std::size_t>(p->device) >= devices_.size())
            return paInvalidDevice;
        const auto index = static_cast<std::size_t>(p->device);
        const int channels = isInput ? devices_[index].maxInputChannels : devices_[index].maxOutputChannels;
        if (p->channelCount > channels)
            return paInvalidChannelCount;
        if (p->sampleFormat != paFloat32 || sampleRate_hz <= 0.0 || !acceptsFormat_[index])
            return paInvalidSampleRate;
        return paFormatIsSupported;
    };
    const PaError in = check(input, true);
    // An input error hides any output error.
    return in != paFormatIsSupported ? in : check(output, false);
}

PaError ScriptedPortaudio::openStream(PaStream** stream, const PaStreamParameters* input,
    const PaStreamParameters* output, double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags,
    PaStreamCallback* callback, void* userData)
{
    ++calls;
    ++openCalls;
    hangIf(hangOpens);
    std::lock_guard lock(mutex_);
    if (depth_ == 0)
        return paNotInitialized;
    // Taken after the depth check, so an open on an uninitialised library does not use up a
    // scripted failure. A failed open leaves no record in opens_.
    if (take(failOpens))
        return paDeviceUnavailable;
    OpenRecord record;
    record.hasInput = input != nullptr;
    record.hasOutput = output != nullptr;
    if (input != nullptr)
        record.input = *input;
    if (output != nullptr)
        record.output = *output;
    record.sampleRate = sampleRate_hz;
    record.framesPerBuffer = framesPerBuffer;
    // Gathered before the new stream joins streams_, so the record lists the other open streams
    // only.
    for (const auto& s : streams_)
        if (s->open)
            record.devicesOpen.push_back(s->device);
    opens_.push_back(record);

    auto created = std::make_unique<Stream>();
    created->callback = callback;
    created->userData = userData;
    created->inputChannels = input != nullptr ? input->channelCount : 0;
    created->outputChannels = output != nullptr ? output->channelCount : 0;
    // A stream with both sides is listed under its output device.
    created->device = output != nullptr ? output->device : input != nullptr ? input->device : paNoDevice;
    latest_ = created.get();
    *stream = created.get();
    streams_.push_back(std::move(created));
    return paNoError;
}

// The handle is compared, not dereferenced. Closed streams are kept, so their addresses are not
// reused and an old handle cannot match a newer stream.
ScriptedPortaudio::Stream* ScriptedPortaudio::find(PaStream* handle) const
{
    for (const auto& s : streams_)
        if (s.get() == handle && s->open)
            return s.get();
    return nullptr;
}

PaError ScriptedPortaudio::setStreamFinishedCallback(PaStream* handle, PaStreamFinishedCallback* callback)
{
    ++calls;
    std::lock_guard lock(mutex_);
    Stream* stream = find(handle);
    if (stream == nullptr)
        return paBadStreamPtr;
    if (take(failFinishedCallbackRegistrations))
        return paInternalError;
    // It will be called with the userData given to openStream().
    stream->finished = callback;
    return paNoError;
}

PaError ScriptedPortaudio::startStream(PaStream* handle)
{
    ++calls;
    std::lock_guard delivery(deliveryMutex_);
    Stream* stream = nullptr;
    {
        std::lock_guard lock(mutex_);
        stream = find(handle);
        if (stream == nullptr)
            return paBadStreamPtr;
        if (take(failStarts))
            return paDeviceUnavailable;
        if (stream->active)
            return paStreamIsNotStopped;
        // Set before the first block runs, because finish() does nothing for an inactive stream
        // and a callback that completes at once would go unreported.
        stream->active = true;
        stream->stopped = false;
    }
    if (blockOnStart.load())
        runBlock(*stream, 64, 0, 0.0, 0.0, 0.0, nullptr);
    return paNoError;
}

void ScriptedPortaudio::finish(Stream& stream)
{
    PaStreamFinishedCallback* finished = nullptr;
    void* userData = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Testing and clearing the flag under one lock lets a single caller through per start,
        // even when a stop follows a block that already ended the stream.
        if (!stream.active)
            return;
        stream.active = false;
        finished = stream.finished;
        userData = stream.userData;
    }
    // Called with mutex_ released, since the mutex is not recursive and a callback that asks this
    // object for its state would deadlock.
    if (finished != nullptr)
        finished(userData);
}

int ScriptedPortaudio::runBlock(Stream& stream, unsigned long frames, PaStreamCallbackFlags flags, double currentTime,
    double inputAdcTime, double outputDacTime, std::vector<float>* output)
{
    // Sized as frames times channels, so 64 frames of 2 channels make 128 samples. A side without
    // channels gets a null pointer in the callback.
    std::vector<float> in(static_cast<std::size_t>(frames) * static_cast<std::size_t>(stream.inputChannels), 0.25f);
    // Filled with a value no callback writes, so that an unwritten output shows.
    std::vector<float> out(static_cast<std::size_t>(frames) * static_cast<std::size_t>(stream.outputChannels), 7.0f);
    PaStreamCallbackTimeInfo times{inputAdcTime, currentTime, outputDacTime};
    const int result = stream.callback(stream.inputChannels > 0 ? in.data() : nullptr,
        stream.outputChannels > 0 ? out.data() : nullptr, frames, &times, flags, stream.userData);
    lastCallbackResult_.store(result);
    if (output != nullptr)
        *output = out;
    // paAbort ends the stream just as paComplete does.
    if (result != paContinue)
        finish(stream);
    return result;
}

bool ScriptedPortaudio::deliverBlock(unsigned long frames, PaStreamCallbackFlags flags, double currentTime,
    double inputAdcTime, double outputDacTime, std::vector<float>* output)
{
    // Held for the whole block so that a stop or close on another thread waits for it. The mutex
    // is recursive, so a callback may call back into these methods on its own thread.
    std::lock_guard delivery(deliveryMutex_);
    Stream* stream = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (latest_ == nullptr || !latest_->open || !latest_->active)
            return false;
        stream = latest_;
    }
    runBlock(*stream, frames, flags, currentTime, inputAdcTime, outputDacTime, output);
    return true;
}

PaError ScriptedPortaudio::stopStream(PaStream* handle)
{
    ++calls;
    ++stopCalls;
    hangIf(hangStops);
    std::lock_guard delivery(deliveryMutex_);
    Stream* stream = nullptr;
    bool active = false;
    {
        std::lock_guard lock(mutex_);
        stream = find(handle);
        if (stream == nullptr)
            return paBadStreamPtr;
        // Also the answer for a stream never started. One that ended by itself is inactive but not
        // yet stopped, so its first stop succeeds without another block.
        if (stream->stopped)
            return paStreamIsStopped;
        active = stream->active;
    }
    // Fails before anything changes, so a running stream keeps running and the stop can be tried
    // again.
    if (take(failStops))
        return paInternalError;
    // A stop plays out the buffers under way: the stream's last block runs first.
    if (active)
        runBlock(*stream, 64, 0, 0.0, 0.0, 0.0, nullptr);
    // Does nothing if the last block already ended the stream through its result.
    finish(*stream);
    std::lock_guard lock(mutex_);
    stream->stopped = true;
    return paNoError;
}

PaError ScriptedPortaudio::closeStream(PaStream* handle)
{
    ++calls;
    ++closeCalls;
    hangIf(hangCloses);
    std::lock_guard delivery(deliveryMutex_);
    Stream* stream = nullptr;
    {
        std::lock_guard lock(mutex_);
        stream = find(handle);
        if (stream == nullptr)
            return paBadStreamPtr;
    }
    finish(*stream); // closing a running stream aborts it
    std::lock_guard lock(mutex_);
    stream->open = false;
    stream->stopped = true;
    // No older stream takes its place: deliverBlock() returns false until another is opened and
    // started.
    if (latest_ == stream)
        latest_ = nullptr;
    return paNoError;
}

} // namespace zoztest
