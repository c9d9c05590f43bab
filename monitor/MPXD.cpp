#include "monitor/MPXD.h"

#include "foundation/InstanceConfig.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace {

constexpr float pi = 3.1415927f;
constexpr float fullTurn = 6.2831855f; // 2 pi: radians of a full turn

// Loop weights follow the pilot power: full weight from a mean square of 1e-4 (a pilot of
// amplitude 0.014), proportionally less below; under 1e-7 (no pilot) the frequency is also drawn
// back towards 19 kHz, by at most 0.1 % of the distance per sample.
constexpr float fullWeightLevel = 0.0001f;
constexpr float pullLevel = 1e-7f;
constexpr float maxPull = 0.001f;
constexpr float levelKeep = 0.9999f;
constexpr float levelTake = 0.0001f;

// A phase or frequency outside this range after a frame can only be a number gone wrong: it
// restarts at 0 (values just inside are raised to at least the lower bound).
constexpr float stateLimit = 4e27f;
constexpr float stateFloor = -3.9e27f;

float carried(float v) noexcept
{
    return (v > -stateLimit && v < stateLimit) ? std::max(v, stateFloor) : 0.0f;
}

// min(1, q): 1 when 1 < q, else q (so a NaN stays NaN, as the loop's guards expect).
float atMostOne(float q) noexcept
{
    return std::min(q, 1.0f);
}

// The cycle fraction of a phase given as theta + pi (theta in -pi .. pi, possibly plus one step):
// (theta + pi) / 2pi + 0.5 is theta / 2pi + 1, so one subtraction brings it into 0 .. 1.
float cycles(float shiftedRadians) noexcept
{
    const float u = shiftedRadians * MPXD::invTwoPi + 0.5f;
    return u >= 1.0f ? u - 1.0f : u;
}

void multiplyEdges(float* block, const float* window) noexcept
{
    for (std::uint32_t i = 0; i < MPXD::overlap; ++i)
        block[i] *= window[i];
    for (std::uint32_t i = MPXD::hop; i < MPXD::frameSize; ++i)
        block[i] *= window[i];
}

} // namespace

MPXD::MPXD(ZozuzoriInstanceConfig* config)
    : inputBuffer("MPXD.inputBuffer", config)
    , pilotReconstructionBuffer("MPXD.pilotReconstructionBuffer", config)
    , leftReconstructionBuffer("MPXD.leftReconstructionBuffer", config)
    , rightReconstructionBuffer("MPXD.rightReconstructionBuffer", config)
    , pilotOutputBuffer("MPXD.pilotOutputBuffer", config)
    , rdsReconstructionBuffer("MPXD.rdsReconstructionBuffer", config)
    , quadReconstructionBuffer("MPXD.quadReconstructionBuffer", config)
    , fft_(12)
    , config_(config)
{
    // The references in double precision, stored as floats; t = 2 pi k / 4,096.
    const double twoPiDouble = 6.283185307179586;
    for (std::uint32_t k = 0; k < tableSteps + 2; ++k) {
        const double x = static_cast<double>(k) / tableSteps;
        harmonicTable[k] = {static_cast<float>(std::sin(twoPiDouble * x)),
            static_cast<float>(std::sin(2.0 * twoPiDouble * x)), static_cast<float>(std::sin(3.0 * twoPiDouble * x)),
            static_cast<float>(std::cos(2.0 * twoPiDouble * x))};
        cos3Table[k] = static_cast<float>(std::cos(3.0 * twoPiDouble * x));
    }
    audioMask.build(0, 16'500, 500, 0);
    pilotMask.build(18'675, 19'325, 150, 0);
    rdsMask.build(0, 2'375, 150, 0);
    std::fill(std::begin(deemphasisGain), std::end(deemphasisGain), 0.0f);
    for (float* block : {inputBlock, monoBlock, stereoBlock, pilotBlock, rdsBlock, rdsQuadratureBlock, quadBlock,
             leftBlock, rightBlock})
        std::fill_n(block, blockFloats, 0.0f);
    std::fill(std::begin(rawBlock), std::end(rawBlock), 0.0f);
    std::fill(std::begin(pilotPhaseBlock), std::end(pilotPhaseBlock), 0.0f);
}

bool MPXD::setSampleRate(std::uint32_t rate) noexcept
{
    if (rate < minSampleRate || rate > maxSampleRate) {
        if (config_ != nullptr)
            config_->logger.log(ZozuzoriLogger::LOG_ERROR,
                "MPXD: sample rate {} Hz not supported (only {} to {} Hz); the demodulated output stays silent", rate,
                minSampleRate, maxSampleRate);
        decoding_ = false;
        return false;
    }
    sampleRate = rate;
    audioMask.build(audioMask.lowEdgeHz, audioMask.highEdgeHz, audioMask.skirtHz, rate);
    pilotMask.build(pilotMask.lowEdgeHz, pilotMask.highEdgeHz, pilotMask.skirtHz, rate);
    rdsMask.build(rdsMask.lowEdgeHz, rdsMask.highEdgeHz, rdsMask.skirtHz, rate);

    // Single precision throughout, in this order, so that the constants are the same on every
    // machine.
    const auto fs = static_cast<float>(rate);
    pilotOmegaMin = (18'800.0f / fs) * fullTurn;
    pilotOmegaMax = fullTurn * (19'200.0f / fs);
    pilotOmegaNominal = ((19'000.0f / fs) * 2.0f) * pi;
    pilotOmega = pilotOmegaNominal;
    quadratureScale = 1.0f / (2.0f * std::sin(pilotOmegaNominal));
    decoding_ = true;
    return true;
}

std::int32_t MPXD::deemphasisModeFor(std::int32_t setting) noexcept
{
    return setting == 1 || setting == 2 ? setting : 0;
}

void MPXD::setDeemphasisMode(std::int32_t mode) noexcept
{
    deemphasisMode = deemphasisModeFor(mode);
    std::fill(std::begin(deemphasisGain), std::end(deemphasisGain), 0.0f);
    if (deemphasisMode == 0)
        return;
    const float c = deemphasisMode == 1 ? deemphasis50us : deemphasis75us;
    const float binWidth = static_cast<float>(sampleRate) * 0.000244140625f; // rate / 4,096, exact
    for (std::uint32_t k = 0; k <= frameSize / 2; ++k) {
        const float x = static_cast<float>(k) * binWidth;
        const float v = 1.0f + (c * x) * x;
        deemphasisGain[k] = 1.0f / std::sqrt(v);
    }
}

void MPXD::reset() noexcept
{
    for (auto* fifo : {&inputBuffer, &leftReconstructionBuffer, &rightReconstructionBuffer, &pilotOutputBuffer,
             &rdsReconstructionBuffer, &quadReconstructionBuffer})
        fifo->reset();
    pilotReconstructionBuffer.reset();
    pilotPhase = 0.0f;
    pilotOmega = pilotOmegaNominal;
    pilotHistory[0] = 0.0f;
    pilotHistory[1] = 0.0f;
    pilotLevel = initialPilotLevel;
    rdsUseQuadrature = false;
    framesRead_ = hop;
}

void MPXD::filterBand(const BandMask<frameSize>& mask, float* block) noexcept
{
    mask.apply(block);
    fft_.inverseInPlace(block);
}

bool MPXD::prepareFrame() noexcept
{
    if (inputBuffer.available() < frameSize)
        return false;
    inputBuffer.read(inputBlock, frameSize, hop);

    // A sample that is not a number would spread over the whole frame's spectrum and, through the
    // loop's power, stay for good: it is taken as silence. Each input sample is counted once, in
    // the part of the frame that the next frame does not read again.
    std::uint64_t bad = 0;
    for (std::uint32_t i = 0; i < frameSize; ++i) {
        if (!std::isfinite(inputBlock[i])) {
            inputBlock[i] = 0.0f;
            bad += i < hop ? 1 : 0;
        }
    }
    if (bad != 0)
        nonFiniteInputSamples_.fetch_add(bad, std::memory_order_relaxed);

    std::copy_n(inputBlock, hop, rawBlock);
    multiplyEdges(inputBlock, window.analysisWindow);
    std::copy_n(inputBlock, blockFloats, stereoBlock);
    std::copy_n(inputBlock, blockFloats, rdsBlock);
    std::copy_n(inputBlock, blockFloats, rdsQuadratureBlock);

    fft_.forwardInPlace(inputBlock);
    std::copy_n(inputBlock, blockFloats, monoBlock);
    filterBand(audioMask, monoBlock);
    return true;
}

void MPXD::reconstructPilot() noexcept
{
    std::copy_n(inputBlock, blockFloats, pilotBlock);
    filterBand(pilotMask, pilotBlock);
    multiplyEdges(pilotBlock, window.synthesisWindow);
    pilotReconstructionBuffer.writeSliding(pilotBlock, frameSize, hop);
    pilotReconstructionBuffer.read(pilotBlock, hop, hop);
}

void MPXD::trackPilotPhase() noexcept
{
    float theta = pilotPhase;
    float omega = pilotOmega;
    float x2 = pilotHistory[0];
    float x1 = pilotHistory[1];
    float p = pilotLevel;
    const float omega0 = pilotOmegaNominal;

    for (std::uint32_t n = 0; n < hop; ++n) {
        const float x = pilotBlock[n];
        // For a pilot A sin(psi), (x[n] - x[n-2]) / (2 sin omega0) is A cos(psi[n-1]); with
        // x[n-1] = A sin(psi[n-1]) the error is psi[n-1] - theta, theta being the phase carried
        // for sample n-1.
        const float d = (x - x2) * quadratureScale;
        const float c = std::cos(theta);
        const float s = std::sin(theta);
        const float a = (1.0f - atMostOne(p / pullLevel)) * maxPull;
        const float e = std::atan2(x1 * c - d * s, d * c + x1 * s);
        const float m = atMostOne(p / fullWeightLevel);

        // Upper clamp first, then the lower one: a frequency that is not a number ends at the
        // lower bound.
        const float w = ((1.0f - a) * omega + a * omega0) + (m * e) * pllIntegralGain;
        omega = std::max(pilotOmegaMin, std::min(w, pilotOmegaMax));

        // The correction is at most 0.01 pi per sample, so one wrap each way keeps -pi .. pi.
        float t = omega + ((m * e) * pllProportionalGain + theta);
        if (t < -pi)
            t = t + fullTurn;
        if (t > pi)
            t = t - fullTurn;
        theta = t;

        p = p * levelKeep + (levelTake * x) * x;
        x2 = x1;
        x1 = x;

        pilotPhaseBlock[n] = cycles(theta + pi);
        // The phase of the next sample: theta + omega stays below 3 pi, one subtraction suffices.
        pilotBlock[n] = cycles((theta + pi) + omega);
    }

    // A pilot sample that is not a number (an input beyond the float range can make one) would
    // enter the next frame's first phase errors: the carried samples restart at 0.
    pilotHistory[0] = std::isfinite(x2) ? x2 : 0.0f;
    pilotHistory[1] = std::isfinite(x1) ? x1 : 0.0f;
    pilotPhase = carried(theta);
    pilotOmega = carried(omega);
    // A power that is not a number would hold both loop weights at NaN, and every later phase
    // with them: it restarts at the construction value.
    if (std::isfinite(p) && p >= 0.0f) {
        pilotLevel = p;
    } else {
        pilotLevel = initialPilotLevel;
        pilotLevelRestarts_.fetch_add(1, std::memory_order_relaxed);
    }
    pilotOutputBuffer.write(pilotBlock, hop);
}

void MPXD::demodulate() noexcept
{
    // The last 1,024 positions are the next frame's first: their pilot is not complete yet, so
    // their phase runs on from the last tracked one at the tracked frequency.
    const float increment = pilotOmega * invTwoPi;
    float phase = 0.0f;
    for (std::uint32_t i = 0; i < frameSize; ++i) {
        if (i < hop) {
            phase = pilotPhaseBlock[i];
        } else {
            phase = phase + increment;
            if (phase >= 1.0f)
                phase -= 1.0f;
        }
        // A phase that is not a number (or outside a cycle) reads entry 0; the conversion below
        // then never sees a value it cannot represent.
        const float valid = phase >= 0.0f && phase < 1.0f ? phase : 0.0f;
        const float position = valid * static_cast<float>(tableSteps);
        const auto k = static_cast<std::uint32_t>(position); // 0 .. 4,096; entry k + 1 exists
        const float f = position - static_cast<float>(k);
        const float g = 1.0f - f;
        const HarmonicEntry& lo = harmonicTable[k];
        const HarmonicEntry& hi = harmonicTable[k + 1];
        const float sin2 = g * lo.sin2 + f * hi.sin2;
        const float sin3 = g * lo.sin3 + f * hi.sin3;
        const float cos2 = g * lo.cos2 + f * hi.cos2;
        const float cos3 = g * cos3Table[k] + f * cos3Table[k + 1];

        // Both 38 kHz products from the same windowed sample, each with the gain 2 that brings a
        // signal carried as D sin 2theta back as D.
        const float x = stereoBlock[i];
        quadBlock[i] = (2.0f * cos2) * x;
        stereoBlock[i] = (2.0f * sin2) * x;
        rdsBlock[i] = sin3 * rdsBlock[i];
        rdsQuadratureBlock[i] = cos3 * rdsQuadratureBlock[i];
    }
}

void MPXD::filterProducts() noexcept
{
    for (auto [block, mask] : {std::pair{stereoBlock, &audioMask}, std::pair{quadBlock, &audioMask},
             std::pair{rdsBlock, &rdsMask}, std::pair{rdsQuadratureBlock, &rdsMask}}) {
        fft_.forwardInPlace(block);
        filterBand(*mask, block);
    }
}

void MPXD::chooseRdsAxis() noexcept
{
    // Four lanes per sum; the order of the additions is free.
    float inPhase[4] = {};
    float quadrature[4] = {};
    for (std::uint32_t i = 0; i < frameSize; i += 4) {
        for (std::uint32_t l = 0; l < 4; ++l) {
            inPhase[l] += rdsBlock[i + l] * rdsBlock[i + l];
            quadrature[l] += rdsQuadratureBlock[i + l] * rdsQuadratureBlock[i + l];
        }
    }
    const float ei = (inPhase[0] + inPhase[1]) + (inPhase[2] + inPhase[3]);
    const float eq = (quadrature[0] + quadrature[1]) + (quadrature[2] + quadrature[3]);
    // Strict: equal energies, and a comparison with a NaN, keep the in-phase product.
    rdsUseQuadrature = eq > ei;
}

void MPXD::applyDeemphasis(float* block) noexcept
{
    fft_.forwardInPlace(block);
    for (std::uint32_t k = 0; k <= frameSize / 2; ++k) {
        block[2 * k] *= deemphasisGain[k];
        block[2 * k + 1] *= deemphasisGain[k];
    }
    fft_.inverseInPlace(block);
}

void MPXD::writeOutput(SampleFifo<float, fifoCapacity>& fifo, float* block) noexcept
{
    multiplyEdges(block, window.synthesisWindow);
    fifo.writeSliding(block, frameSize, hop);
}

void MPXD::finishFrame() noexcept
{
    for (std::uint32_t i = 0; i < frameSize; ++i) {
        leftBlock[i] = monoBlock[i] + stereoBlock[i];
        rightBlock[i] = monoBlock[i] - stereoBlock[i];
    }
    if (deemphasisMode != 0) {
        applyDeemphasis(leftBlock);
        applyDeemphasis(rightBlock);
    }
    writeOutput(leftReconstructionBuffer, leftBlock);
    writeOutput(rightReconstructionBuffer, rightBlock);
    writeOutput(rdsReconstructionBuffer, rdsUseQuadrature ? rdsQuadratureBlock : rdsBlock);
    writeOutput(quadReconstructionBuffer, quadBlock);
}

void MPXD::decodeSilence() noexcept
{
    // The input is consumed at the decoding pace and every output gets 3,072 samples of silence
    // (the pilot output phase 0), so that its readers keep their pace.
    if (inputBuffer.available() < frameSize)
        return;
    inputBuffer.read(inputBlock, frameSize, hop);
    std::copy_n(inputBlock, hop, rawBlock);
    std::fill_n(leftBlock, blockFloats, 0.0f);
    for (auto* fifo :
        {&leftReconstructionBuffer, &rightReconstructionBuffer, &rdsReconstructionBuffer, &quadReconstructionBuffer})
        fifo->writeSliding(leftBlock, frameSize, hop);
    pilotOutputBuffer.write(leftBlock, hop);
}

void MPXD::decode() noexcept
{
    if (!decoding_) {
        decodeSilence();
        return;
    }
    if (!prepareFrame())
        return;
    reconstructPilot();
    trackPilotPhase();
    demodulate();
    filterProducts();
    chooseRdsAxis();
    finishFrame();
}

std::uint32_t MPXD::processBlock(DecodedFrame* frames, std::uint32_t capacity) noexcept
{
    // A new frame only once the last one has been handed out, so that rawBlock still holds the
    // input of every position read below, whatever the caller's capacity.
    if (leftReconstructionBuffer.available() == 0) {
        const std::uint64_t before = leftReconstructionBuffer.writePos.load(std::memory_order_relaxed);
        decode();
        if (leftReconstructionBuffer.writePos.load(std::memory_order_relaxed) != before)
            framesRead_ = 0;
    }
    const std::uint32_t n = std::min({leftReconstructionBuffer.available(), maxFrames, capacity});
    if (n == 0)
        return 0;
    leftReconstructionBuffer.read(leftBlock, n, n);
    rightReconstructionBuffer.read(rightBlock, n, n);
    pilotOutputBuffer.read(pilotBlock, n, n);
    rdsReconstructionBuffer.read(rdsBlock, n, n);
    quadReconstructionBuffer.read(quadBlock, n, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t r = framesRead_ + i;
        frames[i]
            = {leftBlock[i], rightBlock[i], quadBlock[i], pilotBlock[i], rdsBlock[i], r < hop ? rawBlock[r] : 0.0f};
    }
    framesRead_ = std::min(hop, framesRead_ + n);
    return n;
}
