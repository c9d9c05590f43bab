#pragma once

#include <cstdint>

// One real FFT size, 2^order points, in the packed half-spectrum layout that every frequency-domain
// stage of the decoder works in: a transform of L real samples gives bins 0 to L/2 as L + 2 floats,
// bin k at float 2k (real part) and 2k + 1 (imaginary part); the imaginary parts of bin 0 and bin
// L/2 are zero. The forward transform is unscaled, the inverse divides by L, so an inverse after a
// forward returns the input.
//
// All plans are made in the constructor (deterministic estimates, so every run computes the same
// values); the transforms themselves allocate nothing, take no lock and never throw, so they may
// run on real-time threads. One object is used by one thread at a time: the inverse copies its
// input through a scratch spectrum of its own.
//
// Arrays handed to the transforms must be 16-byte aligned (every DSP buffer of the decoder is
// 64-byte aligned); a spectrum array holds at least L + 2 floats.
class RealFft {
public:
    static constexpr int minOrder = 1;
    static constexpr int maxOrder = 16;

    // order 1 to 16. Planning failures (out of memory) throw std::bad_alloc from here.
    explicit RealFft(int order);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int order() const noexcept { return order_; }
    std::uint32_t size() const noexcept { return size_; } // L = 2^order

    // L real samples to L + 2 floats; `in` is not changed.
    void forward(const float* in, float* out) const noexcept;
    // The same in place: `data` holds L real samples on entry and L + 2 floats on return.
    void forwardInPlace(float* data) const noexcept;
    // L + 2 floats to L real samples, divided by L; `in` is not changed, and the imaginary parts
    // of bin 0 and bin L/2 are taken as zero whatever `in` holds there.
    void inverse(const float* in, float* out) noexcept;
    // The same in place: the result overwrites the first L floats of `data`.
    void inverseInPlace(float* data) noexcept;

private:
    void scale(float* data) const noexcept;

    int order_;
    std::uint32_t size_;
    float* scratch_; // L + 2 floats, the inverse's copy of its input
    void* forwardPlan_;
    void* forwardInPlacePlan_;
    void* inversePlan_;
    void* inverseInPlacePlan_;
};
