#include "codec/DecoderPostFilter.h"

namespace {

// Runaway state (or NaN) from a corrupt block is dropped; large negative values are only limited.
float guardValue(float v) noexcept
{
    if (v > -4e27f && v < 4e27f)
        return v < -3.9e27f ? -3.9e27f : v;
    return 0.0f;
}

double guardValue(double v) noexcept
{
    if (v > -4e27 && v < 4e27)
        return v < -3.9e27 ? -3.9e27 : v;
    return 0.0;
}

} // namespace

void DecoderPostFilter::beginBlock() noexcept
{
    previousInput = guardValue(previousInput);
    highEnvelope = guardValue(highEnvelope);
    bandEnvelope = guardValue(bandEnvelope);
    highPassState[0] = guardValue(highPassState[0]);
    highPassState[1] = guardValue(highPassState[1]);
}
