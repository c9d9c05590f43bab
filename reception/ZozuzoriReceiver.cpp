#include "reception/ZozuzoriReceiver.h"

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "mpx/MpxChain.h"
#include "platform/Threads.h"
#include "reception/Timestamp.h"

#include <algorithm>
#include <chrono>

using ZozuzoriLogger::LOG_CRITICAL;
using ZozuzoriLogger::LOG_DEBUG;
using ZozuzoriLogger::LOG_INFO;
using ZozuzoriLogger::LOG_TRACE;
using ZozuzoriLogger::LOG_WARNING;

ZozuzoriReceiver::ZozuzoriReceiver(
    ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, ReceptionSettings settings, MpxChain* chain)
    : TRPReceiver(config, keyTexts, std::move(settings))
    , decodedAudio_(std::make_unique<DecodedAudioRing>(&config))
    , blockDecoder_(std::make_unique<ZozuzoriBlockDecoder>(&config, decodedAudio_.get()))
    , redundancy_(
          config,
          [this](std::span<const std::uint8_t> bytes, std::int64_t arrival, std::int32_t port) {
              TRP::Header header;
              acceptPacket(bytes, true, arrival, header, port);
          },
          settings_.clock, config.sampleRate)
    , contexts_(std::make_unique<DecodeContext[]>(contextCount))
    , queuePool_(std::make_unique<TRP::Packet[]>(queueCapacity))
    , contextBackup_(std::make_unique<DecodeContext>())
    , chain_(chain)
    , packetSpeedMeter_(chain != nullptr ? std::make_unique<SpeedMeter<65'536>>() : nullptr)
{
    setRecoveryLayer(&redundancy_);
    // The last context goes in first, so the first one is on top and handed out first.
    for (std::size_t i = contextCount; i-- > 0;)
        pushFree(contexts_[i]);
    for (std::size_t i = queueCapacity; i-- > 0;)
        freeQueueSlots_[freeQueueCount_++] = static_cast<std::uint32_t>(i);
}

ZozuzoriReceiver::~ZozuzoriReceiver()
{
    stop();
    setRecoveryLayer(nullptr);
}

void ZozuzoriReceiver::start()
{
    outputRunning_.exchange(true);
    TRPReceiver::start();
    if (chain_ != nullptr && !outputWorker_.joinable())
        outputWorker_ = platform::startThread(
            {"Zoz output", settings_.processingThreadPriority, settings_.affinityMask}, [this] { outputThread(); });
}

void ZozuzoriReceiver::stop()
{
    TRPReceiver::stop();
    {
        std::lock_guard lock(outputMutex_);
        outputRunning_.exchange(false);
    }
    outputWake_.notify_all();
    if (outputWorker_.joinable())
        outputWorker_.join();
    // Every receiver thread has ended: the pools and the output buffer are ours.
    clearPacketBuffers();
    if (chain_ != nullptr)
        chain_->outputBuffer().clear();
}

bool ZozuzoriReceiver::hasBufferedOutput() noexcept
{
    return chain_ != nullptr && chain_->outputBuffer().fillLevel() != 0;
}

void ZozuzoriReceiver::outputThread() noexcept
{
    if (!outputRunning_.load())
        return;
    bool mustWait = false; // the first pass looks at once
    for (;;) {
        {
            std::unique_lock lock(outputMutex_);
            // A wake-up without a count (a read-position report) leaves the thread asleep; the
            // permission it raised is used at the next pass.
            const auto woken = [this] { return outputWakeCount_ > 0 || !outputRunning_.load(); };
            // Waiting for a missing block: look again when it falls due, even if nothing arrives.
            if (mustWait && retryAfterNs_ > 0)
                outputWake_.wait_for(lock, std::chrono::nanoseconds(retryAfterNs_), woken);
            else if (mustWait)
                outputWake_.wait(lock, woken);
            if (!outputRunning_.load())
                return;
            if (outputWakeCount_ > 0)
                --outputWakeCount_;
        }
        retryAfterNs_ = 0;
        while (outputQueueReady() && outputNextBlock()) { }
        mustWait = true;
        if (!outputRunning_.load())
            return;
    }
}

bool ZozuzoriReceiver::outputQueueReady() const noexcept
{
    // At 176.4 kHz a block's last samples are blended with the start of the next one when that
    // is decoded, so the newest block stays behind until its successor is queued.
    const std::uint32_t needed = config.sampleRate == 176'400 ? 2 : 1;
    return decodedAudio_->recordCount() >= needed;
}

bool ZozuzoriReceiver::outputNextBlock() noexcept
{
    DecodedBlockRecord& block = outputRecord_;
    {
        std::lock_guard lock(positionMutex_);
        const std::uint64_t expected = writeTimestamp_.load(std::memory_order_relaxed);
        if (!decodedAudio_->earliest(block))
            return false;
        const bool early = block.timestamp != expected && !DecodedAudioRing::isLater(block.timestamp, expected);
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
        if (!decodedAudio_->takeEarliest(block))
            return false;
        if (block.timestamp != expected && !DecodedAudioRing::isLater(block.timestamp, expected)) {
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
            decodedAudio_->copyOut(p, block.timestamp, staging + std::size_t{p} * MpxChain::planeStride, n);
        writeTimestamp_.store(Timestamp::advance(block.timestamp, block.sampleCount), std::memory_order_release);
    }
    measurePacketSpeed(block);
    chain_->outputBlock(block);
    outputBlocks_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool ZozuzoriReceiver::lostBlockDue(const DecodedBlockRecord& later, std::uint64_t expected) noexcept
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

void ZozuzoriReceiver::measurePacketSpeed(const DecodedBlockRecord& block) noexcept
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

void ZozuzoriReceiver::wakeOutput() noexcept
{
    {
        std::lock_guard lock(outputMutex_);
        ++outputWakeCount_;
    }
    outputWake_.notify_all();
}

bool ZozuzoriReceiver::inRange(std::uint64_t k) noexcept
{
    const std::uint64_t span = rangeSpan();
    auto inWindow = [span](std::uint64_t key, std::uint64_t position) {
        const std::uint64_t p = Timestamp::low(position);
        const std::uint64_t u = Timestamp::advance(p, span);
        return p <= u ? (p <= key && key <= u) : (key <= u || key >= p);
    };
    return inWindow(k, writePosition()) || inWindow(k, readPosition());
}

std::size_t ZozuzoriReceiver::findUsemap(std::uint64_t key) const noexcept
{
    const auto* begin = usemap_.data();
    const auto* end = begin + usemapCount_;
    const auto* at = std::lower_bound(begin, end, key, [](const UsemapEntry& e, std::uint64_t k) { return e.key < k; });
    return at != end && at->key == key ? static_cast<std::size_t>(at - begin) : usemapCount_;
}

std::size_t ZozuzoriReceiver::findQueue(std::uint64_t key) const noexcept
{
    const auto* begin = queue_.data();
    const auto* end = begin + queueCount_;
    const auto* at = std::lower_bound(begin, end, key, [](const QueueEntry& e, std::uint64_t k) { return e.key < k; });
    return at != end && at->key == key ? static_cast<std::size_t>(at - begin) : queueCount_;
}

void ZozuzoriReceiver::eraseQueue(std::size_t index) noexcept
{
    freeQueueSlots_[freeQueueCount_++] = queue_[index].slot;
    std::move(queue_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
        queue_.begin() + static_cast<std::ptrdiff_t>(queueCount_), queue_.begin() + static_cast<std::ptrdiff_t>(index));
    --queueCount_;
}

void ZozuzoriReceiver::pushFree(DecodeContext& context) noexcept
{
    context.release();
    freeContexts_[freeCount_++] = &context;
}

std::size_t ZozuzoriReceiver::releaseContext(std::size_t index) noexcept
{
    DecodeContext* context = usemap_[index].context;
    std::move(usemap_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
        usemap_.begin() + static_cast<std::ptrdiff_t>(usemapCount_),
        usemap_.begin() + static_cast<std::ptrdiff_t>(index));
    --usemapCount_;
    pushFree(*context);
    return index;
}

DecodeContext* ZozuzoriReceiver::obtainFreeContext(std::uint64_t timestamp) noexcept
{
    if (freeCount_ == 0)
        return nullptr;
    // A reset packet always gets a fresh context; one that waited for the same timestamp makes way.
    const std::size_t existing = findUsemap(timestamp);
    if (existing != usemapCount_)
        releaseContext(existing);
    DecodeContext* context = freeContexts_[--freeCount_];
    auto* begin = usemap_.data();
    auto* at = std::lower_bound(
        begin, begin + usemapCount_, timestamp, [](const UsemapEntry& e, std::uint64_t k) { return e.key < k; });
    std::move_backward(at, begin + usemapCount_, begin + usemapCount_ + 1);
    *at = {timestamp, context};
    ++usemapCount_;
    context->openTimestamp = timestamp;
    context->expectedTimestamp = timestamp;
    context->free = false;
    return context;
}

void ZozuzoriReceiver::updateUsemap(std::uint64_t decoded, DecodeContext& context) noexcept
{
    const std::uint64_t next = context.expectedTimestamp;
    const std::size_t decodedEntry = findUsemap(decoded);
    if (findUsemap(next) != usemapCount_) {
        // No progress (a failed decode) or another context already waits for `next`.
        if (decodedEntry != usemapCount_) {
            releaseContext(decodedEntry);
        } else {
            config.logger.log(LOG_CRITICAL, "Unexpected end of contexts-usemap");
            // A context without an entry could never be found or freed again before a clear.
            if (!context.free)
                pushFree(context);
        }
        return;
    }
    if (decodedEntry != usemapCount_) {
        std::move(usemap_.begin() + static_cast<std::ptrdiff_t>(decodedEntry) + 1,
            usemap_.begin() + static_cast<std::ptrdiff_t>(usemapCount_),
            usemap_.begin() + static_cast<std::ptrdiff_t>(decodedEntry));
        --usemapCount_;
    }
    auto* begin = usemap_.data();
    auto* at = std::lower_bound(
        begin, begin + usemapCount_, next, [](const UsemapEntry& e, std::uint64_t k) { return e.key < k; });
    std::move_backward(at, begin + usemapCount_, begin + usemapCount_ + 1);
    *at = {next, &context};
    ++usemapCount_;
}

void ZozuzoriReceiver::queuePacket(const TRP::Packet& packet) noexcept
{
    const std::uint64_t key = packet.timestamp;
    if (queueCount_ >= queueCapacity) {
        config.statusMessages.post(3, 0, "Packet buffer full... ignoring packet {}", key);
        config.logger.log(LOG_CRITICAL, "Packet buffer full... ignoring packet {}", key);
        return;
    }
    std::size_t index = findQueue(key);
    if (index == queueCount_) {
        auto* begin = queue_.data();
        auto* at = std::lower_bound(
            begin, begin + queueCount_, key, [](const QueueEntry& e, std::uint64_t k) { return e.key < k; });
        std::move_backward(at, begin + queueCount_, begin + queueCount_ + 1);
        *at = {key, freeQueueSlots_[--freeQueueCount_]};
        ++queueCount_;
        index = static_cast<std::size_t>(at - begin);
    }
    queuePool_[queue_[index].slot] = packet; // a second packet with the same timestamp replaces the first
}

std::uint32_t ZozuzoriReceiver::processQueuedPackets(DecodeContext& context) noexcept
{
    config.logger.log(LOG_TRACE, "Checking if {} queued packets are accepted now", queueCount_);
    const std::size_t before = queueCount_;
    const std::uint64_t firstDecoded = context.expectedTimestamp;
    for (;;) {
        const std::size_t index = findQueue(context.expectedTimestamp);
        if (index == queueCount_)
            break;
        const std::uint32_t slot = queue_[index].slot;
        eraseQueue(index);
        // The slot is back on the free list but nothing takes it before the decode returns.
        const TRP::Packet& packet = queuePool_[slot];
        blockDecoder_->decodePacket(packet, context);
        config.logger.log(LOG_TRACE, "Decoded packet {}", packet.timestamp);
    }
    if (queueCount_ == before)
        return 0;
    updateUsemap(firstDecoded, context);
    config.logger.log(LOG_TRACE, "Now {} packets left", queueCount_);
    return static_cast<std::uint32_t>(before - queueCount_);
}

void ZozuzoriReceiver::releaseOutOfRangeContexts() noexcept
{
    for (std::size_t i = 0; i < usemapCount_;) {
        const std::uint64_t expected = usemap_[i].context->expectedTimestamp;
        if (inRange(expected)) {
            ++i;
            continue;
        }
        config.logger.log(LOG_TRACE, "Releasing context, its expected timestamp {} is out of range", expected);
        i = releaseContext(i);
    }
}

void ZozuzoriReceiver::removeObsoletePackets() noexcept
{
    std::size_t removed = 0;
    for (std::size_t i = 0; i < queueCount_;) {
        if (inRange(queue_[i].key)) {
            ++i;
            continue;
        }
        eraseQueue(i);
        ++removed;
    }
    if (removed > 0)
        config.logger.log(LOG_TRACE, "Removed {} obsolete packets", removed);
}

bool ZozuzoriReceiver::onPacket(const TRP::Packet& p)
{
    config.logger.log(LOG_TRACE,
        "ZozuzoriReceiver: Received a packet of {} bytes, ts {}, duration {}, reset {}, port {}", p.payloadBytes,
        p.timestamp, p.duration, p.reset, p.port);
    releaseOutOfRangeContexts();
    removeObsoletePackets();
    if (auto sink = config.statusSink())
        sink->onPacketTiming(p.timestamp, static_cast<std::int32_t>(p.duration), p.recovered, p.reset);

    if (p.version == 0 && !legacyWarningShown_) {
        legacyWarningShown_ = true;
        config.statusMessages.post(0, 0,
            "You're using a legacy Zozuzori stream format on port {}. Update all encoders and "
            "decoders and then switch to Version 2 or higher for improved codec behavior.",
            p.port);
        config.logger.log(LOG_INFO,
            "You're using a legacy Zozuzori stream format on port {}. Update all encoders and decoders "
            "and then switch to Version 2 or higher for improved codec behavior.",
            p.port);
    }

    DecodeContext* context = nullptr;
    if (p.reset) {
        context = obtainFreeContext(p.timestamp);
        if (context == nullptr) {
            config.logger.log(LOG_CRITICAL, "Failed to obtain a free context for packets on port {}", p.port);
            return true;
        }
        blockDecoder_->decodeResetPacket(p, *context);
        if (context->errorState) {
            // Damaged: the stream's parameters stay as they were and no context waits on it.
            const std::size_t entry = findUsemap(p.timestamp);
            if (entry != usemapCount_)
                releaseContext(entry);
            return false;
        }
        config.logger.log(LOG_TRACE, "Decoded packet {} from stream on port {}", p.timestamp, p.port);
        if (chain_ != nullptr) {
            const StreamStatus& stream = blockDecoder_->status();
            chain_->applyStreamReset(stream.streamPilotGain.load(std::memory_order_relaxed), context->rdsQuadrature,
                stream.enhancedStream.load(std::memory_order_relaxed), stream.mono.load(std::memory_order_relaxed));
        }
        updateUsemap(p.timestamp, *context);
    } else {
        const std::size_t entry = findUsemap(p.timestamp);
        DecodeContext* candidate = entry != usemapCount_ ? usemap_[entry].context : nullptr;
        if (candidate == nullptr || candidate->free || candidate->expectedTimestamp != p.timestamp
            || candidate->errorState) {
            config.logger.log(
                LOG_DEBUG, "Packet {} from port {} not immediately accepted, putting in queue...", p.timestamp, p.port);
            queuePacket(p);
            return true;
        }
        context = candidate;
        *contextBackup_ = *context;
        if (!blockDecoder_->decodePacket(p, *context)) {
            *context = *contextBackup_;
            return false;
        }
        updateUsemap(p.timestamp, *context);
        config.logger.log(LOG_TRACE, "Decoded packet {} from stream on port {}", p.timestamp, p.port);
    }
    wakeOutput();
    if (queueCount_ > 0 && !context->free && processQueuedPackets(*context) > 0)
        wakeOutput();
    return true;
}

void ZozuzoriReceiver::moveToTimestamp(std::uint64_t timestamp)
{
    config.logger.log(LOG_WARNING, "Moving to timestamp {}, resetting packet shift counter", timestamp);
    clearPacketBuffers();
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

bool ZozuzoriReceiver::rewindStart(std::uint64_t timestamp)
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

void ZozuzoriReceiver::clearPacketBuffers() noexcept
{
    config.logger.log(LOG_TRACE, "Clearing all packet buffers and setting all blocks to 'available'");
    queueCount_ = 0;
    freeQueueCount_ = 0;
    for (std::size_t i = queueCapacity; i-- > 0;)
        freeQueueSlots_[freeQueueCount_++] = static_cast<std::uint32_t>(i);
    // Every context is reset, not only those with an entry: a context left in error state or
    // without an entry must not reach the next stream.
    usemapCount_ = 0;
    freeCount_ = 0;
    for (std::size_t i = contextCount; i-- > 0;)
        pushFree(contexts_[i]);
    decodedAudio_->clearRecords();
}

void ZozuzoriReceiver::onReadPosition(std::uint64_t timestamp, std::uint32_t offset, bool quiet) noexcept
{
    playPosition_.store(Timestamp::advance(timestamp, offset), std::memory_order_release);
    // No wake-up from the sound-card callback: the output thread's wait ignores a wake without a
    // count anyway, and a notify would be a system call on the callback. The permission is taken
    // at the thread's next pass.
    if (!quiet)
        outputWakeFlag.exchange(true);
}

void ZozuzoriReceiver::advanceWritePosition(std::uint64_t endTimestamp) noexcept
{
    std::lock_guard lock(positionMutex_);
    writeTimestamp_.store(Timestamp::low(endTimestamp), std::memory_order_release);
}
