#include "mpx/MPXModulator.h"

#include "codec/KernelSet.h"
#include "codec/Timestamp.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

namespace {

using Row = float __attribute__((vector_size(16)));
using std::numbers::pi;

// The band stage's settings for the extra-resolution form of the left and right planes.
constexpr float resolutionThresholdScale = 0.9f;
constexpr float resolutionToleranceScale = 0.78f;
constexpr float resolutionFloorSlopeOffset = 0.38f;

// RDS data shaping: the cosine roll-off cos(pi f T / 4) of the RDS standard's biphase symbol
// (T = 1/1,187.5 s), falling to zero at 2,375 Hz, at -3 dB overall.
constexpr float rdsShapingEndHz = 2'375.0f;
constexpr float rdsShapingQuarterPeriodHz = 4'750.0f; // 4 x 1,187.5
constexpr double rdsShapingGain = 0.7071067811865476;

} // namespace

template <std::uint32_t N>
MPXModulator<N>::MPXModulator(
    ZozuzoriInstanceConfig* owner, const MpxSettings* settings, PilotPhaseTracker::NanosecondClock clock)
    : owner(owner)
    , rdsInputBuffer("MPXModulator.rdsInputBuffer", owner)
    , pilotPhaseBuffer("MPXModulator.pilotPhaseBuffer", owner)
    , pilot19Buffer("MPXModulator.pilot19Buffer", owner)
    , pilot38Buffer("MPXModulator.pilot38Buffer", owner)
    , pilot38ShiftedBuffer("MPXModulator.pilot38ShiftedBuffer", owner)
    , pilot57Buffer("MPXModulator.pilot57Buffer", owner)
    , mpxAudioFrameInputBuffer("MPXModulator.mpxAudioFrameInputBuffer", owner)
    , mpxOutputBuffer("MPXModulator.mpxOutputBuffer", owner)
    , phaseOutputBuffer("MPXModulator.phaseOutputBuffer", owner)
    , pilotGain(MpxSettings::initialPilotLevel)
    , tracker(owner, static_cast<double>(owner->sampleRate), clock)
    , settings_(settings)
    , planeGain_(static_cast<float>(owner->sampleRate) / static_cast<float>(MpxSettings::codecSampleRate))
    , bandFilter(owner->sampleRate)
    , peakFilter(owner->sampleRate)
    , emphasis(std::countr_zero(N), static_cast<float>(owner->sampleRate))
    , rdsFft_(std::countr_zero(2 * N))
    , frameFft_(std::countr_zero(N))
{
    for (std::uint32_t i = 0; i < tableSteps + 2; ++i) {
        const double x = static_cast<double>(i) / tableSteps;
        carrierTable[i][0] = static_cast<float>(std::sin(2.0 * pi * x));
        carrierTable[i][1] = static_cast<float>(std::sin(4.0 * pi * x));
        carrierTable[i][2] = static_cast<float>(std::sin(6.0 * pi * x));
        carrierTable[i][3] = static_cast<float>(std::sin(4.0 * pi * (x + 0.125)));
        carrier57ShiftedTable[i] = static_cast<float>(std::sin(6.0 * pi * x + pi / 2.0));
    }

    // The RDS shaping factors over the half spectrum of a 2N-point frame.
    std::fill(std::begin(rdsMask), std::end(rdsMask), 0.0f);
    const float binWidth = static_cast<float>(owner->sampleRate) / static_cast<float>(2 * N);
    const auto bins = static_cast<std::uint32_t>(std::ceil(rdsShapingEndHz / binWidth));
    for (std::uint32_t k = 0; k < bins && k <= N; ++k) {
        const float f = static_cast<float>(k) * binWidth;
        const float c = std::max(0.0f, std::cos(static_cast<float>(pi) * f / rdsShapingQuarterPeriodHz));
        const auto factor = static_cast<float>(rdsShapingGain * c);
        rdsMask[2 * k] = factor;
        rdsMask[2 * k + 1] = factor;
    }
    rdsMaskLength = static_cast<std::int32_t>((2 * bins + 7) & ~7u);

    // The same shaping as a response in time: the inverse of the factors (a real, even response
    // of the 2N-point circle), laid out from lag -(N - 1) to N - 1.
    std::fill(std::begin(rdsResponse), std::end(rdsResponse), 0.0f);
    for (std::int32_t lag = -static_cast<std::int32_t>(N - 1);
         sparseRdsSamples > 0 && lag < static_cast<std::int32_t>(N); ++lag) {
        double sum = 0.0;
        for (std::uint32_t k = 0; k <= N && 2 * k < static_cast<std::uint32_t>(rdsMaskLength); ++k) {
            const double weight = k == 0 || k == N ? 1.0 : 2.0;
            sum += weight * rdsMask[2 * k] * std::cos(pi * static_cast<double>(k) * lag / N);
        }
        rdsResponse[lag + N - 1] = static_cast<float>(sum / (2.0 * N));
    }

    std::fill(std::begin(blockPhases), std::end(blockPhases), 0.0f);
    for (auto& carrier : blockCarriers)
        std::fill(std::begin(carrier), std::end(carrier), 0.0f);
    std::fill(std::begin(windowFrame), std::end(windowFrame), 0.0f);
    std::fill(std::begin(rdsFrame), std::end(rdsFrame), 0.0f);
    std::fill(std::begin(rdsSpectrum), std::end(rdsSpectrum), 0.0f);
    for (float* a : {pilotGainRamp, phaseFrame, pilot19Frame, pilot38Frame, pilot57Frame, pilot38ShiftedFrame})
        std::fill(a, a + N, 0.0f);
    std::fill(std::begin(compositeFrame), std::end(compositeFrame), 0.0f);
}

template <std::uint32_t N> void MPXModulator<N>::reset(std::uint64_t position) noexcept
{
    streamResetPending = true;
    // Zeroing the output FIFO's samples matters: the first frame after the restart is
    // overlap-added onto what lies at the ring start, and the read-out then divides those samples
    // by the rising crossfade (up to 10^5): stale samples there would go out as full-scale clicks.
    rdsInputBuffer.reset();
    pilotPhaseBuffer.reset();
    pilot19Buffer.reset();
    pilot38Buffer.reset();
    pilot57Buffer.reset();
    mpxAudioFrameInputBuffer.reset();
    pilot38ShiftedBuffer.reset();
    mpxOutputBuffer.reset();
    phaseOutputBuffer.reset();
    outputPosition_ = position;
    expectedRdsPosition_ = position;
    fed_ = false;
    fadeInNext_ = false;
    tracker.noteDiscontinuity();
    ++resets_;
}

template <std::uint32_t N>
std::uint32_t MPXModulator<N>::bridgeGap(std::uint32_t gap, float peakLimit, float compositeGain) noexcept
{
    if (!fed_ || gap == 0)
        return 0;
    const std::uint32_t fill = std::min(gap, N);
    if (mpxAudioFrameInputBuffer.available() + fill > fifoCapacity)
        return 0;
    mpxAudioFrameInputBuffer.applyRamp(gapFadeSamples, gapFadeSamples, false);

    float* planes = windowFrame; // a work area that the next frame overwrites anyway
    for (std::uint32_t c = 0; c < MultiChannelSampleFifo::channelCount; ++c)
        std::fill_n(planes + std::size_t{c} * planeStride, fill, 0.0f);
    // The pilot runs on at the nominal rate from where the accumulator stands.
    const double step = tracker.pilotFrequency / tracker.sampleRate;
    const double start = tracker.pilotPhase;
    for (std::uint32_t i = 0; i < fill; ++i) {
        const double x = start + static_cast<double>(i) * step;
        blockPhases[i] = static_cast<float>(x - std::floor(x));
    }
    tracker.carryAcrossGap(fill);
    buildCarriers(fill);
    const bool queued = mpxAudioFrameInputBuffer.write(planes, fill) == fill
        && pilotPhaseBuffer.write(blockPhases, fill) == fill && pilot19Buffer.write(blockCarriers[0], fill) == fill
        && pilot38Buffer.write(blockCarriers[1], fill) == fill && pilot57Buffer.write(blockCarriers[2], fill) == fill
        && pilot38ShiftedBuffer.write(blockCarriers[3], fill) == fill;
    expectedAudioPosition_ = Timestamp::advance(expectedAudioPosition_, fill);
    if (!queued) {
        overflow();
        return 0;
    }
    // RDS silence up to the same position, so that every frame of the silence can be built.
    if (Timestamp::isLater(expectedAudioPosition_, expectedRdsPosition_)) {
        const auto rdsGap
            = static_cast<std::uint32_t>(Timestamp::distance(expectedAudioPosition_, expectedRdsPosition_));
        if (rdsGap > fifoCapacity - rdsInputBuffer.available()) {
            overflow();
            return 0;
        }
        std::fill(std::begin(rdsFrame), std::end(rdsFrame), 0.0f);
        for (std::uint32_t done = 0; done < rdsGap;) {
            const std::uint32_t n = std::min(rdsGap - done, primingChunk);
            if (rdsInputBuffer.write(rdsFrame, n) < n) {
                overflow();
                return 0;
            }
            done += n;
        }
        expectedRdsPosition_ = expectedAudioPosition_;
    }
    runFrames(peakLimit, compositeGain);
    fadeInNext_ = fill == gap;
    return fill;
}

template <std::uint32_t N> void MPXModulator<N>::overflow() noexcept
{
    owner->logger.log(ZozuzoriLogger::LOG_WARNING, "One or more modulator buffers too full... resetting state");
    reset(expectedAudioPosition_);
}

template <std::uint32_t N> void MPXModulator<N>::runFrames(float peakLimit, float compositeGain) noexcept
{
    while (modulate(peakLimit, compositeGain)) { }
}

template <std::uint32_t N>
void MPXModulator<N>::addAudio(std::uint64_t timestamp, const float* planes, std::uint32_t count, double targetPhase,
    std::uint64_t targetTimestamp, float peakLimit, float compositeGain) noexcept
{
    if (count > planeStride) {
        owner->logger.log(ZozuzoriLogger::LOG_ERROR,
            "MPXModulator: block of {} samples at {} exceeds the planes, taking {}", count, timestamp, planeStride);
        count = planeStride;
    }
    // A block longer than the carrier scratch goes in as consecutive blocks of at most 8,192.
    std::uint32_t done = 0;
    do {
        const std::uint32_t n = std::min(count - done, maxBlock);
        addAudioBlock(Timestamp::advance(timestamp, done), planes + done, n, targetPhase, targetTimestamp);
        runFrames(peakLimit, compositeGain);
        done += n;
    } while (done < count);
}

template <std::uint32_t N>
void MPXModulator<N>::addAudioBlock(std::uint64_t timestamp, const float* planes, std::uint32_t count,
    double targetPhase, std::uint64_t targetTimestamp) noexcept
{
    if (timestamp != expectedAudioPosition_) {
        owner->logger.log(ZozuzoriLogger::LOG_WARNING,
            "Received unexpected timestamp {} in modulator (expected {}), resetting", timestamp,
            expectedAudioPosition_);
        // The pilot continues as if the missing samples had been played (a jump backwards counts
        // as a jump forwards modulo 2^32).
        tracker.carryAcrossGap(static_cast<std::uint32_t>(Timestamp::distance(timestamp, expectedAudioPosition_)));
        reset(timestamp);
    }

    tracker.trackPilotPhase(timestamp, expectedAudioPosition_, blockPhases, count, targetPhase, targetTimestamp);

    bool queued = mpxAudioFrameInputBuffer.write(planes, count) == count;
    buildCarriers(count);
    if (queued) {
        queued = pilotPhaseBuffer.write(blockPhases, count) == count
            && pilot19Buffer.write(blockCarriers[0], count) == count
            && pilot38Buffer.write(blockCarriers[1], count) == count
            && pilot57Buffer.write(blockCarriers[2], count) == count
            && pilot38ShiftedBuffer.write(blockCarriers[3], count) == count;
    }
    expectedAudioPosition_ = Timestamp::advance(timestamp, count);
    if (!queued) {
        overflow(); // restarts at the end of the lost block, so the next block is continuous
        return;
    }
    fed_ = fed_ || count > 0;
    if (fadeInNext_ && count > 0) {
        fadeInNext_ = false;
        mpxAudioFrameInputBuffer.applyRamp(count, std::min(count, gapFadeSamples), true);
    }
}

template <std::uint32_t N> void MPXModulator<N>::buildCarriers(std::uint32_t count) noexcept
{
    const bool shifted = pilot57Shifted.load(std::memory_order_relaxed);
    const float* rdsColumn = shifted ? carrier57ShiftedTable : nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
        float p = blockPhases[i] * static_cast<float>(tableSteps);
        // Phases lie in [0, 1); the guard keeps every table index in range whatever happens.
        if (!(p >= 0.0f && p <= static_cast<float>(tableSteps)))
            p = 0.0f;
        const auto k = std::min(static_cast<std::uint32_t>(p), tableSteps);
        const float f = p - static_cast<float>(k);
        const float g = 1.0f - f;
        // A table row holds the four carriers at one phase: two rows give all four at once.
        Row below;
        Row above;
        std::memcpy(&below, carrierTable[k], sizeof below);
        std::memcpy(&above, carrierTable[k + 1], sizeof above);
        const Row c = below * g + above * f;
        blockCarriers[0][i] = c[0];
        blockCarriers[1][i] = c[1];
        blockCarriers[3][i] = c[3];
        blockCarriers[2][i] = rdsColumn != nullptr ? rdsColumn[k] * g + rdsColumn[k + 1] * f : c[2];
    }
}

template <std::uint32_t N>
void MPXModulator<N>::addRds(
    const float* samples, std::uint32_t count, std::uint64_t position, float peakLimit, float compositeGain) noexcept
{
    const std::uint64_t expected = expectedRdsPosition_;
    if (Timestamp::isLater(expected, position)) {
        if (!quietAfterSwitch)
            owner->logger.log(ZozuzoriLogger::LOG_WARNING, "Skipping RDS block {}, expected {}", position, expected);
        return;
    }
    if (Timestamp::isLater(position, expected)) {
        const auto gap = static_cast<std::uint32_t>(Timestamp::distance(position, expected));
        if (!quietAfterSwitch)
            owner->logger.log(ZozuzoriLogger::LOG_WARNING, "Priming RDS block {}, expected {}, priming {} samples",
                position, expected, gap);
        // Silence for a gap the FIFO cannot take would only fill it and then restart the
        // modulator anyway: restart at once.
        if (gap > fifoCapacity - rdsInputBuffer.available()) {
            overflow();
            return;
        }
        const std::uint32_t resets = resets_;
        std::uint32_t done = 0;
        while (done < gap) {
            const std::uint32_t n = std::min(gap - done, primingChunk);
            std::fill(std::begin(rdsFrame), std::end(rdsFrame), 0.0f);
            expectedRdsPosition_ = Timestamp::advance(expectedRdsPosition_, n);
            if (rdsInputBuffer.write(rdsFrame, n) < n) {
                overflow();
                return;
            }
            modulate(peakLimit, compositeGain);
            if (resets_ != resets)
                return;
            done += n;
        }
    }
    expectedRdsPosition_ = Timestamp::advance(expectedRdsPosition_, count);
    // A FIFO that takes only part of the block would leave the RDS running early against the
    // audio until the next restart: restart now instead.
    if (rdsInputBuffer.write(samples, count) < count) {
        overflow();
        return;
    }
    runFrames(peakLimit, compositeGain);
}

template <std::uint32_t N> inline void MPXModulator<N>::windowEdges(float* frame, const float* window) const noexcept
{
    for (std::uint32_t i = 0; i < overlap; ++i)
        frame[i] *= window[i];
    for (std::uint32_t i = N - overlap; i < N; ++i)
        frame[i] *= window[i];
}

template <std::uint32_t N> bool MPXModulator<N>::modulate(float peakLimit, float compositeGain) noexcept
{
    return activeKernelSet() != KernelSet::baseline ? modulateWide(peakLimit, compositeGain)
                                                    : modulateBaseline(peakLimit, compositeGain);
}

template <std::uint32_t N> bool MPXModulator<N>::modulateBaseline(float peakLimit, float compositeGain) noexcept
{
    return modulateWith(peakLimit, compositeGain);
}

template <std::uint32_t N> bool MPXModulator<N>::modulateWide(float peakLimit, float compositeGain) noexcept
{
    return modulateWith(peakLimit, compositeGain);
}

template <std::uint32_t N> inline bool MPXModulator<N>::shapeRdsSparse() noexcept
{
    // The regenerated RDS is a train of impulses, each split between two samples: a short frame
    // holds a few dozen non-zero samples, and adding the shaping response once per sample costs
    // less than the two transforms. A frame with more of them goes through the transforms.
    constexpr std::uint32_t maxSamples = sparseRdsSamples;
    if constexpr (maxSamples == 0)
        return false;
    std::uint32_t count = 0;
    for (std::uint32_t group = 0; group < N; group += 8) {
        Row low;
        Row high;
        std::memcpy(&low, rdsFrame + group, sizeof low);
        std::memcpy(&high, rdsFrame + group + 4, sizeof high);
        const auto zero = (low == 0.0f) & (high == 0.0f);
        std::uint64_t half[2];
        std::memcpy(half, &zero, sizeof half);
        if ((half[0] & half[1]) == ~std::uint64_t{0})
            continue;
        for (std::uint32_t j = group; j < group + 8; ++j) {
            if (rdsFrame[j] == 0.0f)
                continue;
            if (count == maxSamples)
                return false;
            rdsSamples[count++] = j;
        }
    }
    // Four samples per pass over the frame, added in their order: the sums round as one sample
    // per pass would.
    while (count % 4 != 0)
        rdsSamples[count++] = N; // a zero sample past the frame
    rdsFrame[N] = 0.0f;
    float* out = rdsSpectrum;
    std::fill(out, out + N, 0.0f);
    for (std::uint32_t n = 0; n < count; n += 4) {
        float v[4];
        const float* response[4];
        for (std::uint32_t k = 0; k < 4; ++k) {
            const std::uint32_t j = std::min(rdsSamples[n + k], N - 1);
            v[k] = rdsFrame[rdsSamples[n + k]];
            response[k] = rdsResponse + (N - 1 - j); // lag i - j at i
        }
        for (std::uint32_t i = 0; i < N; ++i)
            out[i] = (((out[i] + v[0] * response[0][i]) + v[1] * response[1][i]) + v[2] * response[2][i])
                + v[3] * response[3][i];
    }
    std::copy(out, out + N, rdsFrame);
    return true;
}

template <std::uint32_t N> inline bool MPXModulator<N>::modulateWith(float peakLimit, float compositeGain) noexcept
{
    // addAudio writes the shifted 38 kHz carrier last, after every other audio-side FIFO took the
    // whole block, so its fill stands for all of them.
    if (rdsInputBuffer.available() < N || pilot38ShiftedBuffer.available() < N)
        return false;
    // A frame that the output FIFOs cannot take would put the MPX samples and their phases out of
    // step (and the stream positions with them): restart instead.
    if (mpxOutputBuffer.available() + N > fifoCapacity || phaseOutputBuffer.available() + hop > fifoCapacity) {
        overflow();
        return false;
    }

    pilot19Buffer.read(pilot19Frame, N, hop);
    pilot38Buffer.read(pilot38Frame, N, hop);
    pilot57Buffer.read(pilot57Frame, N, hop);
    pilot38ShiftedBuffer.read(pilot38ShiftedFrame, N, hop);
    pilotPhaseBuffer.read(phaseFrame, hop, hop);
    rdsInputBuffer.read(rdsFrame, N, hop);
    readWindow(windowFrame, N, hop);

    const float* analysis = frameWindow.analysisWindow;
    float* plane[MultiChannelSampleFifo::channelCount];
    for (std::uint32_t c = 0; c < MultiChannelSampleFifo::channelCount; ++c) {
        plane[c] = windowFrame + c * planeStride;
        // A decoder fault must not spread through the transforms into the whole frame.
        for (std::uint32_t i = 0; i < N; ++i)
            if (!std::isfinite(plane[c][i]))
                plane[c][i] = 0.0f;
        windowEdges(plane[c], analysis);
    }

    // The enhanced form filters every plane twice: the extra-resolution (or mask-only) stage, then
    // the mask-only stage again; the second is the band mask once more on the first's spectrum.
    // The planes leave at the output level.
    const bool enhanced = settings_->enhancedStream.load(std::memory_order_relaxed);
    if (enhanced) {
        filterBands(plane[1], plane[4], resolutionThresholdScale, resolutionToleranceScale, resolutionFloorSlopeOffset,
            2, planeGain_);
        filterBands(plane[0], plane[3], resolutionThresholdScale, resolutionToleranceScale, resolutionFloorSlopeOffset,
            2, planeGain_);
        filterBands(plane[2], nullptr, 0.0f, 0.0f, 0.0f, 2, planeGain_);
    } else {
        for (std::uint32_t c = 0; c < 3; ++c)
            filterBands(plane[c], nullptr, 0.0f, 0.0f, 0.0f, 1, planeGain_);
    }

    // RDS shaping: the frame's RDS followed by N zeros, so the part of the shaping filter's
    // response that falls outside the frame lands in the zeros and is dropped; the frame edges
    // are left to the overlap windows. The inverse's 1/2N (a power of two: exact) goes with the
    // shaping factors.
    if (!shapeRdsSparse()) {
        std::fill(rdsFrame + N, rdsFrame + 2 * N, 0.0f);
        rdsFft_.forward(rdsFrame, rdsSpectrum);
        const auto maskLength = static_cast<std::uint32_t>(rdsMaskLength);
        constexpr float inverseLength = 1.0f / static_cast<float>(2 * N);
        for (std::uint32_t j = 0; j < maskLength; ++j)
            rdsSpectrum[j] *= rdsMask[j] * inverseLength;
        if (maskLength <= 2 * N)
            std::fill(rdsSpectrum + maskLength, rdsSpectrum + 2 * N + 1, 0.0f);
        rdsFft_.inverseUnscaledFrom(rdsSpectrum, rdsFrame);
    }
    windowEdges(rdsFrame, analysis);
    windowEdges(pilot19Frame, analysis);

    // The pilot fades in or out over one frame when the block's pilot switch changed.
    const float level = pilotGain.load(std::memory_order_relaxed);
    const bool on = pilotOn;
    constexpr float step = 1.0f / static_cast<float>(N);
    if (on && !pilotWasOn_) {
        for (std::uint32_t i = 0; i < N; ++i)
            pilotGainRamp[i] = std::min(static_cast<float>(i) * step, level);
    } else if (!on && pilotWasOn_) {
        for (std::uint32_t i = 0; i < N; ++i)
            pilotGainRamp[i] = std::min(static_cast<float>(N - i) * step, level);
    } else {
        std::fill(pilotGainRamp, pilotGainRamp + N, on ? level : 0.0f);
    }

    // (L + R)/2 + ((L - R)/2) sin 4 pi p + Q cos 4 pi p + pilot sin 2 pi p + RDS on 57 kHz;
    // rdsFrame keeps the pilot-and-RDS part for the limiter.
    for (std::uint32_t i = 0; i < N; ++i) {
        const float l = plane[0][i];
        const float r = plane[1][i];
        const float x = plane[2][i];
        const float mono = (l + r) * 0.5f;
        const float stereo = ((l - r) * 0.5f) * pilot38Frame[i];
        const float quadrature = x * pilot38ShiftedFrame[i];
        const float aux = pilotGainRamp[i] * pilot19Frame[i] + rdsFrame[i] * pilot57Frame[i];
        rdsFrame[i] = aux;
        compositeFrame[i] = ((mono + stereo) + quadrature) + aux;
    }
    pilotWasOn_ = on;

    limitPeaks(compositeFrame, rdsFrame, peakLimit, compositeGain, enhanced,
        settings_->limiterFlag.load(std::memory_order_relaxed));
    // The limiter holds each sample to the peak limit times its ceiling shape, which is sampled a
    // fraction of a sample off this frame's analysis window (a little higher over the tail), and
    // its spectral passes measure the audio part against a protected copy they corrected as well:
    // through the overlap-add either lets up to about 1 % above the limit. Holding every sample to
    // the limit times the analysis window (or to the pilot and RDS where those are larger) keeps
    // the sum of two overlapping frames within the limit, since their window products add to one.
    for (std::uint32_t i = 0; i < N; ++i) {
        const float bound = std::max(peakLimit * analysis[i], std::abs(rdsFrame[i]));
        compositeFrame[i] = std::clamp(compositeFrame[i], -bound, bound);
    }

    const bool tiltOn = settings_->highTiltOn.load(std::memory_order_relaxed);
    const float tiltRc = settings_->highTiltRc.load(std::memory_order_relaxed);
    if (tiltOn && tiltRc > 0.0f && std::isfinite(tiltRc)) {
        emphasis.timeConstant = tiltRc;
        emphasis.updateResponse();
        frameFft_.forwardInPlace(compositeFrame);
        emphasis.applyResponse(compositeFrame);
        frameFft_.inverseInPlace(compositeFrame);
    }

    windowEdges(compositeFrame, frameWindow.synthesisWindow);
    mpxOutputBuffer.writeSliding(compositeFrame, N, hop);
    phaseOutputBuffer.write(phaseFrame, hop);
    return true;
}

template <std::uint32_t N>
std::uint32_t MPXModulator<N>::readOutput(
    float* mpx, float* phase, std::uint64_t* position, std::uint32_t request) noexcept
{
    const std::uint32_t count = std::min({mpxOutputBuffer.available(), phaseOutputBuffer.available(), request});
    mpxOutputBuffer.read(mpx, count, count);
    phaseOutputBuffer.read(phase, count, count);
    if (streamResetPending && count > 0) {
        // The first frame after a restart had no predecessor to overlap with: its head left the
        // kernel weighted by the rising crossfade alone.
        const std::uint32_t head = std::min(count, overlap);
        for (std::uint32_t i = 0; i < head; ++i) {
            float v = mpx[i] * frameWindow.inverseWindowProduct[i];
            v = std::min(v, 1.0f);
            mpx[i] = std::max(v, -1.0f);
        }
    }
    *position = outputPosition_;
    outputPosition_ = Timestamp::advance(outputPosition_, count);
    return count;
}

template class MPXModulator<1'024>;
template class MPXModulator<8'192>;
