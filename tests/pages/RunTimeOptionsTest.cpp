// The option tables of the adapter and sound-card rows, as the host's adapters and cards give them.

#include "PageRig.h"

#include "params/PEnum.h"
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

namespace {

using pagestest::PageRig;

} // namespace

TEST(RunTimeOptionsTest, RunTimeOptionTablesListAdaptersWithIpv4AndTheSoundCards)
{
    PageRig rig([](PageRig&, PageSources& sources) {
        sources.adapters = {{"eth0", "192.168.1.10"}, {"wlan0", ""}, {"lo", "127.0.0.1"}};
    });
    const OptionTable adapters = rig.set->options().adapterOptions();
    ASSERT_EQ(adapters.size(), 3U) << "the adapter without IPv4 is left out";
    EXPECT_EQ(adapters[0].value, 0);
    EXPECT_STREQ(adapters[0].name, "Automatic");
    EXPECT_STREQ(adapters[1].name, "eth0");
    // The address as a number, first octet most significant, held in a signed int.
    EXPECT_EQ(adapters[1].value, static_cast<std::int32_t>(0xC0A8010AU));
    EXPECT_EQ(adapters[1].value, -1062731510);
    EXPECT_STREQ(adapters[2].name, "lo");
    EXPECT_EQ(adapters[2].value, 0x7F000001);
    EXPECT_EQ(rig.row<PEnum>(PARAM_CRVL_Decoder_SubscribeMulticastNIC + 0)->options().size(), 3U);

    // Without sound cards the device rows offer the one "none" entry and keep their stored choice.
    const OptionTable devices = rig.set->options().outputDeviceOptions();
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices[0].value, -1);
    EXPECT_STREQ(devices[0].name, "No sound cards found");
    const auto* device = rig.row<PEnum>(NOSAVEPARAM_DSO_Device);
    EXPECT_EQ(device->value(kindLive), 0);
    EXPECT_TRUE(device->unknownActive);
}
