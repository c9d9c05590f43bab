#include "app/StatusTick.h"
#include "foundation/InstanceConfig.h"
#include "reception/StreamKeyTexts.h"
#include "reception/ZozuzoriReceiver.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(StatusTickTest, LogsWhatTheReceiverDidSinceTheLastChange)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts keys;
    auto receiver = std::make_unique<ZozuzoriReceiver>(config, keys);
    app::StatusTick tick(config, *receiver);

    tick.tick(); // nothing happened: no line
    receiver->counters().acceptedPackets += 94;
    receiver->redundancy().recoveredPackets += 3;
    tick.tick();
    tick.tick(); // no change since
    receiver->counters().acceptedPackets += 1;
    tick.tick();
    receiver->counters().lostPackets += 2; // a loss alone is news too
    tick.tick();
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Receiver:"),
        (std::vector<std::string>{
            "Receiver: 94 packets received, 0 lost, 3 rebuilt from recovery rows, 0 blocks decoded",
            "Receiver: 1 packets received, 0 lost, 0 rebuilt from recovery rows, 0 blocks decoded",
            "Receiver: 0 packets received, 2 lost, 0 rebuilt from recovery rows, 0 blocks decoded"}));
}

} // namespace
