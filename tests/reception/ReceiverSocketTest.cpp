// Loopback tests with real sockets and the receiver's real threads.

#include "reception/Receiver.h"

#include "platform/Clock.h"
#include "reception/DatagramHandler.h"

#include "tests/reception/ReceptionTestSupport.h"
#include "tests/reception/StreamWriter.h"
#include "tests/reception/StubReceiver.h"
#include "tests/support/CapturingLogSink.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/LoopbackSender.h"
#include "tests/support/PrivateNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

bool sendTo(const char* address, std::int32_t port, const Bytes& bytes)
{
    const bool v6 = std::strchr(address, ':') != nullptr;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ssize_t sent = -1;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
}

using zoztest::ipv6Loopback;

template <typename Predicate> bool eventually(Predicate p, std::chrono::milliseconds timeout = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether the system stamps datagrams as they arrive, waiting (bounded) until it does. Linux turns
// the stamping on for the whole machine some time after the first socket asks for it (a deferred
// work item, late on a busy machine); until then a datagram is stamped when it is read, and
// datagrams of two ports read in one pass look as if they came in the order they were read. The
// probe only looks (it asks for the reports, not for the stamping), so it waits for the
// receiver's own sockets to have turned it on.
bool systemStampsOnArrival()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t selfLength = sizeof self;
    const int reportOnly = SOF_TIMESTAMPING_SOFTWARE;
    bool stamped = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) == 0
        && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &reportOnly, sizeof reportOnly) == 0) {
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (!stamped && std::chrono::steady_clock::now() < end) {
            const char probe = 'p';
            if (::sendto(fd, &probe, 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self) != 1)
                break;
            char byte = 0;
            iovec io{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping)) + 64];
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(fd, &message, 0) != 1)
                break;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                scm_timestamping stamps{};
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING
                    && c->cmsg_len >= CMSG_LEN(sizeof stamps)) {
                    std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
                    stamped = stamps.ts[0].tv_sec != 0 || stamps.ts[0].tv_nsec != 0;
                }
            }
            if (!stamped)
                std::this_thread::sleep_for(1ms);
        }
    }
    ::close(fd);
    return stamped;
}

class ReceiverSocketTest : public testing::Test {
protected:
    ReceiverSocketTest()
    {
        config.setStatusSink(status);
        ReceptionSettings settings;
        settings.wireLogLinesPerSecond = 1000;
        receiver = std::make_unique<zoztest::StubReceiver>(config, texts, settings);
        receiver->followStream = true;
    }

    std::int32_t listen(std::int32_t port, std::int32_t priority = 0)
    {
        const std::int32_t id = receiver->addDestination();
        receiver->setDestinationPriority(id, priority);
        EXPECT_TRUE(receiver->setDestinationPort(id, port));
        return id;
    }

    std::vector<std::string> logged()
    {
        receiver.reset();
        config.logger.shutdown();
        return capture->messages();
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    std::shared_ptr<zoztest::RecordingStatus> status = std::make_shared<zoztest::RecordingStatus>(config);
    StreamKeyTexts texts;
    std::unique_ptr<zoztest::StubReceiver> receiver;
};

TEST_F(ReceiverSocketTest, ReceivesUnicastOnIpv4AndIpv6)
{
    const std::int32_t port = zoztest::freeUdpPort();
    listen(port);
    receiver->start();
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::resetPacket(10'000, 2040)));
    ASSERT_TRUE(receiver->waitForPackets(1));
    if (ipv6Loopback()) {
        ASSERT_TRUE(sendTo("::1", port, zoztest::dataPacket(12'040, 2040)));
        ASSERT_TRUE(receiver->waitForPackets(2)) << "the dual-stack socket should take IPv6 too";
    }
    const auto accepted = receiver->accepted();
    EXPECT_EQ(accepted[0].timestamp, 10'000u);
    EXPECT_EQ(accepted[0].port, port);
    EXPECT_TRUE(eventually([&] { return status->packetsFrom >= static_cast<int>(accepted.size()); }));
    EXPECT_EQ(receiver->counters().datagrams, accepted.size());
    const auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Now listening on port " + std::to_string(port)), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stopped listening on port " + std::to_string(port)), 1);
    if (!ipv6Loopback())
        GTEST_SKIP() << "IPv4 checked; no IPv6 loopback on this host, the IPv6 half was not run";
}

TEST_F(ReceiverSocketTest, DatagramsBeyondTwoKilobytesAndEmptyOnesAreDropped)
{
    const std::int32_t port = zoztest::freeUdpPort();
    listen(port);
    receiver->start();
    const Bytes exact = zoztest::dataPacket(50'000, 2040, 2048 - 8);
    ASSERT_EQ(exact.size(), 2048u);
    ASSERT_TRUE(sendTo("127.0.0.1", port, exact));
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(52'040, 2040, 2049 - 8)));
    ASSERT_TRUE(sendTo("127.0.0.1", port, Bytes{}));
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(54'080, 2040, 100)));
    ASSERT_TRUE(receiver->waitForPackets(2));
    const auto accepted = receiver->accepted();
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].payloadBytes, 2040); // stored whole
    EXPECT_EQ(accepted[1].timestamp, 54'080u); // in the order they were sent
    EXPECT_EQ(receiver->counters().oversizeDatagrams, 1u);
    EXPECT_EQ(receiver->counters().emptyDatagrams, 1u);
    EXPECT_EQ(receiver->counters().receiveErrors, 1u);
    const auto lines = logged();
    // Said as what it is, with its sender (the test's socket, on a port the system chose).
    const std::string error = "Dropped a datagram of 2049 bytes from 127.0.0.1:";
    const std::string rest = " on port " + std::to_string(port) + ": a stream packet has at most 2048 bytes";
    auto isError = [&](const std::string& line) {
        return line.rfind(error, 0) == 0 && line.size() > rest.size()
            && line.compare(line.size() - rest.size(), rest.size(), rest) == 0;
    };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isError), 1);
    const auto posted = zoztest::statusTexts(config);
    EXPECT_EQ(std::count_if(posted.begin(), posted.end(), isError), 1);
    // Nothing was protected, so nothing failed to decrypt.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to decrypt packet"), 0);
}

// The same drop on two ports, from one sender, is two conditions for the operator's list (which
// counts the messages of one condition on one entry that shows the newest): the port names what
// the message is about. Again on the first port, it is that port's condition again.
TEST_F(ReceiverSocketTest, ADropOnAnotherPortIsAnotherConditionForTheOperator)
{
    const std::int32_t first = zoztest::freeUdpPort();
    const std::int32_t second = zoztest::freeUdpPort();
    listen(first);
    listen(second);
    receiver->start();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const Bytes oversize = zoztest::dataPacket(52'040, 2040, 2049 - 8);
    for (const std::int32_t port : {first, second, first}) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        const std::uint64_t before = receiver->counters().oversizeDatagrams;
        ASSERT_EQ(::sendto(fd, oversize.data(), oversize.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(oversize.size()));
        ASSERT_TRUE(eventually([&] { return receiver->counters().oversizeDatagrams > before; }));
    }
    ::close(fd);
    std::vector<StatusMessage> drops;
    ASSERT_TRUE(eventually([&] {
        drops.clear();
        for (const StatusMessage& m : config.statusMessages.ringCopy())
            if (m.kind != STATUS_EMPTY && std::string(m.text).find("Dropped a datagram") != std::string::npos)
                drops.push_back(m);
        return drops.size() == 3;
    }));
    const auto onPort = [](const StatusMessage& m, std::int32_t port) {
        return std::string(m.text).find(" on port " + std::to_string(port) + ":") != std::string::npos;
    };
    ASSERT_TRUE(onPort(drops[0], first) && onPort(drops[1], second) && onPort(drops[2], first));
    EXPECT_NE(drops[0].condition, drops[1].condition);
    EXPECT_EQ(drops[0].condition, drops[2].condition);
}

// With a hand-over window the processing thread gets the datagrams in groups: a group goes over
// once it is full or when the window from its first datagram has passed, also a lone datagram at
// the end of a stream; none is taken before its time. Once the processing thread has
// handled a group's last datagram, and not before, it tells the handler (the output side then
// takes the group's blocks in one pass).
TEST_F(ReceiverSocketTest, DatagramsAreHandedOverInGroupsWithinTheWindow)
{
    const std::int32_t port = zoztest::freeUdpPort();
    listen(port);
    receiver->window = std::chrono::nanoseconds(10s).count();
    receiver->start();
    constexpr auto group = static_cast<int>(Networking::Receiver::handOverCount);
    std::uint64_t timestamp = 100'000;
    for (int i = 0; i < group - 1; ++i, timestamp += 2040)
        ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(timestamp, 2040)));
    EXPECT_FALSE(receiver->waitForPackets(1, 300ms)) << "a group that is neither full nor due was handed over";
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(timestamp, 2040)));
    timestamp += 2040;
    ASSERT_TRUE(receiver->waitForPackets(group, 3000ms)) << "a full group was held back";
    EXPECT_EQ(receiver->groupEnds(1), std::vector<std::size_t>{group}) << "said at the group's last datagram";

    // A lone datagram goes over by itself, with no other datagram to push it, once its window has
    // passed.
    receiver->window = std::chrono::nanoseconds(200ms).count();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(timestamp, 2040)));
    ASSERT_TRUE(receiver->waitForPackets(group + 1, 3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
    EXPECT_EQ(receiver->groupEnds(2), (std::vector<std::size_t>{group, group + 1}));

    // Without a window every datagram goes over at once.
    receiver->window = 0;
    timestamp += 2040;
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(timestamp, 2040)));
    ASSERT_TRUE(receiver->waitForPackets(group + 2, 150ms));
    EXPECT_EQ(receiver->groupEnds(3), (std::vector<std::size_t>{group, group + 1, group + 2}));
    const auto accepted = receiver->accepted();
    ASSERT_EQ(accepted.size(), static_cast<std::size_t>(group + 2));
    for (std::size_t i = 0; i < accepted.size(); ++i)
        EXPECT_EQ(accepted[i].timestamp, 100'000 + i * 2040) << "in the order they were sent";
}

// The socket end's own view: what the processing thread hands on, with each datagram's arrival
// time and the moments the groups were done.
class RecordingHandler : public DatagramHandler {
public:
    struct Arrival {
        std::size_t bytes;
        std::int64_t arrivalNs;
    };

    std::int64_t onDatagram(std::span<const std::uint8_t> bytes, std::int64_t& arrivalTime, std::int32_t, bool) override
    {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({bytes.size(), arrivalTime});
        return 0;
    }
    std::int32_t currentPort() const noexcept override { return 0; }
    std::int64_t handOverWindowNs() const noexcept override { return window; }
    void onHandedOverDone() noexcept override
    {
        std::lock_guard lock(mutex_);
        groupEnds_.push_back({arrivals_.size(), platform::monotonicNanoseconds()});
        changed_.notify_all();
    }
    // Waits (bounded) until `count` groups were done; each with the datagrams handed on by then.
    std::vector<std::pair<std::size_t, std::int64_t>> groupEnds(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return groupEnds_.size() >= count; });
        return groupEnds_;
    }
    std::vector<Arrival> arrivals()
    {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

    std::atomic<std::int64_t> window{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
    std::vector<std::pair<std::size_t, std::int64_t>> groupEnds_;
};

// A handler that holds a packet due at a given moment, and what the processing thread asked of it
// while no datagram came.
class HoldingHandler : public DatagramHandler {
public:
    std::int64_t onDatagram(std::span<const std::uint8_t>, std::int64_t&, std::int32_t, bool) override { return 0; }
    std::int32_t currentPort() const noexcept override { return 0; }
    std::int64_t heldPacketDueNs() noexcept override
    {
        const std::int64_t due = dueAt.load();
        return due < 0 ? -1 : std::max<std::int64_t>(due - platform::monotonicNanoseconds(), 0);
    }
    void onHeldPacketDue() noexcept override
    {
        const std::int64_t due = dueAt.load();
        if (due < 0 || platform::monotonicNanoseconds() < due)
            return;
        dueAt = -1;
        std::lock_guard lock(mutex_);
        calls_.push_back('d');
        changed_.notify_all();
    }
    void onIdle() noexcept override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back('i');
        changed_.notify_all();
    }
    // Waits (bounded) until the calls hold `call`, and returns them.
    std::string calls(char call)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return calls_.find(call) != std::string::npos; });
        return calls_;
    }

    std::atomic<std::int64_t> dueAt{-1}; // monotonic ns; negative: nothing held

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string calls_; // 'd': a held packet let go at its time, 'i': the idle check
};

// The last packets of a stream have no datagram after them: a packet the handler holds (waiting
// for recovery rows that will not come) is let go when it is due, without waiting for the idle
// check, which looks a tenth of a second after the last datagram. Once nothing is held, the idle
// check comes again.
TEST_F(ReceiverSocketTest, APacketHeldWithNoDatagramAfterItGoesOnWhenItIsDue)
{
    HoldingHandler handler;
    Networking::Receiver socketEnd(config, texts, handler);
    handler.dueAt = platform::monotonicNanoseconds() + 30'000'000;
    socketEnd.start();
    const std::string calls = handler.calls('i');
    socketEnd.stop();
    ASSERT_NE(calls.find('d'), std::string::npos) << "the held packet was never let go";
    EXPECT_EQ(calls.front(), 'd') << "the idle check came first: " << calls;
}

// The socket thread sleeps while a group is held and reads what came meanwhile in one go: the
// datagrams of a window still go over as one group, not before the window from the first has
// passed, and each keeps the time it arrived at (the system's receive stamp), in the order sent,
// not the time it was read. Destination changes and stop reach the thread at once while it sleeps.
TEST_F(ReceiverSocketTest, DatagramsReadAtTheWindowsEndKeepTheirArrivalTimes)
{
    RecordingHandler handler;
    Networking::Receiver socketEnd(config, texts, handler);
    const std::int32_t port = zoztest::freeUdpPort();
    const std::int32_t id = socketEnd.addDestination();
    ASSERT_TRUE(socketEnd.setDestinationPort(id, port));
    ASSERT_TRUE(systemStampsOnArrival()) << "the system did not stamp datagrams on arrival within 2 s";
    constexpr std::int64_t windowNs = 400'000'000;
    handler.window = windowNs;
    socketEnd.start();
    const auto clock = [] { return platform::monotonicNanoseconds(); };
    // Sent 40 ms apart, each between two readings of the clock.
    constexpr int burst = 4;
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> after;
    for (int i = 0; i < burst; ++i) {
        if (i != 0)
            std::this_thread::sleep_for(40ms);
        before.push_back(clock());
        ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(1000 + 2040 * i, 2040, 100 + i)));
        after.push_back(clock());
    }
    const auto ends = handler.groupEnds(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].first, static_cast<std::size_t>(burst)) << "the burst went over as one group";
    const auto arrivals = handler.arrivals();
    ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(burst));
    EXPECT_GE(ends[0].second, before[0] + windowNs) << "the group went over before its window had passed";
    // The receive stamp is wall-clock time moved onto the monotonic clock: allow for the move.
    constexpr std::int64_t slackNs = 20'000'000;
    for (int i = 0; i < burst; ++i) {
        EXPECT_EQ(arrivals[i].bytes, static_cast<std::size_t>(100 + i) + 8) << "in the order sent";
        EXPECT_GE(arrivals[i].arrivalNs, before[i] - slackNs) << "datagram " << i;
        EXPECT_LE(arrivals[i].arrivalNs, after[i] + slackNs) << "datagram " << i << " has the time it was read";
        if (i != 0) {
            EXPECT_GT(arrivals[i].arrivalNs, arrivals[i - 1].arrivalNs);
        }
    }

    // A lone datagram in a window of a second says the stream is that slow; the next one, in a
    // long window, is held while the thread sleeps for seconds, yet a port change and the stop are
    // done at once.
    handler.window = 1'000'000'000;
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(10'000, 2040)));
    ASSERT_EQ(handler.groupEnds(2).size(), 2u);
    handler.window = 30'000'000'000;
    const int readBefore = status->packetsFrom;
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(20'000, 2040)));
    ASSERT_TRUE(eventually([&] { return status->packetsFrom > readBefore; })) << "the datagram was not read";
    std::this_thread::sleep_for(50ms);
    const auto changing = std::chrono::steady_clock::now();
    ASSERT_TRUE(socketEnd.setDestinationPort(id, zoztest::freeUdpPort()));
    EXPECT_LT(std::chrono::steady_clock::now() - changing, 3s) << "the sleeping thread held the socket";
    EXPECT_EQ(handler.arrivals().size(), static_cast<std::size_t>(burst + 1)) << "the change ended the group";
    const auto stopping = std::chrono::steady_clock::now();
    socketEnd.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s) << "stop waited for the sleep to end";
}

// What several ports gave while the thread slept goes over in the order it arrived, not port by
// port as it was read: also what came before the socket thread first looked (on a busy machine a
// thread begins some milliseconds after it was started).
TEST_F(ReceiverSocketTest, DatagramsOfSeveralPortsReadTogetherGoOverInTheOrderTheyArrived)
{
    for (const int sentBeforeStart : {0, 2, 6}) {
        SCOPED_TRACE(testing::Message() << sentBeforeStart << " datagrams sent before the start");
        RecordingHandler handler;
        Networking::Receiver socketEnd(config, texts, handler);
        const std::int32_t first = zoztest::freeUdpPort();
        std::int32_t second = zoztest::freeUdpPort();
        while (second == first)
            second = zoztest::freeUdpPort();
        ASSERT_TRUE(socketEnd.setDestinationPort(socketEnd.addDestination(), first));
        ASSERT_TRUE(socketEnd.setDestinationPort(socketEnd.addDestination(), second));
        ASSERT_TRUE(systemStampsOnArrival()) << "the system did not stamp datagrams on arrival within 2 s";
        handler.window = 400'000'000;
        constexpr int count = 6;
        for (int i = 0; i < count; ++i) {
            if (i == sentBeforeStart)
                socketEnd.start();
            if (i != 0)
                std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(sendTo("127.0.0.1", i % 2 == 0 ? first : second, zoztest::dataPacket(1000, 2040, 100 + i)));
        }
        if (sentBeforeStart == count)
            socketEnd.start();
        ASSERT_FALSE(handler.groupEnds(1).empty());
        const auto arrivals = handler.arrivals();
        ASSERT_EQ(arrivals.size(), static_cast<std::size_t>(count)) << "not one group";
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(arrivals[i].bytes, static_cast<std::size_t>(100 + i) + 8) << "position " << i;
    }
}

TEST_F(ReceiverSocketTest, ResetPacketFromAPriorityPortSwitchesTheStream)
{
    const std::int32_t first = zoztest::freeUdpPort();
    std::int32_t second = zoztest::freeUdpPort();
    while (second == first)
        second = zoztest::freeUdpPort();
    listen(first, 0);
    listen(second, 1);
    receiver->start();
    ASSERT_TRUE(sendTo("127.0.0.1", first, zoztest::dataPacket(100'000, 2040)));
    ASSERT_TRUE(receiver->waitForPackets(1));
    receiver->buffered = true; // the player holds output: no switch by range move
    ASSERT_TRUE(sendTo("127.0.0.1", second, zoztest::dataPacket(900'000, 2040)));
    ASSERT_TRUE(eventually([&] { return receiver->counters().otherPortDrops == 1; }));
    ASSERT_TRUE(sendTo("127.0.0.1", second, zoztest::resetPacket(900'000, 2040)));
    ASSERT_TRUE(receiver->waitForPackets(2));
    EXPECT_EQ(receiver->currentPort(), second);
    EXPECT_EQ(receiver->accepted()[1].port, second);
    ASSERT_TRUE(sendTo("127.0.0.1", first, zoztest::dataPacket(102'040, 2040)));
    EXPECT_TRUE(eventually([&] { return receiver->counters().otherPortDrops == 2; }));
    EXPECT_EQ(receiver->moves(), (std::vector<std::uint64_t>{100'000, 900'000}));
}

TEST_F(ReceiverSocketTest, StartsAndStopsAnyNumberOfTimes)
{
    // The settings side adds the same port again after every start; within 6 s of a range move
    // a datagram from another port would not be taken.
    const std::int32_t port = zoztest::freeUdpPort();
    std::int32_t lastId = -1;
    for (int round = 0; round < 5; ++round) {
        const std::int32_t id = listen(port);
        EXPECT_EQ(id, lastId + 1); // ids are never reused
        lastId = id;
        receiver->start();
        const auto t = static_cast<std::uint32_t>(1'000'000 * (round + 1));
        ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(t, 2040)));
        ASSERT_TRUE(receiver->waitForPackets(static_cast<std::size_t>(round + 1)));
        const auto started = std::chrono::steady_clock::now();
        receiver->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms) << "stop should not wait out a poll";
        EXPECT_EQ(receiver->destinationCount(), 0u);
        EXPECT_FALSE(receiver->eraseDestination(id)); // the stop dropped it
        // Each start begins a new range with its first packet.
        EXPECT_EQ(receiver->moves().back(), t);
    }
    EXPECT_EQ(receiver->accepted().size(), 5u);
    receiver->stop(); // again, on a stopped receiver
}

TEST_F(ReceiverSocketTest, DestinationsAreErasedOnceAndKeptByAStopThatNeverStarted)
{
    const std::int32_t a = receiver->addDestination();
    const std::int32_t b = receiver->addDestination();
    receiver->stop();
    EXPECT_EQ(receiver->destinationCount(), 2u);
    EXPECT_TRUE(receiver->eraseDestination(a));
    EXPECT_FALSE(receiver->eraseDestination(a));
    EXPECT_TRUE(receiver->eraseDestination(b));
    EXPECT_FALSE(receiver->setDestinationPort(a, 1234));
    const auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Attempted to erase non-existent destination 0"), 1);
}

TEST_F(ReceiverSocketTest, APortInUseIsReportedOnceAndRetriedEveryFiveSeconds)
{
    const std::int32_t port = zoztest::freeUdpPort();
    // Holds the port without address reuse, as another program would.
    const int blocker = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // The test plays the watchdog's tick itself. The timer thread still ticks once when it
    // starts, at a moment the scheduler picks: its clock stands at the failure's own tick, so
    // whenever that tick lands it only repeats the test's first one.
    constexpr std::int64_t s = 1'000'000'000;
    static zoztest::FakeClock clock; // outlives the fixture's receiver, whose timer reads it
    clock.ns = 100 * s;
    ReceptionSettings settings;
    settings.clock = [] { return clock(); };
    settings.timerTick = std::chrono::hours(1);
    receiver = std::make_unique<zoztest::StubReceiver>(config, texts, settings);
    const std::int32_t id = receiver->addDestination();
    receiver->setDestinationPort(id, port);
    receiver->start();
    const std::string inUse = "UDP port " + std::to_string(port)
        + " is already in use by another program: nothing is received on it until that program lets it go";
    // Told at the retry tick after the failure (the timer thread's own first tick may meet the
    // test's on the source's try-lock; repeating the same tick changes nothing else).
    EXPECT_TRUE(eventually([&] {
        receiver->retryFailedSources(100 * s); // the failure's first tick
        return zoztest::countOf(zoztest::statusTexts(config), inUse) == 1;
    }));
    receiver->retryFailedSources(104 * s); // too early
    receiver->retryFailedSources(105 * s); // due, and the port is still taken: said quietly
    ::close(blocker);
    receiver->retryFailedSources(109 * s); // too early after the last attempt
    ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(7'000, 2040)));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(receiver->accepted().empty());
    // Due now. A retry that meets the timer thread's tick on the source's try-lock is skipped,
    // so the test repeats it (a no-op once the socket is open) until a datagram gets through.
    const bool reopened = eventually(
        [&] {
            receiver->retryFailedSources(110 * s);
            sendTo("127.0.0.1", port, zoztest::dataPacket(7'000, 2040));
            return receiver->waitForPackets(1, 50ms);
        },
        10'000ms);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(zoztest::countOf(zoztest::statusTexts(config), inUse), 1);
    const auto entries = [&] {
        receiver.reset();
        config.logger.shutdown();
        return capture->entries();
    }();
    std::vector<std::pair<int, std::string>> told;
    for (const auto& e : entries)
        if (e.message.find("in use") != std::string::npos || e.message.find("listening") != std::string::npos)
            told.emplace_back(e.level, e.message);
    EXPECT_EQ(told,
        (std::vector<std::pair<int, std::string>>{
            {ZozuzoriLogger::LOG_DEBUG, "UDP port " + std::to_string(port) + " is still in use"},
            {ZozuzoriLogger::LOG_WARNING, inUse},
            {ZozuzoriLogger::LOG_DEBUG, "UDP port " + std::to_string(port) + " is still in use"},
            {ZozuzoriLogger::LOG_INFO, "Now listening on port " + std::to_string(port)},
            {ZozuzoriLogger::LOG_INFO, "Stopped listening on port " + std::to_string(port)}}));
}

TEST_F(ReceiverSocketTest, ASecondReceiverOnAUnicastPortSaysSoAndLeavesTheStreamToTheFirst)
{
    // Two decoders started on one port by mistake: the one that came first keeps its stream.
    const std::int32_t port = zoztest::freeUdpPort();
    listen(port);
    receiver->start();
    // The second one logs into the same capture.
    auto second = std::make_unique<zoztest::StubReceiver>(config, texts);
    const std::int32_t id = second->addDestination();
    second->setDestinationPort(id, port);
    second->start();
    // The watchdog's tick, once a second, tells it.
    ASSERT_TRUE(eventually(
        [&] { return !capture->messagesContaining("is already in use by another program").empty(); }, 5000ms));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sendTo("127.0.0.1", port, zoztest::dataPacket(9'000 + i * 2040, 2040)));
    ASSERT_TRUE(receiver->waitForPackets(3));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(second->accepted().empty());
    second.reset();
    const auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                  "UDP port " + std::to_string(port)
                      + " is already in use by another program: nothing is received on it until that program lets "
                        "it go"),
        1);
}

// The messages that begin with `prefix` and end with `suffix` (the sender's port between them is the
// system's choice).
std::size_t countFramed(const std::vector<std::string>& lines, const std::string& prefix, const std::string& suffix)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0 && l.size() >= prefix.size() + suffix.size()
            && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    }));
}

TEST_F(ReceiverSocketTest, AProtectedStreamWithoutItsKeyIsNamedOnceAndNothingOfItReachesTheStreamAfterwards)
{
    // The sender protects its stream; this receiver has no key. Read in clear, three datagrams
    // in four do not even have a packet's shape; the fourth carries ciphertext as its header.
    const std::int32_t port = zoztest::freeUdpPort();
    listen(port);
    receiver->start();
    const std::vector<std::uint8_t> key{
        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    zoztest::LoopbackSender sender(false, port);
    std::uint32_t t = 70'000;
    auto sendProtected = [&](int count) {
        for (int i = 0; i < count; ++i, t += 2040)
            ASSERT_TRUE(sender.send(zoztest::protect(zoztest::dataPacket(t, 2040), key)));
    };
    const std::string prefix = "A protected stream arrives from 127.0.0.1:";
    const std::string suffix
        = " on port " + std::to_string(port) + " without a valid key here: its packets are dropped";
    sendProtected(24);
    ASSERT_TRUE(eventually([&] { return receiver->counters().unreadableDatagrams.load() >= 8; }));
    ASSERT_TRUE(eventually([&] { return countFramed(zoztest::statusTexts(config), prefix, suffix) == 1; }));
    std::this_thread::sleep_for(50ms);
    const std::size_t before = receiver->accepted().size();
    const std::uint64_t droppedBefore = receiver->counters().unreadableDatagrams.load();
    sendProtected(40);
    ASSERT_TRUE(eventually([&] { return receiver->counters().unreadableDatagrams.load() == droppedBefore + 40; }));
    EXPECT_EQ(receiver->accepted().size(), before);
    EXPECT_EQ(countFramed(zoztest::statusTexts(config), prefix, suffix), 1u);
    const auto lines = logged();
    EXPECT_EQ(countFramed(lines, prefix, suffix), 1u) << "once per source, not once per datagram";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Failed to decrypt packet"), 0);
}

TEST_F(ReceiverSocketTest, DatagramsThatAreNoStreamPacketsAreSaidToBeSoNotToComeFromANewerVersion)
{
    const std::int32_t port = zoztest::freeUdpPort();
    listen(port);
    receiver->start();
    zoztest::LoopbackSender sender(false, port);
    const std::string text = "hello, is anybody listening on this port?";
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(sender.send(std::vector<std::uint8_t>(text.begin(), text.end())));
    ASSERT_TRUE(eventually([&] { return receiver->counters().unreadableDatagrams.load() == 20; }));
    EXPECT_TRUE(receiver->accepted().empty());
    EXPECT_EQ(receiver->counters().newerVersions, 0u);
    const auto lines = logged();
    EXPECT_EQ(countFramed(lines, "Datagrams from 127.0.0.1:",
                  " on port " + std::to_string(port) + " are not stream packets: they are dropped"),
        1u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("newer version") != std::string::npos; }),
        0);
}

TEST_F(ReceiverSocketTest, JoinsAMulticastGroupInsideAPrivateNetworkNamespaceWhichTwoReceiversCanShare)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "multicast test needs root to create a private network namespace; not run";
    const std::int32_t port = 47'001; // inside the private namespace nothing else uses ports
    std::string failure;
    receiver->start();
    // A second receiver of the same group and port on the host (another decoder, a monitor):
    // multicast is meant to be shared, unlike a unicast port.
    auto second = std::make_unique<zoztest::StubReceiver>(config, texts);
    second->followStream = true;
    second->start();
    // Sockets belong to the namespace of the thread that creates them; this thread moves to a
    // fresh namespace, so nothing here can reach a real network.
    std::thread inNamespace([&] {
        failure = zoztest::enterPrivateNetwork();
        if (!failure.empty())
            return;
        for (zoztest::StubReceiver* r : {receiver.get(), second.get()}) {
            const std::int32_t id = r->addDestination();
            r->setDestinationPort(id, port);
            if (!r->subscribeMulticast(id, "239.7.7.7", "127.0.0.1")) {
                failure = "join failed";
                return;
            }
        }
        const Bytes packet = zoztest::dataPacket(123'000, 2040);
        if (!zoztest::sendToGroup("239.7.7.7", port, packet.data(), packet.size()))
            failure = "could not send to the group";
    });
    inNamespace.join();
    if (failure.rfind("unshare", 0) == 0)
        GTEST_SKIP() << "no private network namespace here (" << failure << "); multicast not tested";
    ASSERT_TRUE(failure.empty()) << failure;
    for (zoztest::StubReceiver* r : {receiver.get(), second.get()}) {
        ASSERT_TRUE(r->waitForPackets(1));
        EXPECT_EQ(r->accepted()[0].timestamp, 123'000u);
        EXPECT_EQ(r->accepted()[0].port, port);
    }
    second.reset();
    const auto lines = logged();
    for (const char* text : {"Switching to IPV4...", "Subscribed to multicast address 239.7.7.7 on nic 127.0.0.1",
             "Unsubscribing multicast"})
        EXPECT_GE(std::count(lines.begin(), lines.end(), text), 1) << text;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("already in use") != std::string::npos; }),
        0);
}

// A port whose multicast group is cleared goes back to unicast, and is this program's alone again:
// its socket, bound with address reuse for the group, is opened anew without it. Another program
// that binds the port with address reuse is refused, and the stream's datagrams keep reaching the
// receiver (kept, the shared socket let the newcomer take every unicast datagram).
TEST_F(ReceiverSocketTest, AClearedMulticastGroupMakesThePortThisProgramsAloneAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "multicast test needs root to create a private network namespace; not run";
    const std::int32_t port = 47'002;
    std::string failure;
    int otherBind = 0;
    int otherError = 0;
    receiver->start();
    std::thread inNamespace([&] {
        failure = zoztest::enterPrivateNetwork();
        if (!failure.empty())
            return;
        const std::int32_t id = receiver->addDestination();
        receiver->setDestinationPort(id, port);
        if (!receiver->subscribeMulticast(id, "239.7.7.9", "127.0.0.1")) {
            failure = "join failed";
            return;
        }
        if (!receiver->subscribeMulticast(id, "", "")) {
            failure = "clearing the group failed";
            return;
        }
        // Another program, as a second decoder or a monitor would bind it.
        const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        otherBind = ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a);
        otherError = errno;
        for (std::uint32_t t = 0; t < 3; ++t)
            if (!sendTo("127.0.0.1", port, zoztest::dataPacket(200'000 + t * 2040, 2040)))
                failure = "could not send";
        ::close(other);
    });
    inNamespace.join();
    if (failure.rfind("unshare", 0) == 0)
        GTEST_SKIP() << "no private network namespace here (" << failure << "); multicast not tested";
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_EQ(otherBind, -1);
    EXPECT_EQ(otherError, EADDRINUSE);
    ASSERT_TRUE(receiver->waitForPackets(3));
    EXPECT_EQ(receiver->accepted()[2].timestamp, 204'080u);
}

} // namespace
