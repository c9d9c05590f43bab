#include "dsp/RealFft.h"

#include <fftw3.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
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

// The rigour the wisdom is measured with. FFTW_PATIENT finds plans a little faster still but
// takes minutes for the largest sizes; FFTW_MEASURE takes seconds.
constexpr unsigned wisdomRigour = FFTW_MEASURE;

// The four plans of one size, on arrays laid out as every RealFft's are; null entries where a
// plan could not be made with `flags`.
struct Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan forwardInPlace = nullptr;
    fftwf_plan inverse = nullptr;
    fftwf_plan inverseInPlace = nullptr;
};

// `scratch` is the out-of-place inverse's input (which it may destroy). Called under the planner
// mutex.
Plans makePlans(int n, float* in, float* out, float* scratch, unsigned flags) noexcept
{
    Plans p;
    p.forward = fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(out), flags);
    p.forwardInPlace = fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<fftwf_complex*>(in), flags);
    p.inverse = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(scratch), out, flags);
    p.inverseInPlace = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(in), in, flags);
    return p;
}

void destroy(Plans& p) noexcept
{
    for (fftwf_plan plan : {p.forward, p.forwardInPlace, p.inverse, p.inverseInPlace})
        if (plan != nullptr)
            fftwf_destroy_plan(plan);
    p = Plans{};
}

[[maybe_unused]] bool aligned16(const void* p) noexcept
{
    return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0;
}

} // namespace

RealFft::RealFft(int order, Planning planning)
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
    // Measured plans only where the wisdom holds them (FFTW_WISDOM_ONLY never measures);
    // otherwise FFTW_ESTIMATE, which plans without trying the arrays.
    Plans plans;
    if (planning == Planning::fromWisdom) {
        plans = makePlans(n, in, out, scratch_, wisdomRigour | FFTW_WISDOM_ONLY);
        fromWisdom_ = plans.forward != nullptr && plans.forwardInPlace != nullptr && plans.inverse != nullptr
            && plans.inverseInPlace != nullptr;
        if (!fromWisdom_) {
            destroy(plans);
            plans = makePlans(n, in, out, scratch_, FFTW_ESTIMATE);
        }
    } else {
        // An estimating planner still takes a measured plan from the wisdom it holds: the wisdom
        // is set aside while these plans are made, and taken back afterwards.
        char* wisdom = fftwf_export_wisdom_to_string();
        fftwf_forget_wisdom();
        plans = makePlans(n, in, out, scratch_, FFTW_ESTIMATE);
        if (wisdom != nullptr) {
            fftwf_import_wisdom_from_string(wisdom);
            std::free(wisdom);
        }
    }
    fftwf_free(in);
    fftwf_free(out);
    if (plans.forward == nullptr || plans.forwardInPlace == nullptr || plans.inverse == nullptr
        || plans.inverseInPlace == nullptr) {
        destroy(plans);
        fftwf_free(scratch_);
        throw std::bad_alloc();
    }
    forwardPlan_ = plans.forward;
    forwardInPlacePlan_ = plans.forwardInPlace;
    inversePlan_ = plans.inverse;
    inverseInPlacePlan_ = plans.inverseInPlace;
}

bool RealFft::importWisdom(const char* path) noexcept
{
    std::lock_guard<std::mutex> lock(plannerMutex());
    return path != nullptr && fftwf_import_wisdom_from_filename(path) != 0;
}

bool RealFft::writeWisdom(const char* path, int highestOrder)
{
    std::lock_guard<std::mutex> lock(plannerMutex());
    for (int order = minOrder; order <= std::min(highestOrder, maxOrder); ++order) {
        const int n = 1 << order;
        const auto floats = static_cast<std::size_t>(n) + 2;
        float* in = fftwf_alloc_real(floats);
        float* out = fftwf_alloc_real(floats);
        float* scratch = fftwf_alloc_real(floats);
        if (in == nullptr || out == nullptr || scratch == nullptr) {
            fftwf_free(in);
            fftwf_free(out);
            fftwf_free(scratch);
            throw std::bad_alloc();
        }
        // Measuring overwrites the arrays: nothing of value is in them.
        Plans plans = makePlans(n, in, out, scratch, wisdomRigour);
        const bool made = plans.forward != nullptr && plans.forwardInPlace != nullptr && plans.inverse != nullptr
            && plans.inverseInPlace != nullptr;
        destroy(plans);
        fftwf_free(in);
        fftwf_free(out);
        fftwf_free(scratch);
        if (!made)
            return false;
    }
    return fftwf_export_wisdom_to_filename(path) != 0;
}

void RealFft::forgetWisdom() noexcept
{
    std::lock_guard<std::mutex> lock(plannerMutex());
    fftwf_forget_wisdom();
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

void RealFft::inverseUnscaledFrom(float* spectrum, float* out) noexcept
{
    assert(aligned16(spectrum) && aligned16(out));
    spectrum[1] = 0.0f;
    spectrum[size_ + 1] = 0.0f;
    fftwf_execute_dft_c2r(asPlan(inversePlan_), reinterpret_cast<fftwf_complex*>(spectrum), out);
}

void RealFft::inverseInPlaceUnscaled(float* data) noexcept
{
    assert(aligned16(data));
    data[1] = 0.0f;
    data[size_ + 1] = 0.0f;
    fftwf_execute_dft_c2r(asPlan(inverseInPlacePlan_), reinterpret_cast<fftwf_complex*>(data), data);
}

void RealFft::scale(float* data) const noexcept
{
    // 1/L is a power of two: the scaling is exact.
    const float k = 1.0f / static_cast<float>(size_);
    for (std::uint32_t i = 0; i < size_; ++i)
        data[i] *= k;
}
