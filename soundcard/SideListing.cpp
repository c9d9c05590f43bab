#include "soundcard/SideListing.h"

#include "platform/Threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

// Shared by the owner and the listing thread, which may outlive the owner (a thread that hangs in
// its copy of the library, or one that ends after the owner went).
struct SideListing::State {
    Source source;
    double deadlineSeconds = 10.0;

    std::mutex mutex; // guards everything below
    std::condition_variable wake; // the listing thread waits here for a listing or its end
    PortaudioLibrary* copy = nullptr; // the copy kept for the next listing
    bool noCopy = false; // the source had none: not asked again
    // The thread that lists: `thread` counts the threads started, and a thread whose number is no
    // longer this one ends at its next look (one left in a copy that hangs, say).
    std::uint64_t thread = 0;
    bool threadServes = false; // the thread of that number lists when asked
    bool ownerGone = false;
    // The listing asked for or running, for the current thread.
    bool due = false;
    bool running = false;
    std::uint64_t generation = 0; // of the running listing; a left one's result is dropped
    std::chrono::steady_clock::time_point startedAt{};
    double rate_hz = 0.0;
    SoundLibraryDiagnostics::Sink sink = nullptr;
    std::shared_ptr<void> context;
    std::function<void()> done;
    std::optional<Result> result;
};

namespace {

// Reads every device of an initialised copy.
std::vector<ListedDevice> readDevices(PortaudioLibrary& library, double rate_hz)
{
    std::vector<ListedDevice> devices;
    const PaDeviceIndex count = library.deviceCount();
    for (PaDeviceIndex device = 0; device < count; ++device) {
        const PaDeviceInfo* info = library.deviceInfo(device);
        const PaHostApiInfo* hostApi = info != nullptr ? library.hostApiInfo(info->hostApi) : nullptr;
        if (hostApi == nullptr)
            continue;
        ListedDevice listed;
        listed.identity = {hostApi->name != nullptr ? hostApi->name : "", info->name != nullptr ? info->name : "",
            hostApi->type == paJACK};
        listed.hostApiType = hostApi->type;
        listed.maxInputChannels = info->maxInputChannels;
        listed.maxOutputChannels = info->maxOutputChannels;
        if (info->maxOutputChannels > 0) {
            // As SoundcardEnumerator::isDeviceUsable tests an output.
            PaStreamParameters parameters{};
            parameters.device = device;
            parameters.channelCount = 1;
            parameters.sampleFormat = paFloat32;
            listed.outputUsable = library.isFormatSupported(nullptr, &parameters, rate_hz) == paFormatIsSupported;
        }
        devices.push_back(std::move(listed));
    }
    return devices;
}

// One listing through `copy`: initialised, read and terminated again. `keep` is cleared when the
// copy must not be used again (its server went during the listing, so that its termination could
// abort, or during its initialisation or its termination, which then aborted).
SideListing::Result listThrough(PortaudioLibrary& copy, double rate_hz, bool& keep)
{
    SideListing::Result result;
    const auto started = std::chrono::steady_clock::now();
    copy.prepareThread();
    copy.routeDiagnostics();
    bool aborted = false;
    const PaError error = initializeSurvivingAbort(copy, aborted);
    if (!aborted)
        copy.routeDiagnostics();
    if (aborted) {
        keep = false;
        result.error = "the sound-card library aborted its initialisation, as it does when its sound server goes "
                       "meanwhile; the next listing loads another copy";
    } else if (error != paNoError) {
        result.error = copy.errorText(error);
    } else {
        result.listed = true;
        result.devices = readDevices(copy, rate_hz);
        keep = copy.terminationSafe();
        if (keep) {
            // The server can still go between that look and the close.
            bool terminationAborted = false;
            terminateSurvivingAbort(copy, terminationAborted);
            keep = !terminationAborted;
        }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

// The listing thread: lists whenever asked, until the owner has gone or another thread took over.
void serve(const std::shared_ptr<SideListing::State>& state, std::uint64_t self)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->ownerGone || state->thread != self || state->due; });
        if (state->ownerGone || state->thread != self) {
            if (state->thread == self)
                state->threadServes = false;
            return;
        }
        state->due = false;
        PortaudioLibrary* copy = state->copy;
        const std::uint64_t generation = state->generation;
        const double rate_hz = state->rate_hz;
        const SoundLibraryDiagnostics::Sink sink = state->sink;
        const std::shared_ptr<void> context = std::move(state->context);
        std::function<void()> done = std::move(state->done);
        lock.unlock();
        bool keep = true;
        SideListing::Result result;
        {
            SoundLibraryDiagnostics::Route route(sink, context.get());
            result = listThrough(*copy, rate_hz, keep);
        }
        lock.lock();
        if (state->generation != generation || !state->running)
            return; // left for good meanwhile: another thread lists from now on
        state->running = false;
        if (!keep)
            state->copy = nullptr;
        state->result = std::move(result);
        lock.unlock();
        if (done)
            done();
        lock.lock();
    }
}

} // namespace

SideListing::SideListing(Source source, double deadlineSeconds)
    : state_(std::make_shared<State>())
{
    state_->source = std::move(source);
    state_->deadlineSeconds = deadlineSeconds;
}

SideListing::~SideListing()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->ownerGone = true;
    }
    state_->wake.notify_all();
}

bool SideListing::busy() const
{
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

bool SideListing::begin(double rate_hz, SoundLibraryDiagnostics::Sink sink, std::shared_ptr<void> context,
    std::function<void()> done, std::string& why)
{
    const std::shared_ptr<State> state = state_;
    bool newThread = false;
    std::uint64_t thread = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->running) {
            const double runningSeconds
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - state->startedAt).count();
            // A copy that waits on a server that is still there (stalled) is waited for: it goes on
            // once the server runs again, whereas a copy left now would keep its client on that
            // server, unanswered, and the next one would wait for the server all the same.
            if (runningSeconds < state->deadlineSeconds || state->copy->serverStillThere()) {
                why = "a listing runs";
                return false;
            }
            // Hangs in its library: left for good with its thread, and its result, should it come,
            // dropped.
            state->copy = nullptr;
            state->running = false;
            ++state->thread;
            state->threadServes = false;
        }
        if (state->copy == nullptr && !state->noCopy && state->source) {
            std::string error = "no source of copies";
            state->copy = state->source(error);
            if (state->copy == nullptr) {
                state->noCopy = true;
                why = error;
                return false;
            }
        }
        if (state->copy == nullptr) {
            why = "no copy of the library can be had for it";
            return false;
        }
        ++state->generation;
        state->running = true;
        state->due = true;
        state->startedAt = std::chrono::steady_clock::now();
        state->rate_hz = rate_hz;
        state->sink = sink;
        state->context = std::move(context);
        state->done = std::move(done);
        // The first listing, or one after a thread was left: a thread that lists from now on.
        newThread = !state->threadServes;
        if (newThread) {
            thread = ++state->thread;
            state->threadServes = true;
        }
    }
    if (newThread)
        platform::startThread(platform::ThreadOptions{"portaudio-list", 0, 0}, [state, thread] {
            serve(state, thread);
        }).detach();
    else
        state->wake.notify_all();
    return true;
}

std::optional<SideListing::Result> SideListing::take()
{
    std::lock_guard lock(state_->mutex);
    std::optional<Result> result = std::move(state_->result);
    state_->result.reset();
    return result;
}
