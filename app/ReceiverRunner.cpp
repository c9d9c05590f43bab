#include "app/ReceiverRunner.h"

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"

namespace app {

using ZozuzoriLogger::LOG_INFO;

ReceiverRunner::ReceiverRunner(ZozuzoriInstanceConfig& config, std::int32_t port)
    : config_(config)
    , status_(std::make_shared<StandaloneZozuzoriStatus>(config))
{
    config_.setStatusSink(status_);
    chain_ = std::make_unique<MpxChain>(config_);
    receiver_ = std::make_unique<ZozuzoriReceiver>(config_, keyTexts_, ReceptionSettings{}, chain_.get());
    receiver_->start();
    const std::int32_t id = receiver_->addDestination();
    receiver_->setDestinationPort(id, port);
}

ReceiverRunner::~ReceiverRunner()
{
    receiver_.reset(); // joins the output thread before the chain goes
    chain_.reset();
    config_.setStatusSink(nullptr);
}

void ReceiverRunner::tick()
{
    const std::uint64_t decodedBlocks = receiver_->outputBlockCount();
    const std::uint64_t accepted = receiver_->counters().acceptedPackets.load();
    const std::uint64_t recovered = receiver_->redundancy().recoveredPackets.load();
    if (accepted != lastAccepted_ || recovered != lastRecovered_ || decodedBlocks != lastDecoded_) {
        config_.logger.log(LOG_INFO,
            "Receiver: {} packets received, {} rebuilt from recovery rows, {} blocks decoded, {} samples in the "
            "output buffer",
            accepted - lastAccepted_, recovered - lastRecovered_, decodedBlocks - lastDecoded_,
            chain_->outputBuffer().fillLevel());
        lastAccepted_ = accepted;
        lastRecovered_ = recovered;
        lastDecoded_ = decodedBlocks;
    }
    config_.statusMessages.completePending();
}

} // namespace app
