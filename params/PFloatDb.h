#pragma once

#include "params/PFloat.h"

// A gain between 0.00001 and 1 (the volumes of the monitoring and demodulated outputs) shown,
// typed and slid in decibels: the slider is logarithmic, its bottom position stands for silence
// (0), and item texts show the level in dB next to the percentage.
class PFloatDb : public PFloat {
public:
    PFloatDb(Model* owner, std::int32_t id, float defaultValue, int digits, const ParamKey& key,
        const ParamName& section, const ParamName& keyName, const ParamItemList& items);

    void setMinimum(float x) override;
    void setMaximum(float x) override;
    PFloatDb& setLowEnd(float x, const char* text) override;
    PFloatDb& setHighEnd(float x, const char* text) override;
    // Logarithmic in the gain; 0 at the bottom.
    float sliderPosition(float v) const override;
    float sliderValue(float p) const override;
    // The smallest decibel steps across the slider: 10^digits x the span in dB.
    float stepCount() const override;
    void stepSizes(int& normal, int& normalDrag, int& fast) const override;

    // Item texts print two numbers: the level in dB (-100 for silence) and the shown number.
    std::optional<std::string> formatItem(int viewer, int item, float v) const override;
    bool acceptsKind() const override { return kind == ParamKinds::floatDb; }
    // The level in dB, -99 for silence.
    std::string fieldText(int viewer) const override;
    // A level typed in dB; refused outside the limits, and told to the operator with them.
    bool setFromText(std::string_view text, bool alreadyHashed) override;
    std::string typedRange() const override;

    float dbReference = 1.0F; // the gain shown as 0 dB
    // Base-2 logarithms of the four bounds, kept up to date by the bound setters.
    float logMinimum = 0.0F;
    float logMaximum = 0.0F;
    float logSliderMinimum = 0.0F;
    float logSliderMaximum = 0.0F;
    bool logScale = true;

private:
    void updateLogs() noexcept;
    // The gain relative to the reference as the texts show it.
    float relativeGain(float v) const noexcept;
    // The value as the field shows it: its level in dB, -99 for silence.
    std::string fieldNumber(float v) const;
};
