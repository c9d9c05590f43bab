#include "dsp/RealFft.h"

#include <fftw3.h>

#include <cassert>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// The FFTW planner keeps global state: making and destroying plans is serialised process-wide.
// Executing a plan on new arrays is thread-safe and needs no lock.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

fftwf_plan asPlan(void* plan) noexcept
{
    return static_cast<fftwf_plan>(plan);
}

[[maybe_unused]] bool aligned16(const void* p) noexcept
{
    return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0;
}

} // namespace

RealFft::RealFft(int order)
    : order_(order)
    , size_(std::uint32_t{1} << order)
    , scratch_(nullptr)
    , forwardPlan_(nullptr)
    , forwardInPlacePlan_(nullptr)
    , inversePlan_(nullptr)
    , inverseInPlacePlan_(nullptr)
{
    if (order < minOrder || order > maxOrder)
        throw std::bad_alloc();
    const int n = static_cast<int>(size_);
    const std::size_t floats = size_ + 2;

    std::lock_guard<std::mutex> lock(plannerMutex());
    scratch_ = fftwf_alloc_real(floats);
    float* in = fftwf_alloc_real(floats);
    float* out = fftwf_alloc_real(floats);
    if (scratch_ == nullptr || in == nullptr || out == nullptr) {
        fftwf_free(in);
        fftwf_free(out);
        fftwf_free(scratch_);
        throw std::bad_alloc();
    }
    // FFTW_ESTIMATE plans without trying the arrays, so the same plan (and the same rounding) is
    // chosen on every run.
    const unsigned flags = FFTW_ESTIMATE;
    forwardPlan_ = fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(out), flags);
    forwardInPlacePlan_ = fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(in), flags);
    // The out-of-place inverse runs on the scratch copy, which it may destroy.
    inversePlan_ = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(scratch_), out, flags);
    inverseInPlacePlan_ = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in), in, flags);
    fftwf_free(in);
    fftwf_free(out);
    if (forwardPlan_ == nullptr || forwardInPlacePlan_ == nullptr || inversePlan_ == nullptr
        || inverseInPlacePlan_ == nullptr) {
        for (void* plan : {forwardPlan_, forwardInPlacePlan_, inversePlan_, inverseInPlacePlan_})
            if (plan != nullptr)
                fftwf_destroy_plan(asPlan(plan));
        fftwf_free(scratch_);
        throw std::bad_alloc();
    }
}

RealFft::~RealFft()
{
    std::lock_guard<std::mutex> lock(plannerMutex());
    fftwf_destroy_plan(asPlan(forwardPlan_));
    fftwf_destroy_plan(asPlan(forwardInPlacePlan_));
    fftwf_destroy_plan(asPlan(inversePlan_));
    fftwf_destroy_plan(asPlan(inverseInPlacePlan_));
    fftwf_free(scratch_);
}

void RealFft::forward(const float* in, float* out) const noexcept
{
    assert(aligned16(in) && aligned16(out));
    // An out-of-place real-to-complex plan leaves its input alone.
    fftwf_execute_dft_r2c(asPlan(forwardPlan_), const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(out));
}

void RealFft::forwardInPlace(float* data) const noexcept
{
    assert(aligned16(data));
    fftwf_execute_dft_r2c(asPlan(forwardInPlacePlan_), data, reinterpret_cast<fftwf_complex*>(data));
}

void RealFft::inverse(const float* in, float* out) noexcept
{
    assert(aligned16(out));
    std::memcpy(scratch_, in, (size_ + 2) * sizeof(float));
    scratch_[1] = 0.0f;
    scratch_[size_ + 1] = 0.0f;
    fftwf_execute_dft_c2r(asPlan(inversePlan_), reinterpret_cast<fftwf_complex*>(scratch_), out);
    scale(out);
}

void RealFft::inverseInPlace(float* data) noexcept
{
    assert(aligned16(data));
    data[1] = 0.0f;
    data[size_ + 1] = 0.0f;
    fftwf_execute_dft_c2r(asPlan(inverseInPlacePlan_), reinterpret_cast<fftwf_complex*>(data), data);
    scale(data);
}

void RealFft::scale(float* data) const noexcept
{
    // 1/L is a power of two: the scaling is exact.
    const float k = 1.0f / static_cast<float>(size_);
    for (std::uint32_t i = 0; i < size_; ++i)
        data[i] *= k;
}
