#include "soundcard/PortaudioWrapper.h"

#include "foundation/InstanceConfig.h"
#include "platform/PopupSlot.h"
#include "platform/Threads.h"
#include "soundcard/DevicePresence.h"
#include "soundcard/SoundLibraryDiagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace ZozuzoriLogger;

namespace {

const char* requestName(std::int32_t code) noexcept
{
    namespace c = PortaudioRequestCode;
    switch (code) {
    case c::deviceInfo: return "device information";
    case c::deviceCount: return "device count";
    case c::hostApiInfo: return "host interface information";
    case c::openStream: return "open";
    case c::setFinishedCallback: return "finished-callback registration";
    case c::startStream: return "start";
    case c::closeStream: return "close";
    case c::stopStream: return "stop";
    case c::defaultInputDevice: return "default input device";
    case c::defaultOutputDevice: return "default output device";
    case c::formatCheck: return "format check";
    case c::reinitialize: return "re-initialisation";
    default: return "request";
    }
}

bool namesStream(std::int32_t code) noexcept
{
    namespace c = PortaudioRequestCode;
    return code == c::setFinishedCallback || code == c::startStream || code == c::closeStream || code == c::stopStream;
}

// How soon a client seen joining the sound server is looked for again, to be told if it stayed.
constexpr double arrivalConfirmSeconds = 0.25;

// How often, at most, the memory of gone sound servers is looked at between initialisations while
// some is still mapped (one read of the process's mappings).
constexpr std::chrono::seconds goneServerRetryPeriod{2};

std::chrono::steady_clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// FNV-1a: enough to recognise a library message seen before.
std::uint64_t textHash(const char* text) noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char* p = text; *p != 0; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace

// Where reports go: the attached configuration, or standard error without one. Shared with the
// request threads, which may outlive the wrapper when they are given up.
struct PortaudioWrapper::Reporter {
    std::mutex mutex;
    ZozuzoriInstanceConfig* config = nullptr;
    // Library messages seen recently: the same probe failures come back at every initialisation.
    std::array<std::uint64_t, 256> seen{};
    std::size_t seenNext = 0;
    PaError lastInitializeError = paNoError;
    std::atomic<std::int32_t> liveThreads{0};
    // Initialisations that looked for devices (PortaudioWrapper::deviceScans).
    std::atomic<std::uint64_t> deviceScans{0};
    // The devices of listing `presenceListing` that the latest check found there (guarded by
    // mutex), and how often a check found that to have changed.
    std::uint64_t presenceListing = 0;
    std::vector<bool> present;
    std::atomic<std::uint64_t> presenceChanges{0};
    // The devices that listings beside the copy in use found, for listing `lateListing` alone
    // (guarded by mutex), and how often they changed.
    std::uint64_t lateListing = 0;
    std::vector<LateDevice> late;
    std::atomic<std::uint64_t> lateChanges{0};
    std::unique_ptr<SideListing> sideListing; // set at construction; request thread

    // The rate a listing beside the copy in use tests outputs at: the instance's.
    double outputRate_hz()
    {
        std::lock_guard lock(mutex);
        return config != nullptr ? static_cast<double>(config->sampleRate) : 192'000.0;
    }

    template <typename... Args>
    void report(std::int32_t level, std::int32_t statusKind, fmt::format_string<Args...> format, Args&&... args)
    {
        const std::string text = fmt::format(format, std::forward<Args>(args)...);
        std::lock_guard lock(mutex);
        if (config == nullptr) {
            if (level >= LOG_INFO)
                std::fprintf(stderr, "%s\n", text.c_str());
            return;
        }
        if (statusKind >= 0)
            config->statusMessages.post(statusKind, "{}", text);
        config->logger.log(level, "{}", text);
    }

    void initializeFailure(bool initialising, PaError error)
    {
        const char* text = Pa_GetErrorText(error);
        if (!initialising) {
            report(LOG_ERROR, -1, "Failed to terminate portaudio: {}", text);
            return;
        }
        bool repeated = false;
        {
            std::lock_guard lock(mutex);
            repeated = error == lastInitializeError;
            lastInitializeError = error;
        }
        if (repeated) {
            // Told already; a box without a working library would otherwise repeat it at every
            // re-initialisation.
            report(LOG_DEBUG, -1, "Failed to initialize portaudio: {}", text);
            return;
        }
        // An error: the library is initialised again at the next re-initialisation (a stream's
        // failed series asks for one), so nothing has been given up.
        report(LOG_ERROR, STATUS_ERROR, "Failed to initialize portaudio: {}", text);
        report(LOG_WARNING, STATUS_WARNING, "Cannot list audio devices...");
    }

    void initializeSuccess()
    {
        std::lock_guard lock(mutex);
        lastInitializeError = paNoError;
    }

    // A copy given up because its sound server has gone keeps that server's shared memory mapped
    // (a hundred megabytes for a JACK server at 192 kHz) for as long as the process runs. Noted
    // when the copy is given up, it is let go at a later initialisation, once the server removed it.
    std::vector<platform::SharedMapping> goneServerMemory;

    void noteGoneServer(PortaudioLibrary& library)
    {
        std::vector<platform::SharedMapping> mappings = library.serverMemory();
        std::lock_guard lock(mutex);
        for (const platform::SharedMapping& m : mappings)
            if (std::find(goneServerMemory.begin(), goneServerMemory.end(), m) == goneServerMemory.end())
                goneServerMemory.push_back(m);
    }

    void releaseGoneServers()
    {
        std::size_t bytes = 0;
        {
            std::lock_guard lock(mutex);
            // A copy being let go still reads what it mapped of its server while its library
            // closes the client; it calls this itself when done. One that hangs in its library
            // holds nothing up for long.
            if (lettingGo != 0 && std::chrono::steady_clock::now() - lastLetGo < std::chrono::seconds(10))
                return;
            if (goneServerMemory.empty())
                return;
            bytes = platform::replaceRemovedSharedMappings(goneServerMemory);
        }
        reportReleased(bytes);
    }

    // Runs `call`, in which JACK may close the clients of a server that has gone and unmap that
    // server's memory (files the server removed), and tells how much it unmapped.
    template <typename Call> auto tellingWhatJackReleases(PortaudioLibrary& library, Call call)
    {
        auto goneBytes = [&library] {
            std::size_t bytes = 0;
            for (const platform::SharedMapping& m : library.serverMemory())
                bytes += m.removed ? m.end - m.begin : 0;
            return bytes;
        };
        const std::size_t before = goneBytes();
        auto result = call();
        const std::size_t after = goneBytes();
        reportReleased(before > after ? before - after : 0);
        return result;
    }

    void reportReleased(std::size_t bytes)
    {
        if (bytes != 0)
            report(LOG_INFO, -1, "Released {:.1f} MB of shared memory of a sound server that has gone",
                static_cast<double>(bytes) / 1e6);
    }

    // Copies being let go now (see PortaudioWrapper::letGoOf), and when the latest one started;
    // guarded by mutex.
    int lettingGo = 0;
    std::chrono::steady_clock::time_point lastLetGo{};
    std::condition_variable letGoDone;

    static void libraryMessage(void* context, const char* text) noexcept
    {
        auto* self = static_cast<Reporter*>(context);
        const std::uint64_t hash = textHash(text);
        std::lock_guard lock(self->mutex);
        if (std::find(self->seen.begin(), self->seen.end(), hash) != self->seen.end())
            return;
        self->seen[self->seenNext] = hash;
        self->seenNext = (self->seenNext + 1) % self->seen.size();
        if (self->config != nullptr)
            self->config->logger.log(LOG_DEBUG, "{}", text);
    }
};

// One request thread and the copy of the library it uses. Shared by the wrapper, the callers
// waiting on it and the thread itself, so that a thread given up can come back (or never) without
// touching anything that is gone.
struct PortaudioWrapper::Worker {
    explicit Worker(PortaudioLibrary& l)
        : library(l)
    {
    }

    PortaudioLibrary& library;
    std::mutex mutex; // guards everything below except initializer and thread
    std::condition_variable wake; // the request thread waits here
    std::condition_variable done; // callers and shutdown wait here
    PortaudioRequest block; // the request in flight, then its answer
    PaStreamParameters input{}; // copies of the caller's parameters
    PaStreamParameters output{};
    PaStream* opened = nullptr; // the handle of the latest open
    std::uint64_t posted = 0; // requests posted
    std::uint64_t answeredCount = 0; // requests answered
    bool ready = false; // the initialisation at start has run
    bool endRequested = false;
    bool abandoned = false; // given up: the library copy must not be called again
    // An initialisation or a termination of the copy aborted: the copy is called no more (request
    // thread only; read by others once the thread has ended).
    bool libraryAborted = false;
    bool keepLibrary = false; // end without terminating the initialisation
    bool serverGone = false; // a stop or close was not made: the stream's JACK server has gone
    bool processEnding = false; // JACK streams are left open (see prepareProcessEnd)
    bool ended = false;
    std::vector<PaStream*> streams; // opened here and not closed
    std::vector<PaStream*> jackStreams; // those of them on a JACK device
    std::unique_ptr<PortaudioInitializer> initializer; // request thread only
    std::thread thread; // joined or detached by the wrapper, under its state mutex
    std::atomic<int> threadId{0}; // the kernel's id of the request thread, once it runs
    double presenceSeconds = 0.0; // see PortaudioDeadlines; set before the thread starts
    bool presenceDue = false; // a presence check is due now (a listing beside it has ended)
    // JACK clients that joined and wait for a listing (one ran when they came); request thread.
    std::vector<std::string> arrivalsPending;
};

PortaudioInitializer::PortaudioInitializer(PortaudioLibrary& library, Report onFailure)
    : library_(library)
    , onFailure_(std::move(onFailure))
{
    const PaError error = initializeSurvivingAbort(library_, aborted_);
    if (error == paNoError)
        initialised_ = true;
    else if (onFailure_)
        onFailure_(true, error);
}

PortaudioInitializer::~PortaudioInitializer()
{
    end();
}

bool PortaudioInitializer::end()
{
    if (!initialised_)
        return true;
    initialised_ = false;
    bool aborted = false;
    const PaError error = terminateSurvivingAbort(library_, aborted);
    if (aborted)
        return false;
    if (error != paNoError && onFailure_)
        onFailure_(false, error);
    return true;
}

PortaudioWrapper& PortaudioWrapper::instance()
{
    static PortaudioWrapper wrapper(
        PortaudioLibrary::system(), Deadlines{}, &PortaudioLibrary::loadFreshCopy, &PortaudioLibrary::loadListingCopy);
    return wrapper;
}

PortaudioWrapper::PortaudioWrapper(
    PortaudioLibrary& library, Deadlines deadlines, FreshLibrarySource fresh, ListingLibrarySource listing)
    : library_(&library)
    , deadlines_(deadlines)
    , fresh_(std::move(fresh))
    , reporter_(std::make_shared<Reporter>())
{
    if (listing)
        reporter_->sideListing = std::make_unique<SideListing>(std::move(listing));
}

PortaudioWrapper::~PortaudioWrapper()
{
    shutdown();
}

void PortaudioWrapper::start(ZozuzoriInstanceConfig* config, int threadPriority, std::uint64_t threadAffinityMask)
{
    {
        std::lock_guard lock(reporter_->mutex);
        reporter_->config = config;
    }
    std::lock_guard state(stateMutex_);
    if (started_ || worker_) {
        reporter_->report(LOG_CRITICAL, -1, "Starting portaudiowrapper, but already started!");
        return;
    }
    started_ = true;
    everStarted_ = true;
    threadPriority_ = threadPriority;
    threadAffinityMask_ = threadAffinityMask;
    running_.store(true);
    startWorkerLocked();
    startedCondition_.notify_all();
}

std::int32_t PortaudioWrapper::requestThreadsAlive() const noexcept
{
    return reporter_->liveThreads.load();
}

std::uint64_t PortaudioWrapper::deviceScans() const noexcept
{
    return reporter_->deviceScans.load();
}

bool PortaudioWrapper::devicePresent(int device) const
{
    std::lock_guard lock(reporter_->mutex);
    if (reporter_->presenceListing != reporter_->deviceScans.load() || device < 0
        || static_cast<std::size_t>(device) >= reporter_->present.size())
        return true;
    return reporter_->present[static_cast<std::size_t>(device)];
}

std::uint64_t PortaudioWrapper::deviceListChanges() const noexcept
{
    // Each only grows: the sum changes whenever one does.
    return reporter_->deviceScans.load() + reporter_->presenceChanges.load() + reporter_->lateChanges.load();
}

std::vector<LateDevice> PortaudioWrapper::lateDevices() const
{
    std::lock_guard lock(reporter_->mutex);
    if (reporter_->lateListing != reporter_->deviceScans.load())
        return {};
    return reporter_->late;
}

std::optional<LateDevice> PortaudioWrapper::lateDevice(int number) const
{
    for (LateDevice& device : lateDevices())
        if (device.number == number)
            return std::move(device);
    return std::nullopt;
}

void PortaudioWrapper::setOnLibraryExhausted(std::function<void()> onExhausted)
{
    std::lock_guard lock(stateMutex_);
    onLibraryExhausted_ = std::move(onExhausted);
}

void PortaudioWrapper::detachConfig(const ZozuzoriInstanceConfig* config) noexcept
{
    std::lock_guard lock(reporter_->mutex);
    if (reporter_->config == config)
        reporter_->config = nullptr;
}

std::shared_ptr<PortaudioWrapper::Worker> PortaudioWrapper::startWorkerLocked()
{
    if (!started_ || noLibrary_)
        return nullptr;
    if (libraryGivenUp_) {
        std::string error = "no source of fresh copies";
        PortaudioLibrary* fresh = fresh_ ? fresh_(error) : nullptr;
        if (fresh == nullptr) {
            noLibrary_ = true;
            reporter_->report(LOG_CRITICAL, STATUS_CRITICAL,
                "The sound-card library cannot be started afresh ({}): the output stays silent until the program "
                "is restarted",
                error);
            if (onLibraryExhausted_)
                onLibraryExhausted_();
            return nullptr;
        }
        library_ = fresh;
        libraryGivenUp_ = false;
        freshCopies_.fetch_add(1);
        reporter_->report(LOG_INFO, -1, "Starting a fresh copy of the sound-card library");
    }
    auto worker = std::make_shared<Worker>(*library_);
    worker->presenceSeconds = deadlines_.presenceSeconds;
    worker->processEnding = processEnding_;
    worker->thread = platform::startThread(platform::ThreadOptions{"portaudio", threadPriority_, threadAffinityMask_},
        [worker, reporter = reporter_] { runWorker(worker, reporter); });
    worker_ = worker;
    return worker;
}

namespace {

// Whether the stream an open request opened plays on a device of the JACK host interface.
bool isJackDevice(PortaudioLibrary& library, const PortaudioRequest& open)
{
    const PaStreamParameters* parameters
        = open.outputParameters != nullptr ? open.outputParameters : open.inputParameters;
    if (parameters == nullptr)
        return false;
    const PaDeviceInfo* device = library.deviceInfo(parameters->device);
    if (device == nullptr)
        return false;
    const PaHostApiInfo* hostApi = library.hostApiInfo(device->hostApi);
    return hostApi != nullptr && hostApi->type == paJACK;
}

} // namespace

void PortaudioWrapper::runWorker(std::shared_ptr<Worker> worker, std::shared_ptr<Reporter> reporter)
{
    reporter->liveThreads.fetch_add(1);
    worker->threadId.store(platform::currentThreadId());
    // Whatever the libraries print on this thread goes to the log at debug level.
    SoundLibraryDiagnostics::Route route(&Reporter::libraryMessage, reporter.get());
    PortaudioLibrary& library = worker->library;
    library.prepareThread();
    library.routeDiagnostics();
    worker->initializer = std::make_unique<PortaudioInitializer>(
        library, [reporter](bool initialising, PaError error) { reporter->initializeFailure(initialising, error); });
    noteAbortedInitialisation(*worker, *reporter, *worker->initializer);
    if (worker->initializer->initialised()) {
        reporter->initializeSuccess();
        reporter->deviceScans.fetch_add(1);
    }
    library.routeDiagnostics();
    reporter->releaseGoneServers();

    std::unique_lock lock(worker->mutex);
    worker->ready = true;
    worker->done.notify_all();
    const bool checksPresence = worker->presenceSeconds > 0.0;
    const auto presencePeriod = toDuration(worker->presenceSeconds);
    auto nextPresenceCheck = std::chrono::steady_clock::now() + presencePeriod;
    auto nextRelease = nextPresenceCheck;
    for (;;) {
        const auto due = [&] {
            return worker->endRequested || worker->abandoned || worker->posted != worker->answeredCount
                || worker->presenceDue;
        };
        if (checksPresence)
            worker->wake.wait_until(lock, nextPresenceCheck, due);
        else
            worker->wake.wait(lock, due);
        if (worker->endRequested || worker->abandoned)
            break;
        if (checksPresence && (std::chrono::steady_clock::now() >= nextPresenceCheck || worker->presenceDue)) {
            // Between requests and at a bounded rate, so that a caller waits for one check at most.
            const bool streamsOpen = !worker->streams.empty();
            worker->presenceDue = false;
            bool soon = false;
            lock.unlock();
            if (!streamsOpen && library.serverArrived()) {
                // A sound server that started since the library looked for devices: looked for
                // again at once, so that the lists offer it and an output waiting for a card
                // plays on it without waiting for its next series of attempts.
                reporter->report(LOG_INFO, -1, "A sound server has started: the sound-card library looks for devices");
                PortaudioRequest rescan;
                rescan.code = PortaudioRequestCode::reinitialize;
                execute(*worker, *reporter, rescan);
            } else if (worker->initializer->initialised()) {
                checkPresence(*worker, *reporter);
                soon = followArrivals(worker, reporter, streamsOpen);
            }
            // The files of a gone server that were still there when its copy was let go (a
            // server that ends after the copy gave it up, or whose leftovers are removed later)
            // are let go once removed, without waiting for the next initialisation.
            if (std::chrono::steady_clock::now() >= nextRelease) {
                reporter->releaseGoneServers();
                nextRelease = std::chrono::steady_clock::now() + goneServerRetryPeriod;
            }
            // A client seen for the first time is told at the next check if it is still there: a
            // quarter of a second later, which a port lister's client does not outlive.
            nextPresenceCheck = std::chrono::steady_clock::now()
                + (soon ? std::min(presencePeriod, toDuration(arrivalConfirmSeconds)) : presencePeriod);
            lock.lock();
            continue;
        }
        const std::uint64_t sequence = worker->posted;
        PortaudioRequest request = worker->block;
        // The library reads and writes the thread's own copies, never the caller's memory: a
        // caller whose deadline passed has gone on with its stack.
        PaStreamParameters input = worker->input;
        PaStreamParameters output = worker->output;
        PaStream* opened = nullptr;
        if (request.inputParameters != nullptr)
            request.inputParameters = &input;
        if (request.outputParameters != nullptr)
            request.outputParameters = &output;
        if (request.streamOut != nullptr)
            request.streamOut = &opened;
        const bool jackStream
            = std::find(worker->jackStreams.begin(), worker->jackStreams.end(), static_cast<PaStream*>(request.stream))
            != worker->jackStreams.end();
        const bool leftOpen = jackStream && request.code == PortaudioRequestCode::closeStream && worker->processEnding;
        lock.unlock();
        // PortAudio waits ten minutes for a JACK stream to stop once its server has gone, and the
        // thread that waits is lost for that long: the copy is left without the call, which the
        // caller learns as from a call that did not return (see leaveLibraryInUse).
        const bool serverGone = jackStream && !leftOpen
            && (request.code == PortaudioRequestCode::stopStream || request.code == PortaudioRequestCode::closeStream)
            && !reporter->tellingWhatJackReleases(library, [&library] { return library.terminationSafe(); });
        // The library call runs without any lock held: a stop request waits for the stream's last
        // block, whose finished callback may take its time.
        if (serverGone || leftOpen)
            request.result = paTimedOut;
        else
            execute(*worker, *reporter, request);
        const bool onJack = request.code == PortaudioRequestCode::openStream && request.result == paNoError
            && opened != nullptr && isJackDevice(library, request);
        lock.lock();
        if (worker->abandoned)
            break; // the caller has gone on; nothing here is used again
        // A copy whose JACK server has gone has just had its client closed by JACK under
        // PortAudio (see PortaudioLibrary::letGo): nothing may call it again, also not a request
        // that comes before the wrapper has moved on.
        const bool leave
            = serverGone || (request.code == PortaudioRequestCode::reinitialize && request.result == paInternalError);
        worker->serverGone = worker->serverGone || serverGone;
        // Terminating would close the stream left open, with the same race.
        worker->keepLibrary = worker->keepLibrary || leave || leftOpen;
        if (request.code == PortaudioRequestCode::openStream && request.result == paNoError && opened != nullptr) {
            worker->streams.push_back(opened);
            if (onJack)
                worker->jackStreams.push_back(opened);
        }
        if (request.code == PortaudioRequestCode::closeStream) {
            std::erase(worker->streams, static_cast<PaStream*>(request.stream));
            std::erase(worker->jackStreams, static_cast<PaStream*>(request.stream));
        }
        worker->opened = opened;
        if (request.code != PortaudioRequestCode::none)
            request.code = PortaudioRequestCode::none;
        request.answered = true;
        worker->block = request;
        worker->answeredCount = sequence;
        worker->done.notify_all();
        if (leave)
            break;
    }
    // At the process's end a JACK stream still open (one left to its server, see
    // prepareProcessEnd) would be closed by the termination.
    const bool terminate
        = !worker->abandoned && !worker->keepLibrary && !(worker->processEnding && !worker->jackStreams.empty());
    lock.unlock();

    if (terminate && worker->initializer->initialised() && !library.terminationSafe()) {
        reporter->report(LOG_DEBUG, -1, "The sound-card library is left initialised: its sound server has gone");
        worker->initializer->release();
    } else if (!terminate) {
        worker->initializer->release();
    }
    const bool terminated = worker->initializer->end();
    worker->initializer.reset();
    if (!terminated)
        noteAbortedTermination(*worker, *reporter);

    lock.lock();
    worker->ended = true;
    worker->done.notify_all();
    lock.unlock();
    // Nothing after this touches the library copy.
    reporter->liveThreads.fetch_sub(1);
}

void PortaudioWrapper::checkPresence(Worker& worker, Reporter& reporter)
{
    PortaudioLibrary& library = worker.library;
    const std::uint64_t listing = reporter.deviceScans.load();
    std::vector<bool> present = library.presentDevices();
    std::vector<std::size_t> changed;
    {
        std::lock_guard workerLock(worker.mutex);
        if (worker.abandoned)
            return; // another copy serves the lists now
        std::lock_guard lock(reporter.mutex);
        if (listing < reporter.presenceListing)
            return;
        // A new listing starts with every device there.
        const std::vector<bool> before
            = reporter.presenceListing == listing ? reporter.present : std::vector<bool>(present.size(), true);
        for (std::size_t device = 0; device < present.size(); ++device)
            if (device >= before.size() || present[device] != before[device])
                changed.push_back(device);
        reporter.presenceListing = listing;
        reporter.present = present;
        if (!changed.empty())
            reporter.presenceChanges.fetch_add(1);
    }
    std::vector<std::string> left;
    std::vector<std::string> back;
    for (const std::size_t device : changed) {
        const PaDeviceInfo* info = library.deviceInfo(static_cast<PaDeviceIndex>(device));
        (present[device] ? back : left)
            .push_back(fmt::format("#{} \"{}\"", device, info != nullptr && info->name != nullptr ? info->name : ""));
    }
    if (!left.empty())
        reporter.report(LOG_INFO, -1, "Sound devices no longer there: {}", fmt::join(left, ", "));
    if (!back.empty())
        reporter.report(LOG_INFO, -1, "Sound devices there again: {}", fmt::join(back, ", "));
}

bool PortaudioWrapper::followArrivals(
    const std::shared_ptr<Worker>& worker, const std::shared_ptr<Reporter>& reporter, bool streamsOpen)
{
    PortaudioLibrary& library = worker->library;
    std::vector<std::string>& pending = worker->arrivalsPending;
    for (std::string& name : library.arrivedClients())
        pending.push_back(std::move(name));
    if (!pending.empty() && !streamsOpen) {
        // No stream to keep: the copy in use lists afresh, as for a server that started. Its own
        // client leaves the server and joins it again, once for these arrivals.
        reporter->report(LOG_INFO, -1, "Joined the sound server: {}; the sound-card library looks for devices",
            fmt::join(pending, ", "));
        pending.clear();
        PortaudioRequest rescan;
        rescan.code = PortaudioRequestCode::reinitialize;
        execute(*worker, *reporter, rescan);
        return false;
    }
    if (reporter->sideListing) {
        if (!pending.empty() && !reporter->sideListing->busy()) {
            std::string why;
            // Its result is taken as soon as it is there, not at the next check.
            auto done = [weak = std::weak_ptr<Worker>(worker)] {
                if (const std::shared_ptr<Worker> waiting = weak.lock()) {
                    std::lock_guard lock(waiting->mutex);
                    waiting->presenceDue = true;
                    waiting->wake.notify_all();
                }
            };
            if (reporter->sideListing->begin(
                    reporter->outputRate_hz(), &Reporter::libraryMessage, reporter, std::move(done), why))
                reporter->report(LOG_INFO, -1,
                    "Joined the sound server: {}; its devices are listed beside the streams that play",
                    fmt::join(pending, ", "));
            else
                reporter->report(LOG_INFO, -1,
                    "Joined the sound server: {}; offered at the next listing of the devices, as none can be made "
                    "beside the streams that play ({})",
                    fmt::join(pending, ", "), why);
            pending.clear();
        }
        if (const std::optional<SideListing::Result> listing = reporter->sideListing->take())
            takeLateDevices(*worker, *reporter, *listing);
    } else {
        pending.clear();
    }
    checkLatePresence(*worker, *reporter);
    return library.clientsUnconfirmed();
}

void PortaudioWrapper::takeLateDevices(Worker& worker, Reporter& reporter, const SideListing::Result& listing)
{
    if (!listing.listed) {
        reporter.report(
            LOG_INFO, -1, "The devices could not be listed beside the streams that play: {}", listing.error);
        return;
    }
    PortaudioLibrary& library = worker.library;
    const PaDeviceIndex count = library.deviceCount();
    std::vector<SoundcardIdentity> listed;
    for (PaDeviceIndex device = 0; device < count; ++device) {
        const PaDeviceInfo* info = library.deviceInfo(device);
        const PaHostApiInfo* hostApi = info != nullptr ? library.hostApiInfo(info->hostApi) : nullptr;
        if (hostApi != nullptr)
            listed.push_back({hostApi->name != nullptr ? hostApi->name : "", info->name != nullptr ? info->name : "",
                hostApi->type == paJACK});
    }
    std::vector<std::string> found;
    {
        std::lock_guard lock(reporter.mutex);
        const std::uint64_t scans = reporter.deviceScans.load();
        if (reporter.lateListing != scans) {
            reporter.late.clear();
            reporter.lateListing = scans;
        }
        // Numbered after the copy's own devices; a late device keeps its number while it is there.
        int next = std::max<int>(count, 0);
        for (const LateDevice& late : reporter.late)
            next = std::max(next, late.number + 1);
        for (const ListedDevice& device : listing.devices) {
            // A stream of the copy in use shows as a client with ports to the listing copy.
            if (device.identity.jack && PortaudioLibrary::isProgramClient(device.identity.device))
                continue;
            const auto same = [&](const SoundcardIdentity& identity) { return identity == device.identity; };
            if (std::any_of(listed.begin(), listed.end(), same)
                || std::any_of(reporter.late.begin(), reporter.late.end(),
                    [&](const LateDevice& late) { return same(late.device.identity); }))
                continue;
            reporter.late.push_back({next, device});
            found.push_back(fmt::format("#{} \"{}\"", next, device.identity.device));
            ++next;
        }
        // Counted with the change, under the lock: whoever reads the devices after it reads the
        // count that says so, and whoever reads the count first finds the devices once it asks.
        if (!found.empty())
            reporter.lateChanges.fetch_add(1);
    }
    reporter.report(LOG_INFO, -1, "Sound devices listed beside the streams that play in {:.2f} s: {}", listing.seconds,
        found.empty() ? std::string("none new") : fmt::format("{}", fmt::join(found, ", ")));
}

void PortaudioWrapper::checkLatePresence(Worker& worker, Reporter& reporter)
{
    std::vector<LateDevice> late;
    {
        std::lock_guard lock(reporter.mutex);
        if (reporter.lateListing != reporter.deviceScans.load())
            return;
        late = reporter.late;
    }
    std::vector<int> gone;
    std::vector<std::string> left;
    for (const LateDevice& device : late) {
        const SoundcardIdentity& identity = device.device.identity;
        bool there = true;
        if (identity.jack) {
            there = worker.library.holdsJackClient(identity.device);
        } else if (const auto hardware = alsaHardwareAddress(identity.device)) {
            there = alsaHardwarePresent(hardware->first, hardware->second);
        }
        if (!there) {
            gone.push_back(device.number);
            left.push_back(fmt::format("#{} \"{}\"", device.number, identity.device));
        }
    }
    if (gone.empty())
        return;
    {
        std::lock_guard lock(reporter.mutex);
        std::erase_if(reporter.late,
            [&](const LateDevice& device) { return std::find(gone.begin(), gone.end(), device.number) != gone.end(); });
        reporter.lateChanges.fetch_add(1);
    }
    reporter.report(LOG_INFO, -1, "Sound devices no longer there: {}", fmt::join(left, ", "));
}

void PortaudioWrapper::execute(Worker& worker, Reporter& reporter, PortaudioRequest& r)
{
    namespace code = PortaudioRequestCode;
    PortaudioLibrary& library = worker.library;
    if (worker.libraryAborted) {
        // The copy stands half initialised: every call fails unmade, as on a library that is not
        // initialised, and a re-initialisation moves the wrapper on to a fresh copy.
        r.pointerResult = nullptr;
        r.result = r.code == code::reinitialize ? paInternalError : paNotInitialized;
        return;
    }
    switch (r.code) {
    case code::deviceInfo: r.pointerResult = library.deviceInfo(r.index); break;
    case code::deviceCount: r.result = library.deviceCount(); break;
    case code::hostApiInfo: r.pointerResult = library.hostApiInfo(r.index); break;
    case code::openStream:
        r.result = library.openStream(r.streamOut, r.inputParameters, r.outputParameters, r.sampleRate,
            r.framesPerBuffer, r.streamFlags, r.callback, r.stream);
        break;
    case code::setFinishedCallback:
        r.result = library.setStreamFinishedCallback(static_cast<PaStream*>(r.stream), r.finishedCallback);
        break;
    case code::startStream: r.result = library.startStream(static_cast<PaStream*>(r.stream)); break;
    case code::closeStream: r.result = library.closeStream(static_cast<PaStream*>(r.stream)); break;
    case code::stopStream: r.result = library.stopStream(static_cast<PaStream*>(r.stream)); break;
    case code::defaultInputDevice: r.result = library.defaultInputDevice(); break;
    case code::defaultOutputDevice: r.result = library.defaultOutputDevice(); break;
    case code::formatCheck:
        r.result = library.isFormatSupported(r.inputParameters, r.outputParameters, r.sampleRate);
        break;
    case code::reinitialize: {
        auto onFailure
            = [&reporter](bool initialising, PaError error) { reporter.initializeFailure(initialising, error); };
        bool streamsOpen = false;
        {
            std::lock_guard lock(worker.mutex);
            streamsOpen = !worker.streams.empty();
        }
        r.result = paNoError;
        if (!streamsOpen) {
            // Only a full termination makes the library look for devices again, so that a card
            // (or a sound server) that appeared since is found. With no stream open there is no
            // handle that the termination could leave dangling.
            if (worker.initializer->initialised()
                && !reporter.tellingWhatJackReleases(library, [&library] { return library.terminationSafe(); })) {
                r.result = paInternalError; // the wrapper moves on to a fresh copy
                break;
            }
            if (!worker.initializer->end()) {
                noteAbortedTermination(worker, reporter);
                r.result = paInternalError; // the wrapper moves on to a fresh copy
                break;
            }
            worker.initializer.reset();
            library.routeDiagnostics();
            worker.initializer = std::make_unique<PortaudioInitializer>(library, onFailure);
            if (noteAbortedInitialisation(worker, reporter, *worker.initializer)) {
                r.result = paInternalError; // the wrapper moves on to a fresh copy
                break;
            }
            if (worker.initializer->initialised())
                reporter.deviceScans.fetch_add(1);
        } else {
            // Other streams are open: the new initialisation comes before the old termination.
            // The library counts nested initialisations, so those streams survive; the device
            // list stays as it was.
            auto next = std::make_unique<PortaudioInitializer>(library, onFailure);
            if (noteAbortedInitialisation(worker, reporter, *next)) {
                worker.initializer->release(); // its termination would call the copy again
                r.result = paInternalError;
                break;
            }
            worker.initializer = std::move(next);
        }
        if (worker.initializer->initialised())
            reporter.initializeSuccess();
        library.routeDiagnostics();
        reporter.releaseGoneServers();
        break;
    }
    default: r = PortaudioRequest{}; break;
    }
}

bool PortaudioWrapper::noteAbortedInitialisation(
    Worker& worker, Reporter& reporter, const PortaudioInitializer& initializer)
{
    if (!initializer.aborted())
        return false;
    worker.libraryAborted = true;
    reporter.report(LOG_WARNING, STATUS_WARNING,
        "The sound-card library aborted its initialisation, as it does when its sound server goes meanwhile: "
        "the library is left as it is and started afresh at its next re-initialisation");
    return true;
}

void PortaudioWrapper::noteAbortedTermination(Worker& worker, Reporter& reporter)
{
    worker.libraryAborted = true;
    reporter.report(LOG_WARNING, STATUS_WARNING,
        "The sound-card library aborted its termination, as it does when its sound server goes meanwhile: "
        "the library is left as it is and started afresh");
}

double PortaudioWrapper::deadlineFor(std::int32_t code) const noexcept
{
    namespace c = PortaudioRequestCode;
    switch (code) {
    case c::openStream:
    case c::formatCheck: return deadlines_.openSeconds;
    case c::stopStream:
    case c::closeStream: return deadlines_.stopSeconds;
    case c::reinitialize: return deadlines_.initializeSeconds;
    default: return deadlines_.requestSeconds;
    }
}

PortaudioRequest PortaudioWrapper::post(const PortaudioRequest& request)
{
    std::lock_guard caller(callerMutex_);
    std::shared_ptr<Worker> worker;
    {
        std::unique_lock state(stateMutex_);
        // A request posted before the first start waits for it; after a shutdown none waits.
        startedCondition_.wait(state, [&] { return started_ || everStarted_; });
        if (!started_)
            return PortaudioRequest{};
        if (!worker_ && namesStream(request.code)) {
            // The copy that opened the stream was given up and no other is running yet: nothing to
            // start a fresh copy for (a stop on the way out would otherwise wait for one).
            PortaudioRequest stale;
            stale.code = request.code;
            stale.result = paBadStreamPtr;
            return stale;
        }
        worker = worker_ ? worker_ : startWorkerLocked();
    }
    if (!worker) {
        PortaudioRequest unanswered;
        unanswered.result = paNotInitialized;
        return unanswered;
    }

    PortaudioRequest answer;
    PaStream* opened = nullptr;
    bool timedOut = false;
    double seconds = deadlineFor(request.code);
    {
        std::unique_lock lock(worker->mutex);
        if (namesStream(request.code)
            && std::find(worker->streams.begin(), worker->streams.end(), static_cast<PaStream*>(request.stream))
                == worker->streams.end()) {
            // Not a stream of the copy in use (one given up since, or none at all): handing it to
            // this copy would run another copy's code on it.
            answer.code = request.code;
            answer.result = paBadStreamPtr;
            return answer;
        }
        if (!worker->ready)
            seconds += deadlines_.initializeSeconds;
        worker->block = request;
        worker->block.pointerResult = nullptr;
        worker->block.result = 0;
        worker->block.answered = false;
        worker->input = request.inputParameters != nullptr ? *request.inputParameters : PaStreamParameters{};
        worker->output = request.outputParameters != nullptr ? *request.outputParameters : PaStreamParameters{};
        const std::uint64_t sequence = ++worker->posted;
        worker->wake.notify_all();
        const auto answeredOrEnded = [&] { return worker->answeredCount >= sequence || worker->ended; };
        bool finished
            = worker->done.wait_until(lock, std::chrono::steady_clock::now() + toDuration(seconds), answeredOrEnded);
        if (!finished) {
            // A server that is there but does not answer now is waited for, however long it
            // stalls (see the class comment), unless the process or the wrapper is ending.
            const auto waitFrom = std::chrono::steady_clock::now();
            bool told = false;
            while (!finished && !worker->endRequested && !worker->processEnding) {
                lock.unlock();
                const bool there = worker->library.serverStillThere();
                // JACK ends a client's notification thread wherever it is when the client closes;
                // one that was handling another client's arrival or departure leaves the lock it
                // held then held for good, and the close itself, or the copy's next client, waits
                // on it for ever. That is not a server that does not answer.
                if (there && platform::waitsOnLockOfEndedThread(worker->threadId.load())) {
                    reporter_->report(LOG_WARNING, -1,
                        "The sound-card library cannot answer a {} request: it waits on a lock that one of its own "
                        "threads left held when it ended, as JACK leaves it when a client closes while another comes "
                        "or goes, and that wait never ends",
                        requestName(request.code));
                    lock.lock();
                    break;
                }
                if (there && !told) {
                    told = true;
                    serverWaits_.fetch_add(1);
                    reporter_->report(LOG_WARNING, -1,
                        "The sound server does not answer a {} request within {} s: waiting for it, as it is still "
                        "there",
                        requestName(request.code), seconds);
                }
                lock.lock();
                if (!there)
                    break;
                finished = worker->done.wait_for(lock, toDuration(deadlines_.slowServerCheckSeconds), answeredOrEnded);
            }
            const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - waitFrom).count();
            if (told) {
                serverWaits_.fetch_sub(1);
                if (finished)
                    reporter_->report(LOG_INFO, -1, "The sound server answered the {} request after {:.1f} s",
                        requestName(request.code), seconds + waited);
            }
            seconds = std::round((seconds + waited) * 10.0) / 10.0;
        }
        if (worker->answeredCount >= sequence) {
            answer = worker->block;
            opened = worker->opened;
        } else if (!finished) {
            timedOut = true;
        }
    }
    if (timedOut) {
        abandon(worker, request, seconds);
        answer = PortaudioRequest{};
        answer.code = request.code;
        answer.result = paTimedOut;
        return answer;
    }
    if (!answer.answered)
        return PortaudioRequest{};
    // The answer names the caller's own memory again, not the thread's copies.
    if (answer.inputParameters != nullptr)
        answer.inputParameters = request.inputParameters;
    if (answer.outputParameters != nullptr)
        answer.outputParameters = request.outputParameters;
    if (answer.streamOut != nullptr) {
        answer.streamOut = request.streamOut;
        *request.streamOut = opened;
    }
    return answer;
}

void PortaudioWrapper::abandon(const std::shared_ptr<Worker>& worker, const PortaudioRequest& request, double seconds)
{
    {
        std::lock_guard lock(worker->mutex);
        worker->abandoned = true;
        worker->wake.notify_all();
    }
    {
        std::lock_guard state(stateMutex_);
        if (worker_ == worker) {
            worker_.reset();
            libraryGivenUp_ = true;
        }
        if (worker->thread.joinable())
            worker->thread.detach();
    }
    abandoned_.fetch_add(1);
    reporter_->noteGoneServer(worker->library);
    letGoOf(worker->library);
    // Not given up for good: the next request starts a fresh copy, and only when none can be had
    // does the program stop trying (startWorkerLocked says so at critical level).
    reporter_->report(LOG_ERROR, STATUS_ERROR,
        "The sound-card library did not answer a {} request within {} s: it is given up and started afresh",
        requestName(request.code), seconds);
}

void PortaudioWrapper::prepareProcessEnd()
{
    std::lock_guard state(stateMutex_);
    processEnding_ = true;
    if (worker_) {
        std::lock_guard lock(worker_->mutex);
        worker_->processEnding = true;
    }
}

bool PortaudioWrapper::serverHolds(PaStream* stream)
{
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard state(stateMutex_);
        worker = worker_;
    }
    if (!worker)
        return false;
    {
        std::lock_guard lock(worker->mutex);
        if (worker->abandoned
            || std::find(worker->jackStreams.begin(), worker->jackStreams.end(), stream) == worker->jackStreams.end())
            return false;
    }
    return worker->library.serverHoldsClient();
}

bool PortaudioWrapper::processEnding()
{
    std::lock_guard state(stateMutex_);
    return processEnding_;
}

void PortaudioWrapper::shutdown()
{
    {
        // A copy being let go is not left behind in the middle of it, unless its library hangs.
        std::unique_lock lock(reporter_->mutex);
        reporter_->letGoDone.wait_for(
            lock, toDuration(deadlines_.shutdownSeconds), [&] { return reporter_->lettingGo == 0; });
    }
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard state(stateMutex_);
        running_.store(false);
        started_ = false;
        everStarted_ = true; // a request waiting for a first start returns now
        worker = std::move(worker_);
        startedCondition_.notify_all();
    }
    if (!worker)
        return;
    bool ended = false;
    {
        std::unique_lock lock(worker->mutex);
        worker->endRequested = true;
        worker->wake.notify_all();
        if (worker->thread.get_id() != std::this_thread::get_id())
            ended = worker->done.wait_for(lock, toDuration(deadlines_.shutdownSeconds), [&] { return worker->ended; });
    }
    bool aborted = false;
    {
        std::lock_guard lock(worker->mutex);
        if (!ended) {
            // Hanging in the library: when it comes back it must not terminate a copy whose state
            // is unknown, and a later start must not use that copy again.
            worker->abandoned = true;
        } else {
            // Nor a copy whose termination aborted.
            aborted = worker->libraryAborted;
        }
    }
    std::lock_guard state(stateMutex_);
    if (!ended || aborted)
        libraryGivenUp_ = true;
    if (!worker->thread.joinable())
        return;
    if (ended) {
        worker->thread.join();
        return;
    }
    const bool self = worker->thread.get_id() == std::this_thread::get_id();
    worker->thread.detach();
    if (self)
        return;
    abandoned_.fetch_add(1);
    reporter_->report(LOG_CRITICAL, -1, "The sound-card library did not end within {} s: it is left behind",
        deadlines_.shutdownSeconds);
    platform::postPopupMessage(
        "Thread didn't close in the normal way: the sound-card library's thread did not end and was left behind");
}

void PortaudioWrapper::reinitialize()
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::reinitialize;
    const PortaudioRequest answer = post(r);
    // The copy in use cannot be terminated (its JACK server has gone, so the library would abort
    // the process): it is left as it is, and the next request starts a fresh copy.
    if (answer.answered && answer.result == paInternalError)
        leaveLibraryInUse(false);
}

void PortaudioWrapper::leaveLibraryInUse(bool onlyWhenServerGone)
{
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard state(stateMutex_);
        worker = worker_;
        if (!worker)
            return;
        if (onlyWhenServerGone) {
            std::lock_guard lock(worker->mutex);
            if (!worker->serverGone)
                return;
        }
        worker_.reset();
        libraryGivenUp_ = true;
    }
    reporter_->noteGoneServer(worker->library);
    bool ended = false;
    {
        std::unique_lock lock(worker->mutex);
        worker->keepLibrary = true;
        worker->endRequested = true;
        worker->wake.notify_all();
        ended = worker->done.wait_for(lock, toDuration(deadlines_.shutdownSeconds), [&] { return worker->ended; });
        if (!ended)
            worker->abandoned = true;
    }
    {
        std::lock_guard state(stateMutex_);
        if (worker->thread.joinable()) {
            if (ended) {
                worker->thread.join();
            } else {
                worker->thread.detach();
                abandoned_.fetch_add(1);
            }
        }
    }
    letGoOf(worker->library);
    reporter_->report(LOG_WARNING, -1,
        "The sound server of the sound-card library has gone: the library is left as it is and started afresh");
}

void PortaudioWrapper::letGoOf(PortaudioLibrary& library)
{
    const std::shared_ptr<Reporter> reporter = reporter_;
    {
        std::lock_guard lock(reporter->mutex);
        ++reporter->lettingGo;
        reporter->lastLetGo = std::chrono::steady_clock::now();
    }
    platform::startThread(platform::ThreadOptions{"portaudio-letgo", 0, threadAffinityMask_}, [&library, reporter] {
        {
            SoundLibraryDiagnostics::Route route(&Reporter::libraryMessage, reporter.get());
            reporter->tellingWhatJackReleases(library, [&library] {
                library.letGo();
                return true;
            });
        }
        {
            std::lock_guard lock(reporter->mutex);
            --reporter->lettingGo;
            reporter->letGoDone.notify_all();
        }
        reporter->releaseGoneServers();
    }).detach();
}

const PaDeviceInfo* PortaudioWrapper::getDeviceInfo(int device)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::deviceInfo;
    r.index = device;
    return static_cast<const PaDeviceInfo*>(post(r).pointerResult);
}

int PortaudioWrapper::getDeviceCount()
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::deviceCount;
    return post(r).result;
}

const PaHostApiInfo* PortaudioWrapper::getHostApiInfo(int hostApi)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::hostApiInfo;
    r.index = hostApi;
    return static_cast<const PaHostApiInfo*>(post(r).pointerResult);
}

namespace {

// A device-index answer of a request the thread never executed: no device, not device 0.
int deviceAnswer(const PortaudioRequest& r) noexcept
{
    return r.answered ? r.result : paNoDevice;
}

// An error answer of a request the thread never executed: the library did not run it, which must
// not read as success.
PaError errorAnswer(const PortaudioRequest& r) noexcept
{
    if (r.answered)
        return r.result;
    return r.result != paNoError ? r.result : paNotInitialized;
}

} // namespace

int PortaudioWrapper::getDefaultInputDevice()
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::defaultInputDevice;
    return deviceAnswer(post(r));
}

int PortaudioWrapper::getDefaultOutputDevice()
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::defaultOutputDevice;
    return deviceAnswer(post(r));
}

PaError PortaudioWrapper::isFormatSupported(
    const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::formatCheck;
    r.inputParameters = input;
    r.outputParameters = output;
    r.sampleRate = sampleRate_hz;
    return errorAnswer(post(r));
}

int PortaudioWrapper::findWspDevice()
{
    const int count = getDeviceCount();
    for (int device = 0; device < count; ++device) {
        const PaDeviceInfo* info = getDeviceInfo(device);
        if (info != nullptr && info->name != nullptr && std::strcmp(info->name, "snd_rpi_wsp") == 0)
            return device;
    }
    return -1;
}

PaError PortaudioWrapper::openStream(PaStream** streamOut, const PaStreamParameters* input,
    const PaStreamParameters* output, double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags,
    PaStreamCallback* callback, void* userData)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::openStream;
    r.streamOut = streamOut;
    r.inputParameters = input;
    r.outputParameters = output;
    r.sampleRate = sampleRate_hz;
    r.framesPerBuffer = framesPerBuffer;
    r.streamFlags = flags;
    r.callback = callback;
    r.stream = userData;
    return errorAnswer(post(r));
}

PaError PortaudioWrapper::setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::setFinishedCallback;
    r.stream = stream;
    r.finishedCallback = callback;
    return errorAnswer(post(r));
}

PaError PortaudioWrapper::startStream(PaStream* stream)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::startStream;
    r.stream = stream;
    return errorAnswer(post(r));
}

PaError PortaudioWrapper::stopStream(PaStream* stream)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::stopStream;
    r.stream = stream;
    const PortaudioRequest answer = post(r);
    // Answered with a time-out: the stream's JACK server has gone and the call was not made.
    if (answer.answered && answer.result == paTimedOut)
        leaveLibraryInUse(true);
    return errorAnswer(answer);
}

PaError PortaudioWrapper::closeStream(PaStream* stream)
{
    PortaudioRequest r;
    r.code = PortaudioRequestCode::closeStream;
    r.stream = stream;
    const PortaudioRequest answer = post(r);
    if (answer.answered && answer.result == paTimedOut)
        leaveLibraryInUse(true);
    return errorAnswer(answer);
}
