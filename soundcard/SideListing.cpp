#include "soundcard/SideListing.h"

#include "platform/Threads.h"

#include <chrono>
#include <mutex>
#include <utility>

struct SideListing::State {
    Source source;
    double deadlineSeconds = 10.0;

    std::mutex mutex; // guards everything below
    PortaudioLibrary* copy = nullptr; // the copy kept for the next listing
    bool noCopy = false; // the source had none: not asked again
    bool running = false;
    std::uint64_t generation = 0; // of the running listing; a left one's result is dropped
    std::chrono::steady_clock::time_point startedAt{};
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

} // namespace

SideListing::SideListing(Source source, double deadlineSeconds)
    : state_(std::make_shared<State>())
{
    state_->source = std::move(source);
    state_->deadlineSeconds = deadlineSeconds;
}

SideListing::~SideListing() = default; // a listing in progress keeps the state alive

bool SideListing::busy() const
{
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

bool SideListing::begin(double rate_hz, SoundLibraryDiagnostics::Sink sink, std::shared_ptr<void> context,
    std::function<void()> done, std::string& why)
{
    const std::shared_ptr<State> state = state_;
    std::uint64_t generation = 0;
    PortaudioLibrary* copy = nullptr;
    {
        std::lock_guard lock(state->mutex);
        if (state->running) {
            const double runningSeconds
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - state->startedAt).count();
            if (runningSeconds < state->deadlineSeconds) {
                why = "a listing runs";
                return false;
            }
            // Hangs in its library: left for good, and its result, should it come, dropped.
            state->copy = nullptr;
            state->running = false;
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
        copy = state->copy;
        generation = ++state->generation;
        state->running = true;
        state->startedAt = std::chrono::steady_clock::now();
    }
    platform::startThread(platform::ThreadOptions{"portaudio-list", 0, 0},
        [state, copy, generation, rate_hz, sink, context = std::move(context), done = std::move(done)] {
            SoundLibraryDiagnostics::Route route(sink, context.get());
            const auto started = std::chrono::steady_clock::now();
            PortaudioLibrary& library = *copy;
            library.prepareThread();
            library.routeDiagnostics();
            Result result;
            bool keep = true;
            const PaError error = library.initialize();
            library.routeDiagnostics();
            if (error != paNoError) {
                result.error = library.errorText(error);
            } else {
                result.listed = true;
                result.devices = readDevices(library, rate_hz);
                // A copy whose server went meanwhile would abort in its termination: left as it is.
                keep = library.terminationSafe();
                if (keep)
                    library.terminate();
            }
            result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            {
                std::lock_guard lock(state->mutex);
                if (state->generation != generation || !state->running)
                    return; // left for good meanwhile
                state->running = false;
                if (!keep)
                    state->copy = nullptr;
                state->result = std::move(result);
            }
            if (done)
                done();
        })
        .detach();
    return true;
}

std::optional<SideListing::Result> SideListing::take()
{
    std::lock_guard lock(state_->mutex);
    std::optional<Result> result = std::move(state_->result);
    state_->result.reset();
    return result;
}
