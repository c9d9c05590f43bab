#include "app/StatusTick.h"
#include "foundation/InstanceConfig.h"
#include "reception/StreamKeyTexts.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ReceiverRig.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(StatusTickTest, LogsWhatTheReceiverDidSinceTheLastChange)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts keys;
    auto rig = zoztest::ReceiverRig::make(config, keys);
    TRPReceiver* receiver = rig->receiver.get();
    app::StatusTick tick(config, *receiver, *rig->output);

    tick.tick(); // nothing happened: no line
    receiver->counters().acceptedPackets += 94; // the receiver counts rebuilt packets as accepted too
    receiver->counters().recoveredPackets += 3;
    tick.tick();
    tick.tick(); // no change since
    receiver->counters().acceptedPackets += 1;
    tick.tick();
    receiver->counters().lostPackets += 2; // a loss alone is news too
    tick.tick();
    receiver->counters().restartSkippedPackets += 941; // and a restart's skip, apart from the losses
    tick.tick();
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Receiver:"),
        (std::vector<std::string>{"Receiver: 91 packets received, 3 rebuilt from recovery rows, 0 lost for good, 0 "
                                  "skipped by a sender restart, 0 blocks decoded",
            "Receiver: 1 packets received, 0 rebuilt from recovery rows, 0 lost for good, 0 skipped by a sender "
            "restart, 0 blocks decoded",
            "Receiver: 0 packets received, 0 rebuilt from recovery rows, 2 lost for good, 0 skipped by a sender "
            "restart, 0 blocks decoded",
            "Receiver: 0 packets received, 0 rebuilt from recovery rows, 0 lost for good, 941 skipped by a sender "
            "restart, 0 blocks decoded"}));
}

// The sound card's counts and the log entries a full queue lost are reported as what came since
// the last tick, and only when something came; a new stream's smaller counts count from zero.
TEST(StatusTickTest, ReportsTheSoundCardsXrunsAndTheLoggersLossesSinceTheLastTick)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts keys;
    auto rig = zoztest::ReceiverRig::make(config, keys);
    TRPReceiver* receiver = rig->receiver.get();
    app::StatusTick tick(config, *receiver, *rig->output);
    std::optional<PortAudioSoundcardStream::XrunCounts> counts;
    tick.setXrunSource([&] { return counts; });

    tick.tick(); // no stream: nothing
    counts = PortAudioSoundcardStream::XrunCounts{0, 0, 0, 3};
    tick.tick();
    tick.tick(); // no change since
    counts->outputUnderflows = 5;
    counts->outputOverflows = 1;
    tick.tick();
    counts = PortAudioSoundcardStream::XrunCounts{0, 0, 0, 2}; // a new stream took over
    tick.tick();
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Sound card:"),
        (std::vector<std::string>{"Sound card: 3 output underflows, 0 output overflows, 0 input underflows, 0 input "
                                  "overflows in the last second",
            "Sound card: 2 output underflows, 1 output overflows, 0 input underflows, 0 input overflows in the last "
            "second",
            "Sound card: 2 output underflows, 0 output overflows, 0 input underflows, 0 input overflows in the last "
            "second"}));
    EXPECT_TRUE(capture->messagesContaining("Logger:").empty()) << "nothing was lost";
}

} // namespace
