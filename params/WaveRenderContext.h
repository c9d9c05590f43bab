#pragma once

#include <array>
#include <cstdint>
#include <memory>

class BlackmanHarris;

// The web server's render scratch for the wave and MPX pictures, shared by every display of
// every request under the server's request mutex.
//
// A picture is not sent as pixels: for each column of the browser's canvas and each of four
// brightness levels it holds the topmost row (minColumn, 9999 for none) and the lowest row
// (maxColumn, 0 for none) that the trace reaches at that level. A point splats onto the 2 x 2
// pixels around it with bilinear weights quantised to levels 0 to 3 by levelTable.
class WaveRenderContext {
public:
    static constexpr int columnCount = 4096;
    static constexpr std::int32_t noMinimum = 9999;
    static constexpr std::int32_t noMaximum = 0;
    // The sample buffer never grows beyond this (40 s at 192 kHz).
    static constexpr std::int32_t maxBufferSamples = 7'680'000;

    // Fills the level table, empties every column and creates the analyser (a failed allocation
    // prints its message and leaves the spectrum without analyser).
    WaveRenderContext();
    ~WaveRenderContext();
    WaveRenderContext(const WaveRenderContext&) = delete;
    WaveRenderContext& operator=(const WaveRenderContext&) = delete;

    // Marks the 2 x 2 pixels of the point (x, y), both at least 0, at their levels.
    void plotPoint(float x, float y) noexcept;

    // Makes the sample buffer hold at least `samples` floats: a larger buffer of
    // min(samples + max(samples / 8, 32,768), 7,680,000) floats replaces it. On failure prints
    // "Memory allocation of size <bytes> failed." and leaves no buffer. True when it holds them.
    bool reserveSamples(std::int32_t samples);

    // Per sub-pixel position (vertical eighth, horizontal eighth): the levels of the pixel, the
    // one to its right, the one below and the one below right.
    std::array<std::array<std::array<std::uint8_t, 4>, 8>, 8> levelTable{};
    std::array<std::array<std::int32_t, columnCount>, 4> minColumn{};
    std::array<std::array<std::int32_t, columnCount>, 4> maxColumn{};
    std::array<std::int32_t, columnCount> markerMin{};
    std::array<std::int32_t, columnCount> markerMax{};
    // Columns the wave picture moved since the previous record, and the first column it sends.
    std::int32_t scroll = 0;
    std::int32_t startColumn = 0;

    float* samples = nullptr; // 64-byte aligned, owned; grows, never shrinks
    std::int32_t capacity = 0; // samples
    std::unique_ptr<BlackmanHarris> analyser;
};
