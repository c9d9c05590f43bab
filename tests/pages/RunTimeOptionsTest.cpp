// The option tables of the adapter and sound-card rows, as the host's adapters and cards give them.

#include "PageRig.h"

#include "pages/PSoundcardChoice.h"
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

// The library looked for cards again (a fresh copy, a sound server that appeared): the sound-card
// rows offer the new list and keep their choices by name, whatever numbers the cards have now; a
// chosen card that is missing is kept by its name and chosen again once it is back.
TEST(RunTimeOptionsTest, TheSoundCardRowsFollowANewListAndKeepTheirChoicesByName)
{
    PageRig rig([](PageRig&, PageSources& sources) {
        sources.outputDevices = {{0, "Built-in", "Built-in"}, {3, "Card (hw:1)", "Card (hw:1)"}};
    });
    auto* fm = rig.row<PEnum>(NOSAVEPARAM_DSO_Device);
    auto* monitor = rig.row<PEnum>(PARAM_DEM_Device);
    ASSERT_TRUE(fm->setValueText("Card (hw:1)", 0));
    monitor->setValueText("USB headphones", 0);
    ASSERT_TRUE(monitor->unknownActive);

    rig.set->setOutputDevices(
        {{1, "Card (hw:1)", "Card (hw:1)"}, {2, "USB headphones", "USB headphones"}, {4, "Built-in", "Built-in"}});
    EXPECT_EQ(fm->options().size(), 3U);
    EXPECT_EQ(fm->value(kindLive), 1);
    EXPECT_EQ(fm->valueText(0), "Card (hw:1)");
    EXPECT_EQ(monitor->value(kindLive), 2);
    EXPECT_FALSE(monitor->unknownActive);

    rig.set->setOutputDevices({});
    ASSERT_EQ(fm->options().size(), 1U);
    EXPECT_STREQ(fm->options()[0].name, "No sound cards found");
    EXPECT_TRUE(fm->unknownActive);
    EXPECT_EQ(fm->valueText(0), "Card (hw:1)") << "a card that has gone stays the choice";
    EXPECT_TRUE(fm->isSavedAtLevel(-1));
}

// While the library lists no card the FM output's row offers "No sound cards found" and, without a
// default card, shows it: that is no choice of a card, so it is never saved, a file that holds it
// (written before) chooses nothing, and a list that comes later leaves the row without a choice
// for the program to fill.
TEST(RunTimeOptionsTest, NoSoundCardsFoundIsNeverAChoice)
{
    PageRig empty;
    auto* fm = empty.row<PSoundcardChoice>(NOSAVEPARAM_DSO_Device);
    ASSERT_TRUE(fm->setValue(-1)); // what the program does at start without a default card
    EXPECT_EQ(fm->displayText(), "No sound cards found");
    EXPECT_FALSE(fm->hasChoice());
    EXPECT_FALSE(fm->isSavedAtLevel(-1));

    empty.set->setOutputDevices({{0, "system (JACK Audio Connection Kit)", "system (JACK Audio Connection Kit)"}});
    EXPECT_FALSE(fm->hasChoice());
    EXPECT_FALSE(fm->isSavedAtLevel(-1));
    EXPECT_EQ(fm->options().size(), 1U);
    EXPECT_STREQ(fm->options()[0].name, "system (JACK Audio Connection Kit)");

    PageRig withCards([](PageRig&, PageSources& sources) {
        sources.outputDevices = {{0, "Built-in", "Built-in"}, {3, "Card (hw:1)", "Card (hw:1)"}};
    });
    auto* chosen = withCards.row<PSoundcardChoice>(NOSAVEPARAM_DSO_Device);
    ASSERT_TRUE(chosen->setValue(3));
    EXPECT_FALSE(chosen->setValueText("No sound cards found  ", 0));
    EXPECT_EQ(chosen->value(kindLive), 3);
    EXPECT_EQ(chosen->valueText(0), "Card (hw:1)");
    EXPECT_TRUE(chosen->isSavedAtLevel(-1));
}

// No card chosen: the FM output's row shows the default output it plays on, while what is saved
// stays -1 (the output goes on following the default output); a chosen card, listed or missing,
// is never renamed, nor is a choice the row cannot show.
TEST(RunTimeOptionsTest, NoCardChosenShowsTheDefaultOutputAndStaysNoCard)
{
    const struct {
        const char* name;
        const char* chosen; // as read from the settings file
        std::int32_t defaultCard;
        const char* shown;
        const char* saved;
    } cases[] = {
        {"no card, the default listed", "-1", 3, "Device ID|Default output: Card (hw:1)", "-1"},
        {"no card, the default not listed", "-1", 7, "Device ID|-1 (not detected)", "-1"},
        {"no card, no default", "-1", -1, "Device ID|-1 (not detected)", "-1"},
        {"a listed card", "Built-in", 3, "Device ID|Built-in", "Built-in"},
        {"a missing card", "USB out", 3, "Device ID|USB out (not detected)", "USB out"},
    };
    for (const auto& c : cases) {
        PageRig rig([](PageRig&, PageSources& sources) {
            sources.outputDevices = {{0, "Built-in", "Built-in"}, {3, "Card (hw:1)", "Card (hw:1)"}};
        });
        auto* fm = rig.row<PSoundcardChoice>(NOSAVEPARAM_DSO_Device);
        fm->setValueText(c.chosen, 0);
        fm->nameDefaultCard(c.defaultCard);
        EXPECT_EQ(fm->itemText(0, 0), c.shown) << c.name;
        EXPECT_EQ(fm->valueText(0), c.saved) << c.name;
        EXPECT_TRUE(fm->isSavedAtLevel(-1)) << c.name;
        // A new list, on which the default output has another number: named anew, still no card.
        rig.set->setOutputDevices({{1, "Card (hw:1)", "Card (hw:1)"}, {2, "Built-in", "Built-in"}});
        fm->nameDefaultCard(2);
        EXPECT_EQ(fm->valueText(0), c.saved) << c.name;
        if (std::string_view(c.saved) == "-1")
            EXPECT_EQ(fm->itemText(0, 0), "Device ID|Default output: Built-in") << c.name;
    }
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
