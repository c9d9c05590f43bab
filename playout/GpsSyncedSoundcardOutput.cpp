#include "playout/GpsSyncedSoundcardOutput.h"

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "mpx/MpxChain.h"
#include "mpx/MpxOutputBuffer.h"
#include "playout/ZozuzoriPlayer.h"
#include "soundcard/AudioCallbackProvider.h"

#include <algorithm>
#include <cmath>

using ZozuzoriLogger::LOG_DEBUG;
using ZozuzoriLogger::LOG_INFO;
using ZozuzoriLogger::LOG_WARNING;

GpsSyncedSoundcardOutput::GpsSyncedSoundcardOutput(AudioCallbackProvider* stream,
    std::shared_ptr<ZozuzoriPlayer> player, StreamGpsInfo* streamGpsStamps, ZozuzoriInstanceConfig* config,
    GpsTimeSources time)
    // process() zeroes the block itself before it renders the pulses' share into it.
    : MPXSoundcardOutput(stream, config, &player->outputSettings(), CallbackOutput::whole)
    , player_(std::move(player))
    , reader_(*config, status_)
    , nmea_(time.nmea != nullptr ? *time.nmea : static_cast<NmeaStampSource&>(reader_))
    , ownReader_(time.nmea == nullptr)
    , pulses_(*config, status_, nmea_, stream->channelCount(), stream->sampleRate(), time.monotonic)
    , controller_(stream->sampleRate(), *config, *player_, streamGpsStamps, status_, pulses_, soundcardSpeed_)
    , referenceSignal_(new float[LoopbackDelayMeter::referenceLength])
{
    LoopbackDelayMeter::makeReference(referenceSignal_.get());
    // While the output follows GPS time, the speed control keeps the buffer's level; the buffer's
    // own level control would move the read position under it (renderBlock switches it on while
    // the output follows the stream instead).
    player_->outputBuffer().levelControl.store(false);
}

GpsSyncedSoundcardOutput::~GpsSyncedSoundcardOutput()
{
    GpsSyncedSoundcardOutput::stop();
}

void GpsSyncedSoundcardOutput::start()
{
    // The callback may already be running (the stream calls from its first block on): it takes
    // the fresh state over at the start of its next block.
    restartPending_.store(true, std::memory_order_release);
    if (ownReader_) {
        reader_.stop();
        reader_.start(config()->nmeaReaderThreadPriority.load(), config()->threadAffinityMask.load());
    }
    MPXSoundcardOutput::start();
}

void GpsSyncedSoundcardOutput::stop()
{
    if (ownReader_)
        reader_.stop();
    MPXSoundcardOutput::stop();
}

void GpsSyncedSoundcardOutput::restart() noexcept
{
    status_.resetForStart();
    pulses_.start();
    controller_.start();
    lastPulse_ = GpsPulse{};
    referenceIndex_ = 0;
    unlockReported_ = false;
    lastUnlockFlags_ = 0xffff'ffffu;
    lastUnlockPost_ = 0;
}

std::int64_t GpsSyncedSoundcardOutput::process(const float* input, float* output, std::uint32_t frames) noexcept
{
    if (restartPending_.exchange(false, std::memory_order_acq_rel))
        restart();
    AudioCallbackProvider& stream = *this->stream();

    measureSoundcardSpeed(soundcardSpeed_, frames);

    if (output != nullptr) {
        std::fill_n(output, static_cast<std::size_t>(frames) * static_cast<std::size_t>(stream.channelCount()), 0.0f);
    }
    pulses_.findPulse(input, frames);
    if (output != nullptr) {
        renderBlock(output, frames);
        postProcess(output, frames);
    }
    reportLock();
    publishStatus();
    pulses_.addFrames(frames);
    return -1;
}

void GpsSyncedSoundcardOutput::renderBlock(float* out, std::uint32_t frames) noexcept
{
    const std::int64_t now = pulses_.totalFrames();
    const double m = pulses_.pulseInterval(); // sound-card samples per GPS second
    const double rate = static_cast<double>(stream()->sampleRate());

    GpsPulse cur = pulses_.currentPulse();
    bool holding = false;
    if (!cur.valid) {
        pulses_.alignReadIndexWhenEmpty();
        cur = pulses_.currentPulse();
    }
    if (!cur.valid) {
        const bool ringEmpty = !pulses_.anyPulseValid();
        const bool canContinue = ringEmpty && lastPulse_.valid && m > 0.0;
        // The next pulse is found 16 frames after its edge; allow the interval's tolerance too.
        const double expected = static_cast<double>(lastPulse_.position) + lastPulse_.fraction + m;
        const double overdueAfter = expected + 32.0 + rate / 950.0;
        if (canContinue && static_cast<double>(now) + frames <= overdueAfter) {
            // The output moment of the last pulse has passed before the next pulse could come (an
            // output delay below a second, or a loop-back correction): stay with the last pulse
            // until the next one is due, rather than call it missing.
            holding = true;
        } else {
            status_.pulseLock = false;
            status_.pulsesMatchNmea = false;
            status_.syncState = GpsStatusRecord::nothingToSyncTo;
            if (canContinue) {
                // Pulses stopped: continue the series one interval after the last one.
                const double x = m + lastPulse_.fraction;
                std::int64_t position = lastPulse_.position;
                double fraction = x;
                if (x >= 1.0) {
                    const double whole = std::trunc(x);
                    position += static_cast<std::int64_t>(whole);
                    fraction = x - whole;
                }
                pulses_.matchNmeaStamp(position, fraction, true);
                config()->logger.log(LOG_DEBUG, "Made up a pulse");
                cur = pulses_.currentPulse();
            }
        }
    }

    // The stream audio of the pulse's second is due one output delay (plus the precise delay)
    // after the pulse, in the sound card's own samples, and earlier by the card's loop-back delay.
    const GpsPulse& reference = holding ? lastPulse_ : cur;
    std::int64_t dueFrame = 0;
    double target = 0.0;
    if (reference.valid) {
        const double delay
            = static_cast<double>(player_->chain().settings().bufferSeconds.load(std::memory_order_relaxed))
            + static_cast<double>(controller_.delayTerm());
        const double d = delay * m - pulses_.loopback().delay();
        const double whole = std::trunc(d);
        dueFrame = reference.position + static_cast<std::int64_t>(whole);
        target = static_cast<double>(dueFrame - now) + (reference.fraction + (d - whole));
    }

    const bool aligned = reference.valid && controller_.renderAligned(out, frames, reference.second, target);
    if (!aligned)
        controller_.renderFollowingStream(out, frames);
    // Aligned, the speed control keeps the buffer's level; following the stream, the stage keeps it
    // as the stream-locked one does, with the writer's level control behind its rate loop.
    player_->outputBuffer().levelControl.store(!aligned, std::memory_order_relaxed);

    // Both channels of frame k carry sample k; the second plays the loop-back reference instead
    // while that is measured.
    const int channels = stream()->channelCount();
    if (channels > 1) {
        for (std::uint32_t k = frames; k-- > 0;) {
            const float v = out[k];
            std::fill_n(out + static_cast<std::size_t>(k) * static_cast<std::size_t>(channels), channels, v);
        }
        if (pulses_.loopbackActive()) {
            const float* table = referenceSignal_.get();
            for (std::uint32_t k = 0; k < frames; ++k) {
                out[static_cast<std::size_t>(k) * static_cast<std::size_t>(channels) + 1] = table[referenceIndex_];
                referenceIndex_ = (referenceIndex_ + 1) % LoopbackDelayMeter::referenceLength;
            }
        }
    }

    if (holding)
        return;
    if (!cur.valid) {
        if (pulses_.anyPulseValid())
            pulses_.retireCurrentPulse(); // a hole in the ring: one slot per block
    } else if (dueFrame < now) {
        pulses_.retireCurrentPulse(); // its moment lay in an earlier block
    } else if (static_cast<double>(dueFrame - now) + cur.fraction < static_cast<double>(frames)) {
        lastPulse_ = cur;
        pulses_.retireCurrentPulse();
    }
}

void GpsSyncedSoundcardOutput::reportLock() noexcept
{
    auto& messages = config()->statusMessages;
    auto& logger = config()->logger;
    if (status_.syncState != GpsStatusRecord::locked) {
        const bool nmea = status_.nmeaLock;
        const bool pulses = status_.pulseLock;
        const bool reliable = status_.pulseLock && status_.pulsesReliable;
        const bool match = status_.pulsesMatchNmea;
        const bool level = status_.pulseLevelOk;
        const bool streamGps = status_.streamHasGps;
        const std::uint32_t flags = std::uint32_t{nmea} | std::uint32_t{pulses} << 1 | std::uint32_t{reliable} << 2
            | std::uint32_t{match} << 3 | std::uint32_t{level} << 4 | std::uint32_t{streamGps} << 5;
        const std::int64_t now = pulses_.totalFrames();
        // Formatting and posting every block would cost the callback for nothing: the text
        // changes only with its flags, and its time prefix once a second.
        if (flags != lastUnlockFlags_ || now - lastUnlockPost_ >= static_cast<std::int64_t>(stream()->sampleRate())) {
            messages.postByKey(StatusKey::gpsLock, STATUS_WARNING, StatusKey::gpsLock,
                "No GPS lock. NMEA: {}, pulses: {}, pulses are reliable: {}, pulses match nmea data: {}, pulse "
                "level: {}, stream has gps: {}",
                nmea, pulses, reliable, match, level, streamGps);
            lastUnlockFlags_ = flags;
            lastUnlockPost_ = now;
        }
        if (!unlockReported_) {
            logger.log(LOG_WARNING,
                "No GPS lock. NMEA: {}, pulses: {}, pulses are reliable: {}, pulses match nmea data: {}, pulse "
                "level: {}, stream has gps: {}",
                nmea, pulses, reliable, match, level, streamGps);
            unlockReported_ = true;
        }
    } else if (unlockReported_) {
        messages.postByKey(StatusKey::gpsLock, STATUS_INFO, StatusKey::gpsLock, "Acquired GPS lock");
        logger.log(LOG_INFO, "Acquired GPS lock");
        unlockReported_ = false;
        lastUnlockFlags_ = 0xffff'ffffu;
    }
}

void GpsSyncedSoundcardOutput::publishStatus() noexcept
{
    std::uint32_t words[GpsStatusRecord::words];
    status_.toWords(words);
    if (const auto sink = config()->statusSink())
        sink->setGpsStatus(words);
}
