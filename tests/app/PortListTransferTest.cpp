// The stream ports of the pages' port list on a real receiver on loopback, through the settings
// transfer: the only road by which the port entries open, move and close the receiver's
// destinations.

#include "app/DecoderChainControl.h"
#include "app/SettingsTransfer.h"
#include "app/StreamNotifySettings.h"
#include "monitor/MonitoringSettings.h"
#include "monitor/TestSignalSettings.h"
#include "mpx/MpxSettings.h"
#include "params/PDec.h"
#include "params/PListManager.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "playout/BackupSettings.h"
#include "playout/SoundcardOutputSettings.h"
#include "reception/Receiver.h"
#include "reception/StreamKeyTexts.h"
#include "tables/ParamIds.h"
#include "tests/pages/PageRig.h"
#include "tests/support/LoopbackSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records the port of every datagram the receiver hands over.
class RecordingHandler : public DatagramHandler {
public:
    std::int64_t onDatagram(std::span<const std::uint8_t>, std::int64_t&, std::int32_t port, bool) override
    {
        std::lock_guard lock(mutex_);
        ports_.insert(port);
        arrived_.notify_all();
        return 0;
    }
    std::int32_t currentPort() const noexcept override { return 0; }

    bool waitFor(std::int32_t port, std::chrono::milliseconds timeout = 3000ms)
    {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return ports_.count(port) != 0; });
    }
    bool heard(std::int32_t port)
    {
        std::lock_guard lock(mutex_);
        return ports_.count(port) != 0;
    }
    void forget()
    {
        std::lock_guard lock(mutex_);
        ports_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::set<std::int32_t> ports_;
};

// The receiver's destinations as the application hands them to the transfer.
class ReceiverChain final : public DecoderChainControl {
public:
    explicit ReceiverChain(Networking::Receiver& receiver)
        : receiver_(receiver)
    {
    }
    void setSoundcardIndex(std::int32_t) override { }
    void requestEnabled(bool) override { }
    std::int32_t addDestination() override { return receiver_.addDestination(); }
    bool eraseDestination(std::int32_t id) override { return receiver_.eraseDestination(id); }
    bool setDestinationPort(std::int32_t id, std::int32_t port) override
    {
        return receiver_.setDestinationPort(id, port);
    }
    bool setDestinationPriority(std::int32_t id, std::int32_t priority) override
    {
        return receiver_.setDestinationPriority(id, priority);
    }
    bool subscribeMulticast(std::int32_t id, std::string_view group, std::string_view adapter) override
    {
        return receiver_.subscribeMulticast(id, group, adapter);
    }
    bool hasDestination(std::int32_t id) override { return receiver_.hasDestination(id); }

private:
    Networking::Receiver& receiver_;
};

// The control blocks the transfer writes beside the receiver.
struct TransferParts {
    MpxSettings mpx;
    SoundcardOutputSettings output;
    BackupSettings backup;
    MonitoringSettings monitoring;
    TestSignalSettings testSignal;
    StreamKeyTexts keys;
    StreamNotifySettings notify;

    TransferTargets targets(DecoderChainControl& chain)
    {
        TransferTargets t;
        t.mpx = &mpx;
        t.output = &output;
        t.backup = &backup;
        t.monitoring = &monitoring;
        t.testSignal = &testSignal;
        t.keys = &keys;
        t.notify = &notify;
        t.chain = &chain;
        return t;
    }
};

void sendTo(std::int32_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The shortest stream packet (version 0, every field 0): the receiver drops datagrams that
    // have no packet's shape before they reach onDatagram.
    const std::array<std::uint8_t, 8> packet{};
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
}

// A list row's word command, as the web interface's list widget sends it.
bool command(PListManager& list, std::int32_t code, std::int32_t position)
{
    const std::vector<std::int32_t> values{0, code, position & 0xFFFF, (position >> 16) & 0xFFFF};
    UpdateContext context;
    UpdateRecord record;
    return list.readWords(context, ReceivedValues(values, 3), record);
}

struct PortListTest : ::testing::Test {
    ZozuzoriInstanceConfig config;
    StreamKeyTexts keys;
    RecordingHandler handler;
    Networking::Receiver receiver{config, keys, handler}; // stops before the handler goes
    ReceiverChain chain{receiver};
    TransferParts parts;
    std::array<std::int32_t, 8> numbers{};
    std::unique_ptr<pagestest::PageRig> rig;

    void SetUp() override
    {
        for (auto& n : numbers) {
            n = zoztest::freeUdpPort();
        }
        receiver.start();
        rig = std::make_unique<pagestest::PageRig>([this](pagestest::PageRig& r, PageSources&) {
            for (int n = 0; n < 8; ++n) {
                r.decoder.port[static_cast<std::size_t>(n)] = numbers[static_cast<std::size_t>(n)];
            }
        });
        TransferTargets targets = parts.targets(chain);
        targets.config = &config;
        transfer = std::make_unique<SettingsTransfer>(rig->decoder, targets, nullptr);
    }
    std::unique_ptr<SettingsTransfer> transfer;

    // What the program does after every change of the rows: rows to the records, then the transfer.
    void update()
    {
        ASSERT_TRUE(rig->set->syncWithModel());
        transfer->apply();
    }
    void TearDown() override
    {
        transfer.reset();
        rig.reset();
        receiver.stop();
    }

    PListManager& list() { return *rig->row<PListManager>(PARAM_CRVL_Decoder_PORTCOUNT); }
    std::int32_t portRow(int n)
    {
        const std::int32_t id = n == 0 ? PARAM_CRVL_Decoder_Port : PARAM_CRVL_Decoder_PORTCOUNT + n;
        return static_cast<std::int32_t>(rig->row<PDec>(id)->current());
    }
    // Datagrams to the port reach the receiver.
    bool listening(std::int32_t port)
    {
        sendTo(port);
        return handler.waitFor(port, 2000ms);
    }
    // Datagrams to the port no longer arrive. The receiver's socket thread lets go of an erased
    // destination's socket at its next wake-up, so a datagram sent right after the erase may still
    // be read: try until one is not, within a bound. A probe counts as unheard when a datagram
    // sent after it to a listening port arrives and the probe has not.
    bool deaf(std::int32_t port, std::int32_t listeningPort)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            handler.forget();
            sendTo(port);
            sendTo(listeningPort);
            if (!handler.waitFor(listeningPort, 2000ms)) {
                ADD_FAILURE() << "the control port " << listeningPort << " was not heard";
                return false;
            }
            std::this_thread::sleep_for(50ms);
            if (!handler.heard(port)) {
                return true;
            }
        }
        return false;
    }
};

} // namespace

// The port list's entries reach the receiver through the settings transfer alone: entries in use
// listen, an entry removed from the middle hands its successor's destination down without closing
// it, and a shorter list closes what it no longer holds.
TEST_F(PortListTest, EnablingMovingAndRemovingEntriesOpenMoveAndCloseDestinations)
{
    update();
    EXPECT_EQ(receiver.destinationCount(), 1U) << "the first entry listens";

    list().setValue(3);
    update();
    EXPECT_EQ(receiver.destinationCount(), 3U);
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(listening(numbers[static_cast<std::size_t>(n)])) << n;
        EXPECT_EQ(transfer->ports()[static_cast<std::size_t>(n)].appliedPort, numbers[static_cast<std::size_t>(n)]);
    }
    EXPECT_TRUE(deaf(numbers[3], numbers[0]));
    EXPECT_FALSE(rig->row(PARAM_CRVL_Decoder_PORTCOUNT + 3)->active) << "entry 3 is not in use";

    list().setValue(3);
    update();
    EXPECT_EQ(receiver.destinationCount(), 3U) << "enabling an enabled entry adds nothing";

    // Removing entry 1 moves entry 2 down: its destination goes with it, entry 1's is closed.
    const std::int32_t movedDestination = transfer->ports()[2].destination;
    ASSERT_TRUE(command(list(), PListManager::deleteCommand, 1));
    update();
    EXPECT_EQ(list().current(), 2);
    EXPECT_EQ(receiver.destinationCount(), 2U);
    EXPECT_EQ(portRow(1), numbers[2]);
    EXPECT_EQ(transfer->ports()[1].destination, movedDestination);
    EXPECT_EQ(transfer->ports()[2].destination, -1);
    EXPECT_EQ(portRow(2), 8854) << "the vacated entry is cleared";
    EXPECT_TRUE(listening(numbers[2]));
    EXPECT_TRUE(deaf(numbers[1], numbers[0]));

    // Inserting an entry at the top moves every entry up with its destination; the new one opens.
    ASSERT_TRUE(command(list(), PListManager::insertCommand, 0));
    rig->row<PDec>(PARAM_CRVL_Decoder_Port)->setValue(numbers[5]);
    update();
    EXPECT_EQ(receiver.destinationCount(), 3U);
    EXPECT_EQ(transfer->ports()[2].destination, movedDestination);
    EXPECT_TRUE(listening(numbers[5]));
    EXPECT_TRUE(listening(numbers[2]));

    // Shortening the list closes the entries above the new count.
    list().setValue(1);
    update();
    EXPECT_EQ(receiver.destinationCount(), 1U);
    EXPECT_EQ(portRow(1), 8854);
    EXPECT_TRUE(deaf(numbers[2], numbers[5]));
    EXPECT_TRUE(listening(numbers[5]));
    EXPECT_EQ(rig->decoder.port[1], 8854) << "the record follows the cleared entry";
}

// Two entries that trade ports keep both sockets: each destination follows its port.
TEST_F(PortListTest, EntriesThatTradePortsKeepTheirSockets)
{
    list().setValue(2);
    update();
    const std::int32_t first = transfer->ports()[0].destination;
    const std::int32_t second = transfer->ports()[1].destination;
    rig->row<PDec>(PARAM_CRVL_Decoder_Port)->setValue(numbers[1]);
    rig->row<PDec>(PARAM_CRVL_Decoder_PORTCOUNT + 1)->setValue(numbers[0]);
    update();
    EXPECT_EQ(transfer->ports()[0].destination, second);
    EXPECT_EQ(transfer->ports()[1].destination, first);
    EXPECT_EQ(receiver.destinationCount(), 2U);
    EXPECT_TRUE(listening(numbers[0]));
    EXPECT_TRUE(listening(numbers[1]));
}
