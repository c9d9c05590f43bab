/*
 * Decodes the head of one request group: the packed first value fills identity, view and flags,
 * then readViewSize may add a canvas size to the same record.
 */
#include "params/UpdateRecord.h"

#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"

#include <algorithm>

UpdateRecord UpdateRecord::fromFirstValue(const UpdateContext& context, std::int32_t value0) noexcept
{
    UpdateRecord record;
    record.identifier = value0 & 0xFFFF;
    record.view = value0 >> 18; // arithmetic shift
    // Unsigned addition turns a negative sum into a huge slot, which the cap then sends to 30:
    // viewer 0 with view -1 gives 30.
    const std::uint32_t slot = static_cast<std::uint32_t>(context.viewer) + static_cast<std::uint32_t>(record.view);
    record.viewer = static_cast<int>(std::min<std::uint32_t>(slot, 30));
    record.forced = (value0 & (1 << 16)) != 0 || context.viewer == 29;
    record.initial = (value0 & (1 << 17)) != 0;
    return record;
}

void UpdateRecord::readViewSize(const ReceivedValues& values, int maxWidth, int maxHeight) noexcept
{
    if (values.count() < 2) {
        return;
    }
    sizeValues = 2;
    height = std::clamp(values.at(2), 0, maxHeight);
    width = height == 0 ? 0 : std::clamp(values.at(1), 0, maxWidth);
}
