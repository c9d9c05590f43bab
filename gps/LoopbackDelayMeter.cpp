#include "gps/LoopbackDelayMeter.h"

#include "gps/GpsStatusRecord.h"

#include <algorithm>
#include <cmath>

namespace {

// The burst is a tone of period 8 samples: bin 16 of a 128-point transform.
constexpr int burstBin = 16;

// A 128-frame block holds the burst when its burst-bin magnitude reaches half the (slowly
// decaying) peak and stands well clear of the running average of all blocks (the burst fills one
// block in 2,048, so the average stays near the leakage of the sines).
constexpr float burstPeakDecay = 0.9999f;
constexpr float burstOverAverage = 12.0f;

// One stage of the phase cascade: the sine of `bin` cycles per 4,096 samples gives the delay
// modulo 2,048 / bin; each stage resolves the ambiguity of the next finer one.
struct CascadeStage {
    int bin;
    float scale; // samples per cycle of half the bin's period: 4,096 / bin
    float threshold;
    float step;
};
constexpr CascadeStage cascade[] = {
    {2, 2048.0f, 512.0f, 1024.0f},
    {4, 1024.0f, 256.0f, 512.0f},
    {8, 512.0f, 128.0f, 256.0f},
    {16, 256.0f, 64.0f, 128.0f},
    {32, 128.0f, 32.0f, 64.0f},
    {64, 64.0f, 16.0f, 32.0f},
    {128, 32.0f, 8.0f, 16.0f},
};

constexpr float twoPi = 6.2831855f;
constexpr double halfPi = 1.5707963267948966;

// The phase of a sine component, reduced to (-pi/2, pi/2]: atan(R / I). A delay of d samples
// turns sin(2 pi b n / 4,096) into a bin b of real part -(N/2) sin(theta) and imaginary part
// -(N/2) cos(theta), theta = 2 pi b d / 4,096, so R / I = tan(theta).
double sinePhase(float re, float im) noexcept
{
    if (std::fabs(re) < 1e-12f)
        return 0.0;
    if (im == 0.0f)
        return re > 0.0f ? halfPi : -halfPi;
    return std::atan(static_cast<double>(re) / static_cast<double>(im));
}

} // namespace

void LoopbackDelayMeter::makeReference(float* table) noexcept
{
    for (std::uint32_t i = 0; i < referenceLength; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < 8; ++j) {
            const float w = static_cast<float>(2.0 * M_PI / static_cast<double>(1u << (12 - j)));
            sum += std::sin(w * static_cast<float>(i));
        }
        table[i] = sum / 32.0f;
    }
    for (std::uint32_t i = 0; i < burstBlock; ++i)
        table[i] += std::sin(static_cast<float>(M_PI) * static_cast<float>(i) / 4.0f) / 16.0f;
}

LoopbackDelayMeter::LoopbackDelayMeter(std::uint32_t sampleRate_hz)
    : sampleRate_hz_(sampleRate_hz)
{
    std::fill(std::begin(burstHistory_), std::end(burstHistory_), -1);
}

void LoopbackDelayMeter::start(GpsStatusRecord& status) noexcept
{
    ringIndex_ = 0;
    position_ = 0;
    burstPeak_ = 0.0f;
    burstAverage_ = 0.0f;
    std::fill(std::begin(burstHistory_), std::end(burstHistory_), -1);
    burstHistoryIndex_ = 0;
    burstCentre_ = -1;
    delayFast_ = 0.0;
    delay_ = 0.0;
    stableCount_ = 0;
    status.loopbackLock = false;
    status.loopbackDelay = 0.0f;
    status.loopbackFirstEstimate = 0.0f;
    status.secondsSinceLoopbackPeak = 3600.0f;
}

void LoopbackDelayMeter::process(
    const float* input, std::uint32_t frames, int channels, int channel, GpsStatusRecord& status) noexcept
{
    if (channels < 2 || channel < 0 || channel >= channels || input == nullptr) {
        stableCount_ = 0;
        delayFast_ = 0.0;
        delay_ = 0.0;
        return;
    }
    const float rate = static_cast<float>(sampleRate_hz_);
    const std::int32_t startIndex = ringIndex_;
    float best = -1.0f;
    std::int32_t bestPosition = -1;
    for (std::uint32_t i = 0; i < frames; ++i) {
        ring_[ringIndex_] = input[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + channel];
        ringIndex_ = (ringIndex_ + 1) % static_cast<std::int32_t>(ringLength);
        position_ = (position_ + 1) % static_cast<std::int32_t>(referenceLength);
        if (ringIndex_ % static_cast<std::int32_t>(burstBlock) != 0)
            continue;
        // A 128-frame block aligned to the frame count has just completed.
        const std::int32_t blockStart = (ringIndex_ == 0 ? static_cast<std::int32_t>(ringLength) : ringIndex_)
            - static_cast<std::int32_t>(burstBlock);
        fft128_.forward(ring_ + blockStart, spectrum_);
        const float re = spectrum_[2 * burstBin];
        const float im = spectrum_[2 * burstBin + 1];
        const float g = std::sqrt(re * re + im * im);
        burstPeak_ = std::max(burstPeak_ * burstPeakDecay, g);
        burstAverage_ = 0.99f * burstAverage_ + 0.01f * g;
        if (g > 0.5f * burstPeak_ && g > burstOverAverage * burstAverage_ && g >= best) {
            best = g;
            bestPosition
                = (position_ - static_cast<std::int32_t>(burstBlock) + static_cast<std::int32_t>(referenceLength))
                % static_cast<std::int32_t>(referenceLength);
        }
    }

    if (bestPosition >= 0) {
        burstHistory_[burstHistoryIndex_] = bestPosition;
        burstHistoryIndex_ = (burstHistoryIndex_ + 1) % 16;
        const auto [lo, hi] = std::minmax_element(std::begin(burstHistory_), std::end(burstHistory_));
        if (*lo >= 0 && *hi - *lo <= static_cast<std::int32_t>(burstBlock))
            burstCentre_ = (*lo + *hi) / 2;
        status.loopbackFirstEstimate = static_cast<float>(bestPosition) / rate;
        status.secondsSinceLoopbackPeak = static_cast<float>(frames) / rate;
    } else {
        status.secondsSinceLoopbackPeak += static_cast<float>(frames) / rate;
    }

    if (frames >= ringLength || ringIndex_ < startIndex)
        fineReading(status);
}

void LoopbackDelayMeter::fineReading(GpsStatusRecord& status) noexcept
{
    fft4096_.forward(ring_, spectrum_);
    auto phase = [this](int bin) { return sinePhase(spectrum_[2 * bin], spectrum_[2 * bin + 1]); };

    float e = static_cast<float>(phase(1)) / twoPi * 4096.0f;
    float o = 0.0f;
    for (const CascadeStage& stage : cascade) {
        const float y = o + static_cast<float>(phase(stage.bin)) / twoPi * stage.scale;
        float next = o;
        if (y - e > stage.threshold)
            next = o - stage.step;
        else if (y - e < -stage.threshold)
            next = o + stage.step;
        e = y + next - o;
        o = next;
    }
    const float f = e; // the delay modulo 2,048

    // The value congruent to f modulo 2,048 next to the burst's position.
    const auto q = static_cast<float>(burstCentre_);
    const float k = std::trunc((q + 1024.0f - f) / 2048.0f);
    const float a = k * 2048.0f + f;
    if (burstCentre_ < 0 || std::fabs(q - a) > static_cast<float>(burstBlock)) {
        stableCount_ = 0;
        status.loopbackLock = false;
        return;
    }
    delayFast_ = 0.01 * a + 0.99 * delayFast_;
    // Consistent readings agree within 2 us.
    const float tolerance = static_cast<float>(sampleRate_hz_) / 500'000.0f;
    if (std::fabs(static_cast<float>(a - delayFast_)) < tolerance) {
        ++stableCount_;
        if (stableCount_ >= lockReadings) {
            status.loopbackLock = true;
            delay_ = delay_ == 0.0 ? static_cast<double>(a) : 0.01 * a + 0.99 * delay_;
            status.loopbackDelay = static_cast<float>(delay_ / sampleRate_hz_);
        } else {
            status.loopbackLock = false;
        }
    } else {
        stableCount_ = 0;
        status.loopbackLock = false;
    }
}
