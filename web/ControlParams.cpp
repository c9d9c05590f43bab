#include "web/ControlParams.h"

#include "foundation/PacketTimingHistory.h"
#include "params/Model.h"
#include "params/PButton.h"
#include "params/PCrvlReceiver.h"
#include "params/PWave.h"
#include "params/ParamTextfield.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace ControlParams {

bool isActiveForGui(const Param& param, int viewer)
{
    return param.activeState() && (viewer < 0 || param.allowedFor.test(viewer));
}

bool isOperable(const Param& param)
{
    return param.operable.load(std::memory_order_relaxed);
}

std::string webText(const ParamTextfield& field, int viewer)
{
    if (field.isPassword()) {
        return {};
    }
    return field.fieldText(viewer);
}

std::string itemText(const Param& param, int viewer)
{
    return param.itemText(viewer, 0).value_or(std::string());
}

void triggerFromRequest(const Model& model, int viewer, PButton& button)
{
    if (model.parSet == nullptr) {
        return;
    }
    button.button.invoke(viewer);
}

namespace {

std::size_t skipBlanks(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0)
        ++i;
    return i;
}

} // namespace

std::optional<std::int32_t> readInt32(std::string_view text) noexcept
{
    std::size_t i = skipBlanks(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr std::int64_t beyond = std::int64_t{1} << 32;
    std::int64_t magnitude = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        magnitude = std::min(magnitude * 10 + (text[i] - '0'), beyond);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (!digits || value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<float> readFloat(std::string_view text) noexcept
{
    std::size_t i = skipBlanks(text);
    if (i < text.size() && text[i] == '+')
        ++i;
    double value = 0.0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    // Only decimal forms: "inf", "nan" and hexadecimal floats are no numbers here.
    if (first == last || !(std::isdigit(static_cast<unsigned char>(*first)) != 0 || *first == '.' || *first == '-'))
        return std::nullopt;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error != std::errc() || end == first || !std::isfinite(value))
        return std::nullopt;
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::nullopt;
    return static_cast<float>(value);
}

WaveLevel waveLevel(const PWave& wave, int viewer)
{
    WaveLevel level;
    level.value = wave.currentPeak(viewer) * (1.0F / 32768.0F);
    // ln 10 as the float the level was always divided by.
    level.decibels = 20.0F * std::log(std::max(level.value, 0.000001F)) / 2.3025851F;
    return level;
}

ReceiverCounts receiverCounts(PCrvlReceiver& receiver)
{
    const PCrvlReceiver::StatusSnapshot snapshot = receiver.takeStatusSnapshot();
    ReceiverCounts counts;
    counts.total = snapshot.bucketCount;
    if (snapshot.history == nullptr)
        return counts;
    for (std::int32_t i = 0; i < snapshot.bucketCount; ++i) {
        const TimingBucket::Value bucket = snapshot.history->bucket(i).load();
        counts.keyframes += bucket.keyframe ? 1 : 0;
        counts.received += bucket.received ? 1 : 0;
        counts.recovered += bucket.recovered ? 1 : 0;
        counts.playedSilence += bucket.playedSilence ? 1 : 0;
    }
    return counts;
}

} // namespace ControlParams
