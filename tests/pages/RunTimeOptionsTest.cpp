// The option tables of the adapter and sound-card rows, as the host's adapters and cards give them.

#include "PageRig.h"

#include "pages/PSoundcardChoice.h"
#include "params/PEnum.h"
#include "settings/DecoderSettings.h"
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

    // Without sound cards each sound-card row offers its one choice of no card, saying so.
    for (const OptionTable devices :
        {rig.set->options().outputDeviceOptions(), rig.set->options().monitorDeviceOptions()}) {
        ASSERT_EQ(devices.size(), 1U);
        EXPECT_EQ(devices[0].value, -1);
        EXPECT_STREQ(devices[0].name, "-1");
        EXPECT_STREQ(devices[0].label, "No sound cards found");
    }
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
    EXPECT_EQ(fm->options().size(), 4U) << "no card, then the three cards";
    EXPECT_EQ(fm->value(kindLive), 1);
    EXPECT_EQ(fm->valueText(0), "Card (hw:1)");
    EXPECT_EQ(monitor->value(kindLive), 2);
    EXPECT_FALSE(monitor->unknownActive);

    rig.set->setOutputDevices({});
    ASSERT_EQ(fm->options().size(), 1U);
    EXPECT_STREQ(fm->options()[0].label, "No sound cards found");
    EXPECT_TRUE(fm->unknownActive);
    EXPECT_EQ(fm->valueText(0), "Card (hw:1)") << "a card that has gone stays the choice";
    EXPECT_TRUE(fm->isSavedAtLevel(-1));
}

// What each sound-card row shows and keeps, whatever the cards listed and the default output: no
// card chosen reads "No sound cards found" while there is none, then on the FM output the default
// output it plays ("Default output" while the default is not among the cards) and on the monitor
// "No sound card chosen", and is saved as -1 either way, its value an option that the pages' boxes
// show as chosen. A chosen card, listed or missing, reads and saves its own name.
TEST(RunTimeOptionsTest, EachSoundCardRowSaysWhatItPlays)
{
    const std::vector<SoundcardEntry> none;
    const std::vector<SoundcardEntry> cards = {{0, "Built-in", "Built-in"}, {3, "Card (hw:1)", "Card (hw:1)"}};
    const std::int32_t fm = NOSAVEPARAM_DSO_Device;
    const std::int32_t monitor = PARAM_DEM_Device;
    const struct {
        const char* name;
        std::int32_t row;
        const char* chosen; // as read from the settings file
        const std::vector<SoundcardEntry>& listed;
        std::int32_t defaultCard;
        const char* shown;
        const char* saved;
    } cases[] = {
        {"FM, no card, none listed", fm, "-1", none, -1, "Device ID|No sound cards found", "-1"},
        {"FM, no card, the default listed", fm, "-1", cards, 3, "Device ID|Default output: Card (hw:1)", "-1"},
        {"FM, no card, the default not listed", fm, "-1", cards, 7, "Device ID|Default output", "-1"},
        {"FM, no card, no default", fm, "-1", cards, -1, "Device ID|Default output", "-1"},
        {"FM, no card read as the text of none", fm, "No sound cards found", cards, 0,
            "Device ID|Default output: Built-in", "-1"},
        {"FM, a listed card", fm, "Built-in", cards, 3, "Device ID|Built-in", "Built-in"},
        {"FM, a missing card", fm, "USB out", cards, 3, "Device ID|USB out (not detected)", "USB out"},
        {"FM, a missing card, none listed", fm, "USB out", none, -1, "Device ID|USB out (not detected)", "USB out"},
        {"monitor, no card, none listed", monitor, "-1", none, -1, "Device ID|No sound cards found", "-1"},
        {"monitor, no card", monitor, "-1", cards, 3, "Device ID|No sound card chosen", "-1"},
        {"monitor, no name", monitor, "", cards, 3, "Device ID|No sound card chosen", "-1"},
        {"monitor, a listed card", monitor, "Card (hw:1)", cards, 3, "Device ID|Card (hw:1)", "Card (hw:1)"},
        {"monitor, a missing card", monitor, "USB out", none, -1, "Device ID|USB out (not detected)", "USB out"},
    };
    for (const auto& c : cases) {
        PageRig rig([&](PageRig&, PageSources& sources) { sources.outputDevices = c.listed; });
        rig.set->nameDefaultOutput(c.defaultCard);
        auto* row = rig.row<PSoundcardChoice>(c.row);
        ASSERT_NE(row, nullptr);
        row->setValueText(c.chosen, 0);
        EXPECT_EQ(row->itemText(0, 0), c.shown) << c.name;
        EXPECT_EQ(row->valueText(0), c.saved) << c.name;
        EXPECT_TRUE(row->isSavedAtLevel(-1)) << c.name;
        if (std::string_view(c.saved) == "-1") {
            // The pages mark the option whose value is the row's: no card is one of them.
            EXPECT_EQ(row->value(kindLive), -1) << c.name;
            const OptionTable options = row->options();
            const auto chosen
                = std::find_if(options.begin(), options.end(), [](const OptionEntry& e) { return e.value == -1; });
            ASSERT_NE(chosen, options.end()) << c.name;
            EXPECT_EQ("Device ID|" + std::string(chosen->label), c.shown) << c.name;
            EXPECT_FALSE(row->unknownActive) << c.name;
        }
    }
}

// No card can be chosen again once a card was, on either row: by its value, as the pages send a
// choice, and by its name, as the control API and the settings file give it; the records follow.
TEST(RunTimeOptionsTest, NoCardIsChosenBackOnEitherRow)
{
    PageRig rig([](PageRig&, PageSources& sources) {
        sources.outputDevices = {{0, "Built-in", "Built-in"}, {3, "Card (hw:1)", "Card (hw:1)"}};
    });
    rig.set->nameDefaultOutput(0);
    const struct {
        std::int32_t row;
        std::int32_t DecoderSettings::*record;
        const char* noCard;
    } rows[] = {{NOSAVEPARAM_DSO_Device, &DecoderSettings::soundcardIndex, "Device ID|Default output: Built-in"},
        {PARAM_DEM_Device, &DecoderSettings::demodDevice, "Device ID|No sound card chosen"}};
    for (const auto& r : rows) {
        auto* row = rig.row<PSoundcardChoice>(r.row);
        for (const bool byName : {false, true}) {
            ASSERT_TRUE(row->setValue(3));
            ASSERT_TRUE(rig.set->syncWithModel());
            ASSERT_EQ(rig.decoder.*r.record, 3);
            EXPECT_TRUE(row->isInRange(-1));
            if (byName)
                EXPECT_TRUE(row->setValueText("-1", 0)) << r.row;
            else
                EXPECT_TRUE(row->setValue(-1)) << r.row;
            EXPECT_EQ(row->itemText(0, 0), r.noCard) << r.row << " by name " << byName;
            EXPECT_EQ(row->valueText(0), "-1") << r.row;
            ASSERT_TRUE(rig.set->syncWithModel());
            EXPECT_EQ(rig.decoder.*r.record, -1) << r.row << " by name " << byName;
        }
    }
}

// The cards come and go while nothing is chosen (the sound server started after the program, then
// stopped): both rows keep no card and say at every step what it plays, the FM output's naming the
// default output anew when another card becomes it.
TEST(RunTimeOptionsTest, NoCardFollowsTheCardsAsTheyComeAndGo)
{
    PageRig rig;
    auto* fm = rig.row<PSoundcardChoice>(NOSAVEPARAM_DSO_Device);
    auto* monitor = rig.row<PSoundcardChoice>(PARAM_DEM_Device);
    const auto reads = [&](const char* fmText, const char* monitorText, const char* when) {
        EXPECT_EQ(fm->itemText(0, 0), std::string("Device ID|") + fmText) << when;
        EXPECT_EQ(monitor->itemText(0, 0), std::string("Device ID|") + monitorText) << when;
        EXPECT_EQ(fm->value(kindLive), -1) << when;
        EXPECT_EQ(monitor->value(kindLive), -1) << when;
    };
    const std::string jack = "system (JACK Audio Connection Kit)";
    reads("No sound cards found", "No sound cards found", "at the start, no server");
    rig.set->setOutputDevices({{0, jack, jack}});
    reads("Default output", "No sound card chosen", "the server's card listed, the default not known yet");
    rig.set->nameDefaultOutput(0);
    reads(("Default output: " + jack).c_str(), "No sound card chosen", "the server's card the default");
    rig.set->setOutputDevices({{0, "Built-in", "Built-in"}, {2, jack, jack}});
    rig.set->nameDefaultOutput(2);
    reads(("Default output: " + jack).c_str(), "No sound card chosen", "renumbered");
    rig.set->nameDefaultOutput(0);
    reads("Default output: Built-in", "No sound card chosen", "another default");
    rig.set->setOutputDevices({});
    reads("No sound cards found", "No sound cards found", "the server gone");
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(rig.decoder.soundcardIndex, -1);
    EXPECT_EQ(rig.decoder.demodDevice, -1);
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
