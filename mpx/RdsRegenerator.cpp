#include "mpx/RdsRegenerator.h"

#include "codec/Timestamp.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace {

// The ring coordinate of p: p - R * trunc(p / R); keeps the sign of p, so a coordinate a little
// before the ring start stays slightly negative.
double ringCoordinate(double p) noexcept
{
    constexpr double r = RdsRegenerator::ringSize;
    return p - r * std::trunc(p / r);
}

// A block's measured half-bit interval this far from nominal (samples) counts as a miss; history
// entries this close to the measurement join its mean.
constexpr float missTolerance = 0.25f;
constexpr float trackingTolerance = 0.2f;

// A stream-timed block makes at most its own length plus the largest bit-edge lag final; a span
// beyond that means the new write position lies before the old one (a block shorter than its
// edge lag, right after a restart): such a block makes nothing final.
constexpr std::uint32_t spanSlack = 256;

} // namespace

RdsRegenerator::RdsRegenerator(ZozuzoriInstanceConfig* config, const MpxSettings* settings, float sampleRate) noexcept
    : config_(config)
    , settings_(settings)
{
    std::fill(std::begin(ring_), std::end(ring_), 0.0f);
    std::fill(std::begin(intervalHistory_), std::end(intervalHistory_), sampleRate / bitRate * 0.5f);
}

RdsRegenerator::Mode RdsRegenerator::chooseMode(const CarriedRdsBits& bits, float streamLevel) const noexcept
{
    const float overrideLevel = std::max(minimumOverrideLevel, settings_->rdsOverrideLevel.load());
    const bool carried = bits.bitCount > 0;
    switch (settings_->rdsOverrideMode.load()) {
    case 2: return {streamLevel, true, false};
    case 3: return {streamLevel, true, carried};
    case 4: return {overrideLevel, true, false};
    case 5: return {overrideLevel, true, carried};
    default: return {streamLevel, false, true};
    }
}

std::int32_t RdsRegenerator::nextEncoderBit(float sampleRate) noexcept
{
    RdsBitSource* source = encoder.load(std::memory_order_acquire);
    if (source == nullptr)
        return 0;
    if (source->sampleRate() != sampleRate)
        source->setSampleRate(sampleRate);
    return source->nextBit() & 1;
}

void RdsRegenerator::place(double position, float value, bool dropOutside) noexcept
{
    if (!std::isfinite(position))
        return;
    const double whole = std::trunc(position);
    const auto fraction = static_cast<float>(position - whole);
    if (dropOutside && (whole < 0.0 || whole >= ringSize))
        return;
    const auto i = static_cast<std::uint32_t>(static_cast<std::int64_t>(whole) & (ringSize - 1));
    ring_[i] = value * (1.0f - fraction);
    ring_[(i + 1) & (ringSize - 1)] = value * fraction;
}

void RdsRegenerator::clearRing(std::uint64_t from, std::uint32_t count) noexcept
{
    count = std::min(count, ringSize);
    for (std::uint32_t j = 0; j < count; ++j)
        ring_[(from + j) & (ringSize - 1)] = 0.0f;
}

void RdsRegenerator::process(const CarriedRdsBits& bits, float streamLevel, std::uint64_t position,
    std::uint32_t sampleCount, float sampleRate) noexcept
{
    if (position != nextPosition_) {
        config_->logger.log(
            ZozuzoriLogger::LOG_DEBUG, "Resetting RDS generator, received {}, expected {}", position, nextPosition_);
        resetPending_ = true;
        readIndex_ = static_cast<std::uint32_t>(position & (ringSize - 1));
        available_ = 0;
        missCount_ = 0;
        readPosition_ = position;
        pendingOffset_ = 0.0f;
        diffState_ = 0;
        writePosition_ = position;
    }
    nextPosition_ = Timestamp::advance(position, sampleCount);

    const Mode mode = chooseMode(bits, streamLevel);
    if (mode.streamTimed)
        streamTimed(bits, mode, position, sampleCount, sampleRate);
    else
        freeRunning(mode, sampleCount, sampleRate);
    resetPending_ = false;
}

void RdsRegenerator::freeRunning(const Mode& mode, std::uint32_t sampleCount, float sampleRate) noexcept
{
    // Everything up to the block end becomes final, so everything up to it is cleared first (the
    // sample at writePosition keeps the second share of the previous block's last impulse).
    const auto distance = static_cast<std::uint32_t>(Timestamp::distance(nextPosition_, writePosition_));
    clearRing(writePosition_ + 1, distance);

    const float halfBit = sampleRate / bitRate * 0.5f;
    if (mode.level > 0.0f && halfBit > 0.0f) {
        const float amplitude = mode.level * halfBit;
        const std::uint32_t base = static_cast<std::uint32_t>(writePosition_ & (ringSize - 1));
        while (pendingOffset_ < static_cast<float>(sampleCount)) {
            float sign;
            if (halfToggle_) {
                halfToggle_ = false;
                sign = diffState_ == 1 ? -1.0f : 1.0f;
            } else {
                halfToggle_ = true;
                diffState_ ^= nextEncoderBit(sampleRate);
                sign = diffState_ == 1 ? 1.0f : -1.0f;
            }
            place(ringCoordinate(base + static_cast<double>(pendingOffset_)), sign * amplitude, false);
            pendingOffset_ += halfBit;
        }
        pendingOffset_ -= static_cast<float>(sampleCount);
    }
    available_ = std::min<std::uint32_t>(available_ + std::min(distance, ringSize), ringSize);
    writePosition_ = nextPosition_;
}

void RdsRegenerator::streamTimed(const CarriedRdsBits& bits, const Mode& mode, std::uint64_t position,
    std::uint32_t sampleCount, float sampleRate) noexcept
{
    const float bitsPerSample = bitRate / sampleRate;
    float t = bits.phase - std::floor(bits.phase);
    if (!std::isfinite(t))
        t = 0.0f;

    // The two half flags and the half of the bit the block ends in give the offset (in bits) of
    // the last bit edge and whether the carried bits' signs are flipped.
    const int a = bits.flag7 != 0 ? 1 : 0;
    const int b = bits.flag6 != 0 ? 1 : 0;
    const int u = t >= 0.5f ? 1 : 0;
    const float offset = 0.5f * static_cast<float>(a + b - u);
    const bool flip = ((a ^ b ^ u) & 1) != 0;

    // Distance from the last bit edge to the block end, in samples.
    const float x = (t + offset) / bitsPerSample;
    if (!std::isfinite(x) || std::abs(x) > 65'536.0f)
        return;
    const auto k = static_cast<std::int64_t>(std::round(x));
    const std::uint64_t newPosition = Timestamp::low(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(Timestamp::low(position)) + sampleCount - k));
    const auto span = static_cast<std::uint32_t>(Timestamp::distance(newPosition, writePosition_));
    if (span > sampleCount + spanSlack)
        return;
    clearRing(writePosition_, span);

    // Interval check against the nominal half bit; a block without bits always misses but is
    // never reported.
    const std::uint32_t bitCount = std::min<std::uint32_t>(bits.bitCount, 128);
    const float nominal = 0.5f / bitsPerSample;
    float measured = 0.0f;
    if (bitCount > 0)
        measured = resetPending_ ? nominal : static_cast<float>(span) / static_cast<float>(bitCount * 2);
    if (measured <= nominal - missTolerance || measured >= nominal + missTolerance) {
        if (missCount_ >= silentMisses && bitCount > 0)
            config_->logger.log(ZozuzoriLogger::LOG_WARNING, "RDS decoder: interval out of range");
        if (missCount_ < std::numeric_limits<std::int32_t>::max())
            ++missCount_;
    }
    float sum = measured;
    float members = 1.0f;
    for (const float e : intervalHistory_) {
        if (e >= measured - trackingTolerance && e <= measured + trackingTolerance) {
            sum += e;
            members += 1.0f;
        }
    }
    const float tracked = sum / members;
    intervalHistory_[historyIndex_] = measured;
    historyIndex_ = (historyIndex_ + 1) % historyLength;

    if (bitCount > 0) {
        // The block's bits share the distance from the previous edge to the new one; each bit is an
        // impulse pair a quarter and three quarters of a bit after its leading edge (a quarter bit
        // earlier for the encoder's bits).
        const float newEdge
            = static_cast<float>(newPosition & (ringSize - 1)) + (static_cast<float>(k) - x) - tracked / 2.0f;
        const auto step = static_cast<float>(
            ringCoordinate(static_cast<double>(ringSize) + newEdge - edgePosition_) / (2.0 * bitCount));
        const float amplitude = mode.level * tracked;
        const float shift = mode.encoderBits ? -step / 2.0f : 0.0f;
        for (std::uint32_t i = 0; i < bitCount; ++i) {
            bool d;
            if (mode.encoderBits)
                d = halfToggle_ != (nextEncoderBit(sampleRate) != 0);
            else
                d = bits.bit(i) != flip;
            halfToggle_ = d;
            const float s = d ? 1.0f : -1.0f;
            place(ringCoordinate(static_cast<double>((2.0f * i + 1.0f) * step + edgePosition_ + shift)), s * amplitude,
                true);
            place(ringCoordinate(static_cast<double>((2.0f * i + 2.0f) * step + edgePosition_ + shift)), -s * amplitude,
                true);
        }
        edgePosition_ = newEdge;
    }
    writePosition_ = newPosition;
    available_ = std::min<std::uint32_t>(available_ + span, ringSize);
}

std::uint32_t RdsRegenerator::takeOutput(float* destination, std::uint64_t* position) noexcept
{
    const std::uint32_t n = std::min(available_, maxTake);
    for (std::uint32_t j = 0; j < n; ++j)
        destination[j] = ring_[(readIndex_ + j) & (ringSize - 1)];
    readIndex_ = (readIndex_ + n) & (ringSize - 1);
    available_ -= n;
    *position = readPosition_;
    readPosition_ = Timestamp::advance(readPosition_, n);
    return n;
}
