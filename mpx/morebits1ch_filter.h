#pragma once

#include <cstdint>

// The per-bin spectral magnitude limiter of the band stage's extra-resolution form: one pass over
// the packed half spectrum of a real frame of `frameLength` samples (bins 0 to frameLength/2).
// Each bin's magnitude m is lowered to max(floor, m - threshold), never raised, and its phase is
// kept.
//
// Pass 0 (passIndex 0) takes the input bins from `sourceSpectrum`, derives every bin's floor
// min(m, floorSlope * max(0, m - floorOffset)) and leaves it in `sourceSpectrum` (in both floats
// of the bin; the input spectrum is consumed), and writes the limited bins to `limited`. Later
// passes limit `limited` in place against the stored floors.
//
// Magnitudes are floored at 1e-5 (squared 1e-10), so a zero bin divides by nothing and stays
// zero. Both arrays hold at least frameLength + 2 floats. Exact arithmetic; the compiler
// vectorises the loop.
void morebits1ch_filter(float threshold, float floorOffset, float floorSlope, float* limited, std::int32_t frameLength,
    std::int32_t passIndex, float* sourceSpectrum) noexcept;
