/*
 * Sends packet timing columns to a viewer and turns the history's changed flag into a change of
 * the row. readWords puts the view size into the update record, and writeWords later takes its
 * column count from that record. takeStatusSnapshot serves the JSON report from the same history,
 * so the flag is shared by both ways of reading.
 */
#include "params/PCrvlReceiver.h"

#include "foundation/PacketTimingHistory.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/ValueParam.h"
#include "params/WordWriter.h"

#include <algorithm>

namespace {

// A margin in samples shown in units of 6,000 samples (about 31 ms at 192 kHz), within
// +-10,000; 32,768 marks a period without that kind of packet.
std::uint32_t marginWord(bool present, std::int32_t margin) noexcept
{
    if (!present) {
        return 32768U;
    }
    // Division drops the fraction towards zero: 11,999 gives 1 and -5,999 gives 0. Negative
    // results go out in two's complement.
    return static_cast<std::uint32_t>(std::clamp(margin / 6000, -10000, 10000));
}

} // namespace

PCrvlReceiver::PCrvlReceiver(Model* ownerModel, PacketTimingHistory& history)
    : Param(ownerModel, identifier, ParamKinds::receiverStatus, ParamItemList("|"))
    , status(history)
{
    boxHeight = 400;
}

void PCrvlReceiver::takeChange()
{
    // exchange reads and clears the flag in one step, so a change raised just afterwards is kept
    // for the next call.
    if (status.changed.exchange(false)) {
        valueChangedFor.setAll(true);
        queueChanged();
        lastSource.store(kindLive, std::memory_order_relaxed);
    }
}

bool PCrvlReceiver::readWords(const UpdateContext&, const ReceivedValues& values, UpdateRecord& record)
{
    record.readViewSize(values, maxWidth, maxHeight);
    takeChange();
    return false;
}

void PCrvlReceiver::writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words)
{
    words.word(static_cast<std::uint32_t>(record.width));
    words.word(static_cast<std::uint32_t>(record.height));
    if (record.width < 1 || !showsContentTo(context.viewer)) {
        return;
    }
    // Cleared before the buckets are read, so a flag raised during the loop stays set.
    status.changed.store(false);
    const std::int32_t newest = status.current();
    const std::int32_t count = PacketTimingHistory::bucketCount;
    for (int i = 0; i < record.width; ++i) {
        // Adding count and taking the remainder again keeps the index non-negative. With newest 3,
        // width 10 and count 1,024, the first column is -7, thus bucket 1,017, and the last is
        // bucket 2.
        const std::int32_t index = ((newest - record.width + i) % count + count) % count;
        const TimingBucket::Value bucket = status.bucket(index).load();
        words.word(marginWord(bucket.keyframe, bucket.keyframeMargin));
        words.word(marginWord(bucket.received, bucket.receivedMargin));
        words.word(marginWord(bucket.recovered, bucket.recoveredMargin));
        // Silence adds 32,768 to the packet count: 3 packets with silence give 32,771.
        words.word(static_cast<std::uint32_t>(bucket.recoveryPackets) + (bucket.playedSilence ? 32768U : 0U));
    }
}

PCrvlReceiver::StatusSnapshot PCrvlReceiver::takeStatusSnapshot()
{
    takeChange();
    return {PacketTimingHistory::bucketCount, status.current(), &status};
}
