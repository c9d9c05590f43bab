// The option tables of the adapter and sound-card rows, as the host's adapters and cards give them.

#include "PageRig.h"

#include "params/PEnum.h"
#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

#include <algorithm>
#include <string>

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

// The GPS time sources keep the values their option table gives (what the settings file stores)
// and say which system device each numbered port opens; a device by name (a USB receiver) is the
// choice that takes a path.
TEST(RunTimeOptionsTest, SerialPortChoicesNameTheDeviceTheyOpen)
{
    PageRig rig;
    const OptionTable serial = rig.set->options().serialDeviceOptions();
    ASSERT_EQ(serial.size(), gpsTimeSourceOptions.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(serial[i].value, gpsTimeSourceOptions[i].value) << i;
        EXPECT_STREQ(serial[i].name, gpsTimeSourceOptions[i].name) << i;
    }
    const struct {
        std::int32_t value;
        const char* label;
    } cases[] = {
        {1, "COM1 (/dev/ttyS0)"},
        {2, "COM2 (/dev/ttyS1)"},
        {15, "COM15 (/dev/ttyS14)"},
        {-2, "Use system clock (must be accurate within 0.5 seconds)"},
    };
    for (const auto& c : cases) {
        const auto it
            = std::find_if(serial.begin(), serial.end(), [&](const OptionEntry& e) { return e.value == c.value; });
        ASSERT_NE(it, serial.end()) << c.value;
        EXPECT_STREQ(it->label, c.label);
    }
    EXPECT_EQ(serial[0].value, -1);
    EXPECT_STREQ(serial[0].label, "Device given by its path");
    // The path row below the choice says which devices it takes.
    const std::string pathLabel = rig.row(PARAM_CRVL_GpsNmeaDeviceName)->items.item[0];
    for (const char* device : {"/dev/ttyUSB0", "/dev/ttyACM0", "/dev/serial/by-id/"})
        EXPECT_NE(pathLabel.find(device), std::string::npos) << pathLabel;
    const auto* row = rig.row<PEnum>(PARAM_CRVL_GpsNmeaDeviceSelection);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->options().data(), serial.data()) << "the GPS device row offers them";
}
