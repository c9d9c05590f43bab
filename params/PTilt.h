#pragma once

#include "params/PFloat.h"

// The RC time constant of the output tilt correction in seconds, -5 to 5. The slider's middle
// holds the largest magnitudes (no correction above 4.5 s, and the item says so whether the
// correction is switched on or not) and its ends the smallest, negative on the left; the item
// shows the time in the unit that reads best ("RC|+1.000 s", "RC|+250.0 ms", "RC|-5,000 µs").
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
    std::string fieldText(int viewer) const override;
};
