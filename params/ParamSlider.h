#pragma once

#include <cstdint>

class Param;
class ParamTextfield;
class ReceivedValues;
class WordWriter;
struct UpdateContext;
struct UpdateRecord;

// The slider face of a numeric parameter: positions 0 (left end) to 1 (right end), a number of
// slider steps over the range, and three step sizes for key steps, drags and fast moves.
class ParamSlider {
public:
    explicit ParamSlider(Param& owningParam) noexcept
        : param(owningParam)
    {
    }
    virtual ~ParamSlider();
    ParamSlider(const ParamSlider&) = delete;
    ParamSlider& operator=(const ParamSlider&) = delete;

    // Normalised position (0 to 1) of the value copy a ParamValueKind names.
    virtual float position(std::int32_t valueKind) const = 0;
    // The live value equals the copy a ParamValueKind names.
    virtual bool isAtCopy(std::int32_t valueKind) const = 0;
    // Number of slider steps over the slider's range.
    virtual float stepCount() const = 0;
    // A slider position from a viewer: the value there is checked, set and committed.
    virtual bool setFromSlider(float position) = 0;
    virtual void stepSizes(int& normal, int& normalDrag, int& fast) const;

    // Re-reads the step count; when it changed, recomputes the step sizes. True on a change.
    bool refreshScale();
    // Three words: the step sizes, each at least 1.
    void writeSliderWords(WordWriter& words);
    // Commands 1 (drag: value 2 the position as float bits, value 3 the step mode) and 2
    // (steps: value 2 the number of steps as float bits, value 3 the step mode).
    bool readSliderCommand(const ReceivedValues& values, bool enabled);
    // The word commands of a numeric row: 1 and 2 move the slider, 3 is typed text.
    bool readNumericWords(
        const UpdateContext& context, const ReceivedValues& values, ParamTextfield& field, bool textAllowed);
    // Slider record: step count, live and stored positions in steps, the shown value and the
    // editable text.
    void writeSliderRecord(UpdateRecord& record, WordWriter& words, const ParamTextfield& field);

    Param& param;
    float range = -1.0F; // step count last seen by refreshScale; -1 before the first
    int steps_normal = 1;
    int steps_normal_drag = 1;
    int steps_fast = 10;
};
