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
    return s * buffer_.pilotGain.load(std::memory_order_relaxed);
}

void MpxOutputBufferReader::advancePilot() noexcept
{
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

void MpxOutputBufferReader::moveReadPosition(std::uint32_t ringLength, std::uint32_t count) noexcept
{
    const std::uint32_t m = ringLength;
    // Positions from before a shorter ring length are taken modulo the present one.
    const std::uint64_t current = buffer_.readPos.load() % m;
    // The stream the writer goes on writing meets the moved data one move distance further on,
    // where it plays on: a distance of whole repeats of the pilot's waveform (192 samples at
    // 192 kHz) keeps the pilot's phase there, where any other distance would step it by up to half
    // a cycle, half a hertz on the second's mean beside what the rate loop already asks.
    const auto rate = static_cast<std::uint32_t>(buffer_.outputRate);
    const std::int64_t repeat = rate / std::gcd(rate, 19'000u);
    std::int64_t distance = static_cast<std::int64_t>((buffer_.requestedReadPos.load() % m + m - current) % m);
    if (distance > m / 2)
        distance -= m;
    distance
        = static_cast<std::int64_t>(std::llround(static_cast<double>(distance) / static_cast<double>(repeat))) * repeat;
    const std::uint64_t requested
        = static_cast<std::uint64_t>((static_cast<std::int64_t>(current) + distance) % m + m) % m;
    config_.logger.log(LOG_DEBUG, "Moving read position as requested by writer - going to pos {}", requested);

    // Half the ring, taken from `count` entries after the old position, moves to `count` entries
    // after the new one; the copy runs in the direction that reads an overlapping source before it
    // is overwritten. The rest of the ring, the `count` entries at the new position among them,
    // is emptied: the block that performs the move is generated pilot, and the data that waited
    // after it follows.
    const std::uint64_t h = m / 2;
    const std::uint64_t d = (m + requested - current) % m;
    auto to = [&](std::uint64_t i) { return static_cast<std::uint32_t>((requested + count + i) % m); };
    auto from = [&](std::uint64_t i) { return static_cast<std::uint32_t>((current + count + i) % m); };
    if (d < h) {
        for (std::uint64_t i = h; i-- > 0;)
            buffer_.copyEntry(from(i), to(i));
    } else {
        for (std::uint64_t i = 0; i < h; ++i)
            buffer_.copyEntry(from(i), to(i));
    }
    for (std::uint64_t i = h; i < m; ++i)
        buffer_.markEmpty(to(i));

    buffer_.readPos.exchange(static_cast<std::uint32_t>(requested));
    buffer_.moveReadPos.exchange(false);
    buffer_.generatedSamples.store(0);
    if (buffer_.offsetChanged.exchange(false)) {
        // The writer placed the stream anew: what was generated before belongs to no report.
        buffer_.silenceSamples.store(0);
        silenceReportSuppressed_ = true;
    }
}

void MpxOutputBufferReader::reportSilence() noexcept
{
    if (const auto sink = config_.statusSink()) {
        const float ms
            = 1000.0f * static_cast<float>(buffer_.silenceSamples.load()) / static_cast<float>(buffer_.outputRate);
        sink->addSilence(ms, buffer_.lastPlayedStamp.load(), 0);
    }
}

std::uint32_t MpxOutputBufferReader::read(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept
{
    const std::int32_t step = stepRequest_;
    stepRequest_ = 0;
    if (step > 0)
        return skipAhead(block, count, blockStamp, static_cast<std::uint32_t>(step));
    if (step < 0) {
        pilotToInsert_ = static_cast<std::uint32_t>(-static_cast<std::int64_t>(step));
        insertFadePending_ = true;
    }
    if (pilotToInsert_ > 0)
        return insertPilot(block, count, blockStamp);
    return readRing(block, count, blockStamp);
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

std::uint32_t MpxOutputBufferReader::skipAhead(
    float* block, std::uint32_t count, std::uint64_t& blockStamp, std::uint32_t skip) noexcept
{
    const std::uint32_t m = buffer_.ringLength();
    const std::uint32_t readPos = buffer_.readPos.load() % m;
    const std::uint32_t written = buffer_.lastWritePosition() % m;
    const auto available = static_cast<std::uint64_t>((std::uint64_t{written} + m - readPos) % m);
    if (buffer_.playingGenerated.load() || buffer_.moveReadPos.load() || available < std::uint64_t{count} + skip) {
        config_.logger.log(LOG_DEBUG, "Step of {} samples dropped: {} samples buffered", skip, available);
        return readRing(block, count, blockStamp);
    }
    const std::uint32_t n = readRing(block, count, blockStamp);
    const std::uint32_t after = buffer_.readPos.load() % m;
    const auto landing = static_cast<std::uint32_t>((std::uint64_t{after} + skip) % m);
    // The block's last samples cross into those just before the landing point, so the samples
    // after it continue what the block ends with.
    const std::uint32_t fade = std::min(n, fadeLength);
    for (std::uint32_t i = 0; i < fade; ++i) {
        const MpxOutputBuffer::Entry e
            = buffer_.entry(static_cast<std::uint32_t>((std::uint64_t{landing} + m - fade + i) % m));
        if (e.stamp == MpxOutputBuffer::emptyStamp)
            continue;
        const float w = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
        float& sample = block[n - fade + i];
        sample = (1.0f - w) * sample + w * e.mpx;
    }
    for (std::uint32_t i = 0; i < skip; ++i)
        buffer_.markEmpty(static_cast<std::uint32_t>((std::uint64_t{after} + i) % m));
    buffer_.readPos.exchange(landing);
    buffer_.lastPlayedStamp.store(nextStamp(buffer_.lastPlayedStamp.load(), skip));
    config_.logger.log(LOG_DEBUG, "Skipped {} samples of the buffer to its target", skip);
    return n;
}

std::uint32_t MpxOutputBufferReader::insertPilot(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept
{
    if (buffer_.playingGenerated.load() || buffer_.moveReadPos.load()) {
        pilotToInsert_ = 0;
        return readRing(block, count, blockStamp);
    }
    if (insertFadePending_) {
        insertFadePending_ = false;
        const std::uint32_t n = readRing(block, count, blockStamp);
        if (n < count)
            pilotToInsert_ = 0; // ran dry: the dry-out plays pilot and keeps the delay
        else
            fadeIntoPilot(block, n);
        return n;
    }
    // The stream stands still while the pilot plays on; the block counts as whole, since nothing
    // is missing from it.
    blockStamp = nextStamp(buffer_.lastPlayedStamp.load(), 1);
    const std::uint32_t g = std::min(count, pilotToInsert_);
    for (std::uint32_t j = 0; j < g; ++j) {
        advancePilot();
        block[j] = pilotSample(static_cast<float>(pilotPhase_));
    }
    pilotToInsert_ -= g;
    if (g == count)
        return count;
    std::uint64_t restStamp = 0;
    return g + readRing(block + g, count - g, restStamp);
}

std::uint32_t MpxOutputBufferReader::readRing(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept
{
    bool moved = false;
    if (buffer_.moveReadPos.load()) {
        moveReadPosition(buffer_.ringLength(), count);
        moved = true;
    }
    const std::uint32_t placements = buffer_.placements.load();

    const std::uint32_t m = buffer_.ringLength();
    std::uint32_t readPos = buffer_.readPos.load() % m;
    const std::uint32_t written = buffer_.lastWritePosition() % m;
    const std::uint32_t available = static_cast<std::uint32_t>((std::uint64_t{written} + m - readPos) % m);
    const std::uint32_t n = std::min(available, count);
    std::uint64_t lastStamp = buffer_.lastPlayedStamp.load();
    blockStamp = nextStamp(lastStamp, 1);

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
        // Data played: the stream's own pilot plays from here.
        const auto dataPlayed = [&] {
            remembered = true;
            glideLeft_ = 0;
            glidePending_ = false;
            seenPlacements_ = placements;
        };
        // In runs of data up to the ring's end, which the buffer takes on a pointer of its own;
        // a hole between them is played here.
        std::uint32_t index = readPos;
        for (std::uint32_t j = 0; j < n;) {
            const std::uint32_t taken = buffer_.takeRun(index, std::min(n - j, m - index), block + j, last);
            if (taken > 0)
                dataPlayed();
            j += taken;
            index += taken;
            if (j < n && index < m) {
                const MpxOutputBuffer::Entry e = buffer_.entry(index);
                buffer_.markEmpty(index); // holes included
                if (e.stamp != MpxOutputBuffer::emptyStamp) {
                    // Filled by a late block between the two loads: played as data.
                    block[j] = e.mpx;
                    last = e;
                    dataPlayed();
                } else {
                    // A hole: the pilot continues from the last entry before it.
                    if (remembered)
                        takeRemembered();
                    advancePilot();
                    block[j] = pilotSample(static_cast<float>(pilotPhase_));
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
        if (silence > 0)
            buffer_.silenceSamples.fetch_add(silence);

        if (dataRead) {
            if (silenceReportPending_) {
                silenceReportPending_ = false;
                reportSilence();
            } else if (buffer_.silenceSamples.load() > 0 && !silenceReportSuppressed_) {
                reportSilence();
            }
            silenceReportSuppressed_ = false;
            buffer_.silenceSamples.store(0);
        }
        config_.timingHistory.reference.store(lastStamp);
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
    for (std::uint32_t j = n; j < count; ++j) {
        advancePilot();
        block[j] = pilotSample(static_cast<float>(pilotPhase_));
    }
    lastStamp = nextStamp(lastStamp, r);
    buffer_.lastPlayedStamp.store(lastStamp);

    config_.timingHistory.markSilence(lastStamp);
    config_.timingHistory.reference.store(lastStamp);
    return n;
}
