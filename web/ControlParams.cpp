/*
 * Reads single parameters for a viewer, turns request text into numbers and condenses the wave and
 * receiver displays into reply figures. The functions keep no state of their own. The number
 * readers leave syntax to NumberText and add a range test, so unusable text ends as an empty
 * optional, not a wrapped or clamped value.
 */
#include "web/ControlParams.h"

#include "foundation/PacketTimingHistory.h"
#include "params/Model.h"
#include "params/NumberText.h"
#include "params/PButton.h"
#include "params/PCrvlReceiver.h"
#include "params/PWave.h"
#include "params/ParamTextfield.h"

#include <cmath>
#include <limits>

namespace ControlParams {

bool isActiveForGui(const Param& param, int viewer)
{
    // The sign test comes first, so a negative index never reaches the rights lookup.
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

std::optional<std::int32_t> readInt32(std::string_view text)
{
    const std::optional<std::int64_t> number = NumberText::typedWholeNumber(text);
    // Tested at 64 bits, before the cast: 2147483647 passes, 2147483648 gives nothing.
    if (!number || *number < std::numeric_limits<std::int32_t>::min()
        || *number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*number);
}

std::optional<std::int32_t> readCode(std::string_view text)
{
    const std::optional<std::int64_t> number = NumberText::typedDecimalCode(text);
    // Digits alone cannot spell a negative number, so only the upper bound is tested.
    if (!number || *number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*number);
}

std::optional<float> readFloat(std::string_view text)
{
    const std::optional<double> number = NumberText::typedNumber(text);
    // Must precede the cast, which is undefined for a double beyond the float range: 1e39 is
    // refused.
    if (!number || std::fabs(*number) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::nullopt;
    return static_cast<float>(*number);
}

WaveLevel waveLevel(const PWave& wave, int viewer)
{
    WaveLevel level;
    // A peak of 16384 gives 0.5, about -6.02 dB.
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
    // Without a history the total is still reported, with the four counts at zero.
    if (snapshot.history == nullptr)
        return counts;
    for (std::int32_t i = 0; i < snapshot.bucketCount; ++i) {
        // Loaded once per period, so its four flags belong together; one period may add to several
        // counts.
        const TimingBucket::Value bucket = snapshot.history->bucket(i).load();
        counts.keyframes += bucket.keyframe ? 1 : 0;
        counts.received += bucket.received ? 1 : 0;
        counts.recovered += bucket.recovered ? 1 : 0;
        counts.playedSilence += bucket.playedSilence ? 1 : 0;
    }
    return counts;
}

} // namespace ControlParams
