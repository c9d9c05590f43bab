#include "reception/TRPReceiver.h"

#include "codec/Timestamp.h"
#include "reception/StreamMarkerEvents.h"

#include "tests/reception/ReceptionTestSupport.h"
#include "tests/reception/StreamWriter.h"
#include "tests/reception/StubReceiver.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int32_t defaultPort = 8854;
constexpr std::int32_t otherPort = 8855;

class RecordingRecovery : public RecoveryLayer {
public:
    void addNormalPacket(std::span<const std::uint8_t>, std::int32_t, const TRP::Header& h) noexcept override
    {
        normals.push_back(h.timestamp);
    }
    void addRecoveryPacket(std::span<const std::uint8_t>, const TRP::RecoveryHeader& h, std::int32_t) noexcept override
    {
        recoveries.push_back(h.timestamp);
    }
    void clearAll() noexcept override { ++clears; }
    void releaseStaleBlocks(std::uint64_t w) noexcept override { staleChecks.push_back(w); }
    void releaseHeldPackets(std::uint64_t t) noexcept override { heldReleases.push_back(t); }
    bool awaitsRows(std::uint64_t, std::int32_t) const noexcept override { return rowsAwaited; }

    std::vector<std::uint64_t> normals, recoveries, staleChecks, heldReleases;
    int clears = 0;
    bool rowsAwaited = false; // rows that may show a packet damaged are on their way (and never come)
};

class RecordingMarkers : public StreamMarkerEvents {
public:
    bool enabled(Code) const noexcept override { return on; }
    bool post(Code code) noexcept override
    {
        posted.push_back(code);
        return !full;
    }
    bool on = true;
    bool full = false;
    std::vector<Code> posted;
};

class TRPReceiverTest : public testing::Test {
protected:
    TRPReceiverTest()
    {
        config.setStatusSink(status);
        ReceptionSettings settings;
        settings.clock = [this] { return clock(); };
        settings.timerTick = std::chrono::hours(1); // the tests drive the watchdog by hand
        // The tests hand the datagrams over on their own thread, also where they start the receiver's
        // threads: its processing thread must not look at held packets meanwhile.
        settings.idleChecks = false;
        settings.markerEvents = &markers;
        settings.wireLogLinesPerSecond = 1'000'000;
        receiver = std::make_unique<zoztest::StubReceiver>(config, texts, settings, &recovery);
    }

    std::int64_t feed(const Bytes& bytes, std::int32_t from = defaultPort, bool higherPriority = false)
    {
        std::int64_t arrival = clock();
        return receiver->onDatagram(bytes, arrival, from, higherPriority);
    }

    std::int64_t feedTo(zoztest::StubReceiver& to, const Bytes& bytes)
    {
        std::int64_t arrival = clock();
        return to.onDatagram(bytes, arrival, defaultPort, false);
    }

    // A receiver of its own that took ten packets of `duration` from `first` on, whose output then
    // stands `outputLag` samples behind their end.
    std::unique_ptr<zoztest::StubReceiver> afterTenPackets(
        std::uint64_t first, std::uint32_t duration, std::uint32_t outputLag)
    {
        ReceptionSettings settings;
        settings.clock = [this] { return clock(); };
        settings.timerTick = std::chrono::hours(1);
        auto stub = std::make_unique<zoztest::StubReceiver>(config, texts, settings);
        stub->followStream = true;
        for (std::uint64_t t = first; t < first + 10 * duration; t += duration)
            EXPECT_GE(feedTo(*stub, zoztest::dataPacket(t, duration)), 0);
        stub->followStream = false;
        stub->write = first + 10 * duration - outputLag;
        return stub;
    }

    std::vector<std::string> logged()
    {
        config.logger.shutdown();
        return capture->messages();
    }
    int logCount(const std::string& text)
    {
        const auto all = logged();
        return static_cast<int>(std::count(all.begin(), all.end(), text));
    }

    zoztest::FakeClock clock;
    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    std::shared_ptr<zoztest::RecordingStatus> status = std::make_shared<zoztest::RecordingStatus>(config);
    StreamKeyTexts texts;
    RecordingRecovery recovery;
    RecordingMarkers markers;
    std::unique_ptr<zoztest::StubReceiver> receiver;
};

TEST_F(TRPReceiverTest, ClassifiesAgainstWriteAndReadWindows)
{
    using C = TimestampClass;
    ASSERT_EQ(receiver->rangeSpan(), 2'880'000u);
    receiver->buffered = true;
    struct Case {
        std::uint64_t write, t;
        C expected;
    };
    const Case cases[] = {
        {10'000'000, 10'000'000, C::inRange},
        {10'000'000, 12'880'000, C::inRange},
        {10'000'000, 12'880'001, C::discard},
        {10'000'000, 9'999'999, C::late},
        {10'000'000, 7'120'000, C::late},
        {10'000'000, 7'119'999, C::discard},
        {1'000'000, 999'999, C::late},
        {1'000'000, 0, C::late},
        {1'000'000, 4'293'087'296, C::late},
        {1'000'000, 4'293'087'295, C::discard},
        {1'000'000, 3'880'000, C::inRange},
        {1'000'000, 3'880'001, C::discard},
        {4'294'967'000, 100, C::inRange},
        {4'294'967'000, 2'879'704, C::inRange},
        {4'294'967'000, 2'879'705, C::discard},
        {4'294'967'000, 4'292'087'000, C::late},
        {4'294'967'000, 4'292'086'999, C::discard},
    };
    for (const Case& c : cases) {
        receiver->write = c.write;
        EXPECT_EQ(receiver->classifyTimestamp(c.t), c.expected) << c.t << " at " << c.write;
    }

    // With the player's output empty, the read position's window counts, and beyond both windows
    // the range may move.
    receiver->buffered = false;
    receiver->write = 10'000'000;
    receiver->read = (std::uint64_t{7} << 32) | 50'000'000; // only the low half is compared
    EXPECT_EQ(receiver->classifyTimestamp(51'000'000), C::nearPlayback);
    EXPECT_EQ(receiver->classifyTimestamp(200'000'000), C::moveRange);
}

TEST_F(TRPReceiverTest, FirstPacketSwitchesPortMovesRangeAndIsHandedOn)
{
    EXPECT_EQ(feed(zoztest::resetPacket(123'456, 2040, 100)), 123'456);
    const auto accepted = receiver->accepted();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].timestamp, 123'456u);
    EXPECT_EQ(accepted[0].port, defaultPort);
    EXPECT_EQ(accepted[0].payloadBytes, 100);
    EXPECT_TRUE(accepted[0].reset);
    EXPECT_EQ(receiver->moves(), (std::vector<std::uint64_t>{123'456}));
    EXPECT_EQ(receiver->currentPort(), defaultPort);
    EXPECT_EQ(recovery.clears, 1);
    EXPECT_EQ(recovery.normals, (std::vector<std::uint64_t>{123'456}));
    EXPECT_EQ(receiver->counters().acceptedPackets, 1u);
    const auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Switching to stream(s) on port 8854"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Moving timestamp range to 123456"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Receiving packets."), 1);
}

TEST_F(TRPReceiverTest, DuplicatesAndLatePacketsAreDroppedWithTheirReasons)
{
    receiver->followStream = true;
    ASSERT_EQ(feed(zoztest::dataPacket(1'000'000, 38'400)), 1'000'000);
    // The write position is now 1,038,400: a packet starting 19,200 samples before it is 100 ms
    // late, but within a second of the range move only the trace line is written.
    clock.advanceSeconds(0.5);
    EXPECT_EQ(feed(zoztest::dataPacket(1'000'000, 38'400)), TRPReceiver::notAccepted); // duplicate
    EXPECT_EQ(feed(zoztest::dataPacket(1'019'200, 19'200)), TRPReceiver::notAccepted);
    EXPECT_TRUE(status->late.empty());
    clock.advanceSeconds(1.0);
    EXPECT_EQ(feed(zoztest::dataPacket(1'019'200, 19'200)), TRPReceiver::notAccepted);
    ASSERT_EQ(status->late.size(), 1u);
    EXPECT_EQ(status->late[0].timestamp, 1'019'200u);
    EXPECT_FLOAT_EQ(status->late[0].ms, 100.0f);
    EXPECT_FALSE(status->late[0].recovered);

    EXPECT_EQ(receiver->counters().duplicates, 1u);
    EXPECT_EQ(receiver->counters().latePackets, 2u);
    EXPECT_EQ(receiver->accepted().size(), 1u);
    const auto lines = logged();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "Skipping packet timestamped 1000000, it seems to be a duplicate"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                  "Packet timestamped 1019200 arrived much too late (minimum useful timestamp 1038400)"),
        1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                  "Packet timestamped 1019200 arrived 100 ms too late (minimum useful timestamp 1038400)"),
        1);
}

// A late packet goes back to the packet sink only when it is a received reset packet: the sink
// decides whether the stream may start there (nothing played since the range was placed). When it
// agrees the packet is accepted and not counted late; otherwise it is late like any other.
TEST_F(TRPReceiverTest, OnlyALateReceivedResetPacketAsksTheSinkToStartThere)
{
    struct Case {
        const char* name;
        bool reset;
        bool recovered;
        bool sinkAgrees;
        bool accepted;
    };
    constexpr std::uint64_t placed = 2'000'000;
    constexpr std::uint64_t early = placed - 2040;
    for (const Case c : {Case{"reset packet, sink agrees", true, false, true, true},
             Case{"reset packet, sink refuses", true, false, false, false},
             Case{"data packet", false, false, true, false}, Case{"rebuilt reset packet", true, true, true, false}}) {
        SCOPED_TRACE(c.name);
        ReceptionSettings settings;
        settings.clock = [this] { return clock(); };
        settings.timerTick = std::chrono::hours(1);
        auto stub = std::make_unique<zoztest::StubReceiver>(config, texts, settings);
        stub->allowRewind = c.sinkAgrees;
        std::int64_t arrival = clock();
        ASSERT_EQ(stub->onDatagram(zoztest::dataPacket(placed, 2040), arrival, defaultPort, false),
            static_cast<std::int64_t>(placed));
        ASSERT_EQ(stub->write.load(), placed);

        const Bytes late = c.reset ? zoztest::resetPacket(early, 2040) : zoztest::dataPacket(early, 2040);
        TRP::Header header;
        EXPECT_EQ(stub->acceptPacket(late, c.recovered, arrival, header, defaultPort), c.accepted);
        const bool asked = c.reset && !c.recovered;
        EXPECT_EQ(stub->rewinds(), asked ? std::vector<std::uint64_t>{early} : std::vector<std::uint64_t>{});
        EXPECT_EQ(stub->accepted().size(), c.accepted ? 2u : 1u);
        EXPECT_EQ(stub->counters().latePackets.load(), c.accepted ? 0u : 1u);
        EXPECT_EQ(stub->write.load(), c.accepted ? early : placed);
    }
}

TEST_F(TRPReceiverTest, LateDuplicateCountsAsDuplicate)
{
    ASSERT_GE(feed(zoztest::dataPacket(5'000'000, 2040)), 0);
    receiver->write = 5'100'000;
    clock.advanceSeconds(2);
    EXPECT_EQ(feed(zoztest::dataPacket(5'000'000, 2040)), TRPReceiver::notAccepted);
    EXPECT_EQ(receiver->counters().duplicates, 1u);
    EXPECT_EQ(receiver->counters().latePackets, 0u);
}

TEST_F(TRPReceiverTest, OutOfRangeWhileOutputIsBufferedIsDiscardedWithoutMove)
{
    ASSERT_GE(feed(zoztest::dataPacket(1'000'000, 2040)), 0);
    receiver->buffered = true;
    receiver->read = 90'000'000; // would be near playback if the output were empty
    clock.advanceSeconds(10);
    EXPECT_EQ(feed(zoztest::dataPacket(90'000'000, 2040)), TRPReceiver::notAccepted);
    EXPECT_EQ(receiver->moves().size(), 1u);
    EXPECT_EQ(receiver->counters().outOfRangeDrops, 1u);
    const auto lines = logged();
    for (const char* text : {"Received packet with out-of-range timestamp 90000000", "Discarding packet 90000000",
             "Ignoring packet timestamped 90000000, it seems to be out of range"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << text;
}

TEST_F(TRPReceiverTest, NearPlaybackIsAcceptedWithoutMove)
{
    ASSERT_GE(feed(zoztest::dataPacket(1'000'000, 2040)), 0);
    receiver->read = 50'000'000;
    EXPECT_EQ(feed(zoztest::dataPacket(50'001'000, 2040)), 50'001'000);
    EXPECT_EQ(receiver->moves().size(), 1u);
    EXPECT_EQ(logCount("Received out of range packet 50001000, but playback timestamp is 50000000, accepting"), 1);
}

// Only a new timeline that its packets confirm moves the range: a reset packet and three packets
// continuing it. A single packet far off the stream (a damaged header, a stray sender) moves
// nothing, however long ago the last move was; the confirming packets are then accepted in order.
TEST_F(TRPReceiverTest, RangeMovesOnlyToAConfirmedTimeline)
{
    receiver->followStream = true; // the output writes what was accepted
    ASSERT_GE(feed(zoztest::dataPacket(1'000'000, 2040)), 0);
    clock.advanceSeconds(7);
    EXPECT_EQ(feed(zoztest::dataPacket(100'000'000, 2040)), TRPReceiver::notAccepted);
    EXPECT_EQ(feed(zoztest::resetPacket(300'000'000, 2040)), TRPReceiver::notAccepted);
    EXPECT_EQ(feed(zoztest::dataPacket(300'004'080, 2040)), TRPReceiver::notAccepted); // not its continuation
    EXPECT_EQ(receiver->moves(), (std::vector<std::uint64_t>{1'000'000}));
    EXPECT_EQ(feed(zoztest::resetPacket(500'000'000, 2040)), TRPReceiver::notAccepted);
    EXPECT_EQ(feed(zoztest::dataPacket(500'002'040, 2040)), TRPReceiver::notAccepted);
    EXPECT_EQ(feed(zoztest::dataPacket(500'004'080, 2040)), TRPReceiver::notAccepted);
    EXPECT_EQ(receiver->moves(), (std::vector<std::uint64_t>{1'000'000}));
    // The third packet confirms the timeline: the range moves and all four are accepted.
    feed(zoztest::dataPacket(500'006'120, 2040));
    EXPECT_EQ(receiver->moves(), (std::vector<std::uint64_t>{1'000'000, 500'000'000}));
    std::vector<std::uint64_t> accepted;
    for (const auto& a : receiver->accepted())
        accepted.push_back(a.timestamp);
    EXPECT_EQ(accepted, (std::vector<std::uint64_t>{1'000'000, 500'000'000, 500'002'040, 500'004'080, 500'006'120}));
    EXPECT_EQ(feed(zoztest::dataPacket(500'008'160, 2040)), 500'008'160);
    EXPECT_EQ(status->switches, 1);
    EXPECT_EQ(receiver->counters().senderRestarts.load(), 1u);
    EXPECT_EQ(logCount("Switching to another stream"), 0);
}

// A sender that restarted a little behind its old timeline (1 to 50 ms): its reset packet lies
// before the write position, or, with the output behind the packets taken, among the places of
// those packets and off their grid; the packets after it land among the old timeline's places and
// need that reset packet to decode. It is a restart like any other: confirmed by the packets that
// continue it, followed once the output has written the old timeline to its end (nothing of it is
// dropped by the move), and every packet of the new timeline is accepted in order.
TEST_F(TRPReceiverTest, ASenderRestartedALittleBehindIsFollowedOnceTheOldTimelineIsWritten)
{
    struct Case {
        const char* name;
        std::uint32_t behind; // samples the new timeline lies behind where the old one would go on
        std::uint32_t outputLag; // samples the write position stands behind the old timeline's end
    };
    constexpr std::uint32_t duration = 2040;
    constexpr std::uint64_t first = 3'000'000;
    constexpr std::uint64_t end = first + 10 * duration;
    for (const Case c :
        {Case{"1 ms back, behind the write position", 192, 0}, Case{"5 ms back, behind the write position", 960, 0},
            Case{"50 ms back, behind the write position", 9'600, 0},
            Case{"1 ms back, among the packets not yet written", 192, 2 * duration},
            Case{"10 ms back, among the packets not yet written", 1'920, 2 * duration}}) {
        SCOPED_TRACE(c.name);
        auto stub = afterTenPackets(first, duration, c.outputLag);
        const auto take = [&](const Bytes& bytes) { return feedTo(*stub, bytes); };

        const std::uint64_t restart = end - c.behind;
        std::vector<std::uint64_t> fresh;
        for (std::uint64_t t = restart; fresh.size() < 4; t += duration)
            fresh.push_back(t);
        EXPECT_EQ(take(zoztest::resetPacket(fresh[0], duration)), TRPReceiver::notAccepted);
        for (std::size_t i = 1; i < fresh.size(); ++i)
            EXPECT_EQ(take(zoztest::dataPacket(fresh[i], duration)), TRPReceiver::notAccepted);
        // Confirmed; with packets of the old timeline still to be written it waits for them,
        // looking again within milliseconds though nothing more arrives.
        EXPECT_EQ(stub->moves().size(), c.outputLag == 0 ? 2u : 1u);
        if (c.outputLag > 0) {
            const std::int64_t due = stub->heldPacketDueNs();
            EXPECT_GE(due, 0);
            EXPECT_LE(due, 5'000'000);
            stub->onHeldPacketDue();
            EXPECT_EQ(stub->moves().size(), 1u) << "moved before the old timeline was written";
            stub->write = end;
            stub->onHeldPacketDue();
        }
        EXPECT_EQ(stub->moves(), (std::vector<std::uint64_t>{first, restart}));
        // The old timeline's ten packets, then the new one's, its reset packet first.
        const std::vector<zoztest::AcceptedPacket> all = stub->accepted();
        ASSERT_EQ(all.size(), 10 + fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            EXPECT_EQ(all[10 + i].timestamp, fresh[i]);
            EXPECT_EQ(all[10 + i].reset, i == 0);
        }
        const std::uint64_t next = fresh.back() + duration;
        EXPECT_EQ(take(zoztest::dataPacket(next, duration)), static_cast<std::int64_t>(next));
        EXPECT_EQ(stub->counters().senderRestarts.load(), 1u);
        EXPECT_EQ(stub->counters().damagedPackets.load(), 0u);
    }
}

// What is no restart stays the stream's: a late reset packet of the stream itself (on its grid),
// and a reset packet among the stream's places but off its grid (a header damaged on the way),
// each followed by the stream going on. Nothing moves, the stream's packets are all accepted, and
// the packet off the grid is never decoded.
TEST_F(TRPReceiverTest, AResetPacketBehindTheStreamThatNothingContinuesMovesNothing)
{
    struct Case {
        const char* name;
        std::uint32_t behind; // samples before the stream's end
        std::uint32_t outputLag;
    };
    constexpr std::uint32_t duration = 2040;
    constexpr std::uint64_t first = 3'000'000;
    constexpr std::uint64_t end = first + 10 * duration;
    for (const Case c : {Case{"a late reset packet of the stream", 2 * duration, 0},
             Case{"a reset packet off the stream's grid", 1'000, 2 * duration}}) {
        SCOPED_TRACE(c.name);
        auto stub = afterTenPackets(first, duration, c.outputLag);
        const auto take = [&](const Bytes& bytes) { return feedTo(*stub, bytes); };
        EXPECT_EQ(take(zoztest::resetPacket(end - c.behind, duration)), TRPReceiver::notAccepted);
        for (std::uint64_t t = end; t < end + 6 * duration; t += duration)
            EXPECT_EQ(take(zoztest::dataPacket(t, duration)), static_cast<std::int64_t>(t));
        stub->onHeldPacketDue();
        stub->onIdle();
        EXPECT_EQ(stub->moves(), (std::vector<std::uint64_t>{first}));
        EXPECT_EQ(stub->accepted().size(), 16u);
        for (const auto& a : stub->accepted())
            EXPECT_FALSE(a.reset) << a.timestamp;
        EXPECT_EQ(stub->counters().senderRestarts.load(), 0u);
    }
}

// A packet whose timestamp was damaged on the way into one further on in the range (off the
// stream's grid) is taken as any packet in range is, without moving where the stream stands: the
// stream's own reset packet after it, on the grid, is taken as the stream's, not kept as a
// restarted sender's.
TEST_F(TRPReceiverTest, ADamagedTimestampAheadLeavesTheStreamsResetPacketOnItsGrid)
{
    constexpr std::uint32_t duration = 2040;
    constexpr std::uint64_t first = 3'000'000;
    constexpr std::uint64_t end = first + 10 * duration;
    auto stub = afterTenPackets(first, duration, 0);
    EXPECT_GE(feedTo(*stub, zoztest::dataPacket(end + 5 * duration + 777, duration)), 0);
    EXPECT_EQ(feedTo(*stub, zoztest::resetPacket(end, duration)), static_cast<std::int64_t>(end));
    for (std::uint64_t t = end + duration; t < end + 4 * duration; t += duration)
        EXPECT_EQ(feedTo(*stub, zoztest::dataPacket(t, duration)), static_cast<std::int64_t>(t));
    EXPECT_EQ(stub->accepted().size(), 15u);
    EXPECT_EQ(stub->moves(), (std::vector<std::uint64_t>{first}));
}

TEST_F(TRPReceiverTest, SecondPortWaitsUnlessItsResetPacketHasPriority)
{
    receiver->followStream = true;
    ASSERT_GE(feed(zoztest::dataPacket(1'000'000, 2040)), 0);
    receiver->buffered = true;
    clock.advanceSeconds(10);
    EXPECT_EQ(feed(zoztest::dataPacket(7'000'000, 2040), otherPort), TRPReceiver::otherPort);
    EXPECT_EQ(feed(zoztest::resetPacket(7'000'000, 2040), otherPort, false), TRPReceiver::otherPort);
    // A normal packet from a port of higher priority does not switch either.
    EXPECT_EQ(feed(zoztest::dataPacket(7'000'000, 2040), otherPort, true), TRPReceiver::otherPort);
    EXPECT_EQ(receiver->counters().otherPortDrops, 3u);
    EXPECT_EQ(receiver->currentPort(), defaultPort);

    EXPECT_EQ(feed(zoztest::resetPacket(7'000'000, 2040), otherPort, true), 7'000'000);
    EXPECT_EQ(receiver->currentPort(), otherPort);
    EXPECT_EQ(receiver->moves().back(), 7'000'000u); // the switch's first packet sets the range
    // Now the first port is the other one.
    EXPECT_EQ(feed(zoztest::dataPacket(1'002'040, 2040), defaultPort), TRPReceiver::otherPort);
    EXPECT_EQ(logCount("Skipping packet from port 8855 as that is not the current listening port"), 3);
}

TEST_F(TRPReceiverTest, RecoveryPacketsAreCheckedAndFiled)
{
    ASSERT_GE(feed(zoztest::dataPacket(1'000'000, 1024)), 0);
    receiver->buffered = true;
    Bytes good = zoztest::writeRecoveryHeader(3, 1'000'000, 1024, 0, 4, 1);
    good.insert(good.end(), 64, 0x33);
    EXPECT_EQ(feed(good), TRPReceiver::recoveryFiled);
    Bytes newer = good;
    newer[0] = 9;
    EXPECT_EQ(feed(newer), TRPReceiver::recoveryFiled); // logged but still used
    EXPECT_EQ(feed(newer), TRPReceiver::recoveryFiled);
    EXPECT_EQ(feed(newer), TRPReceiver::recoveryFiled); // the third in a row: a newer sender
    EXPECT_EQ(feed(Bytes(good.begin(), good.begin() + 10)), TRPReceiver::invalidRecovery);
    EXPECT_EQ(feed(zoztest::writeRecoveryHeader(3, 400'000'000, 1024, 0, 4, 1)), TRPReceiver::recoveryOutOfRange);
    EXPECT_EQ(recovery.recoveries, (std::vector<std::uint64_t>(4, 1'000'000)));
    EXPECT_EQ(receiver->counters().invalidRecoveryHeaders, 1u);
    EXPECT_EQ(receiver->counters().recoveryOutOfRange, 1u);
    const auto lines = logged();
    for (const char* text : {"Received invalid recovery packet",
             "Recovery packet received is from a newer version of Zozuzori! Packet version is 10.",
             "Ignoring recovery packet with ts 400000000, k 4, m 1 because it is out of range"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << text;
}

TEST_F(TRPReceiverTest, MalformedDataPacketsAreReportedAndDropped)
{
    EXPECT_EQ(feed(Bytes{1, 2, 3, 4, 5, 6, 7}), TRPReceiver::notAccepted);
    Bytes newer = zoztest::dataPacket(1000, 10);
    newer[0] = 4;
    for (int i = 0; i < 3; ++i) // a newer sender's stream: the third in a row is taken as such
        EXPECT_EQ(feed(newer), TRPReceiver::notAccepted);
    // A reset packet cut inside its reset block, and a version-3 header cut inside its fields.
    const Bytes reset = zoztest::resetPacket(1000, 10, 0);
    EXPECT_EQ(feed(Bytes(reset.begin(), reset.end() - 1)), TRPReceiver::notAccepted);
    zoztest::DataHeaderFields f;
    f.version = 3;
    f.timePresent = true;
    const Bytes header = zoztest::writeDataHeader(f);
    EXPECT_EQ(feed(Bytes(header.begin(), header.begin() + 12)), TRPReceiver::notAccepted);

    EXPECT_TRUE(receiver->accepted().empty());
    EXPECT_TRUE(receiver->moves().empty());
    EXPECT_EQ(receiver->counters().invalidHeaders, 5u); // the two taken for garbage count here
    EXPECT_EQ(receiver->counters().newerVersions, 1u);
    EXPECT_EQ(status->versions, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(
        zoztest::countOf(zoztest::statusTexts(config), "Bitstream error - decoding failed. Check the log for details"),
        3);
    const auto lines = logged();
    for (const char* text : {"Invalid packet received - too small for valid header! Received 7 bytes",
             "Packet received is from a newer version of Zozuzori! Packet version is 5. Cannot decode. (Recovered: "
             "false)",
             "Invalid packet received - too small for valid header! Received 12 bytes"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << text;
}

TEST_F(TRPReceiverTest, AncillaryBytesOfResetPacketsReachTheInstalledConsumer)
{
    struct Block {
        std::uint64_t timestamp;
        Bytes bytes;
    };
    std::vector<Block> blocks;
    receiver->followStream = true;
    auto withBlock = [](std::uint32_t timestamp, const Bytes& block, std::size_t cut = 0) {
        zoztest::DataHeaderFields f;
        f.version = 2;
        f.reset = true;
        f.timestamp = timestamp;
        f.duration = 2040;
        Bytes packet = zoztest::concat(zoztest::writeDataHeader(f),
            zoztest::resetBlock(StreamResetInfo::extraFollows | StreamResetInfo::ancillaryFollows));
        packet = zoztest::concat(packet, Bytes{7, 0, 0}); // the extra bytes come first
        packet.push_back(static_cast<std::uint8_t>(block.size()));
        packet.push_back(static_cast<std::uint8_t>(block.size() >> 8));
        packet = zoztest::concat(packet, block);
        packet = zoztest::concat(packet, Bytes{0xee, 0xee, 0xee}); // payload
        packet.resize(packet.size() - cut);
        return packet;
    };
    // Nothing installed: the block is skipped and the packet accepted all the same.
    ASSERT_EQ(feed(withBlock(100'000, {9, 9})), 100'000);

    config.ancillaryData.install(
        [](std::uint64_t timestamp, const std::uint8_t* data, std::int32_t length, void* context) {
            static_cast<std::vector<Block>*>(context)->push_back({timestamp, Bytes(data, data + length)});
        },
        &blocks);
    Bytes large(300);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(feed(withBlock(102'040, {0x01, 0xab, 0xff})), 102'040);
    ASSERT_EQ(feed(zoztest::dataPacket(104'080, 2040)), 104'080); // no reset: no block
    ASSERT_EQ(feed(withBlock(106'120, large)), 106'120);
    ASSERT_EQ(feed(withBlock(108'160, {})), 108'160); // an empty block is delivered too
    // A block running past the datagram's end is refused with its packet, and never delivered.
    EXPECT_EQ(feed(withBlock(110'200, {1, 2, 3, 4}, 3 + 2)), TRPReceiver::notAccepted);
    ASSERT_EQ(blocks.size(), 3U);
    EXPECT_EQ(blocks[0].timestamp, 102'040U);
    EXPECT_EQ(blocks[0].bytes, (Bytes{0x01, 0xab, 0xff}));
    EXPECT_EQ(blocks[1].timestamp, 106'120U);
    EXPECT_EQ(blocks[1].bytes, large);
    EXPECT_EQ(blocks[2].timestamp, 108'160U);
    EXPECT_TRUE(blocks[2].bytes.empty());
    // Each packet reached the sink with the payload after the block.
    const auto accepted = receiver->accepted();
    ASSERT_EQ(accepted.size(), 5U);
    EXPECT_EQ(accepted[1].payloadBytes, 3);

    config.ancillaryData.clear();
    ASSERT_EQ(feed(withBlock(112'240, {5})), 112'240);
    EXPECT_EQ(blocks.size(), 3U) << "nothing after the consumer went";
}

// A version byte above the newest says "newer sender" only when datagrams in a row carry it: a
// damaged or foreign datagram among the stream's own packets is named as garbage.
TEST_F(TRPReceiverTest, GarbageIsNamedAsGarbageAndOnlyARunOfOneVersionIsANewerSender)
{
    struct Case {
        const char* name;
        std::vector<int> versions; // -1: a valid packet of the stream
        std::uint64_t newer;
        std::uint64_t garbage;
    };
    const std::vector<Case> cases{
        {"one among the stream's packets", {-1, 200, -1}, 0, 1},
        {"three of one version in a row", {5, 5, 5}, 1, 2},
        {"three of different versions", {4, 9, 77}, 0, 3},
        {"interrupted by a valid packet", {6, 6, -1, 6, 6}, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceptionSettings settings;
        settings.clock = [this] { return clock(); };
        settings.timerTick = std::chrono::hours(1);
        settings.wireLogLinesPerSecond = 1'000'000;
        receiver = std::make_unique<zoztest::StubReceiver>(config, texts, settings, &recovery);
        capture->clear();
        std::uint32_t timestamp = 1'000'000;
        for (int v : c.versions) {
            Bytes packet = zoztest::dataPacket(timestamp, 2040);
            timestamp += 2040;
            if (v >= 0)
                packet[0] = static_cast<std::uint8_t>(v);
            feed(packet);
        }
        EXPECT_EQ(receiver->counters().newerVersions, c.newer);
        EXPECT_EQ(receiver->counters().invalidHeaders, c.garbage);
        ASSERT_TRUE(capture->settle(config.logger));
        const auto lines = capture->messages();
        EXPECT_EQ(static_cast<std::uint64_t>(std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("Garbage datagram received", 0) == 0; })),
            c.garbage);
        EXPECT_EQ(static_cast<std::uint64_t>(std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("newer version") != std::string::npos; })),
            c.newer);
    }
}

// The first stream after a start is a start, however long the receiver waited for it: the
// watchdog reports the wait and marks the stream missing for other software, and the first packet
// ends that as the stream's start, not as its return. A loss after it is a loss, and the stream's
// return after that is told as a return. A receiver started again waits for a first stream again.
TEST_F(TRPReceiverTest, TheFirstStreamAfterAStartIsAStartAndOnlyALaterReturnAReturn)
{
    receiver->followStream = true;
    receiver->watchdog().receiving = true;
    clock.advanceSeconds(21);
    receiver->watchdog().check();
    EXPECT_EQ(status->noPacketsCopy(), (std::vector<std::int64_t>{21}));
    EXPECT_EQ(markers.posted, (std::vector<StreamMarkerEvents::Code>{StreamMarkerEvents::noStreamEvent}));

    ASSERT_GE(feed(zoztest::dataPacket(1'000'000, 2040)), 0);
    EXPECT_TRUE(status->streamBack.empty());
    EXPECT_EQ(status->streamStarts, (std::vector<std::int64_t>{21}));
    EXPECT_EQ(markers.posted.back(), StreamMarkerEvents::streamOkEvent);
    EXPECT_TRUE(receiver->watchdog().streamPresent);

    // Lost for 7 s, then back.
    clock.advanceSeconds(7);
    receiver->watchdog().check();
    EXPECT_EQ(feed(zoztest::dataPacket(1'002'040, 2040)), 1'002'040);
    EXPECT_EQ(status->streamBack, (std::vector<std::pair<std::int64_t, std::int32_t>>{{7, 0}}))
        << "nothing undecodable came";
    EXPECT_EQ(status->streamStarts.size(), 1u);

    // Started again: the next stream is a start once more, also when it comes at once.
    receiver->stop();
    receiver->start();
    EXPECT_GE(feed(zoztest::dataPacket(1'004'080, 2040)), 0);
    receiver->stop();
    EXPECT_EQ(status->streamBack.size(), 1u);
    const auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Receiving packets."), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Receiving packets again."), 1)
        << "the packet that brought the stream back is the only datagram since";
}

TEST_F(TRPReceiverTest, StreamReturnAfterALossIsReported)
{
    receiver->followStream = true;
    receiver->watchdog().receiving = true;
    ASSERT_GE(feed(zoztest::dataPacket(1'000'000, 2040)), 0);
    clock.advanceSeconds(7);
    receiver->watchdog().check(); // reports the loss
    ASSERT_FALSE(receiver->watchdog().streamPresent);
    EXPECT_EQ(markers.posted, (std::vector<StreamMarkerEvents::Code>{StreamMarkerEvents::noStreamEvent}));

    // Two useless datagrams (one of them undecodable), then a packet: three datagrams passed the
    // port check.
    feed(Bytes{1, 2, 3});
    feed(zoztest::writeRecoveryHeader(3, 1, 1, 0, 0, 0));
    EXPECT_EQ(feed(zoztest::dataPacket(1'002'040, 2040)), 1'002'040);
    ASSERT_EQ(status->streamBack.size(), 1u);
    EXPECT_EQ(status->streamBack[0], (std::pair<std::int64_t, std::int32_t>{7, 1}));
    EXPECT_EQ(markers.posted.back(), StreamMarkerEvents::streamOkEvent);
    EXPECT_TRUE(receiver->watchdog().streamPresent);
    EXPECT_EQ(receiver->watchdog().uselessPackets, 0);

    // A full notifier queue is logged, and the event is not retried.
    markers.full = true;
    clock.advanceSeconds(6);
    receiver->watchdog().check();
    const auto lines = logged();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "Receiving packets again (2 datagrams in the meantime not taken)."), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Notification execution skipped: too many notifications"), 1);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "No packets in timestamp range received for at least 5 seconds!"), 2);
}

// The return of the stream says how many undecodable packets came meanwhile, and only those: a new
// sender whose timestamps began anew has its first packets taken as late, a duplicate or a
// packet out of range is readable too, and datagrams that came before the loss are not of it.
TEST_F(TRPReceiverTest, TheStreamsReturnCountsOnlyTheUndecodablePacketsOfTheLoss)
{
    receiver->followStream = true;
    receiver->watchdog().receiving = true;
    ASSERT_EQ(feed(zoztest::dataPacket(1'000'000, 38'400)), 1'000'000);
    feed(Bytes{1, 2, 3}); // undecodable, but before the loss
    ASSERT_EQ(feed(zoztest::dataPacket(1'038'400, 38'400)), 1'038'400);
    clock.advanceSeconds(7);
    receiver->watchdog().check();
    ASSERT_FALSE(receiver->watchdog().streamPresent);

    struct Case {
        const char* what;
        std::vector<Bytes> meanwhile;
        std::int32_t undecodable;
        bool late = false; // some of them counted late
    };
    std::uint64_t next = 1'076'800;
    const Bytes recoveryHeader = zoztest::writeRecoveryHeader(3, 1'000'000, 1024, 0, 4, 1);
    const Case cases[] = {
        {"late packets", {zoztest::dataPacket(1'000'000, 38'400), zoztest::dataPacket(1'019'200, 19'200)}, 0, true},
        {"a duplicate and a recovery packet out of range",
            {zoztest::dataPacket(1'038'400, 38'400), zoztest::writeRecoveryHeader(3, 1, 1, 0, 0, 0)}, 0},
        {"late packets and garbage", {zoztest::dataPacket(1'019'200, 19'200), Bytes{1, 2, 3}, Bytes{9}}, 2, true},
        {"a recovery header cut short", {Bytes(recoveryHeader.begin(), recoveryHeader.begin() + 10)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t returns = status->streamBack.size();
        const std::uint64_t late = receiver->counters().latePackets;
        for (const Bytes& datagram : c.meanwhile)
            EXPECT_LT(feed(datagram), 0);
        ASSERT_EQ(feed(zoztest::dataPacket(next, 38'400)), static_cast<std::int64_t>(next));
        next += 38'400;
        ASSERT_EQ(status->streamBack.size(), returns + 1);
        EXPECT_EQ(status->streamBack.back().second, c.undecodable);
        if (c.late)
            EXPECT_GT(receiver->counters().latePackets, late) << "the packets came late, and were readable";
        clock.advanceSeconds(7);
        receiver->watchdog().check();
    }
}

TEST_F(TRPReceiverTest, AcceptsAStreamAcrossTheTimestampWrap)
{
    receiver->followStream = true;
    constexpr std::uint32_t duration = 2040;
    const std::uint32_t first = 0xffff'ffffu - 5 * duration;
    std::uint32_t t = first;
    for (int i = 0; i < 12; ++i, t += duration) { // uint32 arithmetic wraps like the stream
        if (i == 8)
            continue; // one packet lost after the wrap
        clock.advanceSeconds(0.01);
        EXPECT_EQ(feed(zoztest::dataPacket(t, duration)), static_cast<std::int64_t>(t)) << i;
    }
    // A copy of a pre-wrap packet is a duplicate; an old one from before the stream is late.
    EXPECT_EQ(feed(zoztest::dataPacket(first + duration, duration)), TRPReceiver::notAccepted);
    EXPECT_EQ(receiver->counters().duplicates, 1u);

    const auto accepted = receiver->accepted();
    ASSERT_EQ(accepted.size(), 11u);
    EXPECT_EQ(receiver->moves().size(), 1u); // no range move at the wrap
    EXPECT_EQ(receiver->counters().latePackets, 0u);
    EXPECT_EQ(receiver->counters().outOfRangeDrops, 0u);
    // The write position crossed the wrap while stale blocks were being released.
    EXPECT_GT(recovery.staleChecks.front(), 4'000'000'000u);
    EXPECT_LT(recovery.staleChecks.back(), 100'000u);
    // The lost packet is reported with its place after the wrap.
    const std::uint32_t lost = first + 8 * duration;
    ASSERT_EQ(status->missing.size(), 1u);
    EXPECT_EQ(status->missing[0].first, lost);
    EXPECT_EQ(status->missing[0].second, static_cast<std::uint32_t>(lost + duration));
    EXPECT_EQ(
        logCount("Packet stats: Missed 2040 samples (did not receive packet with timestamp " + std::to_string(lost)
            + ", now @ " + std::to_string(static_cast<std::uint32_t>(lost + duration)) + ")"),
        1);
    EXPECT_EQ(receiver->counters().lostPackets, 1u);
}

TEST_F(TRPReceiverTest, ARunOfLostPacketsCountsEachPacket)
{
    receiver->followStream = true;
    constexpr std::uint32_t duration = 2040; // the nominal packet at 192 kHz
    ASSERT_EQ(config.packetSamples, duration);
    for (std::uint32_t i = 0; i < 12; ++i) {
        if (i >= 4 && i < 7)
            continue; // three in a row never arrive
        clock.advanceSeconds(0.01);
        ASSERT_EQ(feed(zoztest::dataPacket(100'000 + i * duration, duration)), 100'000 + i * duration) << i;
    }
    EXPECT_EQ(logCount("Packet stats: Missed 6120 samples (did not receive packet with timestamp 108160, now @ "
                       "114280)"),
        1);
    EXPECT_EQ(receiver->counters().lostPackets, 3u);
}

// What the status line shows: a sender that restarts 10 s ahead skipped those 10 s, it did not
// lose them; a packet whose data could not be decoded is lost unless rebuilt, although its
// header came; and a lost packet is lost. Each counted where it belongs, and only there.
TEST_F(TRPReceiverTest, LossesRestartSkipsAndDamagedPacketsAreCountedApart)
{
    receiver->followStream = true;
    constexpr std::uint32_t duration = 2040;
    std::uint32_t t = 500'000;
    auto send = [&](const Bytes& packet) {
        clock.advanceSeconds(duration / 192'000.0);
        return feed(packet);
    };
    ASSERT_EQ(send(zoztest::resetPacket(t, duration)), t);
    for (int i = 1; i < 10; ++i) {
        t += duration;
        if (i == 4)
            receiver->damagedTimestamp = t;
        if (i == 7)
            continue; // never arrives
        send(zoztest::dataPacket(t, duration));
    }
    EXPECT_EQ(receiver->counters().damagedPackets, 1u);
    // The sender restarts 10 s further on, at once: 941 packets' worth of stream time skipped.
    t += duration;
    const std::uint32_t restart = t + 10 * 192'000;
    ASSERT_EQ(send(zoztest::resetPacket(restart, duration)), restart);
    for (std::uint32_t i = 1; i < 4; ++i)
        send(zoztest::dataPacket(restart + i * duration, duration));
    receiver->write = restart + 5 * duration;
    receiver->onIdle();
    EXPECT_EQ(receiver->counters().lostPackets, 2u) << "the damaged and the missing packet";
    EXPECT_EQ(receiver->counters().restartSkippedPackets, 941u);
    EXPECT_EQ(receiver->counters().acceptedPackets, 12u);
    EXPECT_EQ(logCount("Packet stats: Missed 2040 samples (did not receive packet with timestamp 508160, now @ "
                       "510200)"),
        1);
}

TEST_F(TRPReceiverTest, RegistryFullIsReportedAndThePacketStillPassed)
{
    for (std::uint32_t i = 0; i <= PacketRegistry::capacity; ++i)
        ASSERT_EQ(feed(zoztest::dataPacket(10'000 + i * 100, 100, 0)), 10'000 + i * 100) << i;
    EXPECT_EQ(receiver->counters().registryFull, 1u);
    EXPECT_EQ(receiver->accepted().size(), PacketRegistry::capacity + 1);
    EXPECT_EQ(zoztest::countOf(
                  zoztest::statusTexts(config), "Packet buffer full - failed to register packet (8192, 8192, 8192)"),
        1);
    EXPECT_EQ(logCount("Packet buffer full - failed to register packet (8192, 8192, 8192)"), 1);
}

TEST_F(TRPReceiverTest, HeldPacketsAreReleasedWhenTheirTimestampExpires)
{
    ASSERT_GE(feed(zoztest::dataPacket(1'000'000, 2040)), 0);
    clock.advanceSeconds(16);
    ASSERT_GE(feed(zoztest::dataPacket(1'002'040, 2040)), 0);
    EXPECT_EQ(recovery.heldReleases, (std::vector<std::uint64_t>{1'000'000}));
    // Its duplicate protection ended too: a second copy, still in range and not late, passes.
    EXPECT_EQ(feed(zoztest::dataPacket(1'000'000, 2040)), 1'000'000);
}

// A packet held for recovery rows that never come (the stream ended inside a block) has no datagram
// after it to let it go: the receiver says when it is due, at its time to go on to be played or
// when it has waited its longest, whichever comes first, and lets it go then, not before.
TEST_F(TRPReceiverTest, APacketHeldForRowsThatNeverComeIsDueAtItsTime)
{
    constexpr std::int64_t ms = 1'000'000;
    constexpr std::int64_t longest = static_cast<std::int64_t>(RowsWait::maxAwaitSeconds * 1e3) * ms;
    struct Case {
        const char* name;
        std::int64_t left; // the play-out clock's time left when the packet arrives
        std::int64_t due; // when the receiver says it is due
    };
    const Case cases[] = {
        {"its time to be played comes first", 40 * ms, 40 * ms},
        {"its longest wait ends first", 400 * ms, longest},
    };
    std::uint64_t timestamp = 100'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recovery.rowsAwaited = true;
        receiver->rowsWaitLeft = c.left;
        const std::size_t before = receiver->accepted().size();
        EXPECT_EQ(receiver->heldPacketDueNs(), -1) << "nothing held yet";
        feed(zoztest::dataPacket(static_cast<std::uint32_t>(timestamp), 2040));
        ASSERT_EQ(receiver->awaitingCount(), 1u);
        EXPECT_EQ(receiver->heldPacketDueNs(), c.due);

        // Some time later, before it is due: it still waits.
        clock.ns.fetch_add(20 * ms);
        receiver->rowsWaitLeft = c.left - 20 * ms;
        EXPECT_EQ(receiver->heldPacketDueNs(), c.due - 20 * ms);
        receiver->onHeldPacketDue();
        EXPECT_EQ(receiver->accepted().size(), before);

        // Its time: it goes on.
        clock.ns.fetch_add(c.due - 20 * ms);
        receiver->rowsWaitLeft = c.left - c.due;
        EXPECT_EQ(receiver->heldPacketDueNs(), 0);
        receiver->onHeldPacketDue();
        ASSERT_EQ(receiver->accepted().size(), before + 1);
        EXPECT_EQ(receiver->accepted().back().timestamp, timestamp);
        EXPECT_EQ(receiver->heldPacketDueNs(), -1);
        timestamp += 2040;
    }
}

TEST_F(TRPReceiverTest, WireLogLinesAreRateLimitedButCounted)
{
    ReceptionSettings settings;
    settings.clock = [this] { return clock(); };
    settings.timerTick = std::chrono::hours(1);
    settings.wireLogLinesPerSecond = 5;
    auto limited = std::make_unique<zoztest::StubReceiver>(config, texts, settings);
    for (int i = 0; i < 100; ++i) {
        std::int64_t arrival = 0;
        limited->onDatagram(Bytes{1, 2, 3}, arrival, defaultPort, false);
    }
    EXPECT_EQ(limited->counters().invalidHeaders, 100u);
    EXPECT_EQ(limited->counters().suppressedLogLines, 95u);
    EXPECT_EQ(logCount("Invalid packet received - too small for valid header! Received 3 bytes"), 5);
}

} // namespace
