/*
 * Ties a stream receiver to the instance's status sink and, on each tick, empties its queue of
 * decoded blocks and logs the growth of its counters.
 */
#include "app/ReceiverRunner.h"

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"

namespace app {

using ZozuzoriLogger::LOG_INFO;

ReceiverRunner::ReceiverRunner(ZozuzoriInstanceConfig& config, std::int32_t port)
    : config_(config)
    , status_(std::make_shared<StandaloneZozuzoriStatus>(config))
{
    // The sink is in place before the receiver exists, and the destructor goes the other way
    // round, so the receiver does not run without it.
    config_.setStatusSink(status_);
    receiver_ = std::make_unique<ZozuzoriReceiver>(config_, keyTexts_);
    receiver_->start();
    const std::int32_t id = receiver_->addDestination();
    receiver_->setDestinationPort(id, port);
}

ReceiverRunner::~ReceiverRunner()
{
    receiver_.reset();
    config_.setStatusSink(nullptr);
}

void ReceiverRunner::tick()
{
    DecodedBlockRecord record;
    while (receiver_->decodedAudio().takeEarliest(record)) {
        receiver_->advanceWritePosition(record.endTimestamp);
        ++decodedBlocks_;
    }
    const std::uint64_t accepted = receiver_->counters().acceptedPackets.load();
    const std::uint64_t recovered = receiver_->redundancy().recoveredPackets.load();
    // Nothing is logged while all three totals stand still. Totals going from 1000 to 1050 packets
    // log 50.
    if (accepted != lastAccepted_ || recovered != lastRecovered_ || decodedBlocks_ != lastDecoded_) {
        config_.logger.log(LOG_INFO, "Receiver: {} packets received, {} rebuilt from recovery rows, {} blocks decoded",
            accepted - lastAccepted_, recovered - lastRecovered_, decodedBlocks_ - lastDecoded_);
        lastAccepted_ = accepted;
        lastRecovered_ = recovered;
        lastDecoded_ = decodedBlocks_;
    }
    // Outside the condition, so that pending messages are completed on quiet ticks too.
    config_.statusMessages.completePending();
}

} // namespace app
