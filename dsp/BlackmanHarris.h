#pragma once

#include "dsp/Audio.h"
#include "dsp/RealFft.h"
#include "foundation/AlignedNew.h"

#include <array>
#include <cstdint>
#include <memory>

// The windowed-FFT analyser behind the MPX spectrum display. It keeps a 4-term cosine-sum window
// (highest sidelobe about 98 dB down) for the current transform order, and forward real transforms
// for every order it supports, all made here so that neither setOrder nor a transform ever
// allocates or plans on a request path.
//
// The web server's spectrum drawing uses only setOrder, the window, sizeMask and hop and
// forwardRealFft on a block of its own. process() transforms the two channels held in
// spectrumBuffer; nothing in the system calls it yet.
//
// Transform output (forwardRealFft and process): the N/2 + 1 bins of an N-point transform as
// interleaved real and imaginary parts, unscaled, N + 2 floats, X_c = sum x_k e^(-2 pi i c k / N);
// the imaginary parts of bins 0 and N/2 are 0.
//
// Not thread-safe: one analyser serves one caller at a time (the web server uses its own under
// its request mutex).
class BlackmanHarris : public AlignedNew<BlackmanHarris>, public Audio {
public:
    static constexpr int minOrder = 1;
    // The window and both buffers hold 8,192 frames at most.
    static constexpr int maxOrder = 13;
    static constexpr int maxSize = 1 << maxOrder;
    static constexpr int windowCapacity = 4128;
    // The four cosine-sum coefficients; they sum to 1, so the window's peak approaches 1.
    static constexpr double a0 = 0.3635819;
    static constexpr double a1 = 0.4891775;
    static constexpr double a2 = 0.1365995;
    static constexpr double a3 = 0.0106411;

    // Starts at order 11 (2,048 points) with the ready flags clear. A failed buffer allocation
    // prints "Memory allocation of size <n> failed." and leaves an analyser whose valid() is
    // false and whose transforms do nothing.
    BlackmanHarris();
    ~BlackmanHarris() override;
    BlackmanHarris(const BlackmanHarris&) = delete;
    BlackmanHarris& operator=(const BlackmanHarris&) = delete;

    // Every buffer and transform exists.
    bool valid() const noexcept { return valid_; }

    // Sets the framing for 2^order points and recomputes the window, unless the order is the
    // current one (then nothing changes, even if overlapShift changed meanwhile). Orders outside
    // 1 to 13 are taken as the nearest of them. Returns the order in effect.
    int setOrder(int newOrder) noexcept;

    // Clears the ready flags; order, window and buffers stay.
    void reset() noexcept override;

    // Weights frames 0 to N - 1 of spectrumBuffer (channel A in float 0, channel B in float 2 of
    // each frame) with the window from both ends and replaces frames 0 to N/2 by the bins of both
    // channels: (Re A, Im A, Re B, Im B). Sets both ready flags.
    void process() noexcept override;

    // The forward real transform of the current size, in place: data (16-byte aligned) holds N
    // samples on entry and N + 2 floats (bins 0 to N/2) on return, so it must have room for
    // N + 2 floats.
    void forwardRealFft(float* data) noexcept;

    // The framing (order, size, sizeMask, half, halfMask, hop, overlapShift, historyBlock,
    // ringLength, writeIndex) is the Audio base's, re-framed in full by setOrder.

    bool readyA = false;
    bool readyB = false;

    // 8,192 frames of four floats: input (A, -, B, -), output (Re A, Im A, Re B, Im B).
    float* spectrumBuffer = nullptr;
    // 8,192 weighted pairs (A, B).
    float* packedBuffer = nullptr;
    // Window entries 0 to hop - 1; frame k and frame N - 1 - k take entry k.
    alignas(64) std::array<float, windowCapacity> window{};

private:
    void computeWindow() noexcept;

    bool valid_ = false;
    // Real and imaginary arrays of process(): room for a transform of the largest order.
    float* scratchA_ = nullptr;
    float* scratchB_ = nullptr;
    // One transform per order, made here so that no request path plans.
    std::array<std::unique_ptr<RealFft>, maxOrder + 1> transforms_;
};
