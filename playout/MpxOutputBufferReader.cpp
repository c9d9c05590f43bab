#include "playout/MpxOutputBufferReader.h"

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "mpx/MpxOutputBuffer.h"

#include <algorithm>
#include <cmath>
#include <numeric>

using ZozuzoriLogger::LOG_DEBUG;
using ZozuzoriLogger::LOG_WARNING;

namespace {

constexpr std::uint64_t positionMask = 0xffff'ffffu;

std::uint64_t nextStamp(std::uint64_t stamp, std::uint64_t advance) noexcept
{
    return ((stamp & positionMask) + advance) & positionMask;
}

} // namespace

MpxOutputBufferReader::MpxOutputBufferReader(ZozuzoriInstanceConfig& config, MpxOutputBuffer& buffer) noexcept
    : config_(config)
    , buffer_(buffer)
{
}

float MpxOutputBufferReader::pilotSample(float phase) const noexcept
{
    // Linear interpolation in the 4,096-step table instead of a sine per sample. k reaches 4,096
    // only when the phase rounds up to 1.0 in single precision, and then reads the guard step.
    const float x = phase * static_cast<float>(MpxOutputBuffer::pilotTableSteps);
    const auto k = static_cast<std::uint32_t>(x);
    const float f = x - static_cast<float>(k);
    const float* table = buffer_.pilotTable;
    const float s = (1.0f - f) * table[k] + f * table[(k + 1) % MpxOutputBuffer::pilotTableSteps];
    return s * (pilotLevel_ >= 0.0f ? pilotLevel_ : buffer_.pilotGain.load(std::memory_order_relaxed));
}

void MpxOutputBufferReader::followPilotGain() noexcept
{
    const float gain = buffer_.pilotGain.load(std::memory_order_relaxed);
    if (pilotLevel_ < 0.0f) {
        // The output's first pilot starts at whatever gain is known: the card itself starts here.
        pilotLevel_ = gain;
        levelTo_ = gain;
    } else if (gain != levelTo_) {
        levelFrom_ = pilotLevel_;
        levelTo_ = gain;
        levelLeft_ = stepFadeSamples();
        levelLength_ = levelLeft_;
    }
    if (levelLeft_ > 0) {
        --levelLeft_;
        pilotLevel_ = levelLeft_ == 0
            ? levelTo_
            : levelFrom_ + (levelTo_ - levelFrom_) * stepFadeWeight(levelLength_ - levelLeft_ - 1, levelLength_);
    }
}

void MpxOutputBufferReader::advancePilot() noexcept
{
    followPilotGain();
    pilotPhase_ += buffer_.pilotStep;
    if (glideLeft_ > 0) {
        pilotPhase_ += glideStep_;
        --glideLeft_;
    }
    pilotPhase_ -= std::floor(pilotPhase_);
    if (!(pilotPhase_ >= 0.0 && pilotPhase_ < 1.0))
        pilotPhase_ = 0.0;
}

void MpxOutputBufferReader::planGlide(std::uint32_t readPos, std::uint32_t available, std::uint32_t m) noexcept
{
    const std::uint64_t placed = buffer_.placedEntry.load();
    const auto index = static_cast<std::uint32_t>(placed & 0xffff'ffffu) % m;
    const MpxOutputBuffer::Entry e = buffer_.entry(index);
    const auto distance = static_cast<std::uint32_t>((std::uint64_t{index} + m - readPos) % m);
    // Placed but not written yet, or its entries stored but not yet published: plan at the next
    // block.
    if (e.stamp == MpxOutputBuffer::emptyStamp || (distance == available && e.stamp == placed >> 32))
        return;
    glidePending_ = false;
    glideLeft_ = 0;
    // Only a block still ahead, with nothing but holes before it, is glided onto; otherwise the
    // pilot takes over as before.
    if (e.stamp != placed >> 32 || distance == 0 || distance > available || !std::isfinite(e.pilotPhase))
        return;
    // Generated on, the pilot would stand at this phase at the block's first sample; the
    // difference (within half a cycle either way) is spread over the samples before it.
    const double arriving = pilotPhase_ + static_cast<double>(distance + 1) * buffer_.pilotStep;
    double difference = static_cast<double>(e.pilotPhase) - arriving;
    difference -= std::round(difference);
    glideStep_ = difference / static_cast<double>(distance);
    glideLeft_ = distance;
}

void MpxOutputBufferReader::takeWriterMove(std::uint32_t count) noexcept
{
    if (buffer_.readerOverrun.exchange(false)) {
        takeOverrunMove();
        return;
    }
    const std::uint32_t m = buffer_.ringLength();
    // Positions from before a shorter ring length are taken modulo the present one.
    const std::uint32_t current = buffer_.readPos.load() % m;
    // A move in whole repeats of the pilot's waveform (192 samples at 192 kHz) finds the pilot in
    // the same phase on both sides, so that the crossfade leaves it running through unchanged.
    const auto rate = static_cast<std::uint32_t>(buffer_.outputRate);
    const std::int64_t repeat = rate / std::gcd(rate, 19'000u);
    std::int64_t distance = static_cast<std::int64_t>((buffer_.requestedReadPos.load() % m + m - current) % m);
    if (distance > m / 2)
        distance -= m;
    distance
        = static_cast<std::int64_t>(std::llround(static_cast<double>(distance) / static_cast<double>(repeat))) * repeat;
    const auto requested = static_cast<std::uint32_t>((static_cast<std::int64_t>(current) + distance) % m + m) % m;
    config_.logger.log(LOG_DEBUG, "Moving read position as requested by writer - going to pos {}", requested);
    buffer_.moveReadPos.exchange(false);
    if (buffer_.offsetChanged.exchange(false))
        forgetSilence();
    if (distance == 0)
        return;

    if (buffer_.playingGenerated.load()) {
        // No programme plays to be faded: the read position goes there at once, and the data there
        // starts as it does whenever the ring comes back from running dry, without also skipping
        // the pilot generated meanwhile. The entries jumped over are emptied, as if played.
        for (std::int64_t i = 0; i < distance; ++i)
            buffer_.markEmpty(static_cast<std::uint32_t>((current + static_cast<std::uint64_t>(i)) % m));
        buffer_.readPos.exchange(requested);
        buffer_.generatedSamples.store(0);
        forgetControlFill();
        jumpedWhileGenerating_ = true;
        return;
    }
    // While the programme plays, the move is a step of the delay like the rate loop's: ahead a
    // crossfade from where the stream stands into where it lands, back a fade through the pilot.
    // The writer asks again after another delay when the ring cannot hold the step's fades.
    makeStep(static_cast<std::int32_t>(distance), count);
}

void MpxOutputBufferReader::takeOverrunMove() noexcept
{
    // The writer ran into this reader, which trails by the whole ring: the distance between the
    // two positions says nothing, and the reader goes where it was asked, T behind the newest
    // block, skipping whatever lies between in stream time.
    const std::uint32_t m = buffer_.ringLength();
    const std::uint32_t current = buffer_.readPos.load() % m;
    std::uint32_t landing = buffer_.requestedReadPos.load() % m;
    buffer_.moveReadPos.exchange(false);
    if (buffer_.offsetChanged.exchange(false))
        forgetSilence();
    // In whole repeats of the pilot's waveform of stream time from where the reader stood, where
    // both entries tell the stream positions: the crossfade then finds the pilot in the same phase
    // on both sides. Later by less than a repeat, within the newest T samples.
    const auto rate = static_cast<std::uint32_t>(buffer_.outputRate);
    const std::uint32_t repeat = rate / std::gcd(rate, 19'000u);
    const MpxOutputBuffer::Entry from = buffer_.entry(current);
    const MpxOutputBuffer::Entry to = buffer_.entry(landing);
    if (from.stamp != MpxOutputBuffer::emptyStamp && to.stamp != MpxOutputBuffer::emptyStamp) {
        const auto residue = static_cast<std::uint32_t>(((to.stamp - from.stamp) & positionMask) % repeat);
        if (residue != 0)
            landing = static_cast<std::uint32_t>((std::uint64_t{landing} + repeat - residue) % m);
    }
    const bool generating = buffer_.playingGenerated.load();
    if (!generating)
        crossfadeInto(current, landing, m);
    buffer_.readPos.exchange(landing);
    const MpxOutputBuffer::Entry landed = buffer_.entry(landing);
    if (landed.stamp != MpxOutputBuffer::emptyStamp)
        buffer_.lastPlayedStamp.store((landed.stamp + positionMask) & positionMask);
    buffer_.generatedSamples.store(0);
    // After generated pilot the data there starts as after any move while generating.
    jumpedWhileGenerating_ = generating;
    forgetControlFill();
    config_.logger.log(LOG_DEBUG, "Read position a whole buffer behind the writer - going to pos {}", landing);
}

void MpxOutputBufferReader::crossfadeInto(std::uint32_t readPos, std::uint32_t landing, std::uint32_t m) noexcept
{
    const std::uint32_t fade = stepFadeSamples();
    auto at = [m](std::uint32_t base, std::uint32_t i) {
        return static_cast<std::uint32_t>((std::uint64_t{base} + i) % m);
    };
    // The samples after the landing point take over from those where the stream stood. A hole
    // on the new side stays one (the pilot bridges it); one on the old side stands for the pilot
    // the reader would have generated there, which is the new entry's own pilot phase. Backwards,
    // so that where a short skip makes the two stretches overlap, the old side is read before it
    // is changed.
    for (std::uint32_t i = fade; i-- > 0;) {
        const MpxOutputBuffer::Entry to = buffer_.entry(at(landing, i));
        if (to.stamp == MpxOutputBuffer::emptyStamp)
            continue;
        const MpxOutputBuffer::Entry from = buffer_.entry(at(readPos, i));
        const float old = from.stamp != MpxOutputBuffer::emptyStamp ? from.mpx : pilotSample(to.pilotPhase);
        const float w = stepFadeWeight(i, fade);
        buffer_.setSample(at(landing, i), (1.0f - w) * old + w * to.mpx);
    }
}

void MpxOutputBufferReader::makeStep(std::int32_t frames, std::uint32_t count) noexcept
{
    const bool made = frames > 0 ? prepareSkip(static_cast<std::uint32_t>(frames), count)
                                 : prepareInsertion(static_cast<std::uint32_t>(-static_cast<std::int64_t>(frames)));
    if (!made)
        config_.logger.log(LOG_DEBUG, "Step of {} samples dropped: {} samples buffered", frames, buffer_.fillLevel());
}

void MpxOutputBufferReader::forgetControlFill() noexcept
{
    standingFill_ = -1.0;
    restartStretch();
}

void MpxOutputBufferReader::restartStretch() noexcept
{
    stretchFromWrite_ = false;
    stretchSum_ = 0.0;
    stretchFrames_ = 0;
}

std::uint32_t MpxOutputBufferReader::controlFill(std::uint32_t frames) noexcept
{
    const std::uint32_t fill = buffer_.fillLevel();
    const std::uint64_t writes = buffer_.writeRecord();
    // Reads that nobody steered by (an output stage that follows another clock, a stage not yet
    // running) leave what was measured before them out of date.
    const bool unsteered = reads_ - readsAtControl_ > 1;
    readsAtControl_ = reads_;
    if (unsteered)
        forgetControlFill();
    if (const std::uint32_t placements = buffer_.placements.load(); placements != placementsAtControl_) {
        placementsAtControl_ = placements;
        forgetControlFill();
    }
    if (fill == 0 || buffer_.playingGenerated.load()) {
        // Run dry: no level to steer by, and the data that comes next is placed afresh.
        forgetControlFill();
        seenWrites_ = writes;
        return fill;
    }
    if (writes != seenWrites_) {
        const bool continued
            = writes / MpxOutputBuffer::discontinuedWrite == seenWrites_ / MpxOutputBuffer::discontinuedWrite;
        if (continued && stretchFromWrite_ && stretchFrames_ > 0)
            standingFill_ = stretchSum_ / static_cast<double>(stretchFrames_);
        seenWrites_ = writes;
        stretchSum_ = 0.0;
        stretchFrames_ = 0;
        stretchFromWrite_ = continued;
    }
    // Packets the receiver holds back for their recovery rows are buffered, not missing.
    stretchSum_ += static_cast<double>(buffer_.controlledLevel(fill)) * frames;
    stretchFrames_ += frames;
    if (standingFill_ < 0.0)
        return buffer_.controlledLevel(fill);
    return static_cast<std::uint32_t>(std::lround(standingFill_));
}

void MpxOutputBufferReader::forgetSilence() noexcept
{
    buffer_.silenceSamples.store(0);
    coveredSamples_ = 0;
    // A report the data's return left pending for its first sample would say "0 seconds".
    silenceReportPending_ = false;
    silenceReportSuppressed_ = true;
}

void MpxOutputBufferReader::reportSilence() noexcept
{
    if (const auto sink = config_.statusSink()) {
        const std::uint64_t silence = buffer_.silenceSamples.load();
        const auto rate = static_cast<float>(buffer_.outputRate);
        const float ms = 1000.0f * static_cast<float>(silence) / rate;
        const float backupMs = 1000.0f * static_cast<float>(std::min(coveredSamples_, silence)) / rate;
        sink->addSilence(ms, buffer_.lastPlayedStamp.load(), backupMs);
    }
}

void MpxOutputBufferReader::pilotOf(float* out, std::uint32_t from, std::uint32_t count) const noexcept
{
    const std::uint32_t last = lastCount_ > 0 ? lastCount_ - 1 : 0;
    const std::uint32_t kept = std::min(lastCount_, phaseCapacity);
    for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint32_t i = from + j;
        double phase = 0.0;
        if (i < kept) {
            phase = phases_[i];
        } else {
            phase = pilotPhase_ - static_cast<double>(last - std::min(i, last)) * buffer_.pilotStep;
            phase -= std::floor(phase);
        }
        out[j] = pilotSample(phase >= 0.0 && phase < 1.0 ? static_cast<float>(phase) : 0.0f);
    }
}

std::uint32_t MpxOutputBufferReader::read(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept
{
    ++reads_;
    lastCount_ = count;
    buffer_.noteRead(count);
    std::int32_t step = stepRequest_;
    stepRequest_ = 0;
    // The writer's move sets the delay by itself, so a step of the rate loop that comes with it is
    // dropped (the steps below refuse while a move waits). An insertion under way ends first: the
    // move aims at a position in the ring, which the pilot played meanwhile does not change.
    // A writer that ran into the reader cannot wait for it: an insertion under way gives way.
    if (buffer_.readerOverrun.load())
        pilotToInsert_ = 0;
    if (buffer_.moveReadPos.load() && pilotToInsert_ == 0) {
        takeWriterMove(count);
        if (step != 0)
            config_.logger.log(LOG_DEBUG, "Step of {} samples dropped: the writer moved the read position", step);
        step = 0;
    }
    if (step != 0)
        makeStep(step, count);
    if (pilotToInsert_ > 0)
        return insertPilot(block, count, blockStamp);
    const std::uint32_t n = readRing(block, 0, count, blockStamp);
    programmeFrom_ = ringDataFrom_;
    return n;
}

float MpxOutputBufferReader::stepFadeWeight(std::uint32_t i, std::uint32_t length) noexcept
{
    const double x = (static_cast<double>(i) + 0.5) / static_cast<double>(length);
    return static_cast<float>(0.5 - 0.5 * std::cos(3.141592653589793 * x));
}

std::uint32_t MpxOutputBufferReader::stepFadeSamples() const noexcept
{
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(buffer_.outputRate) / stepFadeDivisor);
}

bool MpxOutputBufferReader::prepareSkip(std::uint32_t skip, std::uint32_t count) noexcept
{
    const std::uint32_t m = buffer_.ringLength();
    const std::uint32_t readPos = buffer_.readPos.load() % m;
    const std::uint32_t written = buffer_.lastWritePosition() % m;
    const auto available = (std::uint64_t{written} + m - readPos) % m;
    const std::uint32_t fade = stepFadeSamples();
    // The block after the step must come out of the ring whole, its crossfade included.
    if (buffer_.playingGenerated.load() || buffer_.moveReadPos.load()
        || available < std::uint64_t{skip} + std::max(fade, count))
        return false;
    const auto landing = static_cast<std::uint32_t>((std::uint64_t{readPos} + skip) % m);
    crossfadeInto(readPos, landing, m);
    for (std::uint32_t i = 0; i < skip; ++i)
        buffer_.markEmpty(static_cast<std::uint32_t>((std::uint64_t{readPos} + i) % m));
    buffer_.readPos.exchange(landing);
    buffer_.lastPlayedStamp.store(nextStamp(buffer_.lastPlayedStamp.load(), skip));
    if (standingFill_ >= 0.0)
        standingFill_ = std::max(0.0, standingFill_ - skip);
    restartStretch(); // it measured the buffer before the step
    config_.logger.log(LOG_DEBUG, "Skipped {} samples of the buffer to its target", skip);
    return true;
}

bool MpxOutputBufferReader::prepareInsertion(std::uint32_t frames) noexcept
{
    const std::uint32_t m = buffer_.ringLength();
    const std::uint32_t readPos = buffer_.readPos.load() % m;
    const std::uint32_t written = buffer_.lastWritePosition() % m;
    const auto available = (std::uint64_t{written} + m - readPos) % m;
    const std::uint32_t fade = stepFadeSamples();
    if (buffer_.playingGenerated.load() || buffer_.moveReadPos.load() || available < 2 * std::uint64_t{fade})
        return false;
    // The next `fade` samples fade out into the pilot, the `fade` after them in again; the pilot
    // plays between them. Both fades mix an entry with the pilot at the entry's own phase, which
    // is the phase of the pilot it carries.
    for (std::uint32_t i = 0; i < 2 * fade; ++i) {
        const auto index = static_cast<std::uint32_t>((std::uint64_t{readPos} + i) % m);
        const MpxOutputBuffer::Entry e = buffer_.entry(index);
        if (e.stamp == MpxOutputBuffer::emptyStamp)
            continue;
        const float w = i < fade ? 1.0f - stepFadeWeight(i, fade) : stepFadeWeight(i - fade, fade);
        buffer_.setSample(index, w * e.mpx + (1.0f - w) * pilotSample(e.pilotPhase));
    }
    insertAt_ = static_cast<std::uint32_t>((std::uint64_t{readPos} + fade) % m);
    pilotToInsert_ = frames;
    if (standingFill_ >= 0.0)
        standingFill_ += frames;
    restartStretch(); // it measured the buffer before the step
    config_.logger.log(LOG_DEBUG, "Inserting {} samples of pilot to bring the buffer to its target", frames);
    return true;
}

std::uint32_t MpxOutputBufferReader::insertPilot(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept
{
    if (buffer_.playingGenerated.load()) {
        pilotToInsert_ = 0;
        const std::uint32_t n = readRing(block, 0, count, blockStamp);
        programmeFrom_ = ringDataFrom_;
        return n;
    }
    const std::uint32_t m = buffer_.ringLength();
    const auto before = static_cast<std::uint32_t>((std::uint64_t{insertAt_ % m} + m - buffer_.readPos.load() % m) % m);
    std::uint32_t done = 0;
    programmeFrom_ = count;
    if (before > 0) {
        // The fade out, from the ring.
        done = std::min(count, before);
        const std::uint32_t n = readRing(block, 0, done, blockStamp);
        if (ringDataFrom_ < done)
            programmeFrom_ = ringDataFrom_;
        if (n < done) {
            // Ran dry: the dry-out plays pilot and keeps the delay by itself.
            pilotToInsert_ = 0;
            if (done == count)
                return n;
            std::uint64_t restStamp = 0;
            readRing(block + done, done, count - done, restStamp);
            return n;
        }
        if (done == count)
            return count;
    } else {
        blockStamp = nextStamp(buffer_.lastPlayedStamp.load(), 1);
    }
    // The stream stands still while the pilot plays on; the block counts as whole, since nothing
    // is missing from it.
    const std::uint32_t g = std::min(count - done, pilotToInsert_);
    for (std::uint32_t j = done; j < done + g; ++j) {
        advancePilot();
        block[j] = pilotSample(static_cast<float>(pilotPhase_));
        notePhase(j, static_cast<float>(pilotPhase_));
    }
    pilotToInsert_ -= g;
    done += g;
    if (done == count)
        return count;
    // The fade in and what follows, from the ring.
    std::uint64_t restStamp = 0;
    const std::uint32_t n = readRing(block + done, done, count - done, restStamp);
    if (programmeFrom_ == count && ringDataFrom_ < count - done)
        programmeFrom_ = done + ringDataFrom_;
    return done + n;
}

void MpxOutputBufferReader::fadeIntoPilot(float* block, std::uint32_t n) noexcept
{
    const std::uint32_t fade = std::min(n, fadeLength);
    for (std::uint32_t i = 1; i <= fade; ++i) {
        const double phase = std::fmod(pilotPhase_ - (i - 1) * buffer_.pilotStep, 1.0);
        float p = static_cast<float>(phase);
        if (p < 0.0f)
            p += 1.0f;
        const float w = static_cast<float>(i) / static_cast<float>(fade);
        float& sample = block[n - i];
        sample = sample * w + (1.0f - w) * pilotSample(p);
    }
}

std::uint32_t MpxOutputBufferReader::readRing(
    float* block, std::uint32_t at, std::uint32_t count, std::uint64_t& blockStamp) noexcept
{
    ringDataFrom_ = count;
    bool moved = jumpedWhileGenerating_;
    jumpedWhileGenerating_ = false;
    const std::uint32_t placements = buffer_.placements.load();

    const std::uint32_t m = buffer_.ringLength();
    std::uint32_t readPos = buffer_.readPos.load() % m;
    const std::uint32_t written = buffer_.lastWritePosition() % m;
    const std::uint32_t available = static_cast<std::uint32_t>((std::uint64_t{written} + m - readPos) % m);
    const std::uint32_t n = std::min(available, count);
    std::uint64_t lastStamp = buffer_.lastPlayedStamp.load();
    blockStamp = nextStamp(lastStamp, 1);
    const std::uint64_t playedBefore = lastStamp;

    if (n > 0) {
        if (buffer_.playingGenerated.load()) {
            if (!moved) {
                // Data is back: skip what the generated pilot stood in for, so the delay stays
                // the one the writer set up.
                const std::uint64_t generated = buffer_.generatedSamples.load();
                readPos = static_cast<std::uint32_t>((std::uint64_t{readPos} + generated) % m);
                config_.logger.log(LOG_WARNING,
                    "Setting readpos to {} based on {} samples of generated pilot, {} samples silence played", readPos,
                    generated, buffer_.silenceSamples.load());
                silenceReportPending_ = true;
            }
            buffer_.playingGenerated.exchange(false);
            buffer_.generatedSamples.store(0);
            moved = true;
        }
        const auto ahead = static_cast<std::uint32_t>((std::uint64_t{written} + m - readPos) % m);
        if (moved && placements != seenPlacements_) {
            // Data after pilot, placed anew since the last data played: the pilot until the
            // placed block glides onto its phase, and carries the positions before it.
            glidePending_ = true;
            const std::uint64_t placed = buffer_.placedEntry.load();
            const auto distance
                = static_cast<std::uint32_t>((std::uint64_t{static_cast<std::uint32_t>(placed) % m} + m - readPos) % m);
            if (distance <= ahead) {
                lastStamp = ((placed >> 32) + positionMask - distance) & positionMask;
                blockStamp = nextStamp(lastStamp, 1);
            }
        }
        if (glidePending_)
            planGlide(readPos, ahead, m);

        bool dataRead = false;
        bool remembered = false;
        MpxOutputBuffer::Entry last{};
        std::uint64_t silence = 0;
        const auto takeRemembered = [&] {
            // A phase outside [0, 1) would index the sine table outside its steps.
            const double phase = static_cast<double>(last.pilotPhase) - std::floor(last.pilotPhase);
            pilotPhase_ = phase >= 0.0 && phase < 1.0 ? phase : 0.0;
            lastStamp = last.stamp;
            dataRead = true;
            remembered = false;
        };
        // Data played: the stream's own pilot plays from here. The stream's first programme since
        // the output started ends the start-up fill, which is no loss: the pilot played before it
        // goes into no silence report (holes after it do).
        bool startFill = buffer_.startFillPending.load();
        const auto dataPlayed = [&] {
            if (startFill) {
                startFill = false;
                buffer_.startFillPending.store(false);
                buffer_.silenceSamples.store(0);
                silence = 0;
                coveredSamples_ = 0;
                silenceReportPending_ = false;
            }
            remembered = true;
            glideLeft_ = 0;
            glidePending_ = false;
            seenPlacements_ = placements;
        };
        // In runs of data up to the ring's end, which the buffer takes on a pointer of its own;
        // a hole between them is played here.
        std::uint32_t index = readPos;
        for (std::uint32_t j = 0; j < n;) {
            // The phases are kept up to phaseCapacity; a run stops there, and the entry after it
            // is taken one by one below like any other.
            std::uint32_t run = std::min(n - j, m - index);
            float* phases = nullptr;
            if (at + j < phaseCapacity) {
                phases = phases_.data() + at + j;
                run = std::min(run, phaseCapacity - (at + j));
            }
            const std::uint32_t taken = buffer_.takeRun(index, run, block + j, phases, last);
            if (taken > 0) {
                ringDataFrom_ = std::min(ringDataFrom_, j);
                dataPlayed();
            }
            j += taken;
            index += taken;
            if (j < n && index < m) {
                const MpxOutputBuffer::Entry e = buffer_.entry(index);
                buffer_.markEmpty(index); // holes included
                if (e.stamp != MpxOutputBuffer::emptyStamp) {
                    // Filled by a late block between the two loads: played as data.
                    ringDataFrom_ = std::min(ringDataFrom_, j);
                    block[j] = e.mpx;
                    notePhase(at + j, e.pilotPhase);
                    last = e;
                    dataPlayed();
                } else {
                    // A hole: the pilot continues from the last entry before it.
                    if (remembered)
                        takeRemembered();
                    advancePilot();
                    block[j] = pilotSample(static_cast<float>(pilotPhase_));
                    notePhase(at + j, static_cast<float>(pilotPhase_));
                    lastStamp = nextStamp(lastStamp, 1);
                    ++silence;
                }
                ++j;
                ++index;
            }
            if (index == m)
                index = 0;
        }
        if (remembered)
            takeRemembered();
        buffer_.lastPlayedStamp.store(lastStamp);
        if (silence > 0) {
            buffer_.silenceSamples.fetch_add(silence);
            if (backupPlaying_)
                coveredSamples_ += silence;
        }

        if (dataRead) {
            if (silenceReportPending_) {
                silenceReportPending_ = false;
                reportSilence();
            } else if (buffer_.silenceSamples.load() > 0 && !silenceReportSuppressed_) {
                reportSilence();
            }
            silenceReportSuppressed_ = false;
            buffer_.silenceSamples.store(0);
            coveredSamples_ = 0;
        }
        // Stream positions that went back (a stream placed anew behind the positions the pilot or
        // the stream before it played): the timing history starts over from them, or it would
        // file the new stream's packets under periods long past, or drop them.
        auto& history = config_.timingHistory;
        if (static_cast<std::int32_t>(static_cast<std::uint32_t>(lastStamp - playedBefore)) < -history.width)
            history.restartAt(lastStamp);
        history.reference.store(lastStamp);
        buffer_.readPos.exchange(static_cast<std::uint32_t>((std::uint64_t{readPos} + n) % m));
    }

    const std::uint32_t r = count - n;
    if (r == 0)
        return n;

    if (!buffer_.playingGenerated.load()) {
        // The ring has just run dry: fade the programme out into the pilot, which itself stays
        // steady because each entry carries the phase the writer's pilot stood at.
        if (n < fadeLength)
            config_.logger.log(LOG_DEBUG, "WARNING: Too little samples for proper fade out");
        fadeIntoPilot(block, n);
    }

    buffer_.playingGenerated.exchange(true);
    buffer_.generatedSamples.fetch_add(r);
    buffer_.silenceSamples.fetch_add(r);
    if (backupPlaying_)
        coveredSamples_ += r;
    for (std::uint32_t j = n; j < count; ++j) {
        advancePilot();
        block[j] = pilotSample(static_cast<float>(pilotPhase_));
        notePhase(at + j, static_cast<float>(pilotPhase_));
    }
    lastStamp = nextStamp(lastStamp, r);
    buffer_.lastPlayedStamp.store(lastStamp);

    config_.timingHistory.markSilence(lastStamp);
    config_.timingHistory.reference.store(lastStamp);
    return n;
}
