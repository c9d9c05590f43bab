#pragma once

#include <cstdint>

// One real FFT size, 2^order points, in the packed half-spectrum layout that every frequency-domain
// stage of the decoder works in: a transform of L real samples gives bins 0 to L/2 as L + 2 floats,
// bin k at float 2k (real part) and 2k + 1 (imaginary part); the imaginary parts of bin 0 and bin
// L/2 are zero. The forward transform is unscaled, the inverse divides by L, so an inverse after a
// forward returns the input.
//
// All plans are made in the constructor: from the process's FFT wisdom where it holds a measured
// plan for the size (importWisdom, at start-up), otherwise estimated. Nothing is ever measured
// while a plan is made, so construction stays quick and its time bounded. Measured and estimated
// plans round differently (a few ulp per stage), never by more. The transforms themselves allocate
// nothing, take no lock and never throw, so they may run on real-time threads. One object is used
// by one thread at a time: the inverse copies its input through a scratch spectrum of its own.
//
// Arrays handed to the transforms must be 16-byte aligned (every DSP buffer of the decoder is
// 64-byte aligned); a spectrum array holds at least L + 2 floats.
class RealFft {
public:
    static constexpr int minOrder = 1;
    static constexpr int maxOrder = 16;

    // How the plans are made: from wisdom where it holds them, or always estimated (for a
    // computation whose result must not depend on the machine's wisdom, such as a design that
    // amplifies the transforms' round-off).
    enum class Planning { fromWisdom, estimated };

    // order 1 to 16. Planning failures (out of memory) throw std::bad_alloc from here.
    explicit RealFft(int order, Planning planning = Planning::fromWisdom);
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
    // inverseInPlace without the division: L times the inverse. For callers that fold 1/L into a
    // gain they apply to the spectrum anyway.
    void inverseInPlaceUnscaled(float* data) noexcept;

    // The out-of-place inverse without the copy and without the division: L times the inverse of
    // `spectrum` (L + 2 floats) in `out` (L floats, not overlapping it); `spectrum` is destroyed.
    void inverseUnscaledFrom(float* spectrum, float* out) noexcept;

    // True when all four plans of this object came from wisdom.
    bool fromWisdom() const noexcept { return fromWisdom_; }

    // Wisdom: measured plans for every size of this class, made once on the machine that runs the
    // program (at build or install time) and read at start-up. importWisdom adds the plans of a
    // wisdom file to the process's (false when the file is missing or unreadable; the plans are
    // then estimated); it affects objects constructed afterwards. writeWisdom measures the plans
    // of every order from minOrder to `highestOrder` (at most maxOrder) and writes the process's
    // wisdom to `path` (about 10 s of work up to order 15); forgetWisdom drops all wisdom of the
    // process.
    static bool importWisdom(const char* path) noexcept;
    static bool writeWisdom(const char* path, int highestOrder = maxOrder);
    static void forgetWisdom() noexcept;

private:
    void scale(float* data) const noexcept;

    int order_;
    std::uint32_t size_;
    float* scratch_; // L + 2 floats, the inverse's copy of its input
    void* forwardPlan_;
    void* forwardInPlacePlan_;
    void* inversePlan_;
    void* inverseInPlacePlan_;
    bool fromWisdom_ = false;
};
