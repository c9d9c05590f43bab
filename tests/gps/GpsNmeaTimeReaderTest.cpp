#include "gps/GpsNmeaTimeReader.h"

#include "foundation/InstanceConfig.h"
#include "gps/GpsStatusRecord.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t second_ns = 1'000'000'000;

// A sentence as a receiver sends it: "$", body, "*", checksum (XOR of the body), CR LF.
std::string sentence(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

std::string rmc(const std::string& time)
{
    return sentence("GPRMC," + time + ",A,4807.038,N,01131.000,E,0.0,0.0,070523,,,A");
}
std::string gga(const std::string& time)
{
    return sentence("GPGGA," + time + ",4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
}
std::string gsv()
{
    return sentence("GPGSV,1,1,01,01,40,083,46");
}
std::string zda(const std::string& time)
{
    return sentence("GNZDA," + time + ",07,05,2023,00,00");
}

std::string hhmmss(std::uint32_t secondOfDay)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02u%02u%02u.00", secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    return text;
}

// Clocks the test moves by hand.
struct ManualClocks {
    std::atomic<std::int64_t> monotonic_ns{1000 * second_ns};
    std::atomic<std::int64_t> utc_s{1'683'417'600}; // 2023-05-07 00:00:00 UTC

    GpsNmeaTimeReader::Clocks clocks()
    {
        return {[this] { return monotonic_ns.load(); }, [this] { return utc_s.load(); }};
    }
};

// A reader whose scanner and parser are driven directly, on the test's clocks, as the reader
// thread would drive them after each read.
class ScannedReader : public ::testing::Test {
protected:
    ScannedReader()
    {
        capture = zoztest::attachCapture(config.logger);
        config.gpsSourceSelection = GpsNmeaTimeReader::selectDeviceName;
        config.setGpsDeviceName("/dev/null"); // opens; the bytes come from feed()
        reader.openDevice();
    }

    void feed(const std::string& bytes, std::int64_t at_ns) { reader.scan(bytes.data(), bytes.size(), at_ns); }
    // An RMC and a GGA of one second, read together.
    void burst(std::uint32_t second, std::int64_t at_ns) { feed(rmc(hhmmss(second)) + gga(hhmmss(second)), at_ns); }

    // The log texts so far, without the line of the open.
    std::vector<std::string> logged()
    {
        config.logger.shutdown();
        std::vector<std::string> texts;
        for (const std::string& m : capture->messages())
            if (m != "Successfully opened NMEA device /dev/null")
                texts.push_back(m);
        return texts;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    GpsStatusRecord status;
    ManualClocks clocks;
    GpsNmeaTimeReader reader{config, status, clocks.clocks()};
};

} // namespace

TEST_F(ScannedReader, OnlyTheFirstRecognisedTypeOfABurstIsEvaluatedWhenTheNextDollarArrives)
{
    const std::int64_t t0 = 2000 * second_ns;
    // RMC, GGA and GSV each second; the GGA carries a different time so that taking it would show.
    feed(rmc("120000.00"), t0);
    EXPECT_EQ(reader.latestSecond(), 0u) << "a sentence is complete only when the next one begins";
    feed(gga("235959.00"), t0 + 20'000'000);
    EXPECT_EQ(reader.latestSecond(), 43'200u) << "the RMC is evaluated at the $ of the GGA";
    EXPECT_EQ(status.latestNmeaSecond.load(), 43'200u);
    feed(gsv(), t0 + 40'000'000);
    feed(rmc("120001.00"), t0 + second_ns);
    EXPECT_EQ(reader.latestSecond(), 43'200u) << "the GGA of the previous burst is not evaluated";
    feed(gga("235959.00") + gsv(), t0 + second_ns + 20'000'000);
    EXPECT_EQ(reader.latestSecond(), 43'201u);
    EXPECT_EQ(reader.burstTime(), t0 + second_ns);

    // A burst that begins with another recognised type evaluates that type.
    feed(gga("120002.00"), t0 + 2 * second_ns);
    feed(rmc("000000.00"), t0 + 2 * second_ns + 20'000'000);
    EXPECT_EQ(reader.latestSecond(), 43'202u);
    EXPECT_TRUE(logged().empty());
}

TEST_F(ScannedReader, AZdaOnlyReceiverIsPublishedWhenTheNextSecondBegins)
{
    const std::int64_t t0 = 2000 * second_ns;
    feed(zda("080000.00"), t0);
    EXPECT_EQ(reader.latestSecond(), 0u);
    feed(zda("080001.00"), t0 + second_ns);
    EXPECT_EQ(reader.latestSecond(), 8u * 3600);
    EXPECT_EQ(reader.burstTime(), t0 + second_ns) << "the next burst has already begun";
}

TEST_F(ScannedReader, TimeFieldsGiveTheSecondOfDayOrNoStampAtAll)
{
    const struct {
        const char* field;
        bool stamp;
        std::uint32_t second;
    } cases[] = {
        {"123456.00", true, 12 * 3600 + 34 * 60 + 56},
        {"235959", true, 86'399},
        {"000001.50", true, 1},
        {"7", true, 7}, // short fields count from the seconds
        {"", false, 0}, // receiver without a fix: not midnight
        {".00", false, 0},
        {"A", false, 0},
        {"1234567890", false, 0}, // ten digits: corrupt, and it would overflow
        {"000000000000000000000000000000000000000000000000000000000", false, 0},
    };
    std::int64_t t = 3000 * second_ns;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // A marker second first, so that "no stamp" is visible; an unrecognised sentence then
        // completes the one under test.
        feed(sentence("GPZDA,010101.00"), t);
        feed(sentence(std::string("GPZDA,") + c.field), t + second_ns);
        EXPECT_EQ(reader.latestSecond(), 3661u);
        feed(gsv(), t + 2 * second_ns);
        EXPECT_EQ(reader.latestSecond(), c.stamp ? c.second : 3661u);
        t += 10 * second_ns;
    }
}

TEST_F(ScannedReader, ASentenceWithAWrongOrCutChecksumIsRefusedAndCounted)
{
    const std::string body = "GPZDA,101010.00,07,05,2023,00,00";
    const std::string good = sentence(body); // "$" body "*hh\r\n"
    const std::string digits = good.substr(good.size() - 4, 2);
    std::string lower = digits;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string wrong = good;
    wrong[wrong.size() - 3] = wrong[wrong.size() - 3] == '0' ? '1' : '0';
    std::string wrongBody = good;
    wrongBody[8] = '2'; // 121010: a damaged time under the original checksum
    const struct {
        const char* what;
        std::string text;
        bool taken;
    } cases[] = {
        {"a correct checksum", good, true},
        {"lower-case digits", "$" + body + "*" + lower + "\r\n", true},
        {"no checksum at all", "$" + body + "\r\n", true},
        {"a wrong checksum", wrong, false},
        {"a damaged sentence", wrongBody, false},
        {"one digit", "$" + body + "*" + digits.substr(0, 1) + "\r\n", false},
        {"no digit", "$" + body + "*\r\n", false},
        {"a digit that is not hexadecimal", "$" + body + "*" + digits.substr(0, 1) + "G\r\n", false},
    };
    std::int64_t t = 5000 * second_ns;
    std::uint64_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        feed(sentence("GPZDA,010101.00"), t); // a marker second, so that "refused" is visible
        feed(c.text, t + second_ns);
        feed(gsv(), t + 2 * second_ns); // completes the sentence under test
        EXPECT_EQ(reader.latestSecond(), c.taken ? 10u * 3600 + 10 * 60 + 10 : 3661u);
        refused += c.taken ? 0 : 1;
        EXPECT_EQ(reader.refusedSentences(), refused);
        t += 10 * second_ns;
    }
    // One warning for the lot: a line that keeps corrupting sentences is reported once a minute.
    const auto texts = logged();
    std::vector<std::string> refusals;
    for (const auto& text : texts)
        if (text.find("wrong checksum") != std::string::npos)
            refusals.push_back(text);
    EXPECT_EQ(refusals, std::vector<std::string>{"NMEA sentence with a wrong checksum refused (1 refused so far)"});
}

TEST_F(ScannedReader, ARefusedSentenceStillTimesItsBurst)
{
    // Bursts whose RMC arrives damaged every third second: no stamp then, but the bursts keep
    // their rhythm, so no gap is reported and the estimate does not restart.
    const std::int64_t t0 = 40'000 * second_ns;
    for (std::uint32_t k = 0; k < 30; ++k) {
        std::string first = rmc(hhmmss(200 + k));
        if (k % 3 == 2)
            first[first.size() - 3] = first[first.size() - 3] == '0' ? '1' : '0';
        feed(first + gga(hhmmss(200 + k)), t0 + k * second_ns);
        double arrival = -1.0;
        EXPECT_EQ(reader.takeStamp(200 + k, arrival), k % 3 != 2) << k;
        if (k >= 12 && k % 3 != 2) {
            EXPECT_NEAR(arrival, static_cast<double>(t0 + k * second_ns) / 1e9, 1e-3) << k;
        }
    }
    EXPECT_EQ(reader.refusedSentences(), 10u);
    for (const auto& text : logged())
        EXPECT_EQ(text.find("System time offset"), std::string::npos) << text;
}

// Steady bursts, one second apart, of which one goes wrong: the only report of a damaged sentence
// is its refusal. The refused burst stands for its second, so the next one follows it without an
// "Unexpected GPS timestamp"; a sentence that comes twice in its burst is reported as the repeated
// second it is, but it is no new interval of 0 s.
TEST_F(ScannedReader, ARefusedOrRepeatedSentenceGivesNoFurtherReport)
{
    const auto damaged = [](std::string sentence) {
        sentence[sentence.size() - 3] = sentence[sentence.size() - 3] == '0' ? '1' : '0';
        return sentence;
    };
    const struct {
        const char* what;
        std::string (*make)(const std::string&);
        bool withSatellites; // a GSV after the time sentence, in the same burst
        bool repeat; // the odd burst sends its time sentence twice instead of a damaged one
    } cases[] = {
        {"ZDA alone", zda, false, false},
        {"ZDA and GSV", zda, true, false},
        {"RMC and GSV", rmc, true, false},
        {"ZDA sent twice", zda, false, true},
        {"RMC sent twice", rmc, true, true},
    };
    std::int64_t t0 = 60'000 * second_ns;
    for (const auto& c : cases) {
        reader.reset(); // as a reopened device: the cases do not follow one another
        for (std::uint32_t k = 0; k < 20; ++k) {
            const std::string time = c.make(hhmmss(400 + k));
            std::string text = time;
            if (k == 10)
                text = c.repeat ? time + time : damaged(time);
            if (c.withSatellites)
                text += gsv();
            feed(text, t0 + k * second_ns);
        }
        feed(gsv(), t0 + 20 * second_ns); // completes the last sentence of a ZDA-alone burst
        EXPECT_EQ(reader.latestSecond(), 419u) << c.what;
        t0 += 100 * second_ns;
    }
    EXPECT_EQ(logged(),
        (std::vector<std::string>{"NMEA sentence with a wrong checksum refused (1 refused so far)",
            "NMEA sentence with a wrong checksum refused (2 refused so far)",
            "NMEA sentence with a wrong checksum refused (3 refused so far)",
            "Unexpected GPS timestamp received, previous 410, new 410",
            "Unexpected GPS timestamp received, previous 410, new 410"}));
}

TEST_F(ScannedReader, OverlongSentencesAreCutWithoutHarm)
{
    feed("$GPRMC,111111.00," + std::string(500, 'X'), 6000 * second_ns);
    feed(gga("000000"), 6000 * second_ns + 10'000'000);
    EXPECT_EQ(reader.latestSecond(), 11u * 3600 + 11 * 60 + 11);
}

TEST_F(ScannedReader, SecondsThatDoNotFollowAreReportedAndMidnightIsANormalStep)
{
    std::int64_t t = 7000 * second_ns;
    for (std::uint32_t s : {86'398u, 86'399u, 0u, 1u, 5u, 6u}) {
        burst(s, t);
        t += second_ns;
    }
    EXPECT_EQ(reader.latestSecond(), 6u);
    // Second 0 counts as "no previous second", so the step from 0 to 1 is not checked either.
    EXPECT_EQ(logged(), (std::vector<std::string>{"Unexpected GPS timestamp received, previous 1, new 5"}));
}

TEST_F(ScannedReader, ArrivalEstimatesStartAtTheSixthRegularIntervalAndFollowTheBursts)
{
    const std::int64_t t0 = 10'000 * second_ns;
    std::vector<double> arrivals;
    for (std::uint32_t k = 0; k < 40; ++k) {
        // Bursts 1 s apart with the jitter of a serial driver: +-4 ms alternating.
        burst(100 + k, t0 + k * second_ns + ((k % 2) ? 4'000'000 : -4'000'000));
        double arrival = -1.0;
        ASSERT_TRUE(reader.takeStamp(100 + k, arrival)) << k;
        arrivals.push_back(arrival);
    }
    for (int k = 0; k <= 5; ++k)
        EXPECT_EQ(arrivals[k], 0.0) << "no estimate before the sixth interval, burst " << k;
    // From then on the estimate is the smoothed burst time: within the jitter of the true one.
    for (std::uint32_t k = 6; k < 40; ++k)
        EXPECT_NEAR(arrivals[k], static_cast<double>(t0 + k * second_ns) / 1e9, 0.0045) << k;
    EXPECT_TRUE(logged().empty());
}

TEST_F(ScannedReader, AGapBetweenBurstsIsReportedAndReanchorsTheEstimate)
{
    std::int64_t t = 20'000 * second_ns;
    std::uint32_t s = 500;
    for (int k = 0; k < 10; ++k, ++s, t += second_ns)
        burst(s, t);
    // Two seconds of silence, then the receiver goes on.
    t += second_ns;
    ++s;
    for (int k = 0; k < 10; ++k, ++s, t += second_ns)
        burst(s, t);
    double arrival = 0.0;
    ASSERT_TRUE(reader.takeStamp(s - 1, arrival));
    EXPECT_NEAR(arrival, static_cast<double>(t - second_ns) / 1e9, 1e-6)
        << "the estimate restarted from the new bursts";
    EXPECT_EQ(logged(),
        (std::vector<std::string>{"System time offset detected, time difference is 2 in NMEA time reader",
            "Unexpected GPS timestamp received, previous 509, new 511"}));
}

TEST_F(ScannedReader, StampsAreTakenOnceByTheirSecond)
{
    std::int64_t t = 30'000 * second_ns;
    for (std::uint32_t s = 1000; s < 1006; ++s, t += second_ns)
        burst(s, t);
    double arrival = 0.0;
    EXPECT_FALSE(reader.takeStamp(1000, arrival)) << "four stamps are kept: 1002 to 1005";
    EXPECT_TRUE(reader.takeStamp(1004, arrival));
    EXPECT_TRUE(reader.takeStamp(1005, arrival));
    EXPECT_TRUE(reader.takeStamp(1002, arrival));
    EXPECT_FALSE(reader.takeStamp(999, arrival));
}

namespace {

// The reader on the system clock, polled every millisecond as its thread polls it, on the test's
// clocks.
class SystemClockReader : public ::testing::Test {
protected:
    struct Produced {
        std::int32_t second;
        double at_s; // seconds since the fixture's midnight
    };

    SystemClockReader()
    {
        capture = zoztest::attachCapture(config.logger);
        config.gpsSourceSelection = GpsNmeaTimeReader::selectSystemClock;
    }

    void open(float offset_s)
    {
        config.gpsClockOffset = offset_s;
        reader.openDevice();
        ASSERT_EQ(reader.sourceKind(), GpsNmeaTimeReader::systemClock);
    }

    // Polls from `from_s` to `to_s` (seconds since midnight, may be negative) in 1-ms steps and
    // returns the stamps produced with the time each appeared.
    std::vector<Produced> poll(double from_s, double to_s)
    {
        std::vector<Produced> produced;
        for (std::int64_t ms = std::llround(from_s * 1000); ms <= std::llround(to_s * 1000); ++ms) {
            const std::int64_t whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
            clocks.utc_s = midnight + whole;
            clocks.monotonic_ns = base_ns + ms * 1'000'000;
            if (reader.parseTime(-1, stamp))
                produced.push_back({stamp.secondOfDay, static_cast<double>(ms) / 1000});
        }
        return produced;
    }

    std::vector<std::string> logged()
    {
        config.logger.shutdown();
        return capture->messages();
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    GpsStatusRecord status;
    ManualClocks clocks;
    GpsNmeaTimeReader reader{config, status, clocks.clocks()};
    NmeaTimeStamp stamp;
    const std::int64_t midnight = 1'683'417'600;
    const std::int64_t base_ns = 500'000 * second_ns;
};

// The stamp's time is formed in single precision, as the change of second is: near the end of a
// day that resolves 1/256 s.
constexpr double stampResolution_s = 1.0 / 256 + 0.001;

} // namespace

TEST_F(SystemClockReader, TheStampChangesHalfASecondPlusTheOffsetIntoEachSecond)
{
    open(0.25f);
    const auto produced = poll(43'200.0, 43'203.0);
    ASSERT_EQ(produced.size(), 4u);
    EXPECT_EQ(produced[0].second, 43'199) << "the first poll gives the current stamp";
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(produced[i].second, static_cast<std::int32_t>(43'199 + i));
        EXPECT_NEAR(produced[i].at_s, 43'199.0 + static_cast<double>(i) + 0.75, stampResolution_s);
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(SystemClockReader, AroundMidnightTheLastSecondLastsUntilTheFirstIsDue)
{
    open(0.0f);
    const auto produced = poll(-2.0, 2.0);
    ASSERT_EQ(produced.size(), 5u);
    const std::int32_t seconds[] = {86'397, 86'398, 86'399, 0, 1};
    const double times[] = {-2.0, -1.5, -0.5, 0.5, 1.5};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(produced[i].second, seconds[i]) << i;
        EXPECT_NEAR(produced[i].at_s, times[i], stampResolution_s) << i;
    }
    EXPECT_TRUE(logged().empty()) << "86,399 followed by 0 is the normal step";
}

TEST_F(SystemClockReader, AClockThatStepsIsReported)
{
    open(0.0f);
    poll(100.0, 101.9);
    const auto produced = poll(200.0, 200.9);
    ASSERT_EQ(produced.size(), 2u);
    EXPECT_EQ(produced[0].second, 199);
    EXPECT_EQ(produced[1].second, 200);
    EXPECT_EQ(logged(), (std::vector<std::string>{"Unexpected system lock timestamp received, previous 101, new 199"}));
}

namespace {

// The reader thread on a device: a pseudo-terminal reached through a link, so that the test can
// make the device go away and come back under the same name.
class ReaderOnDevice : public ::testing::Test {
protected:
    ReaderOnDevice()
    {
        capture = zoztest::attachCapture(config.logger);
        pointLinkAt(pty->slavePath());
        config.gpsSourceSelection = GpsNmeaTimeReader::selectDeviceName;
        config.setGpsDeviceName(link);
    }
    ~ReaderOnDevice() override { reader.stop(); }

    void pointLinkAt(const std::string& target)
    {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
    }

    // Sends bursts for consecutive seconds until the reader publishes `second` (or gives up after
    // a generous time: only a broken reader takes that long).
    bool sendUntilPublished(zoztest::PseudoTerminal& terminal, std::uint32_t second)
    {
        for (int i = 0; i < 100; ++i) {
            terminal.write(rmc(hhmmss(second)) + gga(hhmmss(second)));
            for (int j = 0; j < 10; ++j) {
                if (reader.latestSecond() == second)
                    return true;
                std::this_thread::sleep_for(10ms);
            }
        }
        return false;
    }

    bool waitFor(const std::string& part, std::size_t count = 1)
    {
        for (int i = 0; i < 1000; ++i) {
            if (capture->messagesContaining(part).size() >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::vector<std::string> statusTexts()
    {
        std::vector<std::string> texts;
        for (const StatusMessage& m : config.statusMessages.ringCopy())
            if (m.kind == STATUS_ERROR)
                texts.emplace_back(m.text);
        return texts;
    }

    zoztest::TemporaryFolder folder;
    const std::string link = folder / "gps";
    std::unique_ptr<zoztest::PseudoTerminal> pty = std::make_unique<zoztest::PseudoTerminal>();
    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    GpsStatusRecord status;
    GpsNmeaTimeReader reader{config, status};
};

} // namespace

TEST_F(ReaderOnDevice, ReadsSecondsAndSurvivesTheDeviceGoingAwayAndComingBack)
{
    reader.start(0, 0);
    ASSERT_TRUE(waitFor("Successfully opened NMEA device " + link));
    ASSERT_TRUE(sendUntilPublished(*pty, 43'210));
    EXPECT_EQ(status.latestNmeaSecond.load(), 43'210u);

    // The receiver is unplugged: the link leads nowhere, then its terminal ends. (Ended first, the
    // terminal's node could be opened once more before it goes, and end a second time.)
    std::filesystem::remove(link);
    pty->closeMaster();
    pty.reset();
    ASSERT_TRUE(waitFor("Failed to open NMEA device " + link + ": error #"));
    // Retries every second are silent.
    std::this_thread::sleep_for(2500ms);

    // Plugged in again (under a new terminal, same name).
    auto again = std::make_unique<zoztest::PseudoTerminal>();
    pointLinkAt(again->slavePath());
    ASSERT_TRUE(waitFor("Successfully opened NMEA device " + link, 2));
    ASSERT_TRUE(sendUntilPublished(*again, 43'300));
    reader.stop();
    config.logger.shutdown();

    const std::size_t ends = capture->messagesContaining("Unexpected EOF for NMEA device " + link).size()
        + capture->messagesContaining("Error reading NMEA device " + link).size();
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(capture->messagesContaining("Failed to open NMEA device").size(), 1u)
        << "one report per open attempt, however many retries";
    const auto posted = statusTexts();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_NE(posted[1].find("Failed to open NMEA device " + link + ": error #"), std::string::npos);
}

TEST_F(ReaderOnDevice, ASettingChangeReopensTheSourceAndStopIsPrompt)
{
    reader.start(0, 0);
    ASSERT_TRUE(sendUntilPublished(*pty, 100));

    zoztest::PseudoTerminal other;
    config.setGpsDeviceName(other.slavePath());
    ASSERT_TRUE(waitFor("Successfully opened NMEA device " + other.slavePath()));
    ASSERT_TRUE(sendUntilPublished(other, 200));

    config.gpsSourceSelection = GpsNmeaTimeReader::selectSystemClock;
    // The system clock gives a stamp within about a second.
    const std::uint32_t before = reader.latestSecond();
    bool moved = false;
    for (int i = 0; i < 300 && !moved; ++i) {
        std::this_thread::sleep_for(10ms);
        moved = reader.latestSecond() != before;
    }
    EXPECT_TRUE(moved);

    const auto t0 = std::chrono::steady_clock::now();
    reader.stop();
    // A stop waits at most for one read time-out or pause step, never for a second's retry.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(reader.running());
}
