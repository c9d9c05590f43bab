// The entry callbacks of the list rows, with the stream ports driving a real receiver on loopback.

#include "PageRig.h"

#include "pages/PortDestinations.h"
#include "params/PBool.h"
#include "params/PDec.h"
#include "params/PEnum.h"
#include "params/PHex.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "reception/Receiver.h"
#include "reception/StreamKeyTexts.h"
#include "tables/ParamIds.h"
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
using pagestest::PageRig;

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

// The receiver as the port list sees it: what the application adapts in the same way.
class ReceiverPorts : public PortDestinations {
public:
    explicit ReceiverPorts(Networking::Receiver& receiver)
        : receiver_(receiver)
    {
    }
    std::int32_t addDestination() override { return receiver_.addDestination(); }
    bool eraseDestination(std::int32_t id) override { return receiver_.eraseDestination(id); }
    bool setDestinationPort(std::int32_t id, std::int32_t port) override
    {
        return receiver_.setDestinationPort(id, port);
    }

private:
    Networking::Receiver& receiver_;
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
    ReceiverPorts ports{receiver};
    std::array<std::int32_t, 8> numbers{};
    std::unique_ptr<PageRig> rig;

    void SetUp() override
    {
        for (auto& n : numbers) {
            n = zoztest::freeUdpPort();
        }
        receiver.start();
        rig = std::make_unique<PageRig>([this](PageRig& r, PageSources& sources) {
            for (int n = 0; n < 8; ++n) {
                r.decoder.port[static_cast<std::size_t>(n)] = numbers[static_cast<std::size_t>(n)];
            }
            sources.ports = &ports;
        });
    }
    void TearDown() override
    {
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

TEST_F(PortListTest, EnablingCopyingAndClearingEntriesAddMoveAndRemoveDestinations)
{
    EXPECT_EQ(receiver.destinationCount(), 0U) << "the build opens nothing";

    list().setValue(3);
    EXPECT_EQ(receiver.destinationCount(), 3U);
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(listening(numbers[static_cast<std::size_t>(n)])) << n;
        EXPECT_EQ(rig->set->portSlots()[static_cast<std::size_t>(n)].appliedPort, numbers[static_cast<std::size_t>(n)]);
    }
    EXPECT_TRUE(deaf(numbers[3], numbers[0]));
    EXPECT_FALSE(rig->row(PARAM_CRVL_Decoder_PORTCOUNT + 3)->active) << "entry 3 is not in use";

    list().setValue(3);
    EXPECT_EQ(receiver.destinationCount(), 3U) << "enabling an enabled entry adds nothing";

    // Removing entry 1 moves entry 2 down: its destination goes with it, entry 1's is erased.
    const std::int32_t movedDestination = rig->set->portSlots()[2].destination;
    ASSERT_TRUE(command(list(), PListManager::deleteCommand, 1));
    EXPECT_EQ(list().current(), 2);
    EXPECT_EQ(receiver.destinationCount(), 2U);
    EXPECT_EQ(portRow(1), numbers[2]);
    EXPECT_EQ(rig->set->portSlots()[1].destination, movedDestination);
    EXPECT_EQ(rig->set->portSlots()[2].destination, -1);
    EXPECT_EQ(portRow(2), 8854) << "the vacated entry is cleared";
    EXPECT_TRUE(listening(numbers[2]));
    EXPECT_TRUE(deaf(numbers[1], numbers[0]));

    // Shortening the list clears and disables the entries above the new count.
    list().setValue(1);
    EXPECT_EQ(receiver.destinationCount(), 1U);
    EXPECT_EQ(portRow(1), 8854);
    EXPECT_TRUE(deaf(numbers[2], numbers[0]));
    EXPECT_TRUE(listening(numbers[0]));
    EXPECT_EQ(rig->decoder.port[1], 8854) << "the record follows the cleared entry";
}

TEST_F(PortListTest, ClearingKeepsTheDestinationUntilTheEntryIsDisabled)
{
    list().setValue(2);
    ASSERT_EQ(receiver.destinationCount(), 2U);
    rig->row<PEnum>(PARAM_CRVL_Decoder_PORTCOUNT + 15)->setValue(12345); // an adapter no longer present
    rig->set->clearDecoderPort(1);
    EXPECT_EQ(receiver.destinationCount(), 2U);
    EXPECT_EQ(rig->set->portSlots()[1].appliedPort, -1) << "what it was given is forgotten";
    EXPECT_EQ(rig->row<PEnum>(PARAM_CRVL_Decoder_PORTCOUNT + 15)->value(kindLive), 0) << "\"Automatic\"";
    EXPECT_FALSE(rig->row<PEnum>(PARAM_CRVL_Decoder_PORTCOUNT + 15)->unknownActive);
    rig->set->enableDecoderPort(1, false);
    EXPECT_EQ(receiver.destinationCount(), 1U);
    rig->set->enableDecoderPort(1, false);
    EXPECT_EQ(receiver.destinationCount(), 1U) << "disabling an entry without a destination touches nothing";
}

TEST(ListCallbacksTest, AccountsAreClearedCopiedAndEnabled)
{
    PageRig rig;
    CommonBase& common = rig.common;
    common.login.accounts[4].userName.setBoth("operator");
    common.login.accounts[4].ADMIN.setBoth(3);
    common.login.accounts[0].userName.setBoth("chief");
    common.login.accounts[0].password.setBoth("secret");

    rig.set->clearUserAccount(0);
    const UserAccount& admin = common.login.accounts[0];
    EXPECT_STREQ(admin.userName.oldValue.data(), "Admin");
    EXPECT_STREQ(admin.userName.newValue.data(), "Admin");
    EXPECT_TRUE(admin.enabled.newValue) << "pending enable";
    EXPECT_FALSE(admin.enabled.oldValue);
    EXPECT_EQ(admin.password.oldValue[0], '\0');
    for (const auto* level :
        {&admin.ADMIN, &admin.QUICK, &admin.PROCESSING, &admin.PRESETS, &admin.FM, &admin.IO, &admin.WEB, &admin.CPU}) {
        EXPECT_EQ(level->oldValue, 3);
        EXPECT_EQ(level->newValue, 3);
    }
    rig.set->clearUserAccount(4);
    const UserAccount& cleared = common.login.accounts[4];
    EXPECT_STREQ(cleared.userName.newValue.data(), "");
    EXPECT_FALSE(cleared.enabled.newValue);
    EXPECT_EQ(cleared.ADMIN.newValue, 0);
    EXPECT_EQ(cleared.QUICK.newValue, 3);
    EXPECT_EQ(cleared.FM.newValue, 3);
    EXPECT_EQ(cleared.IO.newValue, 1);
    EXPECT_EQ(cleared.WEB.newValue, 1);
    EXPECT_EQ(cleared.CPU.newValue, 1);

    auto* name2 = rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0 + 2);
    auto* name5 = rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0 + 5);
    name2->setValue("night shift");
    common.login.accounts[2].userName.setBoth("night shift");
    rig.set->copyUserAccount(2, 5);
    EXPECT_EQ(name5->value(kindLive), "night shift");
    EXPECT_STREQ(common.login.accounts[5].userName.oldValue.data(), "night shift");

    rig.set->enableUserAccount(6, false);
    EXPECT_FALSE(rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + 6)->value(kindLive));
    for (const std::int32_t id : {NOSAVEPARAM_PASSWORD_STRING_0 + 6, PARAM_PASSWORD_PROTECTIONON_0 + 6,
             NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + 6}) {
        EXPECT_FALSE(rig.row(id)->active) << id;
        EXPECT_FALSE(rig.row(id)->valueChangedFor.test(30)) << "the walks see no edit";
    }
    rig.set->enableUserAccount(6, true);
    EXPECT_TRUE(rig.row(PARAM_PASSWORD_PROTECTIONON_0 + 6)->active);
}

TEST(ListCallbacksTest, EonEntriesAreClearedToTheirBuildValuesWithoutCountingAsAnEdit)
{
    PageRig rig([](PageRig& r, PageSources&) { r.rds.setEonPi(3, 0xD3C4); });
    auto* pi3 = rig.row<PHex>(PARAM_UECP_EonPsnPi_S000 + 3);
    auto* pi7 = rig.row<PHex>(PARAM_UECP_EonPsnPi_S000 + 7);
    EXPECT_EQ(pi3->current(), 0xD3C4);
    pi3->setValue(0x1234);
    rig.row<PString>(PARAM_UECP_EonPsnAf_S000 + 3)->setValue("4 91.1 92.2");
    rig.set->copyEonEntry(3, 7);
    EXPECT_EQ(pi7->current(), 0x1234);
    EXPECT_EQ(rig.row<PString>(PARAM_UECP_EonPsnAf_S000 + 7)->value(kindLive), "4 91.1 92.2");

    rig.model.settingsChanged = false;
    rig.set->clearEonEntry(3);
    EXPECT_EQ(pi3->current(), 0xD3C4) << "back to the value it was built with";
    EXPECT_EQ(rig.row<PString>(PARAM_UECP_EonPsnAf_S000 + 3)->value(kindLive), "");
    EXPECT_FALSE(rig.model.settingsChanged) << "clearing is no operator edit";

    rig.set->enableEonEntry(5, true);
    EXPECT_TRUE(rig.row<PBool>(PARAM_UECP_EonOn_S000 + 5)->value(kindLive));
    rig.set->enableEonEntry(5, false);
    EXPECT_FALSE(rig.row(PARAM_PSN_SendBurst14B_S000 + 5)->active);
    EXPECT_FALSE(rig.row<PBool>(PARAM_UECP_EonOn_S000 + 5)->value(kindLive));
}
