#include "params/PTilt.h"

#include "params/ItemFormat.h"
#include "params/NumberText.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cmath>

namespace {

// The tilt slider law: d = 1 - |2p - 1| / 2.425, magnitude 5 d^13 s (at least 5 ms), so the
// middle gives 5 s and both ends 5 ms.
constexpr double tiltSpan = 2.425;
constexpr double tiltExponent = 13.0;
constexpr double tiltMaximum = 5.0; // s
constexpr double tiltMinimum = 0.005; // s
constexpr float disabledAbove = 4.5F; // s

// A time constant in milliseconds as the item and the text field show it: tenths from 10 ms up,
// thousandths below (a time from the settings file may lie under the slider's 5 ms).
std::string milliseconds(float v)
{
    const double ms = static_cast<double>(v) * 1000.0;
    return fmt::sprintf(std::fabs(ms) >= 10.0 ? "%+.1f" : "%+.3f", ms);
}

} // namespace

PTilt::PTilt(Model* ownerModel, std::int32_t identifier, float initial, const ParamKey& shortKeyIn,
    const ParamName& sectionIn, const ParamName& keyNameIn, const ParamItemList& itemList)
    : PFloat(ownerModel, identifier, 7, -5.0F, 5.0F, 50.0F, initial, 6, 1.0F, shortKeyIn, sectionIn, keyNameIn,
        itemList, 1.0F)
{
    setMode(1);
}

bool PTilt::setValue(float v)
{
    return PFloat::setValue(v == 0.0F ? 5.0F : v);
}

std::optional<std::string> PTilt::formatItem(int, int item, float v) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    // The slider's middle: whatever the switch says, this time constant corrects nothing.
    const std::string part
        = std::fabs(static_cast<double>(v)) > disabledAbove ? "no correction (slider centre)" : milliseconds(v) + " ms";
    return ItemFormat::format(items.item[static_cast<std::size_t>(item)], ItemFormat::Arg{std::string_view(part)});
}

float PTilt::sliderPosition(float v) const
{
    const double a = (1.0 - std::pow(std::fabs(static_cast<double>(v)) / tiltMaximum, 1.0 / tiltExponent)) * tiltSpan;
    return static_cast<float>(v < 0.0F ? (1.0 - a) / 2.0 : (1.0 + a) / 2.0);
}

bool PTilt::setFromSlider(float position)
{
    const double b = 2.0 * position;
    const double d = 1.0 - std::fabs(b - 1.0) / tiltSpan;
    const double m = std::max(tiltMaximum * std::pow(d, tiltExponent), tiltMinimum);
    const auto v = static_cast<float>(b < 1.0 ? -m : m);
    if (!isInRange(v) || !setValue(v)) {
        return false;
    }
    commitUserEdit();
    return true;
}

bool PTilt::setFromText(std::string_view text, bool)
{
    // A text that is no number is refused: read as 0 it would switch the correction off on air.
    const std::optional<double> ms = NumberText::typedNumber(text);
    return takeTyped(text, ms ? static_cast<float>(*ms / 1000.0) : 0.0F, ms && std::isfinite(*ms));
}

std::string PTilt::fieldText(int) const
{
    if (std::fabs(current()) > disabledAbove) {
        return {};
    }
    std::string text = milliseconds(current());
    if (text.front() == '+') {
        text.erase(0, 1);
    }
    return text;
}

std::string PTilt::typedRange() const
{
    return fmt::format("{} to {} ms", minimum * 1000.0F, maximum * 1000.0F);
}

std::string PTilt::valueRange() const
{
    return fmt::format("{} to {} s", minimum, maximum);
}
