#pragma once

#include <array>

// Edge tapers of the prediction analyses: row t holds the two halves of a 2t-point Hamming
// window (0.54 - 0.46 cos), t samples at each end of a 32-entry row, 1.0 in between; row 0 is
// all ones. The sender derives its predictor from the same tapered frames, so these values must
// agree with it to the last bit: they are kept as data, not recomputed with the local cos.
namespace TaperWindows {

inline constexpr int rowCount = 17;
inline constexpr int rowLength = 32;
using Table = std::array<std::array<double, rowLength>, rowCount>;
using FloatTable = std::array<std::array<float, rowLength>, rowCount>;

// Double-precision rows as the double back-end uses them. Each half is evaluated from its own
// angle, so the two halves are not always exact mirror images in their last bit.
const Table& doubleRows() noexcept;

// Single-precision rows of the float back-end: the rising half of each double row rounded to
// the nearest float and mirrored into the falling half.
const FloatTable& floatRows() noexcept;

} // namespace TaperWindows
