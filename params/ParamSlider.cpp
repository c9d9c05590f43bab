/*
 * Turns slider commands from a viewer into a new position and writes the slider's scale and state
 * back as words. A command is converted to a distance in whole steps, added to the live position,
 * snapped to a multiple of the step size and handed to setFromSlider as a fraction of the step
 * count. The step count and step sizes are cached in the object, so whatever uses the sizes calls
 * refreshScale first.
 */
#include "params/ParamSlider.h"

#include "params/Param.h"
#include "params/ParamTextfield.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/WordWriter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Slider arithmetic in whole steps; values from the wire can be anything, so every result is
// clamped before it becomes an integer.
std::int64_t roundHalfAway(double value) noexcept
{
    // Kept below the 64-bit limit of about 9.22e18, since llround has no defined result for a
    // value that does not fit.
    constexpr double limit = 4.0e18;
    return static_cast<std::int64_t>(std::llround(std::clamp(value, -limit, limit)));
}

std::int32_t truncatedInt32(float value) noexcept
{
    // NaN would pass through std::clamp unchanged, and converting it to an integer is undefined;
    // infinities give 0 here too, not an end value.
    if (!std::isfinite(value)) {
        return 0;
    }
    // Clamped as double because float cannot hold 2147483647 exactly: it would round up to
    // 2147483648, which no longer fits.
    const double clamped
        = std::clamp<double>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(clamped);
}

} // namespace

ParamSlider::~ParamSlider() = default;

void ParamSlider::stepSizes(int& normal, int& normalDrag, int& fast) const
{
    normal = 1;
    normalDrag = 1;
    fast = 10;
}

bool ParamSlider::refreshScale()
{
    // The first call with a count other than -1 finds a difference and computes the sizes; a NaN
    // count never compares equal, so it recomputes them on each call.
    const float count = stepCount();
    if (count == range) {
        return false;
    }
    range = count;
    stepSizes(steps_normal, steps_normal_drag, steps_fast);
    return true;
}

void ParamSlider::writeSliderWords(WordWriter& words)
{
    refreshScale();
    words.word(static_cast<std::uint32_t>(std::max(steps_normal, 1)));
    words.word(static_cast<std::uint32_t>(std::max(steps_normal_drag, 1)));
    words.word(static_cast<std::uint32_t>(std::max(steps_fast, 1)));
}

bool ParamSlider::readSliderCommand(const ReceivedValues& values, bool enabled)
{
    const std::int32_t command = values.at(1);
    if (!values.has(3)) {
        return false;
    }
    const float received = values.floatAt(2);
    const std::int32_t stepMode = values.at(3);
    // False means the command was malformed or the row is disabled; past this point the result is
    // true even when the value stays where it was.
    if (!std::isfinite(received) || !enabled) {
        return false;
    }
    refreshScale();
    const float n = range;
    if (n == 0.0F || !std::isfinite(n)) {
        return true;
    }
    // The sizes come from an overridable method; at least 1 keeps the modulo below from dividing
    // by zero.
    const int normal = std::max(steps_normal, 1);
    const int normalDrag = std::max(steps_normal_drag, 1);
    const int fast = std::max(steps_fast, 1);
    const float live = position(5);
    int step = 1;
    float d = 0.0F;
    if (command == 1) {
        const float offset = received - live;
        switch (stepMode) {
        case 0:
            step = normalDrag;
            d = n * offset;
            break;
        case 1:
            step = 1;
            // The offset is scaled by the drag size instead of the step count: with a drag size of
            // 5, an offset of 0.4 moves 2 steps, whatever the range.
            d = static_cast<float>(normalDrag) * offset;
            break;
        case 2:
            step = fast;
            d = n * offset;
            break;
        default:
            step = 1;
            d = n * offset;
            break;
        }
    } else {
        switch (stepMode) {
        case 1:
            step = 1;
            d = received;
            break;
        case 2:
            step = fast;
            d = received * static_cast<float>(fast);
            break;
        default:
            step = normal;
            d = received * static_cast<float>(normal);
            break;
        }
    }
    // A distance beyond the whole slider ends at an end anyway; bounding it keeps the
    // arithmetic finite.
    d = std::clamp(d, -(n + 1.0F), n + 1.0F);
    const float c = live * n;
    const std::int64_t a = roundHalfAway(c);
    std::int64_t b = roundHalfAway(c + d);
    if (b <= 0) {
        b = 0;
    } else if (static_cast<double>(b) >= n) {
        // The ends are handled before the snapping, so they stay reachable off the grid: with 95
        // steps and a step of 10, the right end is 95, not 90.
        b = roundHalfAway(n);
    } else if (b % step != 0) {
        const std::int64_t r = b % step;
        // Snapping goes down, except for a downward move of at least one whole step, which snaps
        // up towards the start. With a step of 10 from 42, one step up gives 52 and lands on 50;
        // one step down gives 32 and lands on 40, not 30.
        if (d < 0.0F && b <= a - step) {
            b += step - r;
        } else {
            b -= r;
        }
    }
    // Without a change in whole steps nothing is set, so a value lying between two steps is not
    // rounded by a tiny drag.
    if (b != a) {
        // Rounding a fractional step count can put b above n, for example 95 over 94.5, so the
        // quotient is clamped to 1.
        setFromSlider(std::clamp(static_cast<float>(b) / n, 0.0F, 1.0F));
    }
    return true;
}

bool ParamSlider::readNumericWords(
    const UpdateContext& context, const ReceivedValues& values, ParamTextfield& field, bool textAllowed)
{
    if (values.count() < 1) {
        return false;
    }
    const bool enabled = param.isEnabledAtLevel(context.viewer);
    switch (values.at(1)) {
    case 1:
    case 2: return readSliderCommand(values, enabled);
    case 3: {
        int position = 2;
        // A disabled row or a disallowed text still goes through the reader, but with apply false,
        // so nothing is set and the result is false.
        return field.readTextValues(values, position, enabled && textAllowed);
    }
    default: return false;
    }
}

void ParamSlider::writeSliderRecord(UpdateRecord& record, WordWriter& words, const ParamTextfield& field)
{
    // Taken before the test, so a forced or initial record takes the viewer's change mark as well.
    const bool changed = param.valueChangedFor.take(record.viewer);
    if (!changed && !record.forced && !record.initial) {
        return;
    }
    const float n = stepCount();
    words.int32(truncatedInt32(n));
    // Adding 0.5 before truncating rounds to the nearest step: 0.426 of 100 steps gives 43.1, sent
    // as 43.
    words.int32(truncatedInt32(position(5) * n + 0.5F));
    words.int32(truncatedInt32(0.5F + position(2) * n));
    words.text(field.shownValue(record.viewer).value_or(std::string()), ParamTextfield::maxSentText);
    words.text(field.isPassword() ? std::string() : field.fieldText(record.viewer), ParamTextfield::maxSentText);
}
