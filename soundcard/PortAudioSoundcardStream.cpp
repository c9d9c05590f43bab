#include "soundcard/PortAudioSoundcardStream.h"

#include "soundcard/SoundcardEnumerator.h"

#include "foundation/CountingSignal.h"
#include "foundation/InstanceConfig.h"
#include "platform/Threads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

using namespace ZozuzoriLogger;

namespace {

// An open series ends after this many failed attempts; then the library is re-initialised (or,
// with exit-on-failure, the stream gives up).
constexpr std::int32_t attemptsPerSeries = 4;
// How often a stream waiting to open asks whether the library has listed its devices anew.
constexpr std::chrono::milliseconds listingPollPeriod{100};

// ALSA's PortAudio devices are either direct hardware ("HDA Intel PCH: ALC892 Analog (hw:0,0)")
// or plug-layer devices ("default", "pulse", "dmix", ...) that convert rate and format silently.
bool isDirectAlsaDevice(const char* name) noexcept
{
    if (name == nullptr)
        return false;
    const std::string_view n(name);
    return n.starts_with("hw:") || n.find("(hw:") != std::string_view::npos;
}

// Gates of given-up streams, kept reachable and never freed for the rest of the process: the
// library copy that holds one may still call through it.
void keepForever(void* gate)
{
    static std::mutex mutex;
    static auto* kept = new std::vector<void*>();
    std::lock_guard lock(mutex);
    kept->push_back(gate);
}

// Over- and underflows of one kind are warned about at most this often; the rest are counted.
constexpr std::int64_t xrunWarningInterval_ns = 1'000'000'000;

// How long a stream that carries the MPX waits for another stream to close the device it claimed:
// a closing stream is done within the library's stop and close deadlines (1.5 s each).
constexpr std::chrono::milliseconds guestLeaveWait{5'000};

// A started JACK stream whose blocks have stopped for this long while its server is still there
// with the stream's client on it is waiting on a server that stalls (a period is 21 ms at 4,096
// frames): a stop or a close of it would wait for the server. Taken for a stall by a machine that
// delays the callback this long, it only waits for the next block.
constexpr double stallSeconds = 0.2;
// How often a stream that waits for its stalled server to end looks again.
constexpr std::chrono::milliseconds stallPollPeriod{50};

// Keeps the wait finite and positive whatever the options say.
double usableWaitSeconds(double seconds) noexcept
{
    if (!(seconds > 0.0))
        return 0.001;
    return std::min(seconds, 3600.0);
}

} // namespace

PortAudioSoundcardStream::PortAudioSoundcardStream(int channelCount, std::uint32_t sampleRate_hz,
    ZozuzoriInstanceConfig* config, int deviceIndex, int direction, SoundcardStreamOptions options,
    PortaudioWrapper& wrapper)
    : AudioCallbackProvider(channelCount, sampleRate_hz, options.clock)
    , config_(config)
    , wrapper_(wrapper)
    , options_(options)
    , direction_(direction)
{
    setDeviceIndex(deviceIndex);
}

PortAudioSoundcardStream::~PortAudioSoundcardStream()
{
    if (started())
        stop();
    joinThread();
    // A stream opened without the thread (the open steps used alone) must not keep calling a
    // destroyed object.
    closeStream();
    wrapper_.claims().leave(*this);
}

void PortAudioSoundcardStream::setControlThread(std::atomic<bool>* running, CountingSignal* signal) noexcept
{
    controlThreadRunning_.store(running);
    controlSignal_.store(signal);
}

void PortAudioSoundcardStream::start()
{
    if (started())
        stop();
    openAttempts_.store(0);
    // A started stream opens its device, however its last run ended: that run may have recorded
    // its open after the stream's end was told (a stop right after the open), or never been told
    // of the end at all (no finished callback, a stream left to a stalled server).
    restartRequested_.store(true);
    running_.store(true);
    setStarted(true);
    // From now on no other stream opens on a listing before this one has chosen its device there;
    // its thread's end lets them go (see the end of runSoundcardThread).
    if (options_.carriesMpx)
        wrapper_.claims().expectFeed();
    startThread();
}

void PortAudioSoundcardStream::stop()
{
    setStarted(false);
    running_.store(false);
    wake();
    joinThread();
    setDeviceRefused(false);
}

void PortAudioSoundcardStream::restart()
{
    openAttempts_.store(0);
    restartCalls_.fetch_add(1);
    restartRequested_.store(true);
    wake();
    if (started() && !running_.load())
        start();
}

void PortAudioSoundcardStream::reconsiderDevice() noexcept
{
    // As restart() does, without starting a thread: the owner alone starts and stops the stream.
    openAttempts_.store(0);
    restartCalls_.fetch_add(1);
    reopen_.store(true);
    restartRequested_.store(true);
    wake();
}

void PortAudioSoundcardStream::startThread()
{
    joinThread(); // an earlier thread has ended already; release it
    soundcardThread_ = platform::startThread(
        platform::ThreadOptions{"soundcard", options_.threadPriority, options_.threadAffinityMask},
        [this] { runSoundcardThread(); });
}

void PortAudioSoundcardStream::joinThread()
{
    if (!soundcardThread_.joinable())
        return;
    try {
        soundcardThread_.join();
    } catch (const std::system_error& e) {
        // Only a join from the sound-card thread itself fails; that thread cannot be waited for,
        // so it is let go rather than leaving a joinable object behind.
        config_->logger.logWarning("Failed to join thread: {}", e.what());
        soundcardThread_.detach();
    }
}

void PortAudioSoundcardStream::wake()
{
    {
        std::lock_guard lock(wakeMutex_);
        if (wakeCount_ < std::numeric_limits<std::int32_t>::max())
            ++wakeCount_;
    }
    wakeCondition_.notify_all();
}

void PortAudioSoundcardStream::waitForWake()
{
    std::unique_lock lock(wakeMutex_);
    if (wakeCount_ <= 0) {
        const auto timeout
            = std::chrono::nanoseconds(static_cast<std::int64_t>(usableWaitSeconds(options_.waitSeconds) * 1e9));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // An open that is due (none plays) is tried again at once when the library has listed its
        // devices anew since the last attempt (a sound server that started, say, also while this
        // thread had the library looked for devices once more after a failed series): the card it
        // waits for may be there now, and the transmitter is fed again without waiting for the
        // next attempt.
        const bool retrying = !isOpen() && restartRequested_.load();
        const std::uint64_t listing = retrying ? attemptListing_ : wrapper_.deviceScans();
        waiting_ = true;
        while (wakeCount_ <= 0) {
            const auto until
                = retrying ? std::min(deadline, std::chrono::steady_clock::now() + listingPollPeriod) : deadline;
            if (wakeCondition_.wait_until(lock, until) == std::cv_status::timeout
                && (std::chrono::steady_clock::now() >= deadline || wrapper_.deviceScans() != listing))
                break;
        }
    }
    waiting_ = false;
    wakeCount_ = 0; // every pending wake-up is taken at once
}

void PortAudioSoundcardStream::endControlThread() noexcept
{
    std::atomic<bool>* running = controlThreadRunning_.load();
    if (running == nullptr || !running->load())
        return;
    running->store(false);
    if (CountingSignal* signal = controlSignal_.load())
        signal->add(1);
}

template <typename... Args>
void PortAudioSoundcardStream::tell(
    std::int32_t level, std::int32_t statusKind, fmt::format_string<Args...> format, Args&&... args)
{
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    if (quiet_) {
        config_->logger.log(LOG_DEBUG, "{}", text);
        return;
    }
    if (statusKind >= 0)
        config_->statusMessages.post(statusKind, "{}", text);
    config_->logger.log(level, "{}", text);
}

void PortAudioSoundcardStream::runSoundcardThread()
{
    if (running_.load()) {
        {
            std::lock_guard lock(wakeMutex_);
            wakeCount_ = 0; // wake-ups from before the thread began are dropped
        }
        for (;;) {
            // The library listed its devices anew since the last attempt (a sound server that
            // started, say): a new series on that listing, without another re-initialisation,
            // which would take the server's new client off it and on again.
            if (restartRequested_.load() && !isOpen() && openAttempts_.load() >= attemptsPerSeries
                && wrapper_.deviceScans() != attemptListing_)
                openAttempts_.store(0);
            if (restartRequested_.load() && openAttempts_.load() >= attemptsPerSeries) {
                const std::int32_t attempts = openAttempts_.load();
                quiet_ = seriesTold_;
                if (exitOnFailure_.load()) {
                    quiet_ = false;
                    tell(LOG_CRITICAL, STATUS_CRITICAL, "Failed to open soundcard after {} attempts", attempts);
                    config_->logger.log(LOG_CRITICAL, "Exiting Zozuzori because soundcard failed to open...");
                    endControlThread();
                    running_.store(false);
                    break;
                }
                // Not given up: the library looks for cards again and the series starts anew.
                tell(LOG_ERROR, STATUS_ERROR, "Failed to open soundcard after {} attempts", attempts);
                tell(LOG_INFO, STATUS_INFO, "Attempting to re-initialize soundcards");
                seriesTold_ = true;
                wrapper_.reinitialize();
                openAttempts_.store(0);
            } else if (restartRequested_.load() && serverStalls()) {
                // The device is changed once the server runs again (or has gone): a stop or a close
                // now would wait inside the library for a server that may be ended meanwhile.
                waitForServer();
            } else if (restartRequested_.load() && !reopen_.exchange(false) && playsChosenDevice()) {
                // The owner's new number names the device that plays (the same card numbered anew
                // after the library looked for cards again, or the default output it fell back
                // to): reopening it would only break the output.
                config_->logger.log(
                    LOG_INFO, "Soundcard index {} names the device that plays: kept open", deviceIndex());
                restartRequested_.store(false);
                settleOnListingWhilePlaying();
                if (reopen_.load()) // the stream ended meanwhile
                    restartRequested_.store(true);
            } else if (restartRequested_.load()) {
                // The first failed attempt of an outage is told with its cause; the rest quietly.
                quiet_ = attemptTold_;
                const std::uint64_t callsBefore = restartCalls_.load();
                closeStream();
                const std::int32_t attempt = openAttempts_.fetch_add(1) + 1;
                bool opened = openStream();
                quiet_ = false;
                if (opened && !options_.carriesMpx && wrapper_.deviceScans() != attemptListing_) {
                    // The library looked for devices while this stream opened: its number may
                    // have named another device by then, and the feed has not chosen on the new
                    // listing yet. Closed again, and opened once the feed has.
                    closeStream();
                    opened = false;
                    waitingForFeed_ = true;
                }
                if (opened) {
                    // The old stream's end, reported while it closed, is answered by this open; a
                    // restart asked for meanwhile (a new device, say) is not, and runs next.
                    if (restartCalls_.load() == callsBefore)
                        restartRequested_.store(false);
                    if (attempt == 1)
                        config_->logger.log(LOG_INFO, "Successfully opened sound card");
                    else
                        config_->logger.log(LOG_INFO, "Successfully opened sound card in {} attempts", attempt);
                    openAttempts_.store(0);
                    attemptTold_ = false;
                    seriesTold_ = false;
                } else if (refusedOpen_) {
                    // Not a failure: the device is the MPX stream's. Nothing is tried again until
                    // the claims or the device change (both ask for a restart).
                    openAttempts_.store(0);
                    if (restartCalls_.load() == callsBefore)
                        restartRequested_.store(false);
                } else if (waitingForFeed_) {
                    // Not a failure either: asked again when the feed has chosen (and at every
                    // wake-up meanwhile).
                    openAttempts_.store(0);
                } else {
                    quiet_ = attemptTold_;
                    tell(LOG_WARNING, -1, "Failed to open soundcard - attempt #{}", attempt);
                    quiet_ = false;
                    attemptTold_ = true;
                }
            }

            if (!running_.load())
                break;
            waitForWake();
            if (!running_.load())
                break;

            // Only a stream that plays can stop delivering blocks; while none is open the open
            // attempts tell the story.
            const double silentSeconds = static_cast<double>(now() - lastCallbackTime()) / 1e9;
            if (waitingForServer_ && !serverStalls())
                endServerWait();
            if (isOpen() && !restartRequested_.load() && silentSeconds > options_.watchdogSeconds
                && !waitingForServer_) {
                // An error, not the end of the output.
                config_->statusMessages.post(STATUS_ERROR,
                    "Audio callback watchdog timeout. No data flow detected for {} seconds.", silentSeconds);
                config_->logger.log(
                    LOG_ERROR, "Audio callback watchdog timeout. No data flow detected for {} seconds.", silentSeconds);
                if (serverStalls()) {
                    // The server is there with this stream's client on it but runs no period: it
                    // stalls (stopped, or starved), and the stream plays on once it runs again.
                    // Reopened now, the stream would wait inside the library for the server, and a
                    // server ended meanwhile would end the process there.
                    waitForServer();
                } else {
                    reopen_.store(true);
                    restartRequested_.store(true);
                }
            }
            // The library listed its devices anew while the feed plays: the streams that wait for
            // its choice on that listing must not wait for a reopen that may never come.
            if (options_.carriesMpx && isOpen() && !restartRequested_.load()
                && wrapper_.deviceScans() != attemptListing_)
                settleOnListingWhilePlaying();
        }
    }

    // A stream whose server stalls is stopped and closed once the server runs again (or has gone),
    // as a change of device is; at the process's end it is left to the server, which removes its
    // client when the process has gone.
    while (serverStalls() && !wrapper_.processEnding()) {
        waitForServer();
        std::this_thread::sleep_for(stallPollPeriod);
    }
    if (serverStalls()) {
        abandonStream();
        config_->logger.log(LOG_INFO, "The sound server does not run: its stream is left to it as the program ends");
    }
    if (waitingForServer_)
        endServerWait();
    if (PaStream* stream = paStream_.load()) {
        const PaError error = wrapper_.stopStream(stream);
        if (error == paTimedOut || error == paBadStreamPtr)
            abandonStream();
        else if (error != paNoError)
            config_->logger.log(LOG_WARNING, "Failed to stop portaudio stream: {}", wrapper_.errorText(error));
    }
    closeStream();
    running_.store(false);
    // Stopped, or given up for good: the streams that wait for this one's choice must not wait for
    // an attempt that will not come.
    if (options_.carriesMpx)
        wrapper_.claims().feedStopped(deviceIndex());
    config_->logger.log(LOG_INFO, "Soundcard callback loop stopped");
}

bool PortAudioSoundcardStream::serverStalls()
{
    // A stream that ended (or never started) delivers no blocks whatever its server does.
    if (!streamStarted_ || streamEnded_.load())
        return false;
    PaStream* stream = paStream_.load();
    const double silentSeconds = static_cast<double>(now() - lastCallbackTime()) / 1e9;
    return stream != nullptr && silentSeconds > stallSeconds && wrapper_.serverHolds(stream);
}

void PortAudioSoundcardStream::waitForServer()
{
    if (waitingForServer_)
        return;
    waitingForServer_ = true;
    stallBlock_ = lastCallbackTime();
    wrapper_.beginServerWait();
    config_->statusMessages.post(STATUS_WARNING,
        "The sound server does not run: the output waits for it, as it is "
        "still there");
    config_->logger.log(LOG_WARNING, "The sound server does not run: the output waits for it, as it is still there");
}

void PortAudioSoundcardStream::endServerWait()
{
    waitingForServer_ = false;
    wrapper_.endServerWait();
    if (lastCallbackTime() != stallBlock_)
        config_->logger.log(LOG_INFO, "The sound server runs again after {:.1f} s: the output plays on",
            static_cast<double>(lastCallbackTime() - stallBlock_) / 1e9);
}

PortAudioSoundcardStream::ResolvedDevice PortAudioSoundcardStream::resolveDevice(int device)
{
    ResolvedDevice resolved;
    const char* side = direction_ == inputOnly ? "input" : "output";
    if (device < 0) {
        // Nothing chosen and no default device: there is no sound card (or sound server) at all.
        tell(LOG_ERROR, STATUS_ERROR, "No sound card is available for the {}", side);
        return resolved;
    }
    const PaDeviceInfo* deviceInfo = wrapper_.getDeviceInfo(device);
    if (deviceInfo == nullptr) {
        tell(LOG_ERROR, STATUS_ERROR, "Invalid sound device requested - device not found");
        tell(LOG_ERROR, -1, "Invalid device index for {}: {}", side, device);
        return resolved;
    }
    const PaHostApiInfo* hostApiInfo = wrapper_.getHostApiInfo(deviceInfo->hostApi);
    if (hostApiInfo == nullptr) {
        tell(LOG_ERROR, STATUS_ERROR, "Invalid sound device requested - unknown host API");
        tell(LOG_ERROR, -1, "Invalid host api for device #{}", device);
        return resolved;
    }
    resolved.parameters.device = device;
    resolved.parameters.channelCount = channelCount();
    resolved.parameters.sampleFormat = paFloat32;
    const double latency = suggestedLatency_.load();
    if (latency > 0.0)
        resolved.parameters.suggestedLatency = latency;
    else if (direction_ == outputOnly)
        resolved.parameters.suggestedLatency = deviceInfo->defaultHighOutputLatency;
    else
        resolved.parameters.suggestedLatency = deviceInfo->defaultHighInputLatency;
    resolved.parameters.hostApiSpecificStreamInfo = nullptr;
    resolved.hostApiInfo = hostApiInfo;
    resolved.deviceInfo = deviceInfo;
    resolved.ok = true;
    return resolved;
}

bool PortAudioSoundcardStream::openStream()
{
    refusedOpen_ = false;
    waitingForFeed_ = false;
    // Read before any number is resolved: what follows holds for this listing at the latest.
    attemptListing_ = wrapper_.deviceScans();
    if (attemptListing_ == 0) {
        // The library's first listing is still being made: a request waits for it.
        wrapper_.getDeviceCount();
        attemptListing_ = wrapper_.deviceScans();
    }
    // The feed's attempt on this listing is over when this returns, whatever came of it: the
    // streams that wait for its choice may ask then.
    struct Settle {
        PortAudioSoundcardStream& stream;
        ~Settle()
        {
            if (stream.options_.carriesMpx)
                stream.wrapper_.claims().settle(stream.attemptListing_);
        }
    } settle{*this};
    int chosen = deviceIndex();
    int device = -1;
    if (const std::optional<LateDevice> late = wrapper_.lateDevice(chosen)) {
        const int listed = listLateDevice(*late);
        if (listed >= 0) {
            // Its own number from now on, which the lists give the owner too.
            chosen = renumberDevice(chosen, listed) ? listed : deviceIndex();
            device = chosenDevice(chosen);
        } else if (options_.carriesMpx && direction_ != inputOnly) {
            device = SoundcardEnumerator(config_, wrapper_).findDefaultOutputDevice();
            tell(LOG_INFO, -1,
                "Soundcard #{} (\"{}\") is opened once the library lists it, using the default "
                "output device #{}",
                chosen, late->device.identity.device, device);
        } else {
            // Not a failed attempt: asked again at every wake-up, and opened once the library has
            // listed it.
            waitingForFeed_ = true;
            if (!toldWaiting_)
                config_->logger.log(LOG_INFO, "Soundcard #{} (\"{}\") is opened once the library lists it", chosen,
                    late->device.identity.device);
            toldWaiting_ = true;
            return false;
        }
    } else {
        device = chosenDevice(chosen);
        if (device >= 0 && device != chosen)
            tell(LOG_INFO, -1, "{}, using the default output device #{}",
                chosen < 0 ? std::string("No soundcard chosen") : fmt::format("Soundcard #{} is not there now", chosen),
                device);
    }
    ResolvedDevice input;
    ResolvedDevice output;
    if (direction_ == inputOnly || direction_ == inputAndOutput) {
        input = resolveDevice(device);
        if (!input.ok)
            return false;
    }
    if (direction_ == outputOnly || direction_ == inputAndOutput) {
        output = resolveDevice(device);
        if (!output.ok)
            return false;
        if (!claimDevice(output))
            return false;
    }
    if (input.ok)
        tell(LOG_INFO, -1, "Opening input device #{} (\"{}\" @ {})", device, input.deviceInfo->name,
            input.hostApiInfo->name);
    if (output.ok)
        tell(LOG_INFO, -1, "Opening output device #{} (\"{}\" @ {})", device, output.deviceInfo->name,
            output.hostApiInfo->name);

    // ALSA picks small periods by itself, which underrun under load; 4,096 frames (21 ms at
    // 192 kHz) is what it sustains. Other interfaces choose their own.
    const bool onAlsa
        = (input.ok && input.hostApiInfo->type == paALSA) || (output.ok && output.hostApiInfo->type == paALSA);
    const unsigned long framesPerBuffer = onAlsa ? 4096 : paFramesPerBufferUnspecified;

    auto* gate = new CallbackGate;
    gate->owner.store(this);
    gate->outputChannels = output.ok ? output.parameters.channelCount : 0;
    PaStream* stream = nullptr;
    PaError error = wrapper_.openStream(&stream, input.ok ? &input.parameters : nullptr,
        output.ok ? &output.parameters : nullptr, static_cast<double>(sampleRate()), framesPerBuffer, paNoFlag,
        &PortAudioSoundcardStream::paStreamCallback, gate);
    if (error != paNoError) {
        if (error == paTimedOut) {
            gate->owner.store(nullptr); // the given-up library may still open it: the gate stays
            keepForever(gate);
        } else {
            delete gate;
        }
        const char* text = wrapper_.errorText(error);
        tell(LOG_ERROR, STATUS_ERROR, "Failed to open soundcard stream: {}", text);
        paStream_.store(nullptr);
        wrapper_.claims().release(*this);
        return false;
    }
    gate_ = gate;
    paStream_.store(stream);

    if (output.ok && options_.carriesMpx && !quiet_)
        warnAboutResampling(output);

    error = wrapper_.setStreamFinishedCallback(stream, &PortAudioSoundcardStream::streamFinishedCallback);
    if (error != paNoError) {
        tell(LOG_WARNING, STATUS_WARNING,
            "Failed to correctly setup soundcard connection, soundcard handling may not work as expected");
        tell(LOG_WARNING, -1, "Failed to register stream finished callback: {}", wrapper_.errorText(error));
    }

    setFirstCallback(true);
    // The watchdog counts from the open: blocks from before an outage say nothing about this stream.
    setLastCallbackTime(now());
    streamEnded_.store(false);
    error = wrapper_.startStream(stream);
    if (error != paNoError) {
        const char* text = wrapper_.errorText(error);
        tell(LOG_ERROR, STATUS_ERROR, "Failed to start soundcard stream: {}", text);
        return false; // left open for the caller to close
    }
    streamStarted_ = true;
    const ResolvedDevice& opened = output.ok ? output : input;
    openedDevice_ = identityOf(*opened.deviceInfo, *opened.hostApiInfo);
    return true;
}

SoundcardIdentity PortAudioSoundcardStream::identityOf(const PaDeviceInfo& device, const PaHostApiInfo& hostApi)
{
    return {
        hostApi.name != nullptr ? hostApi.name : "", device.name != nullptr ? device.name : "", hostApi.type == paJACK};
}

int PortAudioSoundcardStream::listLateDevice(const LateDevice& late)
{
    // Found by a listing beside the streams that play (a JACK client that joined the sound
    // server): the copy of the library in use does not know it until it lists its devices anew,
    // which it does when no stream is open on it (this one is closed now, as for any change of
    // card). While another stream plays, nothing is listed and the device is not there for now.
    wrapper_.reinitialize();
    attemptListing_ = wrapper_.deviceScans();
    const int listed = SoundcardEnumerator(config_, wrapper_).findDevice(late.device.identity);
    if (listed >= 0)
        tell(LOG_INFO, -1, "Soundcard #{} (\"{}\") is listed by the library as #{}", late.number,
            late.device.identity.device, listed);
    return listed;
}

int PortAudioSoundcardStream::chosenDevice(int chosen)
{
    // The feed plays whatever the system offers as its default output when no card was chosen
    // or the chosen one is not there now (in either mode: the pulse input of GPS mode comes with
    // the same device), so that a card or a sound server that appears later is played on after
    // the next listing instead of failing on an empty number for ever. Other streams play their
    // own choice or nothing.
    // A late device (found beside the playing streams) is its own choice, opened by its name.
    if (wrapper_.lateDevice(chosen))
        return chosen;
    if (options_.carriesMpx && direction_ != inputOnly)
        return SoundcardEnumerator(config_, wrapper_).feedDevice(chosen);
    return chosen;
}

void PortAudioSoundcardStream::settleOnListingWhilePlaying()
{
    const std::uint64_t listing = wrapper_.deviceScans();
    if (!options_.carriesMpx || listing == attemptListing_)
        return;
    if (!playsChosenDevice()) {
        // Its choice names another device on this listing: reopened (and settled) at once.
        reopen_.store(true);
        restartRequested_.store(true);
        return;
    }
    attemptListing_ = listing;
    wrapper_.claims().claim(*this, SoundcardClaims::Role::feed, openedDevice_, listing, guestLeaveWait);
    wrapper_.claims().settle(listing);
}

bool PortAudioSoundcardStream::playsChosenDevice()
{
    if (!isOpen() || openedDevice_.device.empty())
        return false;
    const int device = chosenDevice(deviceIndex());
    if (device < 0)
        return false;
    const PaDeviceInfo* deviceInfo = wrapper_.getDeviceInfo(device);
    const PaHostApiInfo* hostApiInfo = deviceInfo != nullptr ? wrapper_.getHostApiInfo(deviceInfo->hostApi) : nullptr;
    if (hostApiInfo == nullptr)
        return false;
    return identityOf(*deviceInfo, *hostApiInfo) == openedDevice_;
}

bool PortAudioSoundcardStream::claimDevice(const ResolvedDevice& side)
{
    using Answer = SoundcardClaims::Answer;
    const SoundcardIdentity identity = identityOf(*side.deviceInfo, *side.hostApiInfo);
    if (options_.carriesMpx) {
        if (wrapper_.claims().claim(*this, SoundcardClaims::Role::feed, identity, attemptListing_, guestLeaveWait)
            != Answer::granted)
            config_->logger.log(LOG_ERROR,
                "Output device \"{}\" @ {} is still open in another stream of the program after {} s; opened "
                "all the same",
                identity.device, identity.hostApi, std::chrono::duration<double>(guestLeaveWait).count());
        return true;
    }
    if (const std::optional<int> idleFeed = wrapper_.claims().idleFeedNumber()) {
        // The feed does not run, so it chooses nothing on this listing: this stream finds the
        // device the feed would play on here, which stays the transmitter's all the same.
        const int feedDevice = SoundcardEnumerator(config_, wrapper_).feedDevice(*idleFeed);
        const PaDeviceInfo* info = feedDevice >= 0 ? wrapper_.getDeviceInfo(feedDevice) : nullptr;
        const PaHostApiInfo* hostApi = info != nullptr ? wrapper_.getHostApiInfo(info->hostApi) : nullptr;
        if (hostApi != nullptr)
            wrapper_.claims().idleFeedChose(*this, identityOf(*info, *hostApi), attemptListing_);
    }
    const Answer answer = wrapper_.claims().claim(*this, SoundcardClaims::Role::guest, identity, attemptListing_);
    if (answer == Answer::waitForFeed) {
        waitingForFeed_ = true;
        if (!toldWaiting_)
            config_->logger.log(LOG_INFO,
                "Output device \"{}\" @ {} is opened once the output to the transmitter has opened its own",
                identity.device, identity.hostApi);
        toldWaiting_ = true;
        return false;
    }
    toldWaiting_ = false;
    if (answer == Answer::granted) {
        setDeviceRefused(false);
        refusedDevice_ = {};
        return true;
    }
    refusedOpen_ = true;
    setDeviceRefused(true);
    if (!(identity == refusedDevice_))
        config_->logger.log(LOG_INFO, "Output device \"{}\" @ {} carries the MPX to the transmitter: not opened here",
            identity.device, identity.hostApi);
    refusedDevice_ = identity;
    return false;
}

void PortAudioSoundcardStream::warnAboutResampling(const ResolvedDevice& side)
{
    if (side.hostApiInfo->type != paALSA || isDirectAlsaDevice(side.deviceInfo->name))
        return;
    const char* name = side.deviceInfo->name != nullptr ? side.deviceInfo->name : "";
    config_->statusMessages.post(STATUS_WARNING,
        "Using ALSA device \"{}\" - This is NOT a direct hardware device! ALSA will resample the output at {}Hz "
        "which will damage the FM MPX signal! Please choose a hw: device.",
        name, sampleRate());
    config_->logger.log(LOG_WARNING,
        "Using ALSA device \"{}\" - This is NOT a direct hardware device! ALSA will resample the output at {}Hz "
        "which will damage the FM MPX signal! Please choose a hw: device.",
        name, sampleRate());
}

void PortAudioSoundcardStream::closeStream()
{
    PaStream* stream = paStream_.load();
    if (stream == nullptr)
        return;
    tell(LOG_INFO, -1, "Closing soundcard stream...");
    const PaError error = wrapper_.closeStream(stream);
    if (error == paTimedOut || error == paBadStreamPtr) {
        abandonStream();
        return;
    }
    if (error != paNoError)
        config_->logger.log(LOG_ERROR, "Failed to close soundcard output stream: {}", wrapper_.errorText(error));
    paStream_.store(nullptr);
    streamStarted_ = false;
    releaseGate();
    openedDevice_ = {};
    wrapper_.claims().release(*this);
}

void PortAudioSoundcardStream::releaseGate()
{
    // Closed: the library calls neither callback again.
    delete gate_;
    gate_ = nullptr;
}

void PortAudioSoundcardStream::abandonStream()
{
    if (gate_ != nullptr) {
        gate_->owner.store(nullptr);
        // A callback that took the owner before it was cleared finishes its block first; blocks
        // take milliseconds, so the bound is never reached by a working callback.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (gate_->inside.load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        keepForever(gate_); // the given-up library may still call
        gate_ = nullptr;
    }
    paStream_.store(nullptr);
    streamStarted_ = false;
    abandonedStreams_.fetch_add(1);
    openedDevice_ = {};
    wrapper_.claims().release(*this);
    config_->logger.log(LOG_DEBUG, "Soundcard stream given up");
}

void PortAudioSoundcardStream::processBlock(const void* input, void* output, unsigned long frames,
    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept
{
    const auto blockFrames
        = static_cast<std::uint32_t>(std::min<unsigned long>(frames, std::numeric_limits<std::uint32_t>::max()));
    runCallback(static_cast<const float*>(input), static_cast<float*>(output), blockFrames);

    // Flagged after the callback ran, so the output stage sees the hiccup during the next block.
    // The JACK interface flags an xrun as an input overflow on output-only streams too; a stream
    // without input has nothing that could overflow.
    if (direction_ == outputOnly)
        statusFlags &= ~static_cast<PaStreamCallbackFlags>(paInputOverflow | paInputUnderflow);
    static constexpr PaStreamCallbackFlags kinds[xrunKinds]
        = {paInputOverflow, paInputUnderflow, paOutputOverflow, paOutputUnderflow};
    if ((statusFlags & (kinds[0] | kinds[1] | kinds[2] | kinds[3])) == 0)
        return;
    setHadHickup(true);
    const double at = timeInfo != nullptr ? timeInfo->currentTime : 0.0;
    const std::int64_t blockTime = lastCallbackTime();
    for (int k = 0; k < xrunKinds; ++k) {
        if ((statusFlags & kinds[k]) == 0)
            continue;
        xruns_[k].fetch_add(1, std::memory_order_relaxed);
        // A device in trouble flags block after block: one warning per kind and second keeps the
        // logger's queue for the rest, and the counts carry the number.
        if (xrunWarnedOnce_[k] && blockTime - xrunWarned_ns_[k] < xrunWarningInterval_ns)
            continue;
        xrunWarnedOnce_[k] = true;
        xrunWarned_ns_[k] = blockTime;
        switch (k) {
        case 0: config_->logger.log(LOG_WARNING, "Soundcard input overflow detected @ {}", at); break;
        case 1: config_->logger.log(LOG_WARNING, "Soundcard input underflow detected @ {}", at); break;
        case 2: config_->logger.log(LOG_WARNING, "Soundcard output overflow detected @ {}", at); break;
        default: config_->logger.log(LOG_WARNING, "Soundcard output underflow detected @ {}", at); break;
        }
    }
}

PortAudioSoundcardStream::XrunCounts PortAudioSoundcardStream::xrunCounts() const noexcept
{
    return {xruns_[0].load(std::memory_order_relaxed), xruns_[1].load(std::memory_order_relaxed),
        xruns_[2].load(std::memory_order_relaxed), xruns_[3].load(std::memory_order_relaxed)};
}

PortAudioSoundcardStream::XrunCounts PortAudioSoundcardStream::XrunCounts::since(
    const XrunCounts& earlier) const noexcept
{
    const auto diff = [](std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; };
    return {diff(inputOverflows, earlier.inputOverflows), diff(inputUnderflows, earlier.inputUnderflows),
        diff(outputOverflows, earlier.outputOverflows), diff(outputUnderflows, earlier.outputUnderflows)};
}

int PortAudioSoundcardStream::paCallback(const void* input, void* output, unsigned long frames,
    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept
{
    processBlock(input, output, frames, timeInfo, statusFlags);
    return running_.load() ? paContinue : paComplete;
}

void PortAudioSoundcardStream::onStreamFinished() noexcept
{
    streamEnded_.store(true);
    config_->logger.log(LOG_WARNING, "Soundcard callback stopped");
    reopen_.store(true);
    restartRequested_.store(true);
}

int PortAudioSoundcardStream::paStreamCallback(const void* input, void* output, unsigned long frames,
    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData)
{
    PortaudioLibrary::prepareCallbackThread();
    auto* gate = static_cast<CallbackGate*>(userData);
    // Sequentially consistent on both sides: either abandonStream sees this callback inside, or
    // this callback sees the owner cleared.
    gate->inside.fetch_add(1);
    int result = paAbort;
    if (PortAudioSoundcardStream* stream = gate->owner.load())
        result = stream->paCallback(input, output, frames, timeInfo, statusFlags);
    else if (output != nullptr)
        std::fill_n(static_cast<float*>(output), frames * static_cast<unsigned long>(gate->outputChannels), 0.0f);
    gate->inside.fetch_sub(1);
    return result;
}

void PortAudioSoundcardStream::streamFinishedCallback(void* userData)
{
    PortaudioLibrary::prepareCallbackThread();
    auto* gate = static_cast<CallbackGate*>(userData);
    gate->inside.fetch_add(1);
    if (PortAudioSoundcardStream* stream = gate->owner.load())
        stream->onStreamFinished();
    gate->inside.fetch_sub(1);
}
