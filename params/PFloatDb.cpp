/*
 * Lays a gain out on a decibel scale for the slider, the text field and the item texts, while the
 * stored value stays a linear factor. The slider works on base-2 logarithms of its bounds, so each
 * change of a bound or end value must go through the setters, which refresh them. Typed levels are
 * converted back to a gain and handed to the base class, which stores and commits them or reports
 * the refusal.
 */
#include "params/PFloatDb.h"

#include "params/ItemFormat.h"
#include "params/NumberText.h"

#include <algorithm>
#include <cmath>

PFloatDb::PFloatDb(Model* ownerModel, std::int32_t identifier, float initial, int digitCount,
    const ParamKey& shortKeyIn, const ParamName& sectionIn, const ParamName& keyNameIn, const ParamItemList& itemList)
    : PFloat(ownerModel, identifier, ParamKinds::floatDb, 0.0F, 1.0F, 10.0F, initial, digitCount, 1.0F, shortKeyIn,
        sectionIn, keyNameIn, itemList, 100.0F)
{
    zeroAtBottom = true;
    // The base starts with a minimum of 0, whose logarithm is infinite; this raises it. Inside the
    // constructor the call reaches this class's own override.
    setMinimum(0.00001F); // -100 dB
    setMaximum(1.0F); // 0 dB
    updateLogs();
}

void PFloatDb::updateLogs() noexcept
{
    logMinimum = std::log2(minimum);
    logMaximum = std::log2(maximum);
    logSliderMinimum = std::log2(sliderMinimum);
    logSliderMaximum = std::log2(sliderMaximum);
}

void PFloatDb::setMinimum(float x)
{
    // The base goes first because it also derives the slider bound that updateLogs reads.
    PFloat::setMinimum(x);
    updateLogs();
}

void PFloatDb::setMaximum(float x)
{
    PFloat::setMaximum(x);
    updateLogs();
}

PFloatDb& PFloatDb::setLowEnd(float x, const char* text)
{
    PFloat::setLowEnd(x, text);
    updateLogs();
    return *this;
}

PFloatDb& PFloatDb::setHighEnd(float x, const char* text)
{
    PFloat::setHighEnd(x, text);
    updateLogs();
    return *this;
}

float PFloatDb::sliderPosition(float v) const
{
    if (v == 0.0F && zeroAtBottom) {
        return 0.0F;
    }
    const float span = logSliderMaximum - logSliderMinimum;
    if (!(span > 0.0F)) {
        return 0.0F;
    }
    const float logValue = v > 0.0F ? std::log2(v) : logSliderMinimum;
    // Equal decibel distances give equal slider distances: with bounds 0.00001 and 1, a gain of
    // 0.001 (-60 dB) sits at 0.4. A slider minimum of 0 makes this NaN, which the next line turns
    // into 0.
    const float p = (logValue - logSliderMinimum) / span;
    return std::isnan(p) ? 0.0F : std::clamp(p, 0.0F, 1.0F);
}

float PFloatDb::sliderValue(float p) const
{
    if (lowEndText != nullptr && p == 0.0F) {
        return lowEndValue;
    }
    if (highEndText != nullptr && p == 1.0F) {
        return highEndValue;
    }
    const float steps = stepCount();
    // The lowest half step stands for silence: with 1000 steps, positions below 0.0005 give 0.
    // That lies under the usual minimum, so setFromSlider takes it only when 0 is a low end value
    // with a text.
    if (zeroAtBottom && steps > 0.0F && p < 0.5F / steps) {
        return 0.0F;
    }
    if (p <= 0.0F) {
        return sliderMinimum;
    }
    if (p >= 1.0F) {
        return sliderMaximum;
    }
    return std::exp2(logSliderMinimum + p * (logSliderMaximum - logSliderMinimum));
}

float PFloatDb::stepCount() const
{
    // Bounds 0.00001 and 1 span 100 dB, so one digit gives 1000 steps. The floor of 0.000001 keeps
    // the ratio finite for a slider minimum of 0.
    const double span = 20.0
        * std::log10(static_cast<double>(sliderMaximum) / std::max(0.000001, static_cast<double>(sliderMinimum)));
    const double steps = std::round(std::pow(10.0, std::clamp(digits, 0, 9)) * span);
    if (!std::isfinite(steps) || steps < 0.0) {
        return 0.0F;
    }
    return static_cast<float>(std::min(steps, 2147483647.0));
}

void PFloatDb::stepSizes(int& normal, int& normalDrag, int& fast) const
{
    const auto r = static_cast<std::int64_t>(stepCount());
    // One step is 10^-digits dB, so the normal step is 0.1 dB with two digits, 0.5 dB with one and
    // 1 dB with none.
    if (digits >= 2) {
        normal = 10, normalDrag = r >= 5001 ? 50 : 10, fast = 100;
    } else if (digits == 1) {
        normal = 5, normalDrag = r >= 501 ? 5 : 1, fast = 10;
    } else {
        normal = 1, normalDrag = 1, fast = 5;
    }
}

float PFloatDb::relativeGain(float v) const noexcept
{
    // Without a positive reference the value counts as an offset from unity gain, so 0 shows as 0
    // dB.
    return dbReference > 0.0F ? v / dbReference : 1.0F + v;
}

std::optional<std::string> PFloatDb::formatItem(int viewer, int item, float v) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    // End values go to the base, which prints their text in place of the numbers.
    if ((lowEndText != nullptr && v <= lowEndLimit) || (highEndText != nullptr && v >= highEndLimit)) {
        return PFloat::formatItem(viewer, item, v);
    }
    const float g = relativeGain(v);
    double db = -100.0;
    if (g > 0.0F) {
        // The inner floor keeps the logarithm finite when factor and offset cancel the gain. A
        // gain of 0.5 prints about -6.02 as the first number and 50 as the second.
        db = std::max(-100.0, 20.0 * std::log10(std::max(1e-9, static_cast<double>(g * auxScale + displayOffset))));
    }
    const ItemFormat::Arg args[] = {db, static_cast<double>(shownNumber(v))};
    std::string text = ItemFormat::format(items.item[static_cast<std::size_t>(item)], args);
    cleanSignsOf(text);
    return text;
}

std::string PFloatDb::fieldNumber(float v) const
{
    const float d = relativeGain(v);
    double db = -99.0;
    if (d > 0.0F) {
        // Levels under -99 dB are shown as -99, so the default minimum of 0.00001 reads the same
        // as silence.
        db = std::max(-99.0, 20.0 * std::log10(static_cast<double>(d * auxScale + displayOffset)));
    }
    return ItemFormat::format(fieldConversionOf(items), ItemFormat::Arg{db});
}

std::string PFloatDb::fieldText(int) const
{
    return fieldNumber(current());
}

std::string PFloatDb::typedRange() const
{
    return rangeWithUnit(fieldNumber(minimum), fieldNumber(maximum));
}

bool PFloatDb::setFromText(std::string_view text, bool)
{
    const std::optional<double> db = NumberText::typedNumber(text);
    // With a reference of 1, a typed -20 becomes 10^-1 = 0.1.
    const auto v
        = db ? static_cast<float>((std::pow(10.0, *db / 20.0) * dbReference - displayOffset) / auxScale) : 0.0F;
    // The bounds are tested here as well, because takeTyped alone would also accept an end value
    // outside them.
    return takeTyped(text, v, db && std::isfinite(v) && minimum <= v && v <= maximum);
}
