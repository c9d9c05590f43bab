#include "decoding/ReceiverOutput.h"

#include "codec/Timestamp.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "mpx/MpxChain.h"
#include "platform/Threads.h"
#include "reception/Receiver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

using ZozuzoriLogger::LOG_DEBUG;
using ZozuzoriLogger::LOG_TRACE;
using ZozuzoriLogger::LOG_WARNING;

ReceiverOutput::ReceiverOutput(
    ZozuzoriInstanceConfig& config, DecodedAudioRing& decodedAudio, ReceptionSettings settings, MpxChain* chain)
    : config(config)
    , decodedAudio_(decodedAudio)
    , settings_(std::move(settings))
    , chain_(chain)
    , packetSpeedMeter_(chain != nullptr ? std::make_unique<SpeedMeter<65'536>>() : nullptr)
{
}

ReceiverOutput::~ReceiverOutput()
{
    stop();
}

void ReceiverOutput::start()
{
    outputRunning_.exchange(true);
    if (chain_ != nullptr && !outputWorker_.joinable())
        outputWorker_ = platform::startThread(
            {"Zoz output", settings_.processingThreadPriority, settings_.affinityMask}, [this] { outputThread(); });
}

void ReceiverOutput::stop()
{
    {
        std::lock_guard lock(outputMutex_);
        outputRunning_.exchange(false);
    }
    outputWake_.notify_all();
    if (outputWorker_.joinable())
        outputWorker_.join();
    streaming_.store(false, std::memory_order_relaxed);
    if (chain_ != nullptr)
        chain_->outputBuffer().clear();
}

bool ReceiverOutput::hasBufferedOutput() const noexcept
{
    return chain_ != nullptr && chain_->outputBuffer().fillLevel() != 0;
}

void ReceiverOutput::outputThread() noexcept
{
    if (!outputRunning_.load())
        return;
    bool mustWait = false; // the first pass looks at once
    bool streaming = false; // the last pass output blocks
    for (;;) {
        {
            std::unique_lock lock(outputMutex_);
            // While the stream flows, the thread gathers a few blocks per pass instead of waking
            // for each one: the output buffer holds far more than the gathering time, and the
            // chain runs its blocks back to back on warm caches. The socket end hands the packets
            // over in groups of about that length, and the thread wakes when the processing
            // thread has handled a group (onHandedOverDone), so that it takes all of the group's
            // blocks in one pass, or when the time is up. After a pass that output nothing (no
            // stream, or a missing block), the first block wakes it at once.
            std::int64_t waitNs = retryAfterNs_;
            wakeAt_ = 1;
            gathering_ = false;
            if (streaming) {
                const std::uint32_t gather = gatherSamples();
                const std::uint32_t blockSamples = std::max<std::uint32_t>(outputRecord_.sampleCount, 1);
                // The time limit only ends a gathering that no group's end came for (the stream
                // ended, or the processing thread falls behind the socket end): twice the window,
                // so that it does not cut across the groups the socket end hands over. A buffer
                // too short to gather a second block in takes each block as it comes, with no
                // limit.
                gathering_ = gather > blockSamples;
                if (gathering_) {
                    wakeAt_ = ~std::uint32_t{0};
                    const std::int64_t limitNs = 2 * handOverWindowNs();
                    waitNs = waitNs > 0 ? std::min(waitNs, limitNs) : limitNs;
                }
            }
            // A wake-up below the count (a read-position report, or a block while gathering)
            // leaves the thread asleep; the permission it raised is used at the next pass.
            const auto woken = [this] {
                return outputWakeCount_ >= wakeAt_ || (groupDone_ && outputWakeCount_ != 0) || !outputRunning_.load();
            };
            if (mustWait && waitNs > 0)
                outputWake_.wait_for(lock, std::chrono::nanoseconds(waitNs), woken);
            else if (mustWait)
                outputWake_.wait(lock, woken);
            if (!outputRunning_.load())
                return;
            // One pass takes every block that is queued, whatever the count.
            outputWakeCount_ = 0;
            wakeAt_ = 1;
            gathering_ = false;
            groupDone_ = false;
        }
        retryAfterNs_ = 0;
        const std::uint64_t before = outputBlocks_.load(std::memory_order_relaxed);
        while (outputQueueReady() && outputNextBlock()) { }
        streaming = outputBlocks_.load(std::memory_order_relaxed) != before;
        streaming_.store(streaming, std::memory_order_relaxed);
        if (streaming)
            outputPasses_.fetch_add(1, std::memory_order_relaxed);
        mustWait = true;
        if (!outputRunning_.load())
            return;
    }
}

std::uint32_t ReceiverOutput::gatherSamples(std::uint32_t target, std::uint32_t sampleRate_hz) noexcept
{
    // An eighth of the output buffer, and no more than 50 ms: a short buffer gathers nothing.
    return std::min(target / 8, sampleRate_hz / 20);
}

std::uint32_t ReceiverOutput::gatherSamples() const noexcept
{
    if (chain_ == nullptr)
        return 0;
    return gatherSamples(chain_->outputBuffer().targetLevel(), config.sampleRate);
}

std::uint32_t ReceiverOutput::rowsWaitMarginSamples(std::uint32_t target, std::uint32_t sampleRate_hz) noexcept
{
    constexpr std::uint32_t largestModulatorFrame = 8'192;
    constexpr std::uint32_t soundcardPeriod = 2'048;
    return 2 * gatherSamples(target, sampleRate_hz) + largestModulatorFrame + soundcardPeriod;
}

std::int64_t ReceiverOutput::rowsWaitLeftNs(std::uint64_t timestamp) const noexcept
{
    (void)timestamp;
    if (chain_ == nullptr)
        return std::numeric_limits<std::int64_t>::max();
    // The sound card plays what the buffer holds, then the blocks the output thread takes next,
    // the first of them the waiting packet's or one before it: that is when the packet must be
    // out. Blocks decoded but not yet taken (a gathering, at most) count as not there: the
    // margin covers them.
    const MpxOutputBuffer& buffer = chain_->outputBuffer();
    if (buffer.playingGenerated.load(std::memory_order_relaxed))
        return 0;
    const auto left = static_cast<std::int64_t>(buffer.fillLevel())
        - static_cast<std::int64_t>(rowsWaitMarginSamples(buffer.targetLevel(), config.sampleRate));
    return left * 1'000'000'000 / static_cast<std::int64_t>(config.sampleRate);
}

void ReceiverOutput::onHeldForRows(std::uint64_t samples) noexcept
{
    if (chain_ != nullptr)
        chain_->outputBuffer().heldForRows.store(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(samples, ~std::uint32_t{0})), std::memory_order_relaxed);
}

double ReceiverOutput::delayForRowsSeconds(std::uint64_t spanSamples, std::uint32_t sampleRate_hz) const noexcept
{
    if (chain_ == nullptr || sampleRate_hz == 0)
        return static_cast<double>(spanSamples) / sampleRate_hz;
    // The delay setting's steps are milliseconds: the first that serves, up to the longest delay.
    const std::uint32_t step = std::max<std::uint32_t>(sampleRate_hz / 1'000, 1);
    const std::uint64_t longest = std::uint64_t{MpxOutputBuffer::maxTarget};
    for (std::uint64_t target = spanSamples; target <= longest; target += step) {
        const auto t = static_cast<std::uint32_t>(target);
        const bool waits = target >= spanSamples + rowsWaitMarginSamples(t, sampleRate_hz);
        const bool rebuilt = target >= spanSamples + std::min(t / 2, lostBlockMarginSamples);
        if (waits && rebuilt)
            return static_cast<double>(target) / sampleRate_hz;
    }
    return static_cast<double>(longest) / sampleRate_hz;
}

std::int64_t ReceiverOutput::handOverWindowNs() const noexcept
{
    // The first packets of a stream go through at once, as the output thread takes them.
    if (!streaming_.load(std::memory_order_relaxed))
        return 0;
    return static_cast<std::int64_t>(1e9 * gatherSamples() / config.sampleRate);
}

bool ReceiverOutput::outputQueueReady() const noexcept
{
    // At 176.4 kHz a block's last samples are blended with the start of the next one when that
    // is decoded, so the newest block stays behind until its successor is queued.
    const std::uint32_t needed = config.sampleRate == 176'400 ? 2 : 1;
    return decodedAudio_.recordCount() >= needed;
}

bool ReceiverOutput::outputNextBlock() noexcept
{
    DecodedBlockRecord& block = outputRecord_;
    {
        std::lock_guard lock(positionMutex_);
        const std::uint64_t expected = writeTimestamp_.load(std::memory_order_relaxed);
        if (!decodedAudio_.earliest(block))
            return false;
        const bool early = block.timestamp != expected && !Timestamp::isLater(block.timestamp, expected);
        // A later block waits for the missing one until a skip is allowed: when the sound card ran
        // dry, or once the missing block can no longer be expected in time (lostBlockDue).
        bool lostSkip = false;
        if (block.timestamp != expected && !early && !outputWakeFlag.load()) {
            if (!lostBlockDue(block, expected))
                return false;
            lostSkip = true;
        }
        // Only the packet thread adds records and it cannot clear them while we hold the position
        // lock, so the block taken is the one looked at or an even earlier arrival.
        if (!decodedAudio_.takeEarliest(block))
            return false;
        if (block.timestamp != expected && !Timestamp::isLater(block.timestamp, expected)) {
            // Its place was skipped already: playing it would jump back in stream time.
            discardedBlocks_.fetch_add(1, std::memory_order_relaxed);
            config.logger.log(LOG_TRACE, "Discarding late block {}, expected {}", block.timestamp, expected);
            return true;
        }
        if (block.timestamp == expected) {
            outputWakeFlag.exchange(false);
            // The stream continues where the move put it: a later gap is a loss of its own and
            // is reported as one.
            positionMovedFlag.store(false);
        } else if (positionMovedFlag.exchange(false)) {
            // The first block after a move: not a loss.
            shiftResetRequest.exchange(true);
        } else if (lostSkip) {
            // The stream time between stays a gap in the output (pilot only); nothing else moves.
            // A gap longer than half the buffer would carry the write position too far ahead of
            // the sound card for the ring: the buffer then places the block anew, a buffer length
            // ahead of what plays, which is the shorter silence anyway.
            MpxOutputBuffer& buffer = chain_->outputBuffer();
            if (Timestamp::distance(block.timestamp, expected) > buffer.targetLevel() / 2)
                buffer.moveWritePos.store(true);
            skippedGaps_.fetch_add(1, std::memory_order_relaxed);
            config.logger.log(LOG_DEBUG, "Stream time {} to {} lost ({:.1f} ms), continuing after the gap", expected,
                block.timestamp,
                static_cast<double>(Timestamp::distance(block.timestamp, expected)) * 1000.0 / config.sampleRate);
            if (auto sink = config.statusSink())
                sink->startLossEvent(expected, block.timestamp);
            shiftResetRequest.exchange(true);
        } else {
            config.logger.log(LOG_WARNING, "Buffer empty: had to jump from {} to {}", expected, block.timestamp);
            if (auto sink = config.statusSink())
                sink->startLossEvent(expected, block.timestamp);
            shiftResetRequest.exchange(true);
        }
        const std::uint32_t n = std::min(block.sampleCount, MpxChain::planeStride);
        float* staging = chain_->staging();
        for (std::uint32_t p = 0; p < MpxChain::planeCount; ++p)
            decodedAudio_.copyOut(p, block, staging + std::size_t{p} * MpxChain::planeStride, n);
        writeTimestamp_.store(Timestamp::advance(block.timestamp, block.sampleCount), std::memory_order_release);
    }
    measurePacketSpeed(block);
    chain_->outputBuffer().setDeliveryLateness(deliveryLateness(block));
    chain_->outputBlock(block);
    outputBlocks_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::int32_t ReceiverOutput::deliveryLateness(const DecodedBlockRecord& block) const noexcept
{
    // While the stream flows, the socket end hands a group over once the window (the gathering
    // time) has passed since its first packet: the packets that arrived within it, n of them, a
    // group of n packets' stream time G, the newest having waited what was left of the window.
    // Each hand-over brings the fill up to the newest packet's end, after which it sinks by G until
    // the next: the fill averages what the newest packet left less half the group. A block placed
    // anew that waited as long as that newest packet plus half a group lands where that average
    // is T; one that waited less (the first of a stream, which goes through at once) lands
    // further ahead by the difference. (Taking the mean wait of a group's packets instead left the
    // fill that newest packet's wait under T: 7.5 ms with the 10.6-ms packets of a 1 s buffer.)
    // A packet waits at most twice the window; a rebuilt block has no arrival time of its own and
    // counts as on time.
    const std::uint64_t gather = gatherSamples();
    const std::uint64_t packet = std::max<std::uint32_t>(block.sampleCount, 1);
    // A group the window would make larger than the socket end holds goes over with its last
    // packet, which then waits for nothing.
    const std::uint64_t within = gather / packet + 1;
    const std::uint64_t packets = std::min<std::uint64_t>(within, Networking::Receiver::handOverCount);
    const std::uint64_t newestWaits = packets < within ? 0 : gather - (packets - 1) * packet;
    const std::uint64_t usual = newestWaits + packets * packet / 2;
    const std::int64_t waitedNs = block.recovered ? 0 : std::max<std::int64_t>(now() - block.arrivalTime, 0);
    const double waited = std::min(static_cast<double>(waitedNs) * 1e-9 * config.sampleRate, 2.0 * gather);
    return static_cast<std::int32_t>(std::lround(waited) - static_cast<std::int64_t>(usual));
}

bool ReceiverOutput::lostBlockDue(const DecodedBlockRecord& later, std::uint64_t expected) noexcept
{
    // How long ago the missing block should have arrived: the later block's arrival time minus
    // the stream time between the two (a rebuilt block has no arrival time of its own: now).
    const std::int64_t nowNs = now();
    const double apart_s = static_cast<double>(Timestamp::distance(later.timestamp, expected)) / config.sampleRate;
    const std::int64_t arrival = later.recovered ? nowNs : later.arrivalTime;
    const double overdue_s = static_cast<double>(nowNs - arrival) / 1e9 + apart_s;
    if (overdue_s >= lostBlockWaitSeconds)
        return true;
    // However long the wait, the output buffer must not run dry before the block after the gap
    // is out of the modulator: skip while a margin of two modulator frames and a block remains.
    MpxOutputBuffer& buffer = chain_->outputBuffer();
    const std::uint32_t margin = std::min(buffer.targetLevel() / 2, lostBlockMarginSamples);
    const std::uint32_t fill = buffer.fillLevel();
    if (fill < margin)
        return true;
    // Nothing may arrive to wake the thread: it looks again by itself when either limit is reached.
    const double untilDue_s
        = std::min(lostBlockWaitSeconds - overdue_s, static_cast<double>(fill - margin) / config.sampleRate);
    retryAfterNs_ = std::max<std::int64_t>(1'000'000, static_cast<std::int64_t>(untilDue_s * 1e9));
    return false;
}

void ReceiverOutput::measurePacketSpeed(const DecodedBlockRecord& block) noexcept
{
    SpeedMeter<65'536>& meter = *packetSpeedMeter_;
    if (shiftResetRequest.exchange(false))
        meter.reset();
    const auto duration
        = static_cast<double>(static_cast<float>(block.sampleCount) / static_cast<float>(config.sampleRate));
    double elapsed = duration;
    if (block.recovered) {
        // A block rebuilt from recovery rows has no arrival time of its own: it counts as on time.
        meter.setLastClock(meter.lastClock() + static_cast<std::int64_t>(duration * 1e9));
    } else {
        elapsed = static_cast<double>(block.arrivalTime - meter.lastClock()) / 1e9;
        meter.setLastClock(block.arrivalTime);
    }
    meter.addInterval(duration, elapsed);
    chain_->packetSpeed.store(meter.update(), std::memory_order_release);
}

void ReceiverOutput::wake() noexcept
{
    bool due = false;
    {
        std::lock_guard lock(outputMutex_);
        due = ++outputWakeCount_ >= wakeAt_;
    }
    if (due)
        outputWake_.notify_all();
}

void ReceiverOutput::onHandedOverDone() noexcept
{
    bool due = false;
    {
        std::lock_guard lock(outputMutex_);
        // Only a gathering thread waits for it (otherwise each block woke it), and only blocks
        // that came with the group are worth a pass.
        groupDone_ = true;
        due = gathering_ && outputWakeCount_ != 0;
    }
    if (due)
        outputWake_.notify_all();
}

void ReceiverOutput::moveTo(std::uint64_t timestamp)
{
    shiftResetRequest.exchange(true);
    config.logger.log(LOG_TRACE, "Moving read in MPX buffer, packet position {}", timestamp);
    if (chain_ != nullptr)
        chain_->outputBuffer().moveWritePos.store(true);
    positionMovedFlag.store(true);
    {
        std::lock_guard lock(positionMutex_);
        writeTimestamp_.store(Timestamp::low(timestamp), std::memory_order_release);
        movedTo_ = Timestamp::low(timestamp);
    }
    {
        std::lock_guard lock(outputMutex_);
        outputWakeFlag.exchange(true);
    }
    outputWake_.notify_all();
}

void ReceiverOutput::applyStreamReset(
    float pilotGain, bool pilot57Shifted, bool enhanced, bool monoBandLimiter) noexcept
{
    if (chain_ != nullptr)
        chain_->applyStreamReset(pilotGain, pilot57Shifted, enhanced, monoBandLimiter);
}

bool ReceiverOutput::rewindStart(std::uint64_t timestamp)
{
    std::lock_guard lock(positionMutex_);
    // The output thread takes a block only under the position lock, and taking one moves the write
    // position on: while it still stands where the move put it, nothing has been played.
    const std::uint64_t write = writeTimestamp_.load(std::memory_order_relaxed);
    if (chain_ == nullptr || write != movedTo_ || Timestamp::distance(write, timestamp) > config.sampleRate)
        return false;
    writeTimestamp_.store(Timestamp::low(timestamp), std::memory_order_release);
    movedTo_ = Timestamp::low(timestamp);
    return true;
}

void ReceiverOutput::onReadPosition(std::uint64_t timestamp, std::uint32_t offset, bool quiet) noexcept
{
    playPosition_.store(Timestamp::advance(timestamp, offset), std::memory_order_release);
    // No wake-up from the sound-card callback: the output thread's wait ignores a wake without a
    // count anyway, and a notify would be a system call on the callback. The permission is taken
    // at the thread's next pass.
    if (!quiet)
        outputWakeFlag.exchange(true);
}

void ReceiverOutput::advanceWritePosition(std::uint64_t endTimestamp) noexcept
{
    std::lock_guard lock(positionMutex_);
    writeTimestamp_.store(Timestamp::low(endTimestamp), std::memory_order_release);
}
