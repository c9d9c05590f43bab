/*
 * Takes packets in arrival order and decodes them in stream order into the ring of decoded blocks.
 * A reset packet opens a context from a fixed pool, and the usemap files that context under the
 * timestamp it expects next, so a data packet finds its decoder state by its own timestamp. A
 * packet that no context expects yet is checked and parked in a sorted queue until a decode brings
 * a context up to it. Contexts and parked packets are dropped once they leave the range ahead of
 * the output's write and read positions. A move empties all of this before the output takes its
 * new position.
 */
#include "decoding/ZozuzoriReceiver.h"

#include "codec/Timestamp.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "reception/TRPReceiver.h"

#include <algorithm>
#include <new>

using ZozuzoriLogger::LOG_CRITICAL;
using ZozuzoriLogger::LOG_DEBUG;
using ZozuzoriLogger::LOG_INFO;
using ZozuzoriLogger::LOG_TRACE;
using ZozuzoriLogger::LOG_WARNING;

ZozuzoriReceiver::ZozuzoriReceiver(
    ZozuzoriInstanceConfig& config, DecodedAudioRing& decodedAudio, ReceiverOutput& output)
    : config(config)
    , decodedAudio_(decodedAudio)
    , output_(output)
    , blockDecoder_(std::make_unique<ZozuzoriBlockDecoder>(&config, &decodedAudio))
    , rangeSpan_(TRPReceiver::rangeSeconds * config.sampleRate)
    , contextStore_(contextCount * sizeof(DecodeContext))
    , queuePool_(std::make_unique<TRP::Packet[]>(queueCapacity))
    , contextBackup_(std::make_unique<DecodeContext>())
{
    blockDecoder_->refuseBeyond(ZozuzoriBlockDecoder::damagedSampleLevel);
    if (!contextStore_)
        throw std::bad_alloc();
    // The last context goes in first, so the first one is on top and handed out first.
    for (std::size_t i = contextCount; i-- > 0;)
        pushFree(*contextAt(i));
    // Slot 0 ends up on top. From here on free slots and queue entries always add up to
    // queueCapacity, so a queue that is not full has a slot to give.
    for (std::size_t i = queueCapacity; i-- > 0;)
        freeQueueSlots_[freeQueueCount_++] = static_cast<std::uint32_t>(i);
}

ZozuzoriReceiver::~ZozuzoriReceiver() = default;

// Accepts a key from either position up to rangeSpan_ samples ahead of it, both ends included, on
// the 32-bit circle. Where the window wraps, its end is the smaller number: from 4,294,967,000
// with a span of 1,000 it ends at 704, and keys from 4,294,967,000 up or 704 down are inside.
bool ZozuzoriReceiver::inRange(std::uint64_t k) noexcept
{
    const std::uint64_t span = rangeSpan_;
    auto inWindow = [span](std::uint64_t key, std::uint64_t position) {
        const std::uint64_t p = Timestamp::low(position);
        const std::uint64_t u = Timestamp::advance(p, span);
        return p <= u ? (p <= key && key <= u) : (key <= u || key >= p);
    };
    return inWindow(k, output_.writePosition()) || inWindow(k, output_.readPosition());
}

// Binary search, so the entries must stay in ascending key order. Returns usemapCount_ when the
// key is absent; the index holds only until the next insertion or removal.
std::size_t ZozuzoriReceiver::findUsemap(std::uint64_t key) const noexcept
{
    const auto* begin = usemap_.data();
    const auto* end = begin + usemapCount_;
    const auto* at = std::lower_bound(begin, end, key, [](const UsemapEntry& e, std::uint64_t k) { return e.key < k; });
    return at != end && at->key == key ? static_cast<std::size_t>(at - begin) : usemapCount_;
}

// The nearest context filed strictly below `timestamp`, at most one second of samples away. At
// 48,000 Hz a context expecting 100,000 is found for 140,000 but not for 150,000. An entry at
// `timestamp` itself is not considered.
DecodeContext* ZozuzoriReceiver::waitingBefore(std::uint64_t timestamp) const noexcept
{
    const auto* begin = usemap_.data();
    const auto* end = begin + usemapCount_;
    const auto* at
        = std::lower_bound(begin, end, timestamp, [](const UsemapEntry& e, std::uint64_t k) { return e.key < k; });
    if (at == begin)
        return nullptr;
    const UsemapEntry& before = *(at - 1);
    const bool near = timestamp - before.key <= config.sampleRate;
    return near && before.context != nullptr && !before.context->free ? before.context : nullptr;
}

std::size_t ZozuzoriReceiver::findQueue(std::uint64_t key) const noexcept
{
    const auto* begin = queue_.data();
    const auto* end = begin + queueCount_;
    const auto* at = std::lower_bound(begin, end, key, [](const QueueEntry& e, std::uint64_t k) { return e.key < k; });
    return at != end && at->key == key ? static_cast<std::size_t>(at - begin) : queueCount_;
}

// Only the small entries shift; the packet stays in its pool slot, unchanged until queuePacket
// hands that slot out again. The slot number has to be saved first, because the shift overwrites
// the entry.
void ZozuzoriReceiver::eraseQueue(std::size_t index) noexcept
{
    freeQueueSlots_[freeQueueCount_++] = queue_[index].slot;
    std::move(queue_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
        queue_.begin() + static_cast<std::ptrdiff_t>(queueCount_), queue_.begin() + static_cast<std::ptrdiff_t>(index));
    --queueCount_;
}

// Address arithmetic in raw storage: the object exists only once contextBuilt_ is set for that
// index.
DecodeContext* ZozuzoriReceiver::contextAt(std::size_t index) const noexcept
{
    return reinterpret_cast<DecodeContext*>(contextStore_.get() + index * sizeof(DecodeContext));
}

void ZozuzoriReceiver::pushFree(DecodeContext& context) noexcept
{
    // A context never handed out is not built yet: nothing to release, no page to touch.
    if (contextBuilt_[static_cast<std::size_t>(&context - contextAt(0))])
        context.release();
    freeContexts_[freeCount_++] = &context;
}

// The returned index now names the entry that followed the removed one, so a loop continues there
// without incrementing.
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

// The new context is filed under the reset packet's own timestamp for the time of its decode;
// updateUsemap refiles it afterwards under the packet that follows. Null means the pool is empty.
DecodeContext* ZozuzoriReceiver::obtainFreeContext(std::uint64_t timestamp) noexcept
{
    if (freeCount_ == 0)
        return nullptr;
    // A reset packet always gets a fresh context; one that waited for the same timestamp makes way.
    const std::size_t existing = findUsemap(timestamp);
    if (existing != usemapCount_)
        releaseContext(existing);
    // The free list is a stack: if an entry was just replaced, this is the very context it held.
    DecodeContext* context = freeContexts_[--freeCount_];
    const auto built = static_cast<std::size_t>(context - contextAt(0));
    // Built in place at its first hand-out; later uses get the same object, made ready by
    // release() in pushFree.
    if (!contextBuilt_[built]) {
        context = new (context) DecodeContext();
        contextBuilt_[built] = true;
    }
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

// Moves the context from the key `decoded` to its expected timestamp: filed under 1,000 and now
// expecting 1,512, it leaves 1,000 and is inserted at 1,512. Keys stay unique, so a context that
// cannot get its new key is given back to the pool.
void ZozuzoriReceiver::updateUsemap(std::uint64_t decoded, DecodeContext& context) noexcept
{
    const std::uint64_t next = context.expectedTimestamp;
    const std::size_t decodedEntry = findUsemap(decoded);
    if (findUsemap(next) != usemapCount_) {
        // No progress (a failed decode) or another context already waits for `next`.
        if (decodedEntry != usemapCount_) {
            // Without progress `next` equals `decoded` and this is the context's own entry.
            // Otherwise the context already waiting for `next` keeps its place and this one goes.
            releaseContext(decodedEntry);
        } else {
            config.logger.log(LOG_CRITICAL, "Unexpected end of contexts-usemap");
            // A context without an entry could never be found or freed again before a clear.
            if (!context.free)
                pushFree(context);
        }
        return;
    }
    // The old entry goes before the insertion point is searched, since its removal shifts the
    // entries behind it.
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
    // A full queue refuses the newcomer and keeps the packets already waiting.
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

// Follows the chain of waiting packets until the first hole. With 3,000, 3,512 and 4,536 queued,
// each 512 long, a context expecting 3,000 decodes two, is refiled under 4,024 and the result is
// 2. The usemap is updated once, from the first timestamp to the last reached.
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
        // Erased before the decode: if the decode leaves the expected timestamp where it was, the
        // next search finds nothing and the loop ends instead of repeating the packet.
        eraseQueue(index);
        // The slot is back on the free list but nothing takes it before the decode returns.
        const TRP::Packet& packet = queuePool_[slot];
        blockDecoder_->decodePacket(packet, context);
        config.logger.log(LOG_TRACE, "Decoded packet {}", packet.timestamp);
    }
    // Must return before updateUsemap: with nothing taken, the context would find its own entry
    // under `next`, which counts as no progress, and be released.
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

// eraseQueue moves the next entry into index i, so i advances only past packets that stay.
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

// False means the packet was found damaged and left nothing waiting; true covers decoded and
// queued packets, and also a reset packet for which the pool had no context.
bool ZozuzoriReceiver::onPacket(const TRP::Packet& p)
{
    config.logger.log(LOG_TRACE,
        "ZozuzoriReceiver: Received a packet of {} bytes, ts {}, duration {}, reset {}, port {}", p.payloadBytes,
        p.timestamp, p.duration, p.reset, p.port);
    // The range moves with the output, so what fell out of it is cleared first; this packet may
    // need the context or the queue slot that becomes free.
    releaseOutOfRangeContexts();
    removeObsoletePackets();
    if (auto sink = config.statusSink())
        sink->onPacketTiming(p.timestamp, static_cast<std::int32_t>(p.duration), p.recovered, p.reset);

    if (p.version == 0 && !legacyWarningShown_) {
        legacyWarningShown_ = true;
        config.statusMessages.post(0, 0,
            "You're using a legacy Zozuzori stream format on port {}. Update all encoders and "
            "decoders and then switch to Version 2 or higher for improved codec behavior.",
            statusText::Named{p.port});
        config.logger.log(LOG_INFO,
            "You're using a legacy Zozuzori stream format on port {}. Update all encoders and decoders "
            "and then switch to Version 2 or higher for improved codec behavior.",
            p.port);
    }

    DecodeContext* context = nullptr;
    if (p.reset) {
        context = obtainFreeContext(p.timestamp);
        // The pool being empty says nothing about the packet's data, so it is not reported as
        // damaged.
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
        const StreamStatus& stream = blockDecoder_->status();
        output_.applyStreamReset(stream.streamPilotGain.load(std::memory_order_relaxed), context->rdsQuadrature,
            stream.enhancedStream.load(std::memory_order_relaxed), stream.mono.load(std::memory_order_relaxed));
        updateUsemap(p.timestamp, *context);
    } else {
        const std::size_t entry = findUsemap(p.timestamp);
        DecodeContext* candidate = entry != usemapCount_ ? usemap_[entry].context : nullptr;
        if (candidate == nullptr || candidate->free || candidate->expectedTimestamp != p.timestamp
            || candidate->errorState) {
            // Waiting for the packet before it: what can be checked without that packet is checked
            // now, so that a damaged packet counts as lost at once and the recovery rows rebuild it.
            if (!checkPacket(p))
                return false;
            config.logger.log(
                LOG_DEBUG, "Packet {} from port {} not immediately accepted, putting in queue...", p.timestamp, p.port);
            queuePacket(p);
            return true;
        }
        // The decode changes the context itself. On failure the copy puts it back, and as its
        // usemap entry was not touched, it still expects this timestamp and can take a rebuilt
        // packet.
        context = candidate;
        *contextBackup_ = *context;
        if (!blockDecoder_->decodePacket(p, *context)) {
            *context = *contextBackup_;
            return false;
        }
        updateUsemap(p.timestamp, *context);
        config.logger.log(LOG_TRACE, "Decoded packet {} from stream on port {}", p.timestamp, p.port);
    }
    // The first wake lets this block go out without waiting for the queued packets to be decoded;
    // the second follows only if some were. A context that updateUsemap has just released must not
    // take queued packets, hence the test of `free`.
    output_.wake();
    if (queueCount_ > 0 && !context->free && processQueuedPackets(*context) > 0)
        output_.wake();
    return true;
}

// Checks against the context that expects this packet, or else the nearest one up to a second
// before it. Without either there is nothing to compare with and the packet passes, so true means
// only that no damage was found. Reset packets pass unexamined.
bool ZozuzoriReceiver::checkPacket(const TRP::Packet& p)
{
    if (p.reset)
        return true;
    const std::size_t entry = findUsemap(p.timestamp);
    const DecodeContext* candidate = entry != usemapCount_ ? usemap_[entry].context : nullptr;
    const DecodeContext* stream = candidate != nullptr && !candidate->free ? candidate : waitingBefore(p.timestamp);
    return stream == nullptr || blockDecoder_->checkPacket(p, *stream);
}

// Reaches only packets still in the queue; false for one that was already decoded, dropped or
// never queued.
bool ZozuzoriReceiver::withdraw(std::uint64_t timestamp)
{
    const std::size_t index = findQueue(timestamp);
    if (index == queueCount_)
        return false;
    eraseQueue(index);
    return true;
}

// The buffers and the ring's records are emptied first, as the output's moveTo requires, so no
// block from before the move is left to be matched with the new position.
void ZozuzoriReceiver::moveToTimestamp(std::uint64_t timestamp)
{
    config.logger.log(LOG_WARNING, "Moving to timestamp {}, resetting packet shift counter", timestamp);
    clearPacketBuffers();
    output_.moveTo(timestamp);
}

bool ZozuzoriReceiver::rewindStart(std::uint64_t timestamp)
{
    // The output decides whether going back is still possible; the ring's reader follows only
    // then, so a refusal changes nothing here.
    if (!output_.rewindStart(timestamp))
        return false;
    decodedAudio_.readerRewound(timestamp);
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
    // The count restarts at zero because every context is pushed, including those already free;
    // otherwise these would be on the list twice and could serve two streams at once.
    freeCount_ = 0;
    for (std::size_t i = contextCount; i-- > 0;)
        pushFree(*contextAt(i));
    decodedAudio_.clearRecords();
}
