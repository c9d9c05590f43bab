/*
 * Holds a 64-bit integer setting and converts it between settings text, typed text, slider
 * position, normalised float and item text. Edits from the slider and the text field become a
 * value, must pass isInRange and then setValue, and reach commitUserEdit only when setValue
 * accepts. Settings text is clamped to the limits instead. Where unsignedRange is true the same 64
 * bits are compared as unsigned, which lets a subclass use values of 2^63 and above.
 */
#include "params/PInt.h"

#include "params/ItemFormat.h"
#include "params/NumberText.h"
#include "params/WordWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const OptionEntry* findName(OptionTable names, std::int64_t value) noexcept
{
    for (const OptionEntry& entry : names) {
        if (entry.value == value) {
            return &entry;
        }
    }
    return nullptr;
}

// The sign of b tells which way the sum left the range, since overflow needs both operands to have
// the same sign.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

std::uint64_t saturatingUint64(double value) noexcept
{
    // The negated comparison also catches NaN and gives 0; casting NaN or a double outside the
    // integer's range would be undefined.
    if (!(value > 0.0)) {
        return 0;
    }
    constexpr double limit = 18446744073709551616.0; // 2^64
    if (value >= limit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

std::int64_t asSigned(std::uint64_t v) noexcept
{
    return static_cast<std::int64_t>(v);
}

} // namespace

PInt::PInt(Model* ownerModel, std::int32_t identifier, ParamKind paramKind, std::int64_t min, std::int64_t max,
    std::uint64_t scale, std::int64_t initial, const ParamKey& shortKeyIn, const ParamName& sectionIn,
    const ParamName& keyNameIn, const ParamItemList& itemList)
    : ValueParam<std::int64_t>(ownerModel, identifier, paramKind, itemList, initial, shortKeyIn, sectionIn, keyNameIn)
    , ParamSlider(static_cast<Param&>(*this))
    , ParamTextfield(static_cast<Param&>(*this))
    , minimum(min)
    , maximum(max)
    , normScale(scale)
{
}

bool PInt::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    return readNumericWords(context, values, *this, true);
}

void PInt::writeWords(const UpdateContext&, UpdateRecord& record, WordWriter& words)
{
    writeSliderRecord(record, words, *this);
}

void PInt::writeWidgetWords(WordWriter& words)
{
    writeSliderWords(words);
    writeFieldWords(words);
}

void PInt::widgetHook()
{
    // The width starts from the digits a typed value may have and adds what the item shows beyond
    // the field's number: with 5 digits, a shown "80 kHz" and a field "80" it is 5 + 6 - 2 = 9.
    // End texts can only widen it.
    const auto item = itemText(0, 0);
    const std::size_t shownLength = item ? std::min<std::size_t>(ItemFormat::afterBar(*item).size(), 8192) : 0;
    const std::size_t fieldLength = std::min<std::size_t>(fieldText(0).size(), 8192);
    int width = digits + static_cast<int>(shownLength) - static_cast<int>(fieldLength);
    for (const char* end : {highEndText, lowEndText}) {
        if (end != nullptr) {
            width = std::max(width, static_cast<int>(strnlen(end, 8192)));
        }
    }
    // The first run only records the widths, as textWidth is still -1; later runs mark the setting
    // as changed for the viewers when either width differs.
    if ((width != textWidth || digits != widthDigits) && textWidth != -1) {
        valueChangedFor.setAll(true);
        queueChanged();
        lastSource.store(kindLive, std::memory_order_relaxed);
    }
    textWidth = width;
    widthDigits = digits;
}

std::string PInt::valueText(int) const
{
    return std::to_string(current());
}

std::string PInt::displayText() const
{
    // A short form: at most seven characters survive.
    return std::to_string(saturatingAdd(current(), displayOffset)).substr(0, 7);
}

float PInt::normalizedValue(int) const
{
    return static_cast<float>(current()) / static_cast<float>(normScale);
}

bool PInt::setValue(std::int64_t v)
{
    if (lowEndText != nullptr && v < lowEndValue) {
        v = lowEndValue;
    }
    if (highEndText != nullptr && v > highEndValue) {
        v = highEndValue;
    }
    return ValueParam<std::int64_t>::setValue(v);
}

std::optional<std::string> PInt::formatItem(int, int item, std::int64_t v) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    const std::string& format = items.item[static_cast<std::size_t>(item)];
    const char* endText = nullptr;
    // An end text wins over a name in valueNames, and both replace the number but keep the label
    // part of the format. The end values themselves count here, so v equal to lowEndValue already
    // shows lowEndText.
    if (lowEndText != nullptr && v <= lowEndValue) {
        endText = lowEndText;
    } else if (highEndText != nullptr && v >= highEndValue) {
        endText = highEndText;
    }
    if (endText == nullptr && !valueNames.empty()) {
        if (const OptionEntry* name = findName(valueNames, v); name != nullptr && name->label != nullptr) {
            endText = name->label;
        }
    }
    if (endText != nullptr) {
        std::string text(ItemFormat::labelPart(format));
        text += endText;
        text.resize(std::min<std::size_t>(text.size(), 8192));
        return text;
    }
    std::string text = ItemFormat::format(format, ItemFormat::Arg{saturatingAdd(v, displayOffset)});
    // Cuts just after the bar, so the label stays and the value part is empty. A blank value with
    // an end text or a name has already returned above.
    if (blankEnabled && v == blankValue) {
        const std::size_t bar = text.find('|');
        if (bar != std::string::npos) {
            text.resize(bar + 1);
        }
    }
    return text;
}

bool PInt::acceptsKind() const
{
    // The integer kinds but 11, which no class of this program builds.
    return ParamKinds::isInteger(kind) && kind != 11;
}

std::int64_t PInt::clampToLimits(std::int64_t v) const
{
    // A 16-digit PHex has minimum 0 and maximum -1: no value lies between them as signed numbers,
    // while as unsigned ones they span 0 to 2^64 - 1.
    if (unsignedRange()) {
        const auto u = static_cast<std::uint64_t>(v);
        return asSigned(std::clamp(u, static_cast<std::uint64_t>(minimum), static_cast<std::uint64_t>(maximum)));
    }
    // std::clamp requires a low limit that does not exceed the high one; with maximum below
    // minimum the result is minimum.
    return std::clamp(v, minimum, std::max(minimum, maximum));
}

std::optional<std::int64_t> PInt::parse(std::string_view text, int)
{
    std::int64_t v = 0;
    if (const auto whole = NumberText::wholeNumber(text)) {
        if (unsignedRange()) {
            // Negative texts are the two's complement form that valueText writes for values of
            // 2^63 and above.
            v = asSigned(whole->negative ? (0 - whole->magnitude) : whole->magnitude);
        } else if (whole->negative) {
            // A magnitude of exactly 2^63 still converts, because 0 - 2^63 wraps to the bits of
            // the smallest int64; larger ones stop at that limit.
            v = whole->magnitude > 9223372036854775808ULL ? std::numeric_limits<std::int64_t>::min()
                                                          : asSigned(0 - whole->magnitude);
        } else {
            v = whole->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : asSigned(whole->magnitude);
        }
    } else {
        const double number = NumberText::atof(text);
        if (std::isnan(number)) {
            return std::nullopt;
        }
        // In the unsigned case a negative fraction such as "-2.5" becomes 0, not a two's
        // complement value as a negative whole number does.
        v = unsignedRange() ? asSigned(saturatingUint64(std::trunc(number)))
                            : NumberText::saturatingInt64(std::trunc(number));
    }
    return clampToLimits(v);
}

std::int64_t PInt::fromNormalized(float position, int) const
{
    // The added eighth makes up for float products that land just below a whole number: 28.99
    // becomes 29.115, which the unsigned cast cuts to 29. It is not rounding to nearest, as 28.5
    // still gives 28.
    const float scaled = static_cast<float>(normScale) * position + 0.125F;
    if (unsignedRange()) {
        const std::int64_t v = asSigned(saturatingUint64(static_cast<double>(scaled)));
        if (maximum == -1 && minimum == 0) {
            return v;
        }
        return clampToLimits(v);
    }
    const std::int64_t v = NumberText::saturatingInt64(static_cast<double>(scaled));
    // With these limits clampToLimits would turn every signed value into 0, so the value is
    // returned unclamped.
    if (maximum == -1 && minimum == 0) {
        return v;
    }
    return clampToLimits(v);
}

bool PInt::isInRange(std::int64_t v) const
{
    if (unsignedRange()) {
        const auto u = static_cast<std::uint64_t>(v);
        return static_cast<std::uint64_t>(minimum) <= u && u <= static_cast<std::uint64_t>(maximum);
    }
    return minimum <= v && v <= maximum;
}

float PInt::position(std::int32_t valueKind) const
{
    const float steps = stepCount();
    if (!(steps > 0.0F)) {
        return 0.0F;
    }
    const std::int64_t v = value(valueKind);
    // Unsigned values are subtracted as integers, which keeps the difference exact; signed ones
    // are widened to double first, since the distance between two far apart int64 values may not
    // fit in an int64.
    const double offset = unsignedRange()
        ? static_cast<double>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(minimum))
        : static_cast<double>(v) - static_cast<double>(minimum);
    return static_cast<float>(offset / static_cast<double>(steps));
}

float PInt::stepCount() const
{
    if (unsignedRange()) {
        return static_cast<float>(static_cast<std::uint64_t>(maximum) - static_cast<std::uint64_t>(minimum));
    }
    return static_cast<float>(static_cast<double>(maximum) - static_cast<double>(minimum));
}

bool PInt::setFromSlider(float position)
{
    // Rounds to the nearest step: limits 1 and 11 give 10 steps, so position 0.44 becomes 4.9, is
    // cut to 4, and v is 5.
    const double steps = std::trunc(static_cast<double>(stepCount()) * position + 0.5);
    std::int64_t v = 0;
    if (unsignedRange()) {
        v = asSigned(static_cast<std::uint64_t>(minimum) + saturatingUint64(steps));
    } else {
        v = saturatingAdd(minimum, NumberText::saturatingInt64(steps));
    }
    // At the ends of the slider the end values replace the computed one, and they too must lie
    // within minimum and maximum to pass the check below.
    if (lowEndText != nullptr && position <= 0.0F) {
        v = lowEndValue;
    }
    if (highEndText != nullptr && position >= 1.0F) {
        v = highEndValue;
    }
    if (!isInRange(v) || !setValue(v)) {
        return false;
    }
    commitUserEdit();
    return true;
}

std::optional<std::int64_t> PInt::typedValue(std::string_view text) const
{
    if (text.empty()) {
        return std::nullopt;
    }
    const auto number = NumberText::typedWholeNumber(text);
    if (!number) {
        return std::nullopt;
    }
    // Undoes the offset that fieldNumber adds: with displayOffset 1 a typed 5 is stored as 4 and
    // shown as 5 again. The range check in setFromText sees the stored value.
    return saturatingSub(*number, displayOffset);
}

bool PInt::setFromText(std::string_view text, bool)
{
    const auto v = typedValue(text);
    if (!v || !isInRange(*v)) {
        // The reason that holds: what the box takes when the text is none of it, the range only
        // when the value lies outside it ("8085.5" is no port for not being a whole number).
        tellNotTaken(text, v ? typedRange() : std::string(typedNotation()));
        return false;
    }
    if (!setValue(*v)) {
        return false;
    }
    commitUserEdit();
    return true;
}

std::string PInt::typedRange() const
{
    return rangeWithUnit(fieldNumber(minimum), fieldNumber(maximum));
}

std::string PInt::valueRange() const
{
    const std::string range = unsignedRange() ? std::to_string(static_cast<std::uint64_t>(minimum)) + " to "
            + std::to_string(static_cast<std::uint64_t>(maximum))
                                              : std::to_string(minimum) + " to " + std::to_string(maximum);
    // A request gives the value itself; it is in the field's unit when the field shows it unshifted.
    return displayOffset == 0 ? withUnit(range) : range;
}

std::string PInt::fieldNumber(std::int64_t v) const
{
    const ItemFormat::Arg shown{saturatingAdd(v, displayOffset)};
    if (items.count > 0) {
        // The item's own integer conversion is reused so that its padding also appears in the
        // field; an item without one, or whose first conversion is of another type, falls back to
        // %d.
        const auto conversion = ItemFormat::firstConversion(items.item[0]);
        if (conversion && (conversion->back() == 'd' || conversion->back() == 'i')) {
            return ItemFormat::format(*conversion, shown);
        }
    }
    return ItemFormat::format("%d", shown);
}

std::string PInt::fieldText(int) const
{
    const std::int64_t v = current();
    if (blankInField && v == blankValue) {
        return {};
    }
    return fieldNumber(v);
}
