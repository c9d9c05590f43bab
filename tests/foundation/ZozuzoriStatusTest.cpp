/*
 * Drives the status sinks with stream, loss, sender and GPS events and checks what comes out.
 * Operator messages are read back from the config's message ring, whose fixed clock makes the time
 * prefix predictable, so whole texts can be compared. Where the bookkeeping matters rather than
 * the wording, small subclasses override the reporting hooks and keep the records or events they
 * are given. Reports build on one another through the keys of open messages, the loss records and
 * the sender table, so the order of calls within a test is part of what it checks.
 */
#include "foundation/ZozuzoriStatus.h"
#include "foundation/InstanceConfig.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/StatusTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zoztest::may7Ticks;
using zoztest::ScopedTimeZone;

// Gaps below are written as multiples of this, so the factor is the packet count to expect: 1000
// to 1000 + 3 * packet is three missing packets.
constexpr std::uint64_t packet = 2040; // packetSamples at 192 kHz
constexpr const char* stampPrefix = "2023/05/07 14:03:09 ";

// One ring message reduced to what the tests compare. The time prefix is checked and cut off by
// posted(), so expected texts need not repeat it.
struct Posted {
    std::int32_t kind;
    std::int32_t key;
    std::string text; // without the time prefix
};

// The messages in the ring, oldest first.
std::vector<Posted> posted(ZozuzoriInstanceConfig& config)
{
    const auto ring = config.statusMessages.ringCopy();
    // The write position is also where the oldest message sits once the ring has wrapped. Before
    // that, the slots from here to the end are still empty and get skipped: with two messages the
    // index is 2, slots 2 onwards are passed over, and slots 0 and 1 follow in order.
    const std::int32_t oldest = config.statusMessages.index();
    std::vector<Posted> result;
    for (std::int32_t i = 0; i < StatusMessageQueue::ringSize; ++i) {
        const StatusMessage& slot = ring[static_cast<std::size_t>((oldest + i) % StatusMessageQueue::ringSize)];
        if (slot.kind == STATUS_EMPTY)
            continue;
        const std::string text(slot.text);
        // rfind with position 0 can match only at the start, so this is a prefix test. Every
        // message read through this helper is checked for its time stamp.
        EXPECT_EQ(text.rfind(stampPrefix, 0), 0u) << text;
        result.push_back(Posted{slot.kind, slot.key, text.substr(std::strlen(stampPrefix))});
    }
    return result;
}

// Gives each test its own config and a standalone sink on it. The sink is created in the
// constructor body, when all members exist, and is declared last so that the fixture lets go of it
// before the config and the time source it uses are destroyed.
class SinkTest : public ::testing::Test {
protected:
    SinkTest()
    {
        // A constant clock makes every message carry the time in stampPrefix; with the real time
        // the prefix check in posted() would fail.
        config.clock = [] { return may7Ticks; };
        sink = std::make_shared<StandaloneZozuzoriStatus>(config, [this] { return monotonicNs.load(); });
    }

    std::vector<Posted> messages() { return posted(config); }
    // Text of the message in the newest slot, or an empty string if there is none. A message
    // rewritten in place keeps its slot, so this is the one appended last, not necessarily the one
    // changed last.
    std::string lastText()
    {
        const auto all = messages();
        return all.empty() ? std::string() : all.back().text;
    }

    // Must hold while messages are posted: the prefix is local time, and stampPrefix is that time
    // in UTC.
    ScopedTimeZone utc{"UTC"};
    ZozuzoriInstanceConfig config;
    std::atomic<std::int64_t> monotonicNs{1'000'000'000};
    std::shared_ptr<StandaloneZozuzoriStatus> sink;
};

// ---------------------------------------------------------------------------------------------
// Operator messages of single events

TEST_F(SinkTest, EventMessagesHaveTheirExactTextsKindsAndKeys)
{
    // One report and the single message it must leave behind in an otherwise empty ring.
    struct Case {
        std::function<void(ZozuzoriStatus&)> report;
        std::int32_t kind;
        std::int32_t key;
        std::string text;
    };
    // The durations differ on purpose: the running outage pads its seconds (125 s is 2m05s) while
    // the closing messages do not (2m5s), and below 60 s only seconds appear. The version is
    // printed one higher than the argument, so 2 reads as 3. Levels are fractions of full level:
    // 1.25 is 125%, which is 25% too much, and 150 of 200 ms is 75%.
    const Case cases[] = {
        {[](ZozuzoriStatus& s) { s.onNoPackets(59); }, 1, 1, "Receiving no Zozuzori packets since 59s"},
        {[](ZozuzoriStatus& s) { s.onNoPackets(60); }, 1, 1, "Receiving no Zozuzori packets since 1m00s"},
        {[](ZozuzoriStatus& s) { s.onNoPackets(125); }, 1, 1, "Receiving no Zozuzori packets since 2m05s"},
        {[](ZozuzoriStatus& s) { s.onStreamBack(42, 0); }, 1, 2,
            "Received no Zozuzori packets during 42s - Stream is back (received 0 undecodable packets in the "
            "meantime)"},
        {[](ZozuzoriStatus& s) { s.onStreamBack(125, 7); }, 1, 2,
            "Received no Zozuzori packets during 2m5s - Stream is back (received 7 undecodable packets in the "
            "meantime)"},
        {[](ZozuzoriStatus& s) { s.onStreamStart(21); }, 0, 2,
            "Receiving Zozuzori packets - Stream started after 21s without packets"},
        {[](ZozuzoriStatus& s) { s.onStreamStart(125); }, 0, 2,
            "Receiving Zozuzori packets - Stream started after 2m5s without packets"},
        {[](ZozuzoriStatus& s) { s.onVersionMismatch(2); }, 2, 9,
            "Packet received is from a different version of Zozuzori! Packet version is 3. Cannot decode."},
        {[](ZozuzoriStatus& s) { s.onStreamSwitch(); }, 0, 0, "Switching to another stream"},
        // The buffer's two messages say what the log says, at its level: the output goes on.
        {[](ZozuzoriStatus& s) { s.onOutputBufferFull(); }, 1, 0, "MPX Output buffer full, output stream overwritten"},
        {[](ZozuzoriStatus& s) { s.onSoundcardFellBehind(1'000.0f); }, 1, 0,
            "MPX Output buffer full: the sound card fell a whole buffer behind, it goes on 1000 ms behind the "
            "stream"},
        {[](ZozuzoriStatus& s) { s.onBufferOutOfRange(150.0f, 200.0f); }, 1, 0,
            "Buffer out of range (75.00% / 150ms full) - resetting"},
        {[](ZozuzoriStatus& s) { s.onPacketsTooLate(1500.0f, 0.0f); }, 1, 0,
            "Audio loss\nPackets arrived too late\n1.500 Seconds of silence"},
        {[](ZozuzoriStatus& s) { s.onInputLevel(true, 1.25f); }, 1, 6,
            "Input level too high! Measured 125.00%, decrease input gain with 25.00%."},
        {[](ZozuzoriStatus& s) { s.onInputLevel(true, 0.5f); }, 1, 6,
            "Input level too low! Measured 50.00%, increase input gain with 50.00%."},
        {[](ZozuzoriStatus& s) { s.onInputLevel(false, 0.5f); }, 0, 6, "Input level is now OK. Measured 50.00%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A config per case keeps the messages apart. On a shared one, the second onNoPackets
        // would rewrite the first one's message, as both have key 1, and the count of one message
        // could not be checked.
        ZozuzoriInstanceConfig fresh;
        fresh.clock = [] { return may7Ticks; };
        StandaloneZozuzoriStatus s(fresh);
        c.report(s);
        const auto all = posted(fresh);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].kind, c.kind);
        EXPECT_EQ(all[0].key, c.key);
        EXPECT_EQ(all[0].text, c.text);
    }
}

// Covers the life of an outage message by its key: 5 s appends it under key 1, 6 s rewrites it,
// and the stream's return rewrites it once more but under key 2. The next outage then finds no
// message with key 1 and appends a second one, leaving the first as a record of what happened.
TEST_F(SinkTest, AnOutageKeepsOneMessageUpToDateUntilTheStreamIsBack)
{
    sink->onPacketTiming(5 * packet, 2040, false, false);
    // State 1 is set by an arriving packet and again by onStreamBack; onNoPackets sets 2.
    EXPECT_EQ(config.timingHistory.streamState, 1);
    EXPECT_EQ(config.timingHistory.outputState, 1);
    EXPECT_TRUE(config.timingHistory.bucket(config.timingHistory.current()).load().received);

    sink->onNoPackets(5);
    EXPECT_EQ(config.timingHistory.streamState, 2);
    sink->onNoPackets(6);
    sink->onStreamBack(6, 3);
    EXPECT_EQ(config.timingHistory.streamState, 1);
    sink->onNoPackets(5);

    const auto all = messages();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].key, 2);
    EXPECT_EQ(all[0].text,
        "Received no Zozuzori packets during 6s - Stream is back (received 3 undecodable packets in the meantime)");
    EXPECT_EQ(all[1].key, 1);
    EXPECT_EQ(all[1].text, "Receiving no Zozuzori packets since 5s");
}

// The wait for the first stream after a start is no outage: its message is closed as the stream's
// start, and the silence reported next is not called an outage's. A real outage after it is.
TEST_F(SinkTest, TheFirstStreamAfterAStartClosesTheWaitAsAStartNotAnOutage)
{
    // Both waits share one message, which onStreamStart then rewrites. With the first silence, the
    // closed outage and the second silence, that makes the four messages checked below.
    sink->onNoPackets(5);
    sink->onNoPackets(21);
    sink->onStreamStart(21);
    EXPECT_EQ(config.timingHistory.streamState, 1);
    // No loss event is open, so the silence gets a message of its own. Its cause is given as late
    // packets because onStreamStart, unlike onStreamBack, does not mark the silence as an
    // outage's.
    sink->addSilence(20.0f, 500'000, 0.0f);
    sink->onNoPackets(5);
    sink->onStreamBack(7, 0);
    sink->addSilence(30.0f, 500'000, 0.0f);

    const auto all = messages();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].kind, STATUS_INFO);
    EXPECT_EQ(all[0].text, "Receiving Zozuzori packets - Stream started after 21s without packets");
    EXPECT_EQ(all[1].text, "Audio loss\nPackets arrived too late\n0.020 Seconds of silence");
    EXPECT_EQ(all[2].text,
        "Received no Zozuzori packets during 7s - Stream is back (received 0 undecodable packets in the meantime)");
    EXPECT_EQ(all[3].text, "Audio loss\nNo packets arrived (stream outage)\n0.030 Seconds of silence");
}

// Sends a mix of reports through the sink with a capturing log attached. They may fill the message
// ring, but nothing may reach the log.
TEST_F(SinkTest, ReportingNeverLogs)
{
    auto capture = zoztest::attachCapture(config.logger);
    sink->onNoPackets(3);
    sink->onStreamBack(3, 0);
    sink->startLossEvent(1000, 9160);
    sink->countMissing(1000, 1000 + 3 * packet);
    sink->addSilence(5.0f, 1000, 0);
    sink->addSilence(5.0f, 500'000, 0);
    sink->onBufferOutOfRange(1.0f, 2.0f);
    sink->onInputLevel(true, 2.0f);
    // Shows that the capture works: without a marker, an empty list would also pass if nothing
    // were being captured at all.
    config.logger.log(ZozuzoriLogger::LOG_INFO, "marker");
    config.logger.shutdown();
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"marker"});
}

// ---------------------------------------------------------------------------------------------
// Loss events

// One event's message is rewritten in place by every later count, late packet and silence.
TEST_F(SinkTest, LossEventMessageFollowsItsRecord)
{
    // One change to the loss event and the full message text expected right after it.
    struct Step {
        std::function<void()> report;
        std::string text;
    };
    // The steps run in order on one sink, so each text contains the totals of those before it. A
    // late packet moves from missing to late: three missing become 2 and 1. A recovered one also
    // leaves the missing count but goes to its own column. Silence adds up in milliseconds, 250
    // and then 10, shown as 0.260 seconds.
    const Step steps[] = {
        {[&] { sink->startLossEvent(1000, 9160); },
            "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 0.000 seconds of silence\n1000 - 9160"},
        {[&] { sink->countMissing(1000, 1000 + 3 * packet); },
            "Audio loss\n3 Packets missing / 0 Packets too late\nPlayed 0.000 seconds of silence\n1000 - 9160"},
        {[&] { sink->countLate(1000 + packet, 12.5f, false); },
            "Audio loss\n2 Packets missing / 1 Packets too late\nPlayed 0.000 seconds of silence\n1000 - 9160"},
        {[&] { sink->addSilence(250.0f, 1000, 0); },
            "Audio loss\n2 Packets missing / 1 Packets too late\nPlayed 0.250 seconds of silence\n1000 - 9160"},
        // Still counted 2,040 + 3,071 samples past the end of the gap.
        {[&] { sink->addSilence(10.0f, 9160 + packet + 3071, 0); },
            "Audio loss\n2 Packets missing / 1 Packets too late\nPlayed 0.260 seconds of silence\n1000 - 9160"},
        // The recovered-late form has a blank before the (here empty) suffix.
        {[&] { sink->countLate(1000 + 2 * packet, 1.0f, true); },
            "Audio loss\n1 Packets missing / 1 Packets too late / 1 Recovered but too late\n"
            "Played 0.260 seconds of silence\n1000 - 9160 "},
        {[&] {
             // Set before the count because the mark enters the text when the record is next
             // changed.
             sink->setCpuLoadWarning(true);
             // 9160 is the last position of the gap, and a packet there still counts to the event.
             sink->countLate(9160, 1.0f, false);
         },
            "Audio loss\n0 Packets missing / 2 Packets too late / 1 Recovered but too late\n"
            "Played 0.260 seconds of silence\n1000 - 9160 \nCPU load possibly too high"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        step.report();
        const auto all = messages();
        // Still one message after every step: each report replaces the one with the event's key
        // instead of appending.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].kind, STATUS_WARNING);
        EXPECT_EQ(all[0].key, StatusKey::lossEvent(0));
        EXPECT_EQ(all[0].text, step.text);
    }

    // One sample further, the silence belongs to no event.
    sink->addSilence(20.0f, 9160 + packet + 3072, 0);
    const auto all = messages();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].text, "Audio loss\nPackets arrived too late\n0.020 Seconds of silence");
}

// What went on air during a gap: an outage is no packets arriving too late, and what the backup
// file played over is no silence.
TEST_F(SinkTest, TheAudioLossMessageSaysWhatHappenedAndWhatWentOnAir)
{
    const std::uint64_t elsewhere = 500'000; // a position of no loss event
    // A gap outside any loss event. Silence is the whole length of the gap and backup the part of
    // it the backup file covered, both in milliseconds.
    struct Case {
        bool outage;
        float silenceMs;
        float backupMs;
        std::string text;
    };
    // The silence shown is the gap less the backup's share: 13,810 - 11,810 ms leaves 2.000
    // seconds, and a part that comes to zero is left out of the text. In the last case the backup
    // reports 90 ms for a gap of 40 ms; its share is limited to the gap, so no negative silence
    // appears.
    const Case cases[] = {
        {false, 20.0f, 0.0f, "Audio loss\nPackets arrived too late\n0.020 Seconds of silence"},
        {true, 13'810.0f, 13'810.0f,
            "Audio loss\nNo packets arrived (stream outage)\n13.810 Seconds played from the backup file"},
        {true, 13'810.0f, 11'810.0f,
            "Audio loss\nNo packets arrived (stream outage)\n2.000 Seconds of silence, 11.810 seconds played from the "
            "backup file"},
        {true, 1'500.0f, 0.0f, "Audio loss\nNo packets arrived (stream outage)\n1.500 Seconds of silence"},
        // The outage's silence was reported: the next gap is late packets again.
        {false, 40.0f, 40.0f, "Audio loss\nPackets arrived too late\n0.040 Seconds played from the backup file"},
        {false, 40.0f, 90.0f, "Audio loss\nPackets arrived too late\n0.040 Seconds played from the backup file"},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.outage) {
            // Together these leave one closed outage message and make the next silence count as
            // the outage's.
            sink->onNoPackets(5);
            sink->onStreamBack(13, 0);
        }
        sink->addSilence(c.silenceMs, elsewhere, c.backupMs);
        const auto all = messages();
        // The last two cases expect the same text, so comparing the newest message alone would
        // pass even if the last report posted nothing. The cases leave nine messages in all, fewer
        // than the ring's 16 slots, so each new one shows as a larger count.
        ASSERT_GT(all.size(), seen);
        seen = all.size();
        EXPECT_EQ(all.back().text, c.text);
    }

    // A loss event says the same of the silence counted to it.
    sink->startLossEvent(1000, 9160);
    // 100 of the 250 ms came from the backup file, which leaves 150 ms of silence.
    sink->addSilence(250.0f, 1000, 100.0f);
    EXPECT_EQ(messages().back().text,
        "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 0.150 seconds of silence and 0.100 seconds of "
        "the backup file\n1000 - 9160");
}

// A report of no silence is no audio loss: nothing is posted, neither for a gap of no loss event
// ("Audio loss ... 0.000 Seconds of silence") nor to a loss event, and an outage's report still
// waits for the outage's silence.
TEST_F(SinkTest, NoSilenceIsNoAudioLoss)
{
    const std::uint64_t elsewhere = 500'000;
    sink->addSilence(0.0f, elsewhere, 0.0f);
    EXPECT_TRUE(messages().empty());
    sink->onNoPackets(5);
    sink->onStreamBack(13, 0);
    const std::size_t outage = messages().size();
    // Posts nothing and must not use up the outage mark either; the 1,500 ms that follow are still
    // described as the outage's silence.
    sink->addSilence(0.0f, elsewhere, 0.0f);
    EXPECT_EQ(messages().size(), outage);
    sink->addSilence(1'500.0f, elsewhere, 0.0f);
    EXPECT_EQ(lastText(), "Audio loss\nNo packets arrived (stream outage)\n1.500 Seconds of silence");

    sink->startLossEvent(1000, 9160);
    const auto before = messages();
    // Position 1000 lies inside the open event, so this takes the path that would rewrite its
    // message. Both the count and the text must stay as they were.
    sink->addSilence(0.0f, 1000, 0.0f);
    const auto after = messages();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.back().text, before.back().text);
}

// The mark is stored with a record when it is opened or counted, not looked up for all messages
// when the warning changes. With no recovered packets the line before it ends without the extra
// blank seen in the recovered form.
TEST_F(SinkTest, CpuLoadMarkWithoutRecoveredPacketsAndOnNewEvents)
{
    sink->setCpuLoadWarning(true);
    sink->startLossEvent(50'000, 60'000);
    EXPECT_EQ(lastText(),
        "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 0.000 seconds of silence\n"
        "50000 - 60000\nCPU load possibly too high");

    // A record created before the warning gets the mark when it is counted.
    sink->setCpuLoadWarning(false);
    // Opened with the warning off, so its text has no mark until countMissing touches the record
    // below.
    sink->startLossEvent(100'000, 110'000);
    EXPECT_EQ(lastText().find("CPU"), std::string::npos);
    sink->setCpuLoadWarning(true);
    sink->countMissing(100'000, 100'000 + packet);
    EXPECT_EQ(lastText(),
        "Audio loss\n1 Packets missing / 0 Packets too late\nPlayed 0.000 seconds of silence\n"
        "100000 - 110000\nCPU load possibly too high");
}

// Loss events have keys of their own: the 4th to 8th event of a run no longer replace the
// input-level, rate, version or GPS messages.
TEST_F(SinkTest, LossEventsNeverReplaceFixedKeyMessages)
{
    // Two messages with fixed keys come first, so a loss event using one of their keys would
    // overwrite them and the total would fall short of ten.
    sink->onInputLevel(true, 1.25f);
    sink->onVersionMismatch(0);
    for (std::uint64_t i = 0; i < 8; ++i)
        sink->startLossEvent(100'000 * (i + 1), 100'000 * (i + 1) + 5000);
    // Only the fourth event, 400,000 to 405,000, holds the arrival at 404,080. Its message sits at
    // index 5, after the two fixed-key messages and three earlier events.
    sink->countMissing(400'000, 400'000 + 2 * packet); // the 4th event (sequence 3)

    const auto all = messages();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[0].key, StatusKey::inputLevel);
    EXPECT_EQ(all[0].text, "Input level too high! Measured 125.00%, decrease input gain with 25.00%.");
    EXPECT_EQ(all[1].key, StatusKey::versionMismatch);
    for (std::int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(all[static_cast<std::size_t>(i) + 2].key, StatusKey::lossEvent(i));
        // Loss event keys start above the GPS key, which keeps them clear of the smaller fixed
        // ones.
        EXPECT_GT(StatusKey::lossEvent(i), StatusKey::gpsLock);
    }
    EXPECT_EQ(all[5].text.substr(0, 30), "Audio loss\n2 Packets missing /");
}

// After a switch, the opening report of the next loss event is held back while it has nothing to
// count. The record itself is opened all the same, which is why countMissing can post it
// afterwards with its range intact.
TEST_F(SinkTest, StreamSwitchSkipsTheEmptyFirstReportOnly)
{
    sink->onStreamSwitch();
    sink->startLossEvent(1000, 9160);
    ASSERT_EQ(messages().size(), 1u) << "only the switch message";

    sink->countMissing(1000, 1000 + packet);
    EXPECT_EQ(
        lastText(), "Audio loss\n1 Packets missing / 0 Packets too late\nPlayed 0.000 seconds of silence\n1000 - 9160");

    sink->startLossEvent(20'000, 30'000); // reported again: the skip was used up
    EXPECT_EQ(messages().size(), 3u);
}

// A packet behind the expected one counts nothing (it used to count some two million packets, a
// report each); a large gap is added in one step with one report per record.
TEST_F(SinkTest, CountMissingBehindOrHugeGaps)
{
    // Keeps each reported record instead of turning it into a message, so counts can be compared
    // as numbers.
    struct Recorder : StandaloneZozuzoriStatus {
        using StandaloneZozuzoriStatus::StandaloneZozuzoriStatus;
        void reportLossEvent(const LossRecord& record) noexcept override { reports.push_back(record); }
        std::vector<LossRecord> reports;
    };
    Recorder recorder(config);
    const std::uint64_t start = 0x8000'0000u;
    // The end is one below the start, so the range runs through the whole 32-bit circle. No call
    // below can be ignored merely because its position lies outside the event.
    recorder.startLossEvent(start, start - 1); // wraps through zero: holds every position
    // Opening an event is itself reported; clearing leaves only the reports of the calls under
    // test. The tests below do the same.
    recorder.reports.clear();

    // Positions are compared around the 32-bit circle, so an arrival one sample early is a small
    // step back and not a gap of nearly 2^32 samples.
    recorder.countMissing(start + 10 * packet, start + 10 * packet - 1); // one sample behind
    // 2,039 samples hold no whole packet, so the count is zero and nothing is reported.
    recorder.countMissing(start, start + packet - 1); // less than one packet
    EXPECT_TRUE(recorder.reports.empty());

    // The largest step that still counts as forward in a signed 32-bit difference. It holds
    // 1,052,688 whole packets, added to the record at once with a single report.
    recorder.countMissing(start, start + 0x7fff'ffffu);
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0].missing, static_cast<std::int32_t>(0x7fff'ffffu / packet));
}

// Every record whose range holds the arrived position counts; ranges may wrap through zero, and
// records no event has opened hold nothing, not even position 0.
TEST_F(SinkTest, CountMissingCountsEveryMatchingRecordAcrossTheWrap)
{
    struct Recorder : StandaloneZozuzoriStatus {
        using StandaloneZozuzoriStatus::StandaloneZozuzoriStatus;
        void reportLossEvent(const LossRecord& record) noexcept override { reports.push_back(record); }
        std::vector<LossRecord> reports;
    };
    Recorder recorder(config);
    // One packet before the wrap: top + packet is 2^32, which is position 0 on the 32-bit circle.
    const std::uint64_t top = (1ull << 32) - packet;
    recorder.countMissing(top, top + packet); // arrives at 0: no event yet
    recorder.countLate(0, 1.0f, false);
    EXPECT_TRUE(recorder.reports.empty());

    recorder.startLossEvent(top, 3000); // wraps through zero
    recorder.startLossEvent(top - packet, 6000); // wraps too, wider
    recorder.startLossEvent(100'000, 200'000);
    recorder.reports.clear();

    // The arrival at 2,040 lies in the first two ranges, which both reach past zero, and not in
    // 100,000 to 200,000. Both matching records get the full count of two.
    recorder.countMissing(top, top + 2 * packet); // arrives at 2,040
    ASSERT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0].sequence, 1) << "newest first";
    EXPECT_EQ(recorder.reports[1].sequence, 0);
    EXPECT_EQ(recorder.reports[0].missing, 2);
    EXPECT_EQ(recorder.reports[1].missing, 2);
}

// Search order: the record the next event will take first (the oldest once all ten are used),
// then the newest, then older ones.
TEST_F(SinkTest, LatePacketsGoToTheFirstRecordInSearchOrder)
{
    struct Recorder : ZozuzoriStatus {
        using ZozuzoriStatus::ZozuzoriStatus;
        void reportLossEvent(const LossRecord& record) noexcept override { reports.push_back(record); }
        std::vector<LossRecord> reports;
    };
    // How many identical events are opened, and the sequence number of the one that must take the
    // late packet.
    struct Case {
        int events;
        std::int32_t expectedSequence;
    };
    // With 2 events the next record is still unused, so the newest, sequence 1, is taken. With 10
    // the next to be reused is the oldest, sequence 0. The 11th event overwrites that one, which
    // makes sequence 1 next in line, and the 12th moves it on to 2.
    for (const Case c : {Case{2, 1}, Case{10, 0}, Case{11, 1}, Case{12, 2}}) {
        SCOPED_TRACE(c.events);
        Recorder recorder(config);
        for (int i = 0; i < c.events; ++i)
            recorder.startLossEvent(1000, 9000); // all alike
        recorder.reports.clear();
        recorder.countLate(5000, 3.0f, false);
        // Position 5,000 lies in every record, yet only one reports: a late packet counts once,
        // while countMissing counts in each matching record.
        ASSERT_EQ(recorder.reports.size(), 1u);
        EXPECT_EQ(recorder.reports[0].sequence, c.expectedSequence);
        EXPECT_EQ(recorder.reports[0].late, 1);
        // Nothing was counted missing beforehand, so moving one packet to late takes the count
        // from 0 to -1; it is not held at zero.
        EXPECT_EQ(recorder.reports[0].missing, -1);
    }
}

// The processing thread counts, the output thread opens events and the sound-card callback adds
// silence, all at once: no change is lost or applied twice, and no caller waits for another.
TEST_F(SinkTest, ConcurrentLossChangesAreAllAccountedFor)
{
    // Separates the reports by the start of their record. The shared event starts at 1000 and its
    // latest state is kept; the others are the events opened by the output thread, each reported
    // once.
    struct Tally : ZozuzoriStatus {
        using ZozuzoriStatus::ZozuzoriStatus;
        void reportLossEvent(const LossRecord& record) noexcept override
        {
            if (record.start == 1000)
                last = record;
            else
                ++starts;
        }
        LossRecord last; // touched only with the records held
        int starts = 0; // likewise
    };
    Tally tally(config);
    // Opened before the threads start, so every count and silence finds it. With the eight opened
    // later there are nine events, fewer than the ten records, so this one is never reused while
    // the others are counting.
    tally.startLossEvent(1000, 1000 + 100 * packet);

    constexpr int counts = 20000;
    std::thread processing([&] {
        for (int i = 0; i < counts; ++i)
            tally.countMissing(1000, 1000 + packet);
    });
    std::thread callback([&] {
        for (int i = 0; i < counts; ++i)
            tally.addSilence(1.0f, 1000 + packet, 0);
    });
    std::thread output([&] {
        for (int i = 0; i < 8; ++i)
            tally.startLossEvent(10'000'000 + i, 10'000'001 + i);
    });
    processing.join();
    callback.join();
    output.join();

    // Changes that found the store full are counted as dropped; everything else arrived.
    const std::int64_t arrived = tally.last.missing + static_cast<std::int64_t>(tally.last.silenceMs) + tally.starts;
    // Each countMissing adds one packet, each addSilence one millisecond and each opening one
    // start, so every change is worth exactly 1 whatever its kind. The sum of 20,000 + 20,000 + 8
    // holds only if each is either applied once or counted as dropped.
    EXPECT_EQ(arrived + static_cast<std::int64_t>(tally.droppedLossChanges()), 2 * counts + 8);
}

// ---------------------------------------------------------------------------------------------
// Senders

sockaddr_storage ipv4(const char* address, std::uint16_t port)
{
    // Starts zeroed so that the bytes beyond the shorter sockaddr_in have a fixed value. The copy
    // by memcpy avoids accessing the storage through a pointer to another type.
    sockaddr_storage storage{};
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    std::memcpy(&storage, &in, sizeof in);
    return storage;
}

sockaddr_storage ipv6(const char* address, std::uint16_t port)
{
    // Zeroing also sets the flow information and scope id to 0, so two calls with the same address
    // and port give equal socket addresses. That matters because IPv6 senders are told apart by
    // all of it.
    sockaddr_storage storage{};
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in6.sin6_addr);
    std::memcpy(&storage, &in6, sizeof in6);
    return storage;
}

// Feeds datagrams to the sender tracking at chosen times and records the callbacks as short texts
// in the order they occur. Time stands still between calls of at(), so expiry can be tested to the
// nanosecond without waiting.
class SenderTest : public ::testing::Test {
protected:
    struct Recorder : ZozuzoriStatus {
        using ZozuzoriStatus::ZozuzoriStatus;
        void onSenderAdded(const char* a) noexcept override { events.push_back(std::string("added ") + a); }
        void onSenderLost(const char* a) noexcept override { events.push_back(std::string("lost ") + a); }
        void onSenderBack(const char* a) noexcept override { events.push_back(std::string("back ") + a); }
        void onSenderTableFull() noexcept override { events.push_back("full"); }
        std::vector<std::string> events;
    };

    void at(double seconds, const sockaddr_storage& from)
    {
        // Rounds rather than truncates: a product just below a whole nanosecond would otherwise
        // lose one, and the test at 6.000000001 s depends on that single nanosecond.
        nowNs = std::llround(seconds * 1e9);
        sink.onPacketFrom(from, 1000);
    }
    // Hands over the events so far and empties the list, so each check sees only what happened
    // since the one before.
    std::vector<std::string> take()
    {
        auto e = sink.events;
        sink.events.clear();
        return e;
    }

    ZozuzoriInstanceConfig config;
    std::int64_t nowNs = 0;
    // Reads the time through the fixture, so a change of nowNs takes effect on the next datagram.
    Recorder sink{config, [this] { return nowNs; }};
};

// The second IPv4 datagram differs only in its port and adds nobody, while another port makes an
// IPv6 sender a new one. The text leaves out the port, hence the same IPv6 address twice. The
// repeated IPv6 datagram adds nothing.
TEST_F(SenderTest, Ipv4SendersAreTheirAddressIpv6SendersTheirWholeSocketAddress)
{
    at(1, ipv4("192.0.2.1", 5000));
    at(1, ipv4("192.0.2.1", 5001));
    at(1, ipv6("2001:db8::1", 5000));
    at(1, ipv6("2001:db8::1", 5001));
    at(1, ipv6("2001:db8::1", 5001));
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    // A family that is neither IPv4 nor IPv6 is still taken in as a sender, under a fixed text in
    // place of an address.
    at(1, local);
    EXPECT_EQ(take(),
        (std::vector<std::string>{
            "added 192.0.2.1", "added 2001:db8::1", "added 2001:db8::1", "added IP Family invalid"}));
}

TEST_F(SenderTest, SilentSendersExpireOnTheNextDatagramAfterMoreThanFiveSeconds)
{
    at(1.0, ipv4("192.0.2.1", 5000));
    at(6.0, ipv4("192.0.2.2", 5000)); // exactly 5 s after the first: still active
    // One nanosecond past the limit, and sent by the other sender: expiry is worked out when a
    // datagram arrives, whoever it comes from.
    at(6.000000001, ipv4("192.0.2.2", 5000));
    EXPECT_EQ(take(), (std::vector<std::string>{"added 192.0.2.1", "added 192.0.2.2", "lost 192.0.2.1"}));

    // An expired sender keeps its record, so it is reported as back and not as added. The changed
    // port makes no difference for IPv4.
    at(7.0, ipv4("192.0.2.1", 6000));
    EXPECT_EQ(take(), std::vector<std::string>{"back 192.0.2.1"});
}

TEST_F(SenderTest, ElevenSendersOverflowTheTableUntilRecordsExpire)
{
    // Fills all ten records, a millisecond apart, so that there is one sender silent for longest:
    // 192.0.2.10.
    for (int i = 0; i < 10; ++i)
        at(1.0 + i * 0.001, ipv4(("192.0.2." + std::to_string(10 + i)).c_str(), 5000));
    take();
    // At 2.0 s all ten were heard within the last five seconds, so no record may be taken over.
    at(2.0, ipv4("198.51.100.1", 5000));
    EXPECT_EQ(take(), std::vector<std::string>{"full"});

    // Lookup comes before expiry: the datagram that expires the old senders still finds no room.
    at(6.5, ipv4("198.51.100.1", 5000));
    auto events = take();
    // One refusal and ten expiries: even the last sender, heard at 1.009 s, has by now been silent
    // for 5.491 s.
    ASSERT_EQ(events.size(), 11u);
    EXPECT_EQ(events[0], "full");
    EXPECT_EQ(events[10], "lost 192.0.2.19");

    // Now it takes the record silent for longest.
    at(6.6, ipv4("198.51.100.1", 5000));
    EXPECT_EQ(take(), std::vector<std::string>{"added 198.51.100.1"});
    // The newcomer took this sender's record, and with it the memory of having seen it, so it
    // counts as added and not as back.
    at(6.7, ipv4("192.0.2.10", 5000));
    EXPECT_EQ(take(), std::vector<std::string>{"added 192.0.2.10"}) << "its record was taken: a new sender";
}

TEST(AddressTextTest, FormsAndFailures)
{
    char buffer[65];
    // The address bytes are in network order, first number first.
    const std::uint8_t v4[4] = {10, 0, 0, 254};
    EXPECT_STREQ(addressText(AF_INET, v4, buffer, sizeof buffer), "10.0.0.254");
    in6_addr v6{};
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &v6);
    EXPECT_STREQ(addressText(AF_INET6, &v6, buffer, sizeof buffer), "::ffff:192.0.2.7");
    EXPECT_EQ(addressText(AF_UNIX, v4, buffer, sizeof buffer), nullptr);
    // The text has ten characters and needs eleven bytes with its terminator. A buffer too small
    // gives a null pointer, as an unknown family does, and not a shortened address.
    char small[8];
    EXPECT_EQ(addressText(AF_INET, v4, small, sizeof small), nullptr);
}

// ---------------------------------------------------------------------------------------------
// GPS status and the sink pointer

TEST(GpsStatusTest, CopiedWholeByBothSinks)
{
    ZozuzoriInstanceConfig config;
    // Every word gets a different value, so one left out or copied to the wrong place shows up.
    std::uint32_t record[17];
    for (std::uint32_t i = 0; i < 17; ++i)
        record[i] = 0xA000'0000u + i;
    StandaloneZozuzoriStatus(config).setGpsStatus(record);
    for (std::uint32_t i = 0; i < 17; ++i)
        EXPECT_EQ(config.gpsStatus[i].load(), 0xA000'0000u + i);
    // Only the last word changes, which proves both that the base class writes at all and that its
    // copy reaches the end of the record.
    record[16] = 7;
    ZozuzoriStatus(config).setGpsStatus(record);
    EXPECT_EQ(config.gpsStatus[16].load(), 7u);
}

TEST(StatusSinkPointerTest, AReportUnderWayKeepsItsSinkAndTheReporterNeverReleasesIt)
{
    ZozuzoriInstanceConfig config;
    EXPECT_TRUE(config.statusSink() == nullptr);
    // Watches the sink's lifetime without extending it. The inner scope then drops the test's own
    // pointer, leaving the config as the holder.
    std::weak_ptr<ZozuzoriStatus> watch;
    {
        auto sink = std::make_shared<StandaloneZozuzoriStatus>(config);
        watch = sink;
        config.setStatusSink(sink);
    }
    {
        auto report = config.statusSink();
        // Removes the sink while a report still holds it. New callers get null at once, but the
        // report can go on using its sink.
        config.setStatusSink(nullptr);
        EXPECT_TRUE(config.statusSink() == nullptr);
        ASSERT_FALSE(watch.expired());
        report->onStreamSwitch();
    }
    EXPECT_FALSE(watch.expired()) << "the report's end releases nothing";
    // The sink is destroyed here, in a call made for the purpose, and not on the thread that
    // happens to finish the last report. The result is 0 although one sink was released, so it is
    // not the number released.
    EXPECT_EQ(config.collectRetiredSinks(), 0u);
    EXPECT_TRUE(watch.expired());
}

} // namespace
