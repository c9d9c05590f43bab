#include "monitor/MonitoringPlayer.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"
#include "platform/Threads.h"
#include "soundcard/AudioCallbackProvider.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <new>

using ZozuzoriLogger::LOG_ERROR;
using ZozuzoriLogger::LOG_INFO;
using ZozuzoriLogger::LOG_WARNING;

namespace {

// The player's thread looks at the settings at least this often when no block comes.
constexpr long idleWaitNanoseconds = 100'000'000;

} // namespace

MonitoringPlayer::MonitoringPlayer(ZozuzoriInstanceConfig& config, AudioCallbackProvider* stream,
    const MpxSettings& mpxSettings, const MonitoringSettings& settings)
    : config_(config)
    , stream_(stream)
    , mpxSettings_(mpxSettings)
    , settings_(settings)
    , rate_(stream != nullptr ? stream->sampleRate() : config.sampleRate)
{
    // One second of silence ahead of the reader.
    writePosition_.store(config.sampleRate);
    if (settings.demodulateOutput.load(std::memory_order_relaxed))
        build();
    sem_init(&wake_, 0, 0);
    if (stream_ != nullptr)
        stream_->setCallback(
            [this](const float* in, float* out, std::uint32_t n) { return audioCallback(in, out, n); });
}

void MonitoringPlayer::build()
{
    decoder_.reset(new MPXD(&config_));
    frames_ = std::make_unique<MPXD::DecodedFrame[]>(MPXD::maxFrames);
    ring_ = platform::ZeroPages<float>(2 * std::size_t{ringFrames});
    rateSync_ = std::make_unique<StreamRateSynchronizer>();
    scratch_ = std::make_unique<float[]>(2 * scratchFrames);
    if (!decoder_ || !ring_)
        throw std::bad_alloc();
    decoder_->setSampleRate(config_.sampleRate);
    rateSync_->init(rate_, &config_, &mpxSettings_, &syncOutput_);
    // The monitoring follows its ring with ten times the main output's shaped gain: it has no
    // transmitter to keep steady and should find its level fast.
    rateSync_->fastCorrection = true;
    built_.store(true, std::memory_order_release);
}

bool MonitoringPlayer::buildWhenFirstOn() noexcept
{
    if (built_.load(std::memory_order_relaxed))
        return true;
    if (!settings_.demodulateOutput.load(std::memory_order_relaxed) || buildFailed_)
        return false;
    try {
        build();
        return true;
    } catch (const std::exception& e) {
        buildFailed_ = true;
        config_.logger.log(
            LOG_ERROR, "Monitoring player: cannot be built ({}); the demodulated output is off", e.what());
        return false;
    }
}

MonitoringPlayer::~MonitoringPlayer()
{
    stop();
    if (stream_ != nullptr)
        stream_->setCallback(AudioCallback{});
    sem_destroy(&wake_);
}

std::unique_ptr<MonitoringPlayer> MonitoringPlayer::create(ZozuzoriInstanceConfig& config,
    AudioCallbackProvider* stream, const MpxSettings& mpxSettings, const MonitoringSettings& settings) noexcept
{
    try {
        return std::make_unique<MonitoringPlayer>(config, stream, mpxSettings, settings);
    } catch (const std::exception& e) {
        config.logger.log(
            LOG_ERROR, "Monitoring player: cannot be built ({}); the demodulated output is off", e.what());
        return nullptr;
    }
}

void MonitoringPlayer::start()
{
    if (running_.exchange(true))
        return;
    const auto affinity = config_.threadAffinityMask.load(std::memory_order_relaxed);
    thread_ = platform::startThread({"Monitor decoder", 0, affinity}, [this] { run(); });
}

void MonitoringPlayer::stop()
{
    if (running_.exchange(false)) {
        sem_post(&wake_);
        if (thread_.joinable())
            thread_.join();
    }
    if (stream_ != nullptr && stream_->started())
        stream_->stop();
}

void MonitoringPlayer::run()
{
    while (running_.load(std::memory_order_acquire)) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += idleWaitNanoseconds;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_nsec -= 1'000'000'000;
            ++deadline.tv_sec;
        }
        // On the monotonic clock: a step of the wall clock neither stalls nor hurries the pass.
        while (sem_clockwait(&wake_, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) { }
        // Wake-ups that came meanwhile are served by this pass.
        while (sem_trywait(&wake_) == 0) { }
        if (!running_.load(std::memory_order_acquire))
            break;
        service();
    }
}

std::uint32_t MonitoringPlayer::capacity() const noexcept
{
    const float delay = mpxSettings_.bufferSeconds.load(std::memory_order_relaxed);
    const float frames = 2.0f * delay * static_cast<float>(rate_);
    if (!(frames >= 1.0f))
        return 1;
    if (frames >= static_cast<float>(ringFrames))
        return ringFrames;
    return static_cast<std::uint32_t>(frames);
}

MonitoringPlayer::Frame MonitoringPlayer::frameAt(std::uint64_t position) const noexcept
{
    if (!built_.load(std::memory_order_acquire))
        return {0.0f, 0.0f};
    float* slot = &ring_[2 * (position % capacity())];
    return {std::atomic_ref<float>(slot[0]).load(std::memory_order_relaxed),
        std::atomic_ref<float>(slot[1]).load(std::memory_order_relaxed)};
}

void MonitoringPlayer::pushMpx(const float* mpx, std::uint32_t count, bool resumed) noexcept
{
    if (!settings_.demodulateOutput.load(std::memory_order_relaxed) || !built_.load(std::memory_order_acquire))
        return;
    // Only what fits: a full input (the player's thread stopped or starved) must not put an error
    // line on the output thread for every block; the drops are counted and reported by the player.
    auto& input = decoder_->inputBuffer;
    const std::uint32_t room = MPXD::fifoCapacity - input.available();
    const std::uint32_t n = std::min(count, room);
    if (n != 0)
        input.write(mpx, n);
    if (n < count)
        droppedInputSamples_.fetch_add(count - n, std::memory_order_relaxed);
    if (resumed)
        resetPending_.store(true, std::memory_order_release);
    sem_post(&wake_);
}

void MonitoringPlayer::controlStream() noexcept
{
    try {
        controlStreamOnce();
        controlFailureReported_ = false;
    } catch (const std::exception& e) {
        // Starting a card's thread can fail; the next pass tries again, and the failure is
        // reported once until a pass succeeds.
        if (!controlFailureReported_)
            config_.logger.log(LOG_ERROR, "Demodulated output: sound card control failed: {}", e.what());
        controlFailureReported_ = true;
    }
}

namespace {

constexpr const char* fmDeviceRefusal
    = "Demodulated output refused: its sound card is the FM output's, whose signal goes to the transmitter; choose "
      "another sound card for it";

} // namespace

void MonitoringPlayer::controlStreamOnce()
{
    if (!settings_.demodulateOutput.load(std::memory_order_relaxed)) {
        noDeviceReported_ = false;
        fmDeviceRefused_ = false;
        if (stream_ != nullptr && stream_->started())
            stream_->stop();
        return;
    }
    const std::int32_t device = settings_.device.load(std::memory_order_relaxed);
    if (stream_ == nullptr || device < 0) {
        // A running card keeps its device; without one the audio is decoded and not played.
        if ((stream_ == nullptr || !stream_->started()) && !noDeviceReported_) {
            noDeviceReported_ = true;
            config_.logger.log(
                LOG_WARNING, "Demodulated output: no sound card chosen for it; the decoded audio is not played");
        }
        return;
    }
    noDeviceReported_ = false;
    // The card's stream itself keeps off the device the FM output plays on, or is about to, by
    // what the device is (not by its number, which the FM output may not have chosen); what is
    // left here is to tell the operator, once while it lasts.
    if (stream_->deviceRefused()) {
        if (!fmDeviceRefused_) {
            fmDeviceRefused_ = true;
            config_.statusMessages.post(STATUS_WARNING, fmDeviceRefusal);
            config_.logger.log(LOG_WARNING, fmDeviceRefusal);
        }
    } else if (stream_->started()) {
        fmDeviceRefused_ = false;
    }
    if (device != stream_->deviceIndex()) {
        config_.logger.log(LOG_INFO, "Changing soundcard to index {}", device);
        stream_->setDeviceIndex(device);
        if (stream_->started())
            stream_->restart();
    }
    if (!stream_->started())
        stream_->start();
}

void MonitoringPlayer::reportDrops() noexcept
{
    // One line per episode of drops; an episode ends with a pass that found no new ones.
    const std::uint64_t dropped = droppedInputSamples_.load(std::memory_order_relaxed);
    if (dropped == seenDrops_) {
        dropEpisode_ = false;
        return;
    }
    if (!dropEpisode_) {
        dropEpisode_ = true;
        config_.logger.log(
            LOG_WARNING, "Demodulated output: the decoder falls behind; {} MPX samples dropped", dropped - seenDrops_);
    }
    seenDrops_ = dropped;
}

void MonitoringPlayer::service() noexcept
{
    // Nothing of the demodulated output exists until it is first switched on, and its card is
    // not started without it.
    if (!buildWhenFirstOn())
        return;
    controlStream();

    const std::uint32_t c = capacity();
    if (resetPending_.exchange(false, std::memory_order_acquire)) {
        // The fill at once at the middle of the ring, the synchroniser's target.
        writePosition_.store(readPosition_.load(std::memory_order_acquire) + c / 2, std::memory_order_release);
    }

    const std::int32_t mode = MPXD::deemphasisModeFor(settings_.deemphasis.load(std::memory_order_relaxed));
    if (mode != lastDeemphasisMode_) {
        lastDeemphasisMode_ = mode;
        decoder_->setDeemphasisMode(mode);
    }

    MPXD::DecodedFrame* frames = frames_.get();
    while (const std::uint32_t n = decoder_->processBlock(frames, MPXD::maxFrames)) {
        const std::uint64_t w = writePosition_.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < n; ++i) {
            float* slot = &ring_[2 * ((w + i) % c)];
            std::atomic_ref<float>(slot[0]).store(frames[i].left, std::memory_order_relaxed);
            std::atomic_ref<float>(slot[1]).store(frames[i].right, std::memory_order_relaxed);
        }
        writePosition_.store(w + n, std::memory_order_release);
        decodedFrames_.fetch_add(n, std::memory_order_relaxed);
    }
    reportDrops();
}

std::int64_t MonitoringPlayer::audioCallback(const float*, float* output, std::uint32_t frames) noexcept
{
    if (output == nullptr)
        return -1;
    const int channels = stream_ != nullptr ? stream_->channelCount() : 2;
    const auto ch = static_cast<std::size_t>(channels);
    if (!built_.load(std::memory_order_acquire)) {
        std::fill_n(output, std::size_t{frames} * ch, 0.0f);
        return -1;
    }
    const std::uint32_t c = capacity();
    float* scratch = scratch_.get();
    Resample<2>& resample = rateSync_->resampler().resample();

    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t m = std::min(frames - done, chunkFrames);
        float* out = output + done * ch;
        done += m;

        const std::uint64_t w = writePosition_.load(std::memory_order_acquire);
        const std::uint64_t r = readPosition_.load(std::memory_order_relaxed);
        // The reader may have run past a writer that a reset moved back: that is an empty ring.
        const auto fill = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(w > r ? w - r : 0, std::numeric_limits<std::uint32_t>::max()));
        const std::int32_t wanted = rateSync_->update(fill, c, m, 1.0, 1.0, true);
        const std::uint32_t n = wanted > 0 ? static_cast<std::uint32_t>(wanted) : 0u;
        if (n > fill || n > scratchFrames) {
            // Underrun (or a request the scratch cannot take): this chunk is silent and nothing
            // moves, so no buffered frame is lost.
            std::fill_n(out, m * ch, 0.0f);
            underrunChunks_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            float* slot = &ring_[2 * ((r + i) % c)];
            scratch[2 * i] = std::atomic_ref<float>(slot[0]).exchange(0.0f, std::memory_order_relaxed);
            scratch[2 * i + 1] = std::atomic_ref<float>(slot[1]).exchange(0.0f, std::memory_order_relaxed);
        }
        readPosition_.store(r + n, std::memory_order_release);
        resample.append(scratch, n);
        const std::uint32_t k = resample.render(scratch, m);
        for (std::uint32_t j = 0; j < k; ++j) {
            const float l = scratch[2 * j];
            const float rr = scratch[2 * j + 1];
            float* frame = out + j * ch;
            if (channels == 1) {
                frame[0] = 0.5f * (l + rr);
            } else {
                frame[0] = l;
                frame[1] = rr;
                std::fill(frame + 2, frame + ch, 0.0f);
            }
        }
        std::fill(out + k * ch, out + m * ch, 0.0f);
        playedFrames_.fetch_add(k, std::memory_order_relaxed);
    }

    float volume = settings_.volume.load(std::memory_order_relaxed);
    volume = std::min(volume, 1.0f);
    volume = volume >= 0.0f ? volume : 0.0f; // a NaN plays silence
    for (std::size_t i = 0; i < std::size_t{frames} * ch; ++i)
        output[i] *= volume;
    return -1;
}
