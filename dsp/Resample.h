#pragma once

#include "dsp/ResampleRender.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numbers>

// The tables of a windowed-sinc resampler: a Hann window of 2n + 1 taps and the sinc function
// sampled every 1/256 from -1,032 to 1,032, in one block (2.1 MB: embed it in an object on the
// heap). The sinc table depends on nothing and is computed once; the window follows the
// half-width.
struct ResampleKernel {
    static constexpr std::int32_t windowEntries = 1'024;
    static constexpr std::int32_t sincStepsPerUnit = 256;
    static constexpr std::int32_t sincCentre = 264'192; // entry of sinc(0)
    static constexpr std::int32_t sincEntries = 2 * sincCentre;

    float window[windowEntries] = {};
    float sinc[sincEntries] = {};
    bool sincBuilt = false;

    // W[k] = 0.5 - 0.5 cos(pi (1 - |k - n| / (n + 1))) for k = 0 .. 2n: 1 at the centre tap and 0
    // one tap beyond each end, so no tap has weight 0.
    void buildWindow(std::int32_t n) noexcept
    {
        for (std::int32_t k = 0; k <= 2 * n; ++k) {
            const double i = std::abs(k - n);
            window[k] = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (1.0 - i / (n + 1.0))));
        }
    }

    void buildSinc() noexcept
    {
        if (sincBuilt)
            return;
        for (std::int32_t j = 0; j < sincEntries; ++j) {
            const double x = static_cast<double>(j - sincCentre) / sincStepsPerUnit;
            sinc[j]
                = j == sincCentre ? 1.0f : static_cast<float>(std::sin(std::numbers::pi * x) / (std::numbers::pi * x));
        }
        sincBuilt = true;
    }
};

// Plays a stream of frames (N channels each) at a continuously adjustable ratio of input frames
// consumed per output frame, so that a sound card whose clock cannot be changed follows another
// clock. Each output frame is the weighted sum of the 2n + 1 input frames around a fractional
// read position in a ring of 32,768 frames: the sinc at the true fractional distance (narrowed by
// `cutoff` when consuming faster than 1) times the window per tap, normalised so that the gain is
// 1 at every fractional position.
//
// The tap weights come from a polyphase table built at set-up: the normalised weights of every
// tap at 256 fractional positions (and the next whole one), interpolated linearly between the two
// phases around the read position, so that a frame costs a multiply-add per tap rather than a
// sinc look-up; the interpolated weights of normalised rows sum to 1 within a few roundings
// (1e-7), so that no frame divides by their sum. Each row carries the differences to the next
// one beside its weights, so that the interpolation subtracts nothing per frame. The table
// follows the cut-off: it is rebuilt (a few microseconds at the usual 13 taps) when the cut-off
// has moved by more than cutoffTolerance since it was built. The ring holds each channel apart
// and repeats its first slots after its end, so that every kernel reads one contiguous run
// (ResampleRender, built for two instruction sets).
//
// A caller works in steps: setRatio, framesNeeded(count), append exactly that many frames, then
// render(count). The ring is never tested for overrun: that protocol keeps what lies ahead of
// the read position near count x step + n, far below the ring's size. One thread only.
template <int N> class Resample {
public:
    static_assert(N >= 1);
    static constexpr std::uint32_t ringFrames = 32'768;
    static constexpr std::uint32_t ringMask = ringFrames - 1;
    static constexpr std::int32_t maxHalfWidth = 511; // 2 x 511 + 1 taps fit the window table
    static constexpr std::int32_t phases = 256; // table rows per input frame
    // A cut-off this close to the table's keeps the table: the sinc argument of tap t is then off
    // by at most |t - n| x 1e-5, a weight (sinc slope below 1.1) by 6.6e-5 at 6 taps out, within
    // what the single-precision tap positions cost before.
    static constexpr float cutoffTolerance = 1e-5f;

    explicit Resample(ResampleKernel& kernel) noexcept
        : kernel_(&kernel)
    {
    }
    Resample(const Resample&) = delete;
    Resample& operator=(const Resample&) = delete;

    // Sets the ratio from two rates, the half-width n = min(511, halfWidth / cutoff rounded),
    // returns both positions to 0 and builds the tables (the ring contents stay).
    void configure(float inputRate, float outputRate, std::int32_t halfWidth) noexcept
    {
        setRates(inputRate, outputRate);
        const double wanted = std::trunc(std::max(0, halfWidth) / static_cast<double>(cutoff) + 0.5);
        halfWidth_ = static_cast<std::int32_t>(std::min<double>(maxHalfWidth, wanted));
        readPosition_ = 0.0;
        writeIndex_ = 0;
        kernel_->buildWindow(halfWidth_);
        kernel_->buildSinc();
        buildPhases();
    }

    // Empties the ring and returns both positions to 0; ratio and tables stay.
    void clear() noexcept
    {
        for (auto& plane : ring_)
            std::fill(std::begin(plane), std::end(plane), 0.0f);
        readPosition_ = 0.0;
        writeIndex_ = 0;
    }

    void setRates(float inputRate, float outputRate) noexcept
    {
        if (inputRate > 0.0f && outputRate > 0.0f) {
            const float q = outputRate / inputRate;
            cutoff = std::min(1.0f, q);
            step = std::max(0.001f, 1.0f / q);
        } else {
            cutoff = 1.0f;
            step = 1.0f;
        }
    }

    // Input frames per output frame, kept to 0.5 .. 2; a ratio that is not a number plays 1:1.
    void setRatio(float ratio) noexcept
    {
        if (std::isnan(ratio)) {
            cutoff = 1.0f;
            step = 1.0f;
            return;
        }
        const float r = std::max(0.5f, std::min(2.0f, ratio));
        cutoff = std::min(1.0f, 1.0f / r);
        step = std::max(0.001f, r);
    }

    // Input frames to append so that render() can produce `count` frames: count x step less what
    // the ring holds beyond the kernel's right edge, plus 1.5, truncated. May be 0 or negative
    // after a disturbance of the ring; callers bound it by their buffer.
    std::int32_t framesNeeded(std::uint32_t count) const noexcept
    {
        double ahead = static_cast<double>(writeIndex_) - readPosition_ - halfWidth_;
        if (ahead < -16'384.0)
            ahead += ringFrames;
        if (ahead > 16'384.0)
            ahead -= ringFrames;
        const double s = step;
        return static_cast<std::int32_t>(std::trunc((count - ahead / s) * s + 1.5));
    }

    // Appends `count` interleaved frames of N channels.
    void append(const float* frames, std::uint32_t count) noexcept
    {
        for (int c = 0; c < N; ++c)
            appendPlane(c, frames + c, N, count);
        writeIndex_ = (writeIndex_ + count) & ringMask;
    }

    // Appends `count` samples to channel 0 (mono users never read the other channels).
    void appendMono(const float* samples, std::uint32_t count) noexcept
    {
        appendPlane(0, samples, 1, count);
        writeIndex_ = (writeIndex_ + count) & ringMask;
    }

    // Renders up to `count` interleaved frames; stops at the first frame whose kernel would reach
    // beyond the appended input. Returns the frames produced.
    std::uint32_t render(float* out, std::uint32_t count) noexcept { return run(out, count, N); }
    // The same for channel 0 alone, one sample per frame.
    std::uint32_t renderMono(float* out, std::uint32_t count) noexcept { return run(out, count, 1); }

    float cutoff = 1.0f; // scale of the sinc argument: 1, or 1 / ratio when consuming faster
    float step = 1.0f; // input frames per output frame, at least 0.001

    std::int32_t halfWidth() const noexcept { return halfWidth_; }
    std::uint32_t writeIndex() const noexcept { return writeIndex_; }
    double readPosition() const noexcept { return readPosition_; }

private:
    static_assert(N <= 2, "the rendering loop takes one or two channels");

    // Row p holds the weight of every tap for the fractional position p / phases: the window
    // times the sinc at the tap's distance, read from the kernel's sinc table, divided by the
    // row's sum; then the differences of row p + 1's weights from them (the weights of position
    // 1 only appear there).
    void buildPhases() noexcept
    {
        const std::int32_t n = halfWidth_;
        const std::int32_t taps = 2 * n + 1;
        const std::int32_t stride = paddedTaps(taps);
        const float* window = kernel_->window;
        const float* sinc = kernel_->sinc;
        double raw[2 * maxHalfWidth + 1];
        float previous[paddedTaps(2 * maxHalfWidth + 1)];
        for (std::int32_t p = 0; p <= phases; ++p) {
            const double frac = static_cast<double>(p) / phases;
            double sum = 0.0;
            for (std::int32_t t = 0; t < taps; ++t) {
                const double position
                    = ResampleKernel::sincStepsPerUnit * ((t - n - frac) * cutoff) + ResampleKernel::sincCentre;
                const auto k = static_cast<std::int32_t>(std::floor(position));
                const double f = position - k;
                const double value = sinc[k] * (1.0 - f) + sinc[k + 1] * f;
                raw[t] = value * window[t];
                sum += raw[t];
            }
            float* below = p > 0 ? phaseRow(p - 1, stride) + stride : nullptr;
            float* row = p < phases ? phaseRow(p, stride) : nullptr;
            for (std::int32_t t = 0; t < stride; ++t) {
                const float w = t < taps ? static_cast<float>(raw[t] / sum) : 0.0f; // padding weighs 0
                if (below != nullptr)
                    below[t] = w - previous[t];
                if (row != nullptr)
                    row[t] = w;
                previous[t] = w;
            }
        }
        tableCutoff_ = cutoff;
        tableTaps_ = taps;
    }

    float* phaseRow(std::int32_t p, std::int32_t stride) noexcept
    {
        return phaseTable_ + static_cast<std::size_t>(p) * 2 * static_cast<std::size_t>(stride);
    }

    std::uint32_t run(float* out, std::uint32_t count, int channels) noexcept
    {
        const std::int32_t taps = 2 * halfWidth_ + 1;
        if (tableTaps_ != taps || std::fabs(cutoff - tableCutoff_) > cutoffTolerance)
            buildPhases();
        ResampleRender r;
        r.table = phaseTable_;
        r.stride = paddedTaps(taps);
        r.halfWidth = halfWidth_;
        r.phases = phases;
        for (int c = 0; c < N; ++c)
            r.planes[c] = ring_[c];
        r.ringMask = ringMask;
        r.writeIndex = writeIndex_;
        r.step = step;
        return r.render(out, count, channels, readPosition_);
    }

    // Channel c's samples at `stride` apart into its ring, and into the repeat after its end for
    // the first slots.
    void appendPlane(int c, const float* samples, std::uint32_t stride, std::uint32_t count) noexcept
    {
        float* plane = ring_[c];
        std::uint32_t slot = writeIndex_;
        // In runs up to the ring's end, so that no sample needs a test of its slot.
        for (std::uint32_t m = 0; m < count;) {
            const std::uint32_t run = std::min(count - m, ringFrames - slot);
            const float* from = samples + static_cast<std::size_t>(m) * stride;
            if (stride == 1) {
                std::copy_n(from, run, plane + slot);
            } else {
                for (std::uint32_t k = 0; k < run; ++k)
                    plane[slot + k] = from[static_cast<std::size_t>(k) * stride];
            }
            if (slot < repeatedFrames)
                std::copy_n(plane + slot, std::min(run, repeatedFrames - slot), plane + ringFrames + slot);
            m += run;
            slot = (slot + run) & ringMask;
        }
    }

    // Taps rounded up to whole groups of eight lanes.
    static constexpr std::int32_t paddedTaps(std::int32_t taps) noexcept { return (taps + 7) & ~7; }
    // Slots repeated after the ring's end: a kernel starting at the last slot reads this far on.
    static constexpr std::uint32_t repeatedFrames = paddedTaps(2 * maxHalfWidth + 1);

    ResampleKernel* kernel_;
    float phaseTable_[static_cast<std::size_t>(phases) * 2 * paddedTaps(2 * maxHalfWidth + 1)] = {};
    float tableCutoff_ = -1.0f;
    std::int32_t tableTaps_ = 0;
    std::int32_t halfWidth_ = 0;
    std::uint32_t writeIndex_ = 0;
    double readPosition_ = 0.0;
    float ring_[N][ringFrames + repeatedFrames] = {};
};
