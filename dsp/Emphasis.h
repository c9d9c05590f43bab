#pragma once

#include "dsp/Audio.h"
#include "dsp/RealFft.h"
#include "foundation/AlignedNew.h"

#include <cstdint>

// The high-tilt correction filter: the inverse of a first-order RC low-pass of time constant tau,
// the emphasis 1 + j*2*pi*f*tau, applied as a complex response per bin of its owner's frames. It
// lifts the top of the multiplex that a sound card's output filter rolls off.
//
// The response is designed as the exact inverse of a bilinear-transform low-pass running at eight
// times the sample rate, applied to an impulse band-limited below half the sample rate, then
// band-limited again, tapered by a triangle, normalised to unit gain at 0 Hz and taken to the
// owner's bin grid; it carries the emphasis's phase as well as its magnitude. The design is
// redone only when tau, the sample rate or the frame size changed.
//
// The owner frames the filter once (frame size and sample rate, at construction, where the
// transforms are planned), writes `timeConstant` before each use, calls updateResponse() and
// multiplies its frame's spectrum by applyResponse(). One thread uses the object. A block of the
// Audio family framed for its owner's transforms (frameTransform), with the owner's sample rate.
class Emphasis : public AlignedNew<Emphasis>, public Audio {
public:
    // Floats of the design's work area: 8 x 4,096 design taps plus the top bin.
    static constexpr std::uint32_t responseCapacity = 32'770;
    static constexpr int maxFftOrder = 13;
    // 10^6 / (2*pi) as a float: the corner frequency in Hz of a time constant in microseconds.
    static constexpr float cornerNumerator = 159154.9375f;

    // Frames the filter for transforms of 2^fftOrder points (1 to 13) at `sampleRate` Hz. The
    // defaults (2,048 points, rate 0) give a filter that designs nothing until reframed; an owner
    // always builds it with its own framing.
    explicit Emphasis(int fftOrder = 11, float sampleRate = 0.0f);
    Emphasis(const Emphasis&) = delete;
    Emphasis& operator=(const Emphasis&) = delete;

    // Designs `complexResponse` for the current `timeConstant` when tau, the sample rate or the frame
    // size changed since the last design; otherwise returns at once. A time constant so short that
    // the design's low-pass corner lies at or above four times the sample rate (about 0.21 us at
    // 192 kHz), or that is not a positive number, gets the unit response: its correction would be
    // below 0.1 dB in band, and the bilinear design breaks down there (division by zero near
    // 0.104 us).
    void updateResponse() noexcept;

    // Back to the time constant of construction, 25 us; the framing and the last design stay, so
    // the next updateResponse designs again only if that changed one of its inputs.
    void reset() noexcept override { timeConstant = 25.0f; }

    // Multiplies bins 0 to halfSize of a packed spectrum (fftSize + 2 floats) by the response.
    void applyResponse(float* spectrum) const noexcept;

    // True while the response in force is the unit response (see updateResponse).
    bool unitResponse() const noexcept { return unitResponse_; }

    const int fftOrder;
    const int fftSize; // 2^fftOrder
    const int halfSize; // fftSize / 2: the highest bin the owner uses

    float timeConstant = 25.0f; // tau in microseconds; written by the owner before every use

    // The inputs of the last design; -1 before the first.
    float lastZeroCoefficient = -1.0f; // (tau / cornerNumerator)^2, kept only to detect a change
    float lastSampleRate = -1.0f;
    int lastFftSize = -1;

    // After a design: bins 0 to halfSize of the response, (real, imaginary) pairs, bin k at
    // k * sampleRate / fftSize Hz. Before it: the design's work area.
    alignas(64) float complexResponse[responseCapacity + 30];

private:
    void setUnitResponse() noexcept;

    const int designOrder_; // min(fftOrder, 12)
    RealFft designFft_; // 8 * 2^designOrder points
    RealFft designGridFft_; // 2^designOrder points (used when fftOrder > 12)
    RealFft frameFft_; // 2^fftOrder points (used when fftOrder > 12)
    bool unitResponse_ = true;
};
