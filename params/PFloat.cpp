/*
 * Converts a bounded float setting between its stored value and its slider, text-field, item-text,
 * normalized and settings-text forms. Slider and typed input is turned into the stored unit,
 * checked with isInRange, snapped to an end value by setValue and then committed as a user edit.
 * Display and typing work on the scaled number, while valueText and parse work on the raw one. Two
 * pairs are inverses and must be changed together: sliderPosition with sliderValue, and
 * normalizedValue with fromNormalized. The setters for bounds and end values also refresh the
 * derived slider limits and announce the change.
 */
#include "params/PFloat.h"

#include "params/ItemFormat.h"
#include "params/NumberText.h"
#include "params/WordWriter.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The end limits lie a millionth of the end value inwards, so a value read back from its
// 9-decimal text still snaps; 0 and 1 are exact.
float inwards(float x, float direction) noexcept
{
    if (x == 0.0F || x == 1.0F) {
        return x;
    }
    // The absolute value keeps the shift pointing inwards for negative ends too: a low end of -100
    // gives a limit of -99.9999, not one below -100.
    return x + direction * std::fabs(x) * 0.000001F;
}

bool isOffOrNone(const char* text) noexcept
{
    return text != nullptr && (std::strcmp(text, "off") == 0 || std::strcmp(text, "none") == 0);
}

// "1.500$" gives "1.5", "2.000$" gives "2": the last '$' is removed with the trailing zeros and
// bare point of the number right before it.
void removeDollarMarker(std::string& text)
{
    const std::size_t dollar = text.rfind('$');
    if (dollar == std::string::npos) {
        return;
    }
    std::size_t end = dollar;
    std::size_t start = end;
    // Walks back from the marker over digits and points only, so a sign or label in front of the
    // number stays untouched.
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0 || text[start - 1] == '.')) {
        --start;
    }
    std::string number = text.substr(start, end - start);
    // Without a point the zeros are significant: "100$" becomes "100", not "1".
    if (number.find('.') != std::string::npos) {
        while (!number.empty() && number.back() == '0') {
            number.pop_back();
        }
        if (!number.empty() && number.back() == '.') {
            number.pop_back();
        }
    }
    text = text.substr(0, start) + number + text.substr(dollar + 1);
}

// True when text[from, to) holds only the given characters.
bool onlyChars(const std::string& text, std::size_t from, std::size_t to, const char* allowed)
{
    for (std::size_t i = from; i < to; ++i) {
        // strchr also finds the terminating null of `allowed`, so a null character in the text has
        // to be ruled out separately.
        if (std::strchr(allowed, text[i]) == nullptr || text[i] == '\0') {
            return false;
        }
    }
    return true;
}

// A zero shows no sign; a factor of exactly 1 shows no factor.
void cleanSigns(std::string& text)
{
    // The number a sign or factor applies to runs up to the next space after `from`, or the end.
    const auto numberEnd = [&text](std::size_t from) {
        const std::size_t end = text.find(' ', from);
        return end == std::string::npos ? text.size() : end;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' || text[i] == '-') {
            const std::size_t end = numberEnd(i + 1);
            // At least one character must follow, so a lone dash between blanks stays. "+0.0 dB"
            // becomes " 0.0 dB", but "-0.0%" keeps its sign because the '%' belongs to the run up
            // to the blank.
            if (end > i + 1 && onlyChars(text, i + 1, end, "0.")) {
                text[i] = ' ';
            }
        } else if ((text[i] == 'x' || text[i] == '/') && text.compare(i + 1, 3, " 1.") == 0) {
            // The factor's own blank is not its end: the number after it is.
            const std::size_t end = numberEnd(i + 4);
            // Tests only the decimals after "1.": "x 1.00" collapses to one blank, "x 1.50" stays.
            if (onlyChars(text, i + 4, end, "0")) {
                text.replace(i, end - i, " ");
            }
        }
    }
}

// The conversion the text field prints with: the first conversion of item 0 when it is a
// floating one ('s' taken as 'f'), else "%f".
std::string fieldConversion(const ParamItemList& items)
{
    if (items.count > 0) {
        if (auto conversion = ItemFormat::firstConversion(items.item[0])) {
            // A reference into the string, so changing 's' to 'f' here also changes the conversion
            // that is returned.
            char& c = conversion->back();
            if (c == 's') {
                c = 'f';
            }
            if (std::strchr("eEfFgG", c) != nullptr) {
                return *conversion;
            }
        }
    }
    return "%f";
}

} // namespace

// The slider bounds start equal to the value bounds and part from them only through the end
// values. The curve's sign is dropped, and the clamp to 30 digits keeps 10^digits within the range
// of a float.
PFloat::PFloat(Model* ownerModel, std::int32_t identifier, ParamKind paramKind, float min, float max, float scale,
    float initial, int digitCount, float curveIn, const ParamKey& shortKeyIn, const ParamName& sectionIn,
    const ParamName& keyNameIn, const ParamItemList& itemList, float displayScaleIn)
    : ValueParam<float>(ownerModel, identifier, paramKind, itemList, initial, shortKeyIn, sectionIn, keyNameIn)
    , ParamSlider(static_cast<Param&>(*this))
    , ParamTextfield(static_cast<Param&>(*this))
    , minimum(min)
    , maximum(max)
    , sliderMinimum(min)
    , sliderMaximum(max)
    , normScale(scale)
    , curve(std::fabs(curveIn))
    , displayScale(displayScaleIn)
    , digits(digitCount)
    , digitScale(static_cast<float>(std::pow(10.0, std::clamp(digitCount, 0, 30))))
{
}

void PFloat::cleanSignsOf(std::string& text)
{
    cleanSigns(text);
}

std::string PFloat::fieldConversionOf(const ParamItemList& items)
{
    return fieldConversion(items);
}

void PFloat::announce()
{
    // Marks the change for all viewers and queues it even when the value itself is the same,
    // because a new bound, factor or end text alters what is shown.
    valueChangedFor.setAll(true);
    queueChanged();
    lastSource.store(kindLive, std::memory_order_relaxed);
}

void PFloat::setAuxValue(float factor)
{
    if (factor == auxScale) {
        return;
    }
    auxScale = factor;
    announce();
}

void PFloat::setMinimum(float x)
{
    if (x == minimum) {
        return;
    }
    minimum = x;
    // With a low end text the slider never starts below the low end value: for an end of 0, a
    // minimum of -10 gives a slider start of 0, and a minimum of 5 gives 5.
    sliderMinimum = lowEndText != nullptr ? std::max(x, lowEndValue) : x;
    announce();
}

void PFloat::setMaximum(float x)
{
    if (x == maximum) {
        return;
    }
    maximum = x;
    sliderMaximum = highEndText != nullptr ? std::min(x, highEndValue) : x;
    announce();
}

PFloat& PFloat::setLowEnd(float x, const char* text)
{
    lowEndValue = x;
    lowEndLimit = inwards(x, 1.0F);
    // Only the pointer is kept, so the text must outlive this object; a string literal does.
    lowEndText = text;
    sliderMinimum = std::max(x, minimum);
    // Runs after the text is stored because the field width depends on the length of both end
    // texts.
    widgetHook();
    announce();
    return *this;
}

PFloat& PFloat::setHighEnd(float x, const char* text)
{
    highEndValue = x;
    // The limit lies below the end value here: an end of 100 gives 99.9999, and setValue turns
    // anything from there upwards into 100.
    highEndLimit = inwards(x, -1.0F);
    highEndText = text;
    sliderMaximum = std::min(x, maximum);
    widgetHook();
    announce();
    return *this;
}

float PFloat::sliderPosition(float v) const
{
    const float span = sliderMaximum - sliderMinimum;
    // Written as a negation so that a NaN span also ends here, along with an empty or reversed
    // one, before the division.
    if (!(span > 0.0F)) {
        return 0.0F;
    }
    float x = (v - sliderMinimum) / span;
    if (!(x > 0.0F)) {
        x = 0.0F;
    }
    // The inverse of the power law in sliderValue. With bounds 0 to 100 and a curve of 2, the
    // value 25 gives x = 0.25 and position 0.5.
    float b = std::pow(x, 1.0F / curve);
    if (curve > 5.0F) {
        // Widen the low part of steep sliders in stages.
        if (b < 0.75F) {
            // Each stage squares the position relative to its threshold, so 0 and the threshold
            // stay fixed and the mapping has no jump. Here 0.6 becomes 0.8 x 0.8 x 0.75 = 0.48.
            b = (b / 0.75F) * (b / 0.75F) * 0.75F;
        }
        if (curve > 15.0F && b < 0.5F) {
            b = (2.0F * b) * (2.0F * b) * 0.5F;
        }
        if (b < 0.25F) {
            b = (4.0F * b) * (4.0F * b) * 0.25F;
        }
        if (curve > 15.0F && b < 0.125F) {
            b = (8.0F * b) * (8.0F * b) * 0.125F;
        }
    }
    return std::clamp(b, 0.0F, 1.0F);
}

float PFloat::sliderValue(float p) const
{
    // The end values are returned directly because they may lie outside the slider bounds: with a
    // minimum of 1 and a low end of 0, the bottom position gives 0, not 1.
    if (lowEndText != nullptr && p <= 0.0F) {
        return lowEndValue;
    }
    if (highEndText != nullptr && p >= 1.0F) {
        return highEndValue;
    }
    // Undoes the stages of sliderPosition with square roots, in the opposite order and with the
    // same thresholds. Position 0.48 goes back to sqrt(0.64) x 0.75 = 0.6. Changing a stage,
    // threshold or the order on one side only would make the slider jump after a move.
    if (curve > 5.0F) {
        if (curve > 15.0F && p < 0.125F) {
            p = std::sqrt(8.0F * p) * 0.125F;
        }
        if (p < 0.25F) {
            p = std::sqrt(4.0F * p) * 0.25F;
        }
        if (curve > 15.0F && p < 0.5F) {
            p = std::sqrt(2.0F * p) * 0.5F;
        }
        if (p < 0.75F) {
            p = std::sqrt(p / 0.75F) * 0.75F;
        }
    }
    return sliderMinimum + std::pow(p, curve) * (sliderMaximum - sliderMinimum);
}

bool PFloat::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    return readNumericWords(context, values, *this, true);
}

void PFloat::writeWords(const UpdateContext&, UpdateRecord& record, WordWriter& words)
{
    writeSliderRecord(record, words, *this);
}

void PFloat::writeWidgetWords(WordWriter& words)
{
    writeSliderWords(words);
    writeFieldWords(words);
}

void PFloat::widgetHook()
{
    // The format as written, not as printed: "%.1f" counts four characters whatever it prints.
    const std::size_t shownLength
        = items.count > 0 ? std::min<std::size_t>(ItemFormat::afterBar(items.item[0]).size(), 8192) : 0;
    const std::size_t editableLength = isPassword() ? 0 : std::min<std::size_t>(fieldText(0).size(), 8192);
    // For the item format "%.1f dB" (7 characters), a field text of "1.5" and one digit this gives
    // 7 - 3 + 1 + 39 = 44. A password field counts no editable characters.
    int width = static_cast<int>(shownLength) - static_cast<int>(editableLength) + digits + 39;
    for (const char* end : {lowEndText, highEndText}) {
        if (end != nullptr) {
            width = std::max(width, static_cast<int>(strnlen(end, 8192)));
        }
    }
    const int chars = digits + 39;
    // A textWidth of -1 means no width has been worked out yet, so the first call records the
    // sizes without announcing them.
    if ((width != textWidth || chars != maxChars) && textWidth != -1) {
        announce();
    }
    textWidth = width;
    maxChars = chars;
}

std::string PFloat::valueText(int) const
{
    const float v = current();
    std::string text = fmt::sprintf("%.09f", static_cast<double>(v));
    if (text.find('.') != std::string::npos) {
        // The point stops the loop, so "100.000000000" shrinks to "100." and then "100", and a
        // zero value ends as "0".
        while (!text.empty() && text.back() == '0') {
            text.pop_back();
        }
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
    }
    if (text.empty()) {
        text = "0";
    }
    // The suffix matters when the text is read back: parse recognises "(off)" and "(none)", and
    // for other end texts uses the number in front.
    if (highEndText != nullptr && v >= highEndValue) {
        text += fmt::sprintf(" (%s)", highEndText);
    } else if (lowEndText != nullptr && v <= lowEndValue) {
        text += fmt::sprintf(" (%s)", lowEndText);
    }
    return text;
}

std::string PFloat::displayText() const
{
    const std::string format = "%." + std::to_string(std::clamp(digits, 0, 9)) + "f";
    return fmt::sprintf(format.c_str(), static_cast<double>(shownNumber(current())));
}

float PFloat::normalizedValue(int) const
{
    // A range that goes below zero is centred on 0.5. With a scale of 20 and a minimum of -10, the
    // value 5 gives 0.25 + 0.5 = 0.75, and fromNormalized turns 0.75 back into 5.
    return current() / normScale + (minimum < 0.0F ? 0.5F : 0.0F);
}

bool PFloat::setValue(float v)
{
    if (!std::isfinite(v)) {
        return false;
    }
    // Snapping comes before storing, so later exact comparisons with the end value hold. The
    // bounds are not checked here; setFromSlider and takeTyped do that first.
    if (lowEndText != nullptr && v <= lowEndLimit) {
        v = lowEndValue;
    }
    if (highEndText != nullptr && v >= highEndLimit) {
        v = highEndValue;
    }
    return ValueParam<float>::setValue(v);
}

std::optional<std::string> PFloat::formatItem(int, int item, float v) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    const std::string& format = items.item[static_cast<std::size_t>(item)];
    const char* endText = nullptr;
    if (lowEndText != nullptr && v <= lowEndLimit) {
        endText = lowEndText;
    } else if (highEndText != nullptr && v >= highEndLimit) {
        endText = highEndText;
    }
    // At an end the text replaces the number, behind the label part of the item's format.
    if (endText != nullptr) {
        std::string text(ItemFormat::labelPart(format));
        text += endText;
        text.resize(std::min<std::size_t>(text.size(), 8192));
        return text;
    }
    std::string text = ItemFormat::format(format, ItemFormat::Arg{static_cast<double>(shownNumber(v))});
    // The marker must go first: "+0.0$" becomes "+0" and then " 0". With the '$' still attached,
    // cleanSigns would not see a plain zero.
    removeDollarMarker(text);
    cleanSigns(text);
    return text;
}

std::optional<float> PFloat::parse(std::string_view text, int)
{
    if (text.find("(off)") != std::string_view::npos || text.find("(none)") != std::string_view::npos) {
        // Either marker matches either word, so "(none)" also selects an end whose text is "off".
        // The low end wins when both qualify, and if neither does, the leading number is used.
        if (isOffOrNone(lowEndText)) {
            return lowEndValue;
        }
        if (isOffOrNone(highEndText)) {
            return highEndValue;
        }
    }
    const auto v = static_cast<float>(NumberText::atof(text));
    if (!std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

float PFloat::fromNormalized(float position, int) const
{
    return (minimum < 0.0F ? position - 0.5F : position) * normScale;
}

bool PFloat::isInRange(float v) const
{
    // An end value counts as valid even outside the bounds, such as 0 for "off" below a minimum of
    // 1.
    return (minimum <= v && v <= maximum) || (lowEndText != nullptr && v == lowEndValue)
        || (highEndText != nullptr && v == highEndValue);
}

float PFloat::stepCount() const
{
    // Counts the steps in shown units: bounds 0 to 20 with one digit and a display scale of 1 give
    // 200. A negative display scale yields 0.
    const double steps
        = std::trunc(static_cast<double>(sliderMaximum - sliderMinimum) * digitScale * displayScale + 0.5);
    if (!std::isfinite(steps) || steps < 0.0) {
        return 0.0F;
    }
    return static_cast<float>(std::min(steps, 2147483647.0));
}

bool PFloat::setFromSlider(float position)
{
    const float v = sliderValue(position);
    // The range is checked before the value is stored, and the edit is committed only when
    // setValue reports success.
    if (!isInRange(v) || !setValue(v)) {
        return false;
    }
    commitUserEdit();
    return true;
}

void PFloat::stepSizes(int& normal, int& normalDrag, int& fast) const
{
    // Needs 64 bits: the cap in stepCount rounds up to 2147483648 as a float, one more than a
    // 32-bit int holds. A count of 200 gives steps of 5, 1 and 10.
    const auto r = static_cast<std::int64_t>(stepCount());
    if (r < 64) {
        normal = 1, normalDrag = 1, fast = 1;
    } else if (r < 100) {
        normal = 2, normalDrag = 1, fast = 5;
    } else if (r < 1000) {
        normal = 5, normalDrag = r >= 500 ? 5 : 1, fast = 10;
    } else if (r < 15000) {
        normal = 10, normalDrag = r >= 5000 ? 50 : 10, fast = 100;
    } else {
        normal = 50, normalDrag = r > 50000 ? 500 : 100, fast = 500;
    }
}

bool PFloat::setFromText(std::string_view text, bool)
{
    const std::optional<double> typed = NumberText::typedNumber(text);
    // Undoes shownNumber in reverse order: with a display scale of 100, a typed 50 is stored as
    // 0.5. A zero scale gives a non-finite result, which the check below refuses.
    const float v = typed ? ((static_cast<float>(*typed) - displayOffset) / displayScale) / auxScale : 0.0F;
    return takeTyped(text, v, typed && std::isfinite(v));
}

bool PFloat::takeTyped(std::string_view text, float value, bool fits)
{
    if (text.empty() || !fits || !isInRange(value)) {
        // The reason that holds: "a number" when the text is none, the range only when its value
        // lies outside it.
        tellNotTaken(text, NumberText::typedNumber(text) ? typedRange() : std::string(NumberText::notANumber(text)));
        return false;
    }
    if (!setValue(value)) {
        return false;
    }
    commitUserEdit();
    return true;
}

std::string PFloat::fieldText(int) const
{
    return ItemFormat::format(fieldConversion(items), ItemFormat::Arg{static_cast<double>(shownNumber(current()))});
}

std::string PFloat::typedRange() const
{
    // A negative display scale shows the maximum as the smaller number.
    const auto shown = [this](float v) {
        return ItemFormat::format(fieldConversion(items), ItemFormat::Arg{static_cast<double>(shownNumber(v))});
    };
    // With bounds 0 to 10 and a display scale of -1 the shown numbers are 0 and -10, so they are
    // swapped to read from -10 to 0.
    const bool reversed = shownNumber(minimum) > shownNumber(maximum);
    return rangeWithUnit(shown(reversed ? maximum : minimum), shown(reversed ? minimum : maximum));
}

std::string PFloat::valueRange() const
{
    // A request gives the value itself; it is in the field's unit when the field shows it unscaled.
    const std::string range = fmt::format("{} to {}", minimum, maximum);
    return displayScale == 1.0F && auxScale == 1.0F && displayOffset == 0.0F ? withUnit(range) : range;
}
