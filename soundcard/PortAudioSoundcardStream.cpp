#include "soundcard/PortAudioSoundcardStream.h"

#include "soundcard/SoundcardEnumerator.h"

#include "foundation/CountingSignal.h"
#include "foundation/InstanceConfig.h"
#include "platform/Threads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

using namespace ZozuzoriLogger;

namespace {

// An open series ends after this many failed attempts; then the library is re-initialised (or,
// with exit-on-failure, the stream gives up).
constexpr std::int32_t attemptsPerSeries = 4;

// ALSA's PortAudio devices are either direct hardware ("HDA Intel PCH: ALC892 Analog (hw:0,0)")
// or plug-layer devices ("default", "pulse", "dmix", ...) that convert rate and format silently.
bool isDirectAlsaDevice(const char* name) noexcept
{
    if (name == nullptr)
        return false;
    const std::string_view n(name);
    return n.starts_with("hw:") || n.find("(hw:") != std::string_view::npos;
}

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
    running_.store(true);
    setStarted(true);
    startThread();
}

void PortAudioSoundcardStream::stop()
{
    setStarted(false);
    running_.store(false);
    wake();
    joinThread();
}

void PortAudioSoundcardStream::restart()
{
    openAttempts_.store(0);
    restartRequested_.store(true);
    wake();
    if (started() && !running_.load())
        start();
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
        waiting_ = true;
        while (wakeCount_ <= 0) {
            if (wakeCondition_.wait_until(lock, deadline) == std::cv_status::timeout)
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

void PortAudioSoundcardStream::runSoundcardThread()
{
    if (running_.load()) {
        {
            std::lock_guard lock(wakeMutex_);
            wakeCount_ = 0; // wake-ups from before the thread began are dropped
        }
        for (;;) {
            if (restartRequested_.load() && openAttempts_.load() >= attemptsPerSeries) {
                const std::int32_t attempts = openAttempts_.load();
                config_->statusMessages.post(STATUS_CRITICAL, "Failed to open soundcard after {} attempts", attempts);
                config_->logger.log(LOG_CRITICAL, "Failed to open soundcard after {} attempts", attempts);
                if (exitOnFailure_.load()) {
                    config_->logger.log(LOG_CRITICAL, "Exiting Zozuzori because soundcard failed to open...");
                    endControlThread();
                    running_.store(false);
                    break;
                }
                config_->statusMessages.post(STATUS_INFO, "Attempting to re-initialize soundcards");
                config_->logger.log(LOG_INFO, "Attempting to re-initialize soundcards");
                wrapper_.reinitialize();
                openAttempts_.store(0);
            } else if (restartRequested_.load()) {
                closeStream();
                const std::int32_t attempt = openAttempts_.fetch_add(1) + 1;
                if (openStream())
                    restartRequested_.store(false);
                else
                    config_->logger.log(LOG_WARNING, "Failed to open soundcard - attempt #{}", attempt);
            } else if (openAttempts_.load() > 0) {
                const std::int32_t attempts = openAttempts_.load();
                if (attempts == 1)
                    config_->logger.log(LOG_INFO, "Successfully opened sound card");
                else
                    config_->logger.log(LOG_INFO, "Successfully opened sound card in {} attempts", attempts);
                openAttempts_.store(0);
            }

            if (!running_.load())
                break;
            waitForWake();
            if (!running_.load())
                break;

            const double silentSeconds = static_cast<double>(now() - lastCallbackTime()) / 1e9;
            if (silentSeconds > options_.watchdogSeconds) {
                config_->statusMessages.post(STATUS_CRITICAL,
                    "Audio callback watchdog timeout. No data flow detected for {} seconds.", silentSeconds);
                config_->logger.log(LOG_CRITICAL,
                    "Audio callback watchdog timeout. No data flow detected for {} seconds.", silentSeconds);
                restartRequested_.store(true);
            }
        }
    }

    if (PaStream* stream = paStream_.load()) {
        const PaError error = wrapper_.stopStream(stream);
        if (error != paNoError)
            config_->logger.log(LOG_WARNING, "Failed to stop portaudio stream: {}", wrapper_.errorText(error));
    }
    closeStream();
    running_.store(false);
    config_->logger.log(LOG_INFO, "Soundcard callback loop stopped");
}

PortAudioSoundcardStream::ResolvedDevice PortAudioSoundcardStream::resolveDevice(int device)
{
    ResolvedDevice resolved;
    const PaDeviceInfo* deviceInfo = wrapper_.getDeviceInfo(device);
    if (deviceInfo == nullptr) {
        config_->statusMessages.post(STATUS_ERROR, "Invalid sound device requested - device not found");
        config_->logger.log(LOG_ERROR, "Invalid sound device requested - device not found");
        config_->logger.log(
            LOG_CRITICAL, "Invalid device index for {}: {}", direction_ == inputOnly ? "input" : "output", device);
        return resolved;
    }
    const PaHostApiInfo* hostApiInfo = wrapper_.getHostApiInfo(deviceInfo->hostApi);
    if (hostApiInfo == nullptr) {
        config_->statusMessages.post(STATUS_ERROR, "Invalid sound device requested - unknown host API");
        config_->logger.log(LOG_ERROR, "Invalid sound device requested - unknown host API");
        config_->logger.log(LOG_CRITICAL, "Invalid host api for device #{}", device);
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
    int device = deviceIndex();
    if (device < 0 && direction_ == outputOnly) {
        // No card was there when the output was set up. Take whatever the system offers as its
        // default output now, so that a card (or a sound server) that appears later is played on
        // after the next re-initialisation instead of failing on an empty index for ever.
        device = SoundcardEnumerator(config_, wrapper_).findDefaultOutputDevice();
        if (device >= 0)
            config_->logger.log(LOG_INFO, "No soundcard chosen, using the default output device #{}", device);
    }
    ResolvedDevice input;
    ResolvedDevice output;
    if (direction_ == inputOnly || direction_ == inputAndOutput) {
        input = resolveDevice(device);
        if (!input.ok)
            return false;
        config_->logger.log(LOG_INFO, "Opening input device #{} (\"{}\" @ {})", device, input.deviceInfo->name,
            input.hostApiInfo->name);
    }
    if (direction_ == outputOnly || direction_ == inputAndOutput) {
        output = resolveDevice(device);
        if (!output.ok)
            return false;
        config_->logger.log(LOG_INFO, "Opening output device #{} (\"{}\" @ {})", device, output.deviceInfo->name,
            output.hostApiInfo->name);
    }

    // ALSA picks small periods by itself, which underrun under load; 4,096 frames (21 ms at
    // 192 kHz) is what it sustains. Other interfaces choose their own.
    const bool onAlsa
        = (input.ok && input.hostApiInfo->type == paALSA) || (output.ok && output.hostApiInfo->type == paALSA);
    const unsigned long framesPerBuffer = onAlsa ? 4096 : paFramesPerBufferUnspecified;

    PaStream* stream = nullptr;
    PaError error = wrapper_.openStream(&stream, input.ok ? &input.parameters : nullptr,
        output.ok ? &output.parameters : nullptr, static_cast<double>(sampleRate()), framesPerBuffer, paNoFlag,
        &PortAudioSoundcardStream::paStreamCallback, this);
    if (error != paNoError) {
        const char* text = wrapper_.errorText(error);
        config_->statusMessages.post(STATUS_CRITICAL, "Failed to open soundcard stream: {}", text);
        config_->logger.log(LOG_CRITICAL, "Failed to open soundcard stream: {}", text);
        paStream_.store(nullptr);
        return false;
    }
    paStream_.store(stream);

    if (output.ok && options_.carriesMpx)
        warnAboutResampling(output);

    error = wrapper_.setStreamFinishedCallback(stream, &PortAudioSoundcardStream::streamFinishedCallback);
    if (error != paNoError) {
        config_->statusMessages.post(STATUS_WARNING,
            "Failed to correctly setup soundcard connection, soundcard handling may not work as expected");
        config_->logger.log(
            LOG_WARNING, "Failed to correctly setup soundcard connection, soundcard handling may not work as expected");
        config_->logger.log(LOG_WARNING, "Failed to register stream finished callback: {}", wrapper_.errorText(error));
    }

    setFirstCallback(true);
    error = wrapper_.startStream(stream);
    if (error != paNoError) {
        const char* text = wrapper_.errorText(error);
        config_->statusMessages.post(STATUS_ERROR, "Failed to start soundcard stream: {}", text);
        config_->logger.log(LOG_ERROR, "Failed to start soundcard stream: {}", text);
        return false; // left open for the caller to close
    }
    return true;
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
    config_->logger.log(LOG_INFO, "Closing soundcard stream...");
    const PaError error = wrapper_.closeStream(stream);
    if (error != paNoError)
        config_->logger.log(LOG_ERROR, "Failed to close soundcard output stream: {}", wrapper_.errorText(error));
    paStream_.store(nullptr);
}

void PortAudioSoundcardStream::processBlock(const void* input, void* output, unsigned long frames,
    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept
{
    const auto blockFrames
        = static_cast<std::uint32_t>(std::min<unsigned long>(frames, std::numeric_limits<std::uint32_t>::max()));
    runCallback(static_cast<const float*>(input), static_cast<float*>(output), blockFrames);

    // Flagged after the callback ran, so the output stage sees the hiccup during the next block.
    const double at = timeInfo != nullptr ? timeInfo->currentTime : 0.0;
    if (statusFlags & paInputOverflow) {
        config_->logger.log(LOG_WARNING, "Soundcard input overflow detected @ {}", at);
        setHadHickup(true);
    }
    if (statusFlags & paInputUnderflow) {
        config_->logger.log(LOG_WARNING, "Soundcard input underflow detected @ {}", at);
        setHadHickup(true);
    }
    if (statusFlags & paOutputOverflow) {
        config_->logger.log(LOG_WARNING, "Soundcard output overflow detected @ {}", at);
        setHadHickup(true);
    }
    if (statusFlags & paOutputUnderflow) {
        config_->logger.log(LOG_WARNING, "Soundcard output underflow detected @ {}", at);
        setHadHickup(true);
    }
}

int PortAudioSoundcardStream::paCallback(const void* input, void* output, unsigned long frames,
    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept
{
    processBlock(input, output, frames, timeInfo, statusFlags);
    return running_.load() ? paContinue : paComplete;
}

void PortAudioSoundcardStream::onStreamFinished() noexcept
{
    config_->logger.log(LOG_WARNING, "Soundcard callback stopped");
    restartRequested_.store(true);
}

int PortAudioSoundcardStream::paStreamCallback(const void* input, void* output, unsigned long frames,
    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags, void* userData)
{
    return static_cast<PortAudioSoundcardStream*>(userData)->paCallback(input, output, frames, timeInfo, statusFlags);
}

void PortAudioSoundcardStream::streamFinishedCallback(void* userData)
{
    static_cast<PortAudioSoundcardStream*>(userData)->onStreamFinished();
}
