#include "dsp/Emphasis.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace {

int clampOrder(int order) noexcept
{
    return std::clamp(order, RealFft::minOrder, Emphasis::maxFftOrder);
}

// The design runs on a grid of at most 4,096 points per sample-rate span: larger frames take the
// response of that grid, resampled.
constexpr int maxDesignOrder = 12;

} // namespace

Emphasis::Emphasis(int fftOrder, float rate)
    : fftOrder(clampOrder(fftOrder))
    , fftSize(1 << this->fftOrder)
    , halfSize(fftSize / 2)
    , designOrder_(std::min(this->fftOrder, maxDesignOrder))
    // The design inverts a low-pass next to its zero at the top of the 8x band, which magnifies
    // the transforms' round-off a thousandfold: planned the same way everywhere, so that every
    // machine designs the same response whatever its wisdom.
    , designFft_(designOrder_ + 3, RealFft::Planning::estimated)
    , designGridFft_(designOrder_, RealFft::Planning::estimated)
    , frameFft_(this->fftOrder, RealFft::Planning::estimated)
{
    sampleRate = rate;
    frameTransform(this->fftOrder);
    std::fill(std::begin(complexResponse), std::end(complexResponse), 0.0f);
    setUnitResponse();
}

void Emphasis::setUnitResponse() noexcept
{
    for (int k = 0; k <= halfSize; ++k) {
        complexResponse[2 * k] = 1.0f;
        complexResponse[2 * k + 1] = 0.0f;
    }
    unitResponse_ = true;
}

void Emphasis::updateResponse() noexcept
{
    const float tau = timeConstant;
    const double ratio = static_cast<double>(tau) / cornerNumerator;
    const float z = static_cast<float>(ratio * ratio);
    const float fc = cornerNumerator / tau;
    // Exact comparisons: a NaN never matches, so it always falls through to the checks below.
    if (z == lastZeroCoefficient && sampleRate == lastSampleRate && fftSize == lastFftSize)
        return;
    lastZeroCoefficient = z;
    lastSampleRate = sampleRate;
    lastFftSize = fftSize;

    // The low-pass runs at 8 * sampleRate; its bilinear pre-warp tan(pi * fc / (8 * fs)) passes
    // pi/2 when fc reaches 4 * fs, where the design has no meaning.
    if (!(tau > 0.0f) || !(sampleRate > 0.0f) || !(fc < 4.0f * sampleRate)) {
        setUnitResponse();
        return;
    }

    float* w = complexResponse;
    const std::uint32_t d = std::uint32_t{1} << designOrder_; // D
    const std::uint32_t length = 8 * d; // L
    const std::uint32_t half = length / 2; // H
    std::fill(w, w + length + 2, 0.0f);

    const double pi = 3.141592653589793;
    const double t = std::tan(pi * fc / (8.0 * static_cast<double>(lastSampleRate)));
    const double a = t * (1.0 / (1.0 + t));
    const double b = (t - 1.0) * (1.0 / (1.0 + t));

    // A unit impulse in the middle, band-limited below half the sample rate (the top bin's real
    // part stays).
    w[half] = 1.0f;
    designFft_.forwardInPlace(w);
    std::fill(w + d, w + length, 0.0f);
    designFft_.inverseInPlace(w);

    // The inverse of y[n] = a (x[n] + x[n-1]) - b y[n-1].
    double xPrevious = 0.0;
    double yPrevious = 0.0;
    for (std::uint32_t n = 0; n < length; ++n) {
        const double x = w[n];
        const double y = (x + b * xPrevious - a * yPrevious) / a;
        w[n] = static_cast<float>(y);
        xPrevious = x;
        yPrevious = y;
    }

    // Band-limited again, this time with the top bin cleared as well.
    designFft_.forwardInPlace(w);
    std::fill(w + d, w + length + 1, 0.0f);
    designFft_.inverseInPlace(w);

    // Triangular taper around the centre, normalised to unit gain at 0 Hz, then rotated so that
    // the centre tap comes first.
    float s = 0.0f;
    for (std::uint32_t i = 0; i < half; ++i) {
        const float r = static_cast<float>(i) / static_cast<float>(half);
        w[i] = w[i] * r;
        w[half + i] = w[half + i] * (1.0f - r);
        s = s + w[i];
        s = s + w[half + i];
    }
    for (std::uint32_t n = 0; n < length; ++n)
        w[n] = w[n] / s;
    for (std::uint32_t i = 0; i < half; ++i)
        std::swap(w[i], w[half + i]);

    if (fftOrder == designOrder_) {
        // Bin k of the 8D-point transform at 8 * fs lies at k * fs / fftSize: the owner's bin k.
        designFft_.forwardInPlace(w);
    } else {
        // The response up to half the sample rate on a D-point grid, as D taps at the sample rate,
        // spread onto the owner's frame size (second half to the end of the frame, zeros between).
        designFft_.forwardInPlace(w);
        designGridFft_.inverseInPlace(w);
        const std::uint32_t frame = static_cast<std::uint32_t>(fftSize);
        std::copy_backward(w + d / 2, w + d, w + frame);
        std::fill(w + d / 2, w + frame - d / 2, 0.0f);
        frameFft_.forwardInPlace(w);
    }

    unitResponse_ = false;
    for (int k = 0; k <= halfSize; ++k) {
        if (!std::isfinite(w[2 * k]) || !std::isfinite(w[2 * k + 1])) {
            setUnitResponse();
            return;
        }
    }
}

void Emphasis::applyResponse(float* spectrum) const noexcept
{
    for (int k = 0; k <= halfSize; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        const float cr = complexResponse[2 * k];
        const float ci = complexResponse[2 * k + 1];
        spectrum[2 * k] = re * cr - im * ci;
        spectrum[2 * k + 1] = re * ci + im * cr;
    }
}
