/*
 * Turns running totals kept by other objects into log lines about what changed. A tick compares
 * the current counters with the totals remembered from earlier ticks, logs the differences and
 * moves the remembered values forward. The sound card's counts come through an optional callback,
 * and the two closing calls on the configuration run whether or not anything was logged. The
 * remembered totals are plain members without a lock, so ticks must not overlap.
 */
#include "app/StatusTick.h"

#include "decoding/ReceiverOutput.h"
#include "foundation/InstanceConfig.h"
#include "reception/TRPReceiver.h"

namespace app {

StatusTick::StatusTick(ZozuzoriInstanceConfig& config, TRPReceiver& receiver, ReceiverOutput& output) noexcept
    : config_(config)
    , receiver_(receiver)
    , output_(output)
{
}

void StatusTick::tick()
{
    // Received and rebuilt apart: the receiver counts both as accepted.
    const ReceptionCounters& counters = receiver_.counters();
    // With 100 accepted and 4 rebuilt, received is 96.
    const std::uint64_t rebuilt = counters.recoveredPackets.load();
    const std::uint64_t received = counters.acceptedPackets.load() - rebuilt;
    const std::uint64_t lost = counters.lostPackets.load();
    const std::uint64_t skipped = counters.restartSkippedPackets.load();
    const std::uint64_t output = output_.outputBlockCount();
    // One changed total is enough for the line; a quiet tick logs nothing here.
    if (received != lastReceived_ || rebuilt != lastRebuilt_ || lost != lastLost_ || skipped != lastSkipped_
        || output != lastOutput_) {
        config_.logger.log(ZozuzoriLogger::LOG_INFO,
            "Receiver: {} packets received, {} rebuilt from recovery rows, {} lost for good, {} skipped by a sender "
            "restart, {} blocks decoded",
            received - lastReceived_, rebuilt - lastRebuilt_, lost - lastLost_, skipped - lastSkipped_,
            output - lastOutput_);
        lastReceived_ = received;
        lastRebuilt_ = rebuilt;
        lastLost_ = lost;
        lastSkipped_ = skipped;
        lastOutput_ = output;
    }
    // The receiver's thread only counts; the operator learns here that a newly set stream key is
    // the one the sender uses.
    const std::uint64_t promotions = receiver_.counters().secondKeyPromotions.load();
    // Several promotions between two ticks still give one line.
    if (promotions != lastPromotions_) {
        lastPromotions_ = promotions;
        config_.logger.log(
            ZozuzoriLogger::LOG_INFO, "Stream key accepted: the stream verifies with the key now in use");
    }
    if (xrunSource_) {
        // An empty result leaves lastXruns_ alone, so the next counts are measured against the
        // last ones seen.
        if (const auto counts = xrunSource_()) {
            const PortAudioSoundcardStream::XrunCounts news = counts->since(lastXruns_);
            lastXruns_ = *counts;
            if (news.total() != 0)
                config_.logger.log(ZozuzoriLogger::LOG_WARNING,
                    "Sound card: {} output underflows, {} output overflows, {} input underflows, {} input overflows "
                    "in the last second",
                    news.outputUnderflows, news.outputOverflows, news.inputUnderflows, news.inputOverflows);
        }
    }
    config_.statusMessages.completePending();
    config_.collectRetiredSinks();
}

} // namespace app
