#include "ControlRig.h"

#include "web/RequestMessages.h"
#include "web/RequestPeer.h"

#include "foundation/Logger.h"

#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = RequestMessages::Clock;

std::string rotating(int i)
{
    return "127.1." + std::to_string(i / 250 % 256) + "." + std::to_string(1 + i % 250);
}

// The count a summary line carries ("Web interface: N more like ..."), else 0.
std::uint64_t countIn(const std::string& line)
{
    unsigned long long n = 0;
    return std::sscanf(line.c_str(), "Web interface: %llu more like", &n) == 1 ? n : 0;
}

} // namespace

// 3,000 requests for a row that does not exist, each from another address, over three minutes:
// every one posts its popup, and the log gets at most two lines a minute of them, the first with
// its address, then a line a minute with how many came and from how many addresses, the last
// within a minute of the last request, so that nothing goes untold.
TEST(RequestMessagesTest, RequestsForUnknownRowsFromRotatingAddressesWriteAtMostTwoLinesAMinute)
{
    ZozuzoriLogger::Logger logger;
    auto capture = zoztest::attachCapture(logger);
    auto now = Clock::time_point{} + 1h;
    webtest::ControlRig rig(false);
    rig.logger = &logger;
    rig.now = [&] { return now; };
    rig.buildRows();
    rig.finish();
    const auto lines = [&] {
        EXPECT_TRUE(capture->settle(logger));
        return capture->messagesContaining("unknown widget ID");
    };
    const auto start = now;
    std::size_t before = 0;
    int sent = 0;
    for (int minute = 1; minute <= 4; ++minute) {
        for (; now - start < minute * 1min; now += 60ms) {
            if (sent < 3000) {
                const std::string from = rotating(sent);
                const RequestPeer::Scope peer(from);
                rig.get("/update-1/3FFFF/");
                ++sent;
            }
            if ((now - start) % 1s < 60ms)
                rig.app->requestMessages()->writeDue();
        }
        const auto written = lines();
        EXPECT_LE(written.size() - before, 2u) << "minute " << minute;
        before = written.size();
    }
    ASSERT_EQ(sent, 3000);
    EXPECT_EQ(rig.host.popups.size(), 3000u) << "every request posts its popup";
    const auto written = lines();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0], "Popup: HttpServer: Got unknown widget ID: 65535 (from 127.1.0.1)");
    std::uint64_t told = 1;
    for (std::size_t i = 1; i < written.size(); ++i) {
        told += countIn(written[i]);
        EXPECT_NE(written[i].find("more like \"Popup: HttpServer: Got unknown widget ID\" in the last 60 s, from "),
            std::string::npos)
            << written[i];
    }
    EXPECT_EQ(told, 3000u) << "every message is in a count";
    // The requests after the first until the line a minute later, each from its own address.
    EXPECT_EQ(countIn(written[1]), 1000u) << written[1];
    EXPECT_NE(written[1].find("from 1000 addresses"), std::string::npos) << written[1];
    EXPECT_EQ(rig.app->requestMessages()->checkInvariant(), "");
}

// Kinds are summed up apart: a flood of one does not hide another's first line, each writes at
// most two lines a minute, and its own level. Kinds beyond the table share one summary rather than
// growing it.
TEST(RequestMessagesTest, EachKindIsSummedUpApartAndTheKindsAreBounded)
{
    ZozuzoriLogger::Logger logger;
    auto capture = zoztest::attachCapture(logger);
    auto now = Clock::time_point{} + 1h;
    RequestMessages messages(&logger, [&] { return now; });
    struct Kind {
        const char* kind;
        std::int32_t level;
    };
    const Kind kinds[] = {{"Popup: HttpServer: Got unknown widget ID", ZozuzoriLogger::LOG_INFO},
        {"HttpServer: request refused, the server stayed busy", ZozuzoriLogger::LOG_WARNING},
        {"HttpServer: more unknown widget IDs in one request", ZozuzoriLogger::LOG_WARNING}};
    for (int i = 0; i < 3000; ++i) {
        const Kind& k = kinds[i % 3];
        messages.log(k.level, k.kind, rotating(i), std::string(k.kind) + ": " + std::to_string(i));
        now += 40ms; // two minutes
        messages.writeDue();
    }
    now += 1min;
    messages.writeDue();
    logger.shutdown();
    const auto entries = capture->entries();
    for (const Kind& k : kinds) {
        std::vector<std::string> own;
        for (const auto& e : entries) {
            if (e.message.find(k.kind) != std::string::npos) {
                own.push_back(e.message);
                EXPECT_EQ(e.level, k.level) << e.message;
            }
        }
        ASSERT_EQ(own.size(), 3u) << k.kind << ": the first, then one a minute";
        EXPECT_EQ(own[0].rfind(std::string(k.kind) + ": ", 0), 0u) << own[0];
        EXPECT_EQ(countIn(own[1]) + countIn(own[2]) + 1, 1000u) << own[1] << " / " << own[2];
    }

    // Forty kinds more: the table keeps its bound and the rest are told as one.
    for (int i = 0; i < 40; ++i)
        messages.log(ZozuzoriLogger::LOG_INFO, "kind " + std::to_string(i), "10.0.0.1", "kind " + std::to_string(i));
    EXPECT_EQ(messages.checkInvariant(), "");
}

// Random messages of 50 kinds from 10,000 addresses (more than a summary counts apart) with time
// passing in small and large steps and the once-a-second call: after every step the kinds keep
// their bound and each summary counts no more addresses than messages.
TEST(RequestMessagesTest, EveryStepKeepsTheSummariesInvariant)
{
    std::mt19937 random(67);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    ZozuzoriLogger::Logger logger;
    auto now = Clock::time_point{} + 1h;
    RequestMessages messages(&logger, [&] { return now; });
    for (int step = 0; step < 20000; ++step) {
        switch (pick(4)) {
        case 0:
        case 1: {
            const std::string kind = "kind " + std::to_string(pick(50));
            messages.log(ZozuzoriLogger::LOG_INFO, kind, rotating(pick(10000)), kind);
            break;
        }
        case 2: messages.writeDue(); break;
        default: now += pick(50) == 0 ? std::chrono::seconds(pick(200)) : std::chrono::milliseconds(pick(100)); break;
        }
        ASSERT_EQ(messages.checkInvariant(), "") << "step " << step;
    }
    logger.shutdown();
}
