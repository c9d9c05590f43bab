// The entry callbacks of the list rows: the rows and the records of port entries, EON entries and
// accounts when entries are enabled, copied and cleared.

#include "PageRig.h"

#include "params/PBool.h"
#include "params/PDec.h"
#include "params/PEnum.h"
#include "params/PHex.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "tables/ParamIds.h"
#include "tests/support/LoopbackSender.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <vector>

namespace {

using pagestest::PageRig;

// A list row's word command, as the web interface's list widget sends it.
void command(PListManager& list, std::int32_t code, std::int32_t position)
{
    const std::vector<std::int32_t> values{0, code, position & 0xFFFF, (position >> 16) & 0xFFFF};
    UpdateContext context;
    UpdateRecord record;
    ASSERT_TRUE(list.readWords(context, ReceivedValues(values, 3), record));
}

// Holds a UDP port on every address, as another program would.
class HeldUdpPort {
public:
    explicit HeldUdpPort(std::int32_t port)
        : fd_(::socket(AF_INET6, SOCK_DGRAM, 0))
    {
        const int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~HeldUdpPort() { ::close(fd_); }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

std::int32_t portRowId(int entry)
{
    return entry == 0 ? PARAM_CRVL_Decoder_Port : PARAM_CRVL_Decoder_PORTCOUNT + entry;
}

} // namespace

// A list that no settings file has touched shows the entries it counts, no more: a fresh
// installation's port page shows one port, not eight with the same number.
TEST(ListCallbacksTest, AFreshRowSetShowsOnlyTheEntriesItsListsCount)
{
    PageRig rig;
    ASSERT_EQ(rig.row<PListManager>(PARAM_CRVL_Decoder_PORTCOUNT)->current(), 1);
    EXPECT_TRUE(rig.row(portRowId(0))->active);
    for (int n = 1; n < 8; ++n) {
        EXPECT_FALSE(rig.row(portRowId(n))->active) << "port entry " << n;
        EXPECT_FALSE(rig.row(PARAM_CRVL_Decoder_Port_Priority_0 + n)->active) << "port entry " << n;
    }
    const std::int64_t accounts = rig.row<PListManager>(PARAM_LISTMANAGER_Login)->current();
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(rig.row(NOSAVEPARAM_PASSWORD_USERNAME_0 + n)->active.load(), n < accounts) << "account " << n;
    }
}

// An added port entry listens on a number of its own: the next one up from the ports in use that
// no other program holds, never a port the program already listens on.
TEST(ListCallbacksTest, AnAddedPortTakesTheNextFreeNumber)
{
    const std::int32_t first = zoztest::freeUdpPort();
    PageRig rig([first](PageRig& r, PageSources&) { r.decoder.port[0] = first; });
    auto& list = *rig.row<PListManager>(PARAM_CRVL_Decoder_PORTCOUNT);
    const auto portOf = [&](int n) { return static_cast<std::int32_t>(rig.row<PDec>(portRowId(n))->current()); };
    const HeldUdpPort next(first + 1); // held (by this test or by whoever had it already)

    command(list, PListManager::insertCommand, 1);
    ASSERT_EQ(list.current(), 2);
    const std::int32_t second = portOf(1);
    EXPECT_TRUE(rig.row(portRowId(1))->active);
    EXPECT_GT(second, first + 1) << "above the first port, and not the one another program holds";
    EXPECT_LT(second, first + 64);
    EXPECT_TRUE(HeldUdpPort(second).held()) << "a port this machine lets the entry open";
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(rig.decoder.port[1], second) << "the record follows the new entry";

    command(list, PListManager::insertCommand, 2);
    const std::int32_t third = portOf(2);
    EXPECT_GT(third, second);
    EXPECT_EQ(portOf(0), first);
    EXPECT_EQ(portOf(1), second) << "the entries in use keep their numbers";

    // Removing the last entry clears it; adding it again numbers it anew rather than reusing
    // the cleared default.
    command(list, PListManager::deleteCommand, 2);
    EXPECT_EQ(list.current(), 2);
    EXPECT_EQ(portOf(2), 8854);
    command(list, PListManager::insertCommand, 2);
    EXPECT_GT(portOf(2), second);
    EXPECT_NE(portOf(2), 8854);
}

// Entries of the port list: clearing one gives its rows their defaults ("Automatic" for the
// adapter, so that an adapter no longer present is not shown), which reach the record slot by the
// rows' walk, the one road from rows to records; copying one moves its rows.
TEST(ListCallbacksTest, PortEntriesAreClearedAndCopiedInTheirRowsAndRecord)
{
    PageRig rig([](PageRig& r, PageSources&) {
        r.decoder.port[1] = 23901;
        r.decoder.port[2] = 23902;
    });
    auto& list = *rig.row<PListManager>(PARAM_CRVL_Decoder_PORTCOUNT);
    list.setValue(3);
    ASSERT_TRUE(rig.set->syncWithModel());
    rig.row<PEnum>(PARAM_CRVL_Decoder_PORTCOUNT + 15)->setValue(12345); // an adapter no longer present
    rig.row<PString>(PARAM_CRVL_Decoder_PORTCOUNT + 8)->setValue("239.1.2.3");
    rig.row<PBool>(PARAM_CRVL_Decoder_Port_Priority_0 + 1)->setValue(true);
    ASSERT_TRUE(rig.set->syncWithModel());
    ASSERT_EQ(rig.decoder.portPriority[1], 1);
    rig.set->lists().clearDecoderPort(1);
    EXPECT_EQ(rig.row<PDec>(PARAM_CRVL_Decoder_PORTCOUNT + 1)->current(), 8854);
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(rig.decoder.port[1], 8854) << "the record follows the cleared entry";
    EXPECT_EQ(rig.decoder.portPriority[1], 0);
    EXPECT_STREQ(rig.decoder.multicastAddress[1].data(), "");
    EXPECT_EQ(rig.decoder.multicastNic[1], 0);
    EXPECT_STREQ(rig.decoder.multicastInterface[1].data(), "");
    EXPECT_EQ(rig.row<PEnum>(PARAM_CRVL_Decoder_PORTCOUNT + 15)->value(kindLive), 0) << "\"Automatic\"";
    EXPECT_FALSE(rig.row<PEnum>(PARAM_CRVL_Decoder_PORTCOUNT + 15)->unknownActive);

    rig.set->lists().copyDecoderPort(2, 1);
    EXPECT_EQ(rig.row<PDec>(PARAM_CRVL_Decoder_PORTCOUNT + 1)->current(), 23902);
    rig.set->lists().enableDecoderPort(2, false);
    EXPECT_FALSE(rig.row(PARAM_CRVL_Decoder_PORTCOUNT + 2)->active);
    rig.set->lists().enableDecoderPort(2, true);
    EXPECT_TRUE(rig.row(PARAM_CRVL_Decoder_PORTCOUNT + 2)->active);
}

TEST(ListCallbacksTest, AccountsAreClearedCopiedAndEnabled)
{
    PageRig rig;
    CommonBase& common = rig.common;
    common.login.accounts[4].userName.setBoth("operator");
    common.login.accounts[4].ADMIN.setBoth(3);
    common.login.accounts[0].userName.setBoth("chief");
    common.login.accounts[0].password.setBoth("secret");

    rig.set->lists().clearUserAccount(0);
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
    rig.set->lists().clearUserAccount(4);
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
    rig.set->lists().copyUserAccount(2, 5);
    EXPECT_EQ(name5->value(kindLive), "night shift");
    EXPECT_STREQ(common.login.accounts[5].userName.oldValue.data(), "night shift");

    rig.set->lists().enableUserAccount(6, false);
    EXPECT_FALSE(rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + 6)->value(kindLive));
    for (const std::int32_t id : {NOSAVEPARAM_PASSWORD_STRING_0 + 6, PARAM_PASSWORD_PROTECTIONON_0 + 6,
             NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + 6}) {
        EXPECT_FALSE(rig.row(id)->active) << id;
        EXPECT_FALSE(rig.row(id)->valueChangedFor.test(30)) << "the walks see no edit";
    }
    rig.set->lists().enableUserAccount(6, true);
    EXPECT_TRUE(rig.row(PARAM_PASSWORD_PROTECTIONON_0 + 6)->active);
}

TEST(ListCallbacksTest, EonEntriesAreClearedToTheirBuildValuesWithoutCountingAsAnEdit)
{
    PageRig rig([](PageRig& r, PageSources&) { r.rdsSettings.eon[3].pi = 0xD3C4; });
    auto* pi3 = rig.row<PHex>(PARAM_UECP_EonPsnPi_S000 + 3);
    auto* pi7 = rig.row<PHex>(PARAM_UECP_EonPsnPi_S000 + 7);
    EXPECT_EQ(pi3->current(), 0xD3C4);
    pi3->setValue(0x1234);
    rig.row<PString>(PARAM_UECP_EonPsnAf_S000 + 3)->setValue("4 91.1 92.2");
    rig.set->lists().copyEonEntry(3, 7);
    EXPECT_EQ(pi7->current(), 0x1234);
    EXPECT_EQ(rig.row<PString>(PARAM_UECP_EonPsnAf_S000 + 7)->value(kindLive), "4 91.1 92.2");

    rig.model.settingsChanged = false;
    rig.set->lists().clearEonEntry(3);
    EXPECT_EQ(pi3->current(), 0xD3C4) << "back to the value it was built with";
    EXPECT_EQ(rig.row<PString>(PARAM_UECP_EonPsnAf_S000 + 3)->value(kindLive), "");
    EXPECT_FALSE(rig.model.settingsChanged) << "clearing is no operator edit";

    rig.set->lists().enableEonEntry(5, true);
    EXPECT_TRUE(rig.row<PBool>(PARAM_UECP_EonOn_S000 + 5)->value(kindLive));
    rig.set->lists().enableEonEntry(5, false);
    EXPECT_FALSE(rig.row(PARAM_PSN_SendBurst14B_S000 + 5)->active);
    EXPECT_FALSE(rig.row<PBool>(PARAM_UECP_EonOn_S000 + 5)->value(kindLive));
}

// An account added through the list comes switched on, ready for its name and password: the
// entry is cleared and then shown, and showing a cleared entry switches it on.
TEST(ListCallbacksTest, AnAddedAccountComesSwitchedOn)
{
    PageRig rig;
    auto& list = *rig.row<PListManager>(PARAM_LISTMANAGER_Login);
    const auto count = static_cast<std::int32_t>(list.current());
    command(list, PListManager::insertCommand, count);
    ASSERT_EQ(list.current(), count + 1);
    EXPECT_TRUE(rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + count)->value(kindLive)) << "the new account";
    EXPECT_TRUE(rig.row(NOSAVEPARAM_PASSWORD_USERNAME_0 + count)->active);
    // Removed and added again: on again.
    command(list, PListManager::deleteCommand, count);
    EXPECT_FALSE(rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + count)->value(kindLive));
    command(list, PListManager::insertCommand, count);
    EXPECT_TRUE(rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + count)->value(kindLive));
}
