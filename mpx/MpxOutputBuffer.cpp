#include "mpx/MpxOutputBuffer.h"

#include "codec/Timestamp.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "mpx/MpxSettings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::uint64_t load(const std::uint64_t& word) noexcept
{
    return std::atomic_ref<const std::uint64_t>(word).load(std::memory_order_relaxed);
}

void store(std::uint64_t& word, std::uint64_t value) noexcept
{
    std::atomic_ref<std::uint64_t>(word).store(value, std::memory_order_relaxed);
}

// The stamp word of an entry publishes its samples word.
void storeStamp(std::uint64_t& word, std::uint64_t value) noexcept
{
    std::atomic_ref<std::uint64_t>(word).store(value, std::memory_order_release);
}

std::uint64_t packSamples(float mpx, float phase) noexcept
{
    return std::uint64_t{std::bit_cast<std::uint32_t>(mpx)} | std::uint64_t{std::bit_cast<std::uint32_t>(phase)} << 32;
}

float finiteOrZero(float x) noexcept
{
    return std::isfinite(x) ? x : 0.0f;
}

// The level control's bands, as multiples of the target: leaving the outer band starts the
// out-of-range state, only coming back inside the inner band ends it.
constexpr float outerHigh = 1.5f;
constexpr float outerLow = 0.5f;
constexpr float innerHigh = 1.4f;
constexpr float innerLow = 0.6f;
constexpr std::int32_t fillStatisticWrites = 8'192;
constexpr float fillStatisticPercent = 100.0f / fillStatisticWrites; // exact: 0.01220703125

} // namespace

MpxOutputBuffer::MpxOutputBuffer(ZozuzoriInstanceConfig* config, const MpxSettings* settings, NanosecondClock clock)
    : outputRate(static_cast<std::int32_t>(config->sampleRate))
    , pilotStep(19'000.0 / static_cast<double>(config->sampleRate))
    , config_(config)
    , settings_(settings)
    , clock_(clock)
    , storage_(std::size_t{2} * storageEntries)
    , words_(storage_.get())
{
    if (words_ == nullptr)
        throw std::bad_alloc();
    for (std::uint32_t i = 0; i < pilotTableSteps + 2; ++i)
        pilotTable[i] = static_cast<float>(std::sin(2.0 * 3.141592653589793 * i / pilotTableSteps));
}

MpxOutputBuffer::~MpxOutputBuffer() = default;

std::uint32_t MpxOutputBuffer::targetLevel() const noexcept
{
    const float samples = static_cast<float>(outputRate) * settings_->bufferSeconds.load(std::memory_order_relaxed);
    if (!(samples >= 1.0f))
        return 1; // also a setting that is not a number
    if (samples >= static_cast<float>(maxTarget))
        return maxTarget;
    return static_cast<std::uint32_t>(samples);
}

std::uint32_t MpxOutputBuffer::ringLength() const noexcept
{
    return 2 * targetLevel() + 16;
}

std::uint32_t MpxOutputBuffer::fill(std::uint32_t m) const noexcept
{
    const std::uint64_t read = readPos.load() % m;
    const std::uint64_t written = lastWritePos.load() % m;
    return static_cast<std::uint32_t>((written + m - read) % m);
}

std::uint32_t MpxOutputBuffer::fillLevel() const noexcept
{
    return fill(ringLength());
}

void MpxOutputBuffer::setSample(std::uint32_t index, float mpx) noexcept
{
    index %= storageEntries;
    const std::uint64_t samples = load(words_[2 * index]);
    store(words_[2 * index], (samples & 0xffff'ffff'0000'0000u) | std::bit_cast<std::uint32_t>(finiteOrZero(mpx)));
}

void MpxOutputBuffer::noteRead(std::uint32_t count) noexcept
{
    const std::int64_t now = clock_();
    const std::int64_t lastDurationNs
        = static_cast<std::int64_t>(lastReadSamples_.load(std::memory_order_relaxed)) * 1'000'000'000 / outputRate;
    const bool sameCallback = lastReadNs_ != 0 && now >= lastReadNs_ && now - lastReadNs_ < lastDurationNs / 2;
    lastReadNs_ = now;
    const std::uint32_t sequence = readsSequence_.load(std::memory_order_relaxed);
    readsSequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    if (sameCallback) {
        callbackSamples_.store(callbackSamples_.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    } else {
        const std::int64_t previousStart = callbackStartNs_.load(std::memory_order_relaxed);
        const std::int64_t periodNs
            = static_cast<std::int64_t>(callbackSamples_.load(std::memory_order_relaxed)) * 1'000'000'000 / outputRate;
        const bool inTime = previousStart != 0 && std::abs(now - previousStart - periodNs) <= periodNs / 4;
        callbacksInTime_ = inTime ? std::min(callbacksInTime_ + 1, 2) : 0;
        readingInTime_.store(callbacksInTime_ >= 2, std::memory_order_relaxed);
        callbackStartNs_.store(now, std::memory_order_relaxed);
        callbackSamples_.store(count, std::memory_order_relaxed);
    }
    lastReadSamples_.store(count, std::memory_order_relaxed);
    readsSequence_.store(sequence + 2, std::memory_order_release);
}

std::int64_t MpxOutputBuffer::cardPeriodCorrection() const noexcept
{
    std::int64_t start = 0;
    std::uint32_t period = 0;
    std::uint32_t chunk = 0;
    bool inTime = false;
    bool consistent = false;
    for (int attempt = 0; attempt < 4 && !consistent; ++attempt) {
        const std::uint32_t before = readsSequence_.load(std::memory_order_acquire);
        start = callbackStartNs_.load(std::memory_order_relaxed);
        period = callbackSamples_.load(std::memory_order_relaxed);
        chunk = lastReadSamples_.load(std::memory_order_relaxed);
        inTime = readingInTime_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        consistent = before % 2 == 0 && readsSequence_.load(std::memory_order_relaxed) == before;
    }
    if (!consistent || !inTime || period == 0 || start == 0)
        return 0;
    // The level controls look at the fill before each read of the card's next callback: W - R,
    // W - R - C, ... for its chunks of C (the whole period P in one when it is short), which
    // averages W - R - (P - C) / 2, where R is the read position now (the callback's reads are
    // done) and W has grown by the stream's pace until then, by P less what the card played of
    // its period since the callback began. For that average to be T, the block placed now lands
    // (P + C) / 2 less that nearer the reader than T: without this, where the placement fell in
    // the card's period moved the fill by up to that much (13 ms with periods of 4,096 frames
    // pulled in chunks of 1,024), and a level control that saw it for three seconds stepped it
    // away, inserting silence into the programme. A card that has not read for two of its periods
    // (stopped, or gone) tells nothing.
    const std::int64_t elapsed = (clock_() - start) * outputRate / 1'000'000'000;
    if (elapsed < 0 || elapsed > 2 * static_cast<std::int64_t>(period))
        return 0;
    return (static_cast<std::int64_t>(period) + chunk) / 2 - std::min<std::int64_t>(elapsed, period);
}

void MpxOutputBuffer::clear() noexcept
{
    std::memset(words_, 0, std::size_t{2} * writtenExtent_ * sizeof(std::uint64_t));
    startFillPending.store(true);
}

std::int32_t MpxOutputBuffer::pilotContinuingShift(
    std::uint32_t landing, std::uint32_t written, std::uint32_t m, float firstPhase) const noexcept
{
    // Through empty entries the reader plays pilot running on from the last stored entry before
    // them. Before the landing that is the entry just before it or, when the block lands beyond the
    // write position (a gap longer than half the buffer while the stream before it still plays),
    // the last entry written, with the empty entries up to the landing after it.
    std::uint32_t holes = 0;
    Entry before = entry(static_cast<std::uint32_t>((std::uint64_t{landing} + m - 1) % m));
    if (before.stamp == emptyStamp) {
        const auto beyondWritten = static_cast<std::uint32_t>((std::uint64_t{landing} + m - written) % m);
        const auto unread = static_cast<std::uint32_t>((std::uint64_t{written} + m - readPos.load() % m) % m);
        // Only a landing between the write position and the reader, going round the ring.
        if (beyondWritten > 0 && beyondWritten < m - unread) {
            holes = beyondWritten;
            before = entry(static_cast<std::uint32_t>((std::uint64_t{written} + m - 1) % m));
        }
    }
    // With nothing stored before the landing the ring ran dry: the reader steers the pilot it
    // generates onto the block's phase by itself.
    if (before.stamp == emptyStamp || !std::isfinite(before.pilotPhase) || !std::isfinite(firstPhase)
        || m <= 2 * pilotAlignmentSpan)
        return 0;
    // Moved by `shift` samples, the block leaves the entries before it to the reader, which fills
    // them with pilot running on from the stored phase at the nominal advance. At 192 kHz the pilot advances 19/192
    // of a cycle per sample, so some shift within 192 samples (1 ms) meets the block's phase within
    // 1/384 of a cycle (1 degree). Amid or right after stored samples the block can only go later;
    // beyond empty entries it goes either way, the nearer the better, so that the delay after the
    // move stays the one the placement aimed at, on average.
    const auto span = static_cast<std::int32_t>(pilotAlignmentSpan);
    const auto earliest = -static_cast<std::int32_t>(std::min<std::uint32_t>(holes, pilotAlignmentSpan / 2));
    const std::int32_t latest = holes > 0 ? span / 2 - 1 : span - 1;
    const double from = static_cast<double>(before.pilotPhase) + static_cast<double>(holes) * pilotStep;
    std::int32_t best = 0;
    double bestError = 1.0;
    // Nearest first: of two shifts a whole pilot repeat apart, which meet the phase alike but for
    // rounding, the nearer one wins.
    for (std::int32_t distance = 0; distance <= std::max(-earliest, latest); ++distance) {
        for (const std::int32_t shift : {distance, -distance}) {
            if (shift < earliest || shift > latest || (shift < 0 && distance == 0))
                continue;
            const double reached = from + static_cast<double>(shift + 1) * pilotStep;
            const double error = std::abs(std::remainder(reached - static_cast<double>(firstPhase), 1.0));
            if (error < bestError - 1e-9) {
                bestError = error;
                best = shift;
            }
        }
    }
    return best;
}

void MpxOutputBuffer::placeWritePosition(std::uint64_t ts, std::uint32_t count, std::uint32_t target, std::uint32_t m,
    bool ringChanged, float firstPhase, std::uint32_t& pkt) noexcept
{
    auto& logger = config_->logger;
    stillEqualSteps_ = 0;
    const std::uint64_t tsMod = ts % m;
    const std::uint64_t generated = playingGenerated.load() ? generatedSamples.load() % m : 0;
    const std::uint64_t read = readPos.load() % m;
    const std::uint64_t written = lastWritePos.load() % m;

    // The offset that puts the middle of the block T samples ahead of where the reader stands now
    // (moved on by the pilot it generated since the ring ran dry), and the one that continues where
    // the writer stands. The writer delivers in bursts about as long as this block (a modulator
    // frame), so the fill the rate control sees swings between the block's start and its end: with
    // the start T ahead it would average T plus half a burst, and the rate control, whose loop
    // takes tens of minutes to move the delay, would hold the pilot off 19 kHz meanwhile (about
    // 0.5 Hz with the 8,192-sample modulator, whose bursts are 7,680 samples). Likewise a block
    // that waited less than the writer's blocks usually wait (the first of a stream, before the
    // packets come in groups) lands further ahead, by the difference.
    // The writer's lateness moves it by at most a quarter of T either way (it gives no more).
    const std::int64_t lateness = std::clamp<std::int64_t>(deliveryLateness_, -std::int64_t{target / 4}, target / 4);
    // Likewise where the card stands within its period (cardPeriodCorrection).
    const std::int64_t card = std::clamp<std::int64_t>(cardPeriodCorrection(), -std::int64_t{target / 4}, target / 4);
    const auto lead = static_cast<std::uint32_t>(
        std::max<std::int64_t>(0, std::int64_t{target} - std::min(count / 2, target / 2) - lateness - card));
    const auto newOffset = static_cast<std::uint32_t>((m + lead + read - tsMod + generated) % m);
    const auto keepOffset = static_cast<std::uint32_t>((m + written - tsMod) % m);
    const auto behind = static_cast<std::uint32_t>((std::uint64_t{m} + keepOffset - newOffset) % m);
    const auto ahead = static_cast<std::uint32_t>((std::uint64_t{m} + newOffset - keepOffset) % m);
    const bool nearBehind = behind <= target / 4 && behind <= static_cast<std::uint32_t>(outputRate / 32);
    const bool nearAhead = ahead <= target / 4 && ahead <= static_cast<std::uint32_t>(outputRate / 8);
    const std::uint64_t silence = silenceSamples.load();

    // Where the present write position lies relative to the one the read position gives.
    const char* direction = behind < ahead ? "ahead" : "behind";
    const std::uint32_t distance = behind < ahead ? behind : ahead;

    const bool moved = !(silence == 0 && !ringChanged && (nearBehind || nearAhead));
    if (!moved) {
        writeOffset_ = keepOffset;
        logger.log(ZozuzoriLogger::LOG_WARNING,
            "Write position offset changed to {} to continue at existing position ({} {} samples).", writeOffset_,
            direction, distance);
    } else {
        writeOffset_ = newOffset;
        const char* cause = silence != 0 ? "coming from silence"
            : behind > ahead             ? "inserting silence"
                                         : "overwriting previous data";
        logger.log(ZozuzoriLogger::LOG_WARNING,
            "Write position offset changed to {} based on read position ({}, {} {} samples).", writeOffset_, cause,
            direction, distance);
    }
    moveWritePos.exchange(false);
    pkt = static_cast<std::uint32_t>((ts + writeOffset_) % m);
    const std::uint32_t landing = pkt;
    const std::int32_t shift = pilotContinuingShift(pkt, static_cast<std::uint32_t>(written), m, firstPhase);
    if (shift != 0) {
        writeOffset_ = static_cast<std::uint32_t>((std::int64_t{writeOffset_} + m + shift) % m);
        pkt = static_cast<std::uint32_t>((ts + writeOffset_) % m);
        logger.log(ZozuzoriLogger::LOG_DEBUG, "Block placed {} samples {}, where the pilot continues its phase",
            std::abs(shift), shift > 0 ? "later" : "earlier");
    }
    placedEntry.store((Timestamp::low(ts) << 32) | pkt);
    placements.fetch_add(1);
    offsetChanged.exchange(true);

    if (moved && silence == 0 && behind < ahead) {
        // The block lands before the present write position: what lies between was not played yet
        // and belongs to the stream before the move.
        logger.log(ZozuzoriLogger::LOG_DEBUG, "Clearing {} samples from buffer that will be overwritten", behind);
        for (std::uint32_t i = 0; i < behind; ++i)
            markEmpty(static_cast<std::uint32_t>((std::uint64_t{landing} + i) % m));
    }
    // The entries the block was moved on by play generated pilot (moved back, it lands on empty
    // entries, beyond what is stored).
    for (std::int32_t i = 0; i < shift; ++i)
        markEmpty(static_cast<std::uint32_t>((std::uint64_t{landing} + i) % m));
}

void MpxOutputBuffer::write(std::uint64_t ts, const float* mpx, const float* pilotPhase, std::uint32_t count) noexcept
{
    auto& logger = config_->logger;
    const std::uint32_t target = targetLevel();
    const std::uint32_t m = ringLength();

    if (count >= m) {
        // A block as long as the ring (the shortest delay setting at 176.4 kHz) would overwrite its
        // own head: keep its end, which is what plays last.
        const std::uint32_t skip = count - (m - 1);
        logger.log(ZozuzoriLogger::LOG_WARNING,
            "MpxOutputBuffer: block of {} samples at {} is longer than the ring of {}, keeping the last {}", count, ts,
            m, m - 1);
        ts = Timestamp::advance(ts, skip);
        mpx += skip;
        pilotPhase += skip;
        count = m - 1;
    }

    std::uint32_t pkt = static_cast<std::uint32_t>((ts + writeOffset_) % m);
    const bool ringChanged = m != lastRingLength_ || target != lastTarget_;
    lastRingLength_ = m;
    lastTarget_ = target;
    writtenExtent_ = std::max(writtenExtent_, m);
    const std::uint32_t written = lastWritePos.load();
    const bool move = moveWritePos.load();

    if (!move && !ringChanged && (ts == expectedStamp_ || Timestamp::isLater(ts, expectedStamp_))) {
        // A block of the same stream lands as far after the last one as its stream position lies
        // after that block's end. Its position plus the offset says the same until the position
        // wraps at 2^32, which is no multiple of the ring length: across the wrap the block
        // would land elsewhere (every 6.2 hours at 192 kHz), and after a gap the pilot the
        // reader bridged it with would meet it with a step.
        const auto at = static_cast<std::uint32_t>(
            (std::uint64_t{written} % m + Timestamp::distance(ts, expectedStamp_) % m) % m);
        if (at != pkt) {
            writeOffset_ = static_cast<std::uint32_t>((std::uint64_t{at} + m - ts % m) % m);
            pkt = at;
            logger.log(ZozuzoriLogger::LOG_DEBUG, "Stream position wrapped, write offset now {}", writeOffset_);
        }
    }

    // A gap of the stream (ts after the expected stamp) lands after the write position by design;
    // only a block that continues the stream and still lands elsewhere is a fault.
    if (pkt != written && !move && !ringChanged && (ts == expectedStamp_ || playingGenerated.load())) {
        if (playingGenerated.load())
            logger.log(ZozuzoriLogger::LOG_DEBUG,
                "packetWritePos {} does not match lastWritePos {} when returning from a dropout. This is ok if we "
                "returned to he same stream.",
                pkt, written);
        else
            logger.log(ZozuzoriLogger::LOG_CRITICAL,
                "packetWritePos {} does not match lastWritePos {} but moveWritePos was not set.", pkt, written);
    }
    if (move && pkt == written) {
        ++stillEqualSteps_;
        if (stillEqualSteps_ == 50)
            logger.log(ZozuzoriLogger::LOG_CRITICAL,
                "packetWritePos {} still equals lastWritePos {}, {} steps after moveWritePos was set.", pkt, written,
                stillEqualSteps_);
    }

    const bool placed = ringChanged || (move && pkt != written);
    const bool continued = !placed && ts == expectedStamp_ && !bridgedGap_;
    bridgedGap_ = false;
    if (placed) {
        placeWritePosition(ts, count, target, m, ringChanged, count > 0 ? pilotPhase[0] : 0.0f, pkt);
    } else if (ts != expectedStamp_) {
        // A gap of the same stream: the block lands at its own position and the entries skipped
        // over stay empty; the reader plays generated pilot through them.
        logger.log(ZozuzoriLogger::LOG_DEBUG,
            "Received TS {}, last written {}, moving write pos by {} samples (but really by {})", ts, expectedStamp_,
            std::uint64_t{static_cast<std::uint32_t>(ts - expectedStamp_)}, (std::uint64_t{pkt} + m - written % m) % m);
    }
    // Whether the block runs into the reader: the entries up to its end (after the reader's unplayed
    // ones, any gap and the block) reach the entry it plays next. A reader run dry stands further
    // on by the pilot it generated, which it skips when data comes. A block placed anew lands
    // where the placement put it, and one behind the expected position is no continuation. While
    // the reader has not yet gone where an earlier run-in sent it, that place stands for it.
    const bool awaitingReader = readerOverrun.load() && moveReadPos.load();
    if (placed && awaitingReader) {
        // Placed anew ahead of where the reader stands, as any placement is: the place an earlier
        // run-in sent it to belongs to the stream before.
        readerOverrun.store(false);
        moveReadPos.store(false);
    }
    bool overrun = false;
    if (!placed && !awaitingReader && (ts == expectedStamp_ || Timestamp::isLater(ts, expectedStamp_))) {
        const std::int64_t skipped = playingGenerated.load() ? static_cast<std::int64_t>(generatedSamples.load()) : 0;
        const auto reach = static_cast<std::int64_t>(std::uint64_t{fill(m)} + Timestamp::distance(ts, expectedStamp_))
            + count - skipped;
        overrun = reach >= static_cast<std::int64_t>(m);
    }
    lastWritePos.exchange(pkt);

    bool overwrote = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t index = static_cast<std::uint32_t>((std::uint64_t{pkt} + i) % m);
        std::uint64_t& stampWord = words_[2 * index + 1];
        overwrote |= load(stampWord) != 0;
        store(words_[2 * index], packSamples(finiteOrZero(mpx[i]), finiteOrZero(pilotPhase[i])));
        storeStamp(stampWord, ~Timestamp::advance(ts, i));
    }

    if (!overwrote) {
        fullCount_ = 0;
        overwriting_ = false;
    } else {
        // Once per run of overwriting blocks: with no sound card reading, every block overwrites,
        // and a line per block would flood the log for as long as the card stays away. The
        // operator report below repeats once per ring length for as long as the run lasts.
        if (!overwriting_)
            logger.log(ZozuzoriLogger::LOG_WARNING, "MPX Output buffer full, output stream overwritten");
        overwriting_ = true;
        ++fullCount_;
        if (static_cast<std::uint32_t>(fullCount_) * count > m) {
            if (const auto sink = config_->statusSink())
                sink->onOutputBufferFull();
            fullCount_ = 0;
        }
    }

    expectedStamp_ = Timestamp::advance(ts, count);
    const auto end = static_cast<std::uint32_t>((std::uint64_t{pkt} + count) % m);
    lastWritePos.exchange(end);
    if (overrun || (awaitingReader && !placed))
        recoverOverrun(end, count, target, m);
    writeRecord_.store(writeRecord_.load(std::memory_order_relaxed) + 1 + (continued ? 0 : discontinuedWrite),
        std::memory_order_release);
    controlLevel(continued);
}

void MpxOutputBuffer::recoverOverrun(
    std::uint32_t end, std::uint32_t count, std::uint32_t target, std::uint32_t m) noexcept
{
    // The reader goes where a placement would put it: the block's middle T ahead (the writer
    // delivers in bursts about as long as the block, so that the fill then averages T).
    const std::uint32_t older = m - (target + std::min(count / 2, target / 2));
    if (readerOverrun.load() && moveReadPos.load()) {
        // The reader still stays away: the place it is sent to moves on with the stream, and what
        // falls more than T behind the newest block meanwhile is emptied like the rest.
        const std::uint32_t from = requestedReadPos.load() % m;
        const std::uint32_t to = static_cast<std::uint32_t>((std::uint64_t{end} + older) % m);
        const std::uint32_t advance = (to + m - from) % m;
        for (std::uint32_t i = 0; i < advance; ++i)
            markEmpty(static_cast<std::uint32_t>((std::uint64_t{from} + i) % m));
        requestedReadPos.store(to);
        return;
    }
    // The reader trails by the whole ring: a sound card that stopped or kept missing its deadlines
    // for longer than the delay. Left so, the ring would stay lapped: the reader's position would
    // say nothing, every block would overwrite entries it never plays, and it would run dry between
    // them (the programme missing from much of each second) for as long as nothing moved it. The
    // reader goes on at the delay instead, at once and whatever the level control does (the speed
    // control of neither output can work off a ring's surplus), as a crossfaded step. What lies
    // before that place is older than anything it will play: emptied, so that the writer's later
    // blocks find empty entries there and a gap of the stream plays as a gap.
    for (std::uint32_t i = 0; i < older; ++i)
        markEmpty(static_cast<std::uint32_t>((std::uint64_t{end} + i) % m));
    requestedReadPos.store(static_cast<std::uint32_t>((std::uint64_t{end} + older) % m));
    readerOverrun.store(true);
    moveReadPos.exchange(true);
    levelNotOptimal_ = false;
    const double delayMs = 1'000.0 * static_cast<double>(target) / static_cast<double>(outputRate);
    if (callbackStartNs_.load(std::memory_order_relaxed) == 0) {
        // No sound card has read since the start (none was opened, or none is there): the ring
        // filled before anything played it, and no card fell behind. The missing card is told
        // where it failed to open.
        config_->logger.log(ZozuzoriLogger::LOG_INFO,
            "MPX Output buffer full before any sound card played it: the output waits {:.0f} ms behind the stream",
            delayMs);
        return;
    }
    config_->logger.log(ZozuzoriLogger::LOG_WARNING,
        "MPX Output buffer full: the sound card fell a whole buffer behind, it goes on {:.0f} ms behind the stream",
        delayMs);
    if (const auto sink = config_->statusSink())
        sink->onSoundcardFellBehind(static_cast<float>(delayMs));
}

void MpxOutputBuffer::controlLevel(bool continued) noexcept
{
    auto& logger = config_->logger;
    const std::uint32_t target = targetLevel();
    const std::uint32_t m = 2 * target + 16;
    const auto filled = static_cast<float>(controlledLevel(fill(m)));
    const auto t = static_cast<float>(target);
    const auto rate = static_cast<float>(outputRate);

    fillBlocks_ = (fillBlocks_ + 1) & (fillStatisticWrites - 1);
    fillSum_ += filled / t;
    if (fillBlocks_ == 0) {
        logger.log(
            ZozuzoriLogger::LOG_INFO, "Buffer filling: {:.6f}", static_cast<double>(fillSum_ * fillStatisticPercent));
        fillSum_ = 0.0f;
    }
    // Off, the control keeps no state: switched on again (the GPS-locked output following the
    // stream once more), it does not act on an out-of-range time that began before.
    if (!levelControl.load()) {
        levelNotOptimal_ = false;
        return;
    }
    // A write that does not continue the stream where the previous one ended (a gap, a gap the
    // modulator bridged, a block placed anew) finds the fill as the stream left it: lower by the
    // time the writer waited for packets that never came, higher by the pilot that a reader run
    // dry still has to skip. Neither is the sound card's doing, which is all the control is there
    // to correct, so such a write neither starts, ends nor acts on the out-of-range state.
    if (!continued)
        return;

    if (!levelNotOptimal_) {
        const bool outside = filled > outerHigh * t
            || (settings_->checkLowLevel.load(std::memory_order_relaxed) && filled < outerLow * t);
        if (!outside)
            return;
        levelNotOptimal_ = true;
        notOptimalSince_ = clock_();
    }

    const double seconds = static_cast<double>(filled / rate);
    const double percent = static_cast<double>(filled / t * 100.0f);
    const double targetSeconds = static_cast<double>(t / rate);
    if (filled > innerLow * t && filled < innerHigh * t) {
        levelNotOptimal_ = false;
        logger.log(
            ZozuzoriLogger::LOG_TRACE, "Buffer ok again: {}s ({}%, target {}s)", seconds, percent, targetSeconds);
        return;
    }
    logger.log(
        ZozuzoriLogger::LOG_TRACE, "Buffer level not optimal: {}s ({}%, target {}s)", seconds, percent, targetSeconds);

    const double elapsed = static_cast<double>(clock_() - notOptimalSince_) / 1e9;
    const float allowed = settings_->levelResetDelay.load(std::memory_order_relaxed)
        + settings_->bufferSeconds.load(std::memory_order_relaxed);
    if (elapsed > static_cast<double>(allowed) && !moveReadPos.load()) {
        const float fillMs = filled / rate * 1000.0f;
        const float targetMs = 1000.0f * (t / rate);
        const float percentFull = 100.0f * fillMs / targetMs;
        logger.log(ZozuzoriLogger::LOG_WARNING, "Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting",
            static_cast<double>(percentFull), static_cast<double>(fillMs));
        if (const auto sink = config_->statusSink())
            sink->onBufferOutOfRange(fillMs, targetMs);
        // Leaves exactly T samples buffered; the write position stays where the stream puts it.
        requestedReadPos.store(static_cast<std::uint32_t>((std::uint64_t{m} + lastWritePos.load() % m - target) % m));
        moveReadPos.exchange(true);
        offsetChanged.exchange(false);
        levelNotOptimal_ = false;
    }
}
