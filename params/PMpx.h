#pragma once

#include "params/PWave.h"

// The MPX spectrum view: the spectrum of a window of the MPX history (a 4-term cosine-sum
// windowed FFT), drawn as one point per bin up to topFrequency. Its zoom is minus the number of
// samples analysed (8,192 for the MPX display); it takes no zoom steps and runs no trigger
// search.
class PMpx : public PWave {
public:
    static constexpr int maxWidth = 1024;
    static constexpr int maxHeight = 1023;

    PMpx(Model* owner, std::int32_t id, OldSamples* source, float zoom, const ParamKey& key = {},
        const ParamName& section = {}, const ParamName& keyName = {});

    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    // Columns drawn (the width word), height, then six words per column.
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;
    std::int32_t takeElapsed(int) override { return -1; }
    bool isDetailed() const override { return true; }

    // Draws the spectrum of the window `seconds` before the slot's mark into W columns and H
    // rows; returns the columns drawn (bins + 1 when they are fewer than the canvas, else W).
    std::int32_t computeSpectrum(WaveRenderContext& context, int slot, float seconds, int width, int height);

    std::int32_t topFrequency = 62000; // Hz: the highest frequency drawn
};
