#pragma once

#include "params/PFloat.h"

// The RC time constant of the output tilt correction in seconds, -5 to 5. The slider's middle
// holds the largest magnitudes (no correction above 4.5 s, and the item says so whether the
// correction is switched on or not) and its ends the smallest, negative on the left. The item and
// the text field show the time in milliseconds, the field the item's number ("+124.2 ms" and
// "124.2", "-5.000 ms" and "-5.000"), and a typed time is read in milliseconds; the settings file
// and the control API keep seconds.
class PTilt : public PFloat {
public:
    PTilt(Model* owner, std::int32_t id, float defaultValue, const ParamKey& key, const ParamName& section,
        const ParamName& keyName, const ParamItemList& items);

    // A time constant of exactly 0 is stored as 5 (no correction).
    bool setValue(float v) override;
    std::optional<std::string> formatItem(int viewer, int item, float v) const override;
    bool acceptsKind() const override { return kind == ParamKinds::tilt; }
    float sliderPosition(float v) const override;
    float stepCount() const override { return 10000.0F; }
    bool setFromSlider(float position) override;
    bool setFromText(std::string_view text, bool alreadyHashed) override;
    std::string fieldText(int viewer) const override;
    std::string typedRange() const override;
    std::string valueRange() const override;
};
