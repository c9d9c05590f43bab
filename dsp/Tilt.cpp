#include "dsp/Tilt.h"

#include "platform/PopupSlot.h"

#include <cmath>

namespace {

// A state grown huge (a non-finite input got through) would keep the filter saturated; values
// this large are never reached by a signal within full scale.
constexpr float stateLimit = 4e27f;
constexpr float stateFloor = -3.9e27f;

float cleanState(float s) noexcept
{
    if (!(s > -stateLimit && s < stateLimit))
        return 0.0f; // also not a number
    if (s < stateFloor)
        return stateFloor;
    return s;
}

} // namespace

void Tilt::reset() noexcept
{
    rc = 5.0f;
    leak = 0.5f;
    state_[0] = 0.0f;
    state_[1] = 0.0f;
}

void Tilt::update() noexcept
{
    for (float& s : state_)
        s = cleanState(s);
    const double magnitude = std::fabs(static_cast<double>(rc));
    if (!(magnitude <= offAbove)) {
        a_ = 0.0;
        b_ = 0.0;
    } else {
        const double period = 1.0 / static_cast<double>(sampleRate);
        const double w = period / (period + magnitude);
        a_ = 1.0 - static_cast<double>(leak) * w;
        b_ = rc < 0.0f ? -w : w;
    }
    singleA_ = static_cast<float>(a_);
    singleB_ = static_cast<float>(b_);
}

void Tilt::process(float* samples, std::uint32_t frames, int channels) noexcept
{
    const int corrected = channels < maxChannels ? channels : maxChannels;
    bool strayInput = false;
    for (int c = 0; c < corrected; ++c) {
        float s = state_[c];
        float* x = samples + c;
        for (std::uint32_t i = 0; i < frames; ++i, x += channels) {
            const float t = singleA_ * s;
            const float in = *x;
            strayInput |= !(in >= -strayLimit && in <= strayLimit); // also not a number
            *x = in + t;
            s = singleB_ * in + t;
        }
        state_[c] = s;
    }
    // Something upstream went wrong: the operator's alert, dropped rather than waited for.
    if (strayInput)
        platform::setPopupAlert("TILT: GOT NAN INPUT.");
}
