/*
 * Stores six meter readings per viewer and checks what readMeterValues hands back: each viewer's
 * own numbers, faulty ones replaced by zero, and the logarithmic scale when it is on. A fault
 * found on reading adds a labelled item to a list and raises an alert that repeats the list. The
 * list belongs to the class and the popup slot to the process, so both outlive a test, and
 * expectations are built from the list as it stood before. Within one process the test that fills
 * the list has to run after the one that expects new items to be appended.
 */
#include "params/PDisplayOne.h"

#include "params/Model.h"
#include "platform/PopupSlot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
const std::string alertHeading = "GUI: Saw NAN.\n\nThis is not a serious problem but it should not happen.\n\n";

struct MeterFixture : ::testing::Test {
    Model model;
    PDisplayOne meter{&model, 4711, ParamKinds::displayOne, ParamItemList("Level|dB"), PDisplayOne::Scale{}};

    void set(const PDisplayOne::Readings& r, int viewer)
    {
        for (int i = 0; i < PDisplayOne::readingCount; ++i)
            meter.setReading(static_cast<PDisplayOne::Reading>(i), r[static_cast<std::size_t>(i)], viewer);
    }
};

TEST_F(MeterFixture, ReadingsBelongToTheirViewer)
{
    set({1, 2, 3, 4, 5, 6}, -1);
    // The -1 in the call before wrote to both viewers read here; this one replaces a single
    // reading for viewer 12, so viewer 11 still gets 4.
    meter.setReading(PDisplayOne::gate, -7.5f, 12);
    EXPECT_EQ(meter.readMeterValues(12), (PDisplayOne::Readings{1, 2, 3, -7.5f, 5, 6}));
    EXPECT_EQ(meter.readMeterValues(11), (PDisplayOne::Readings{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(meter.readMeterValues(31), (PDisplayOne::Readings{})) << "no such viewer";
}

TEST_F(MeterFixture, FaultyReadingsAreSentAsZeroAndReportedByLabel)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        int reading;
        float value;
        // The value read back, which can differ from the input without a fault: -395e9 is raised
        // to -390e9 and nothing is reported, while -500e9 is far enough out to be sent as zero.
        float sent;
        const char* label; // null: no fault
    } cases[] = {
        {PDisplayOne::main, nan, 0.0f, "1a"}, {PDisplayOne::second, inf, 0.0f, "1g"},
        {PDisplayOne::limit, -500e9f, 0.0f, "1bl"}, {PDisplayOne::gate, 400e9f, 0.0f, "1bg"},
        {PDisplayOne::median, -inf, 0.0f, "1m"}, {PDisplayOne::main, -395e9f, -390e9f, nullptr}, // kept at the floor
        {PDisplayOne::median, 399e9f, 399e9f, nullptr},
        {PDisplayOne::releaseHold, nan, nan, nullptr}, // passed untested
    };
    for (const auto& c : cases) {
        platform::clearPopupSlot();
        // Items from earlier cases stay in the list, so each case is judged by what it adds to
        // this copy.
        const std::string listBefore = PDisplayOne::faultList();
        set({}, -1);
        meter.setReading(static_cast<PDisplayOne::Reading>(c.reading), c.value, 3);
        const float sent = meter.readMeterValues(3)[static_cast<std::size_t>(c.reading)];
        // NaN compares unequal even to itself, so a reading passed on as NaN needs its own test.
        if (std::isnan(c.sent))
            EXPECT_TRUE(std::isnan(sent)) << c.reading;
        else
            EXPECT_EQ(sent, c.sent) << c.reading << " " << c.value;
        const platform::PopupSnapshot popup = platform::popupSnapshot();
        if (c.label == nullptr) {
            EXPECT_EQ(PDisplayOne::faultList(), listBefore);
            EXPECT_EQ(popup.kind, platform::PopupKind::none);
            continue;
        }
        // An item is the label, the row's number and a space, such as "1a4711 ".
        const std::string item = std::string(c.label) + "4711 ";
        EXPECT_EQ(PDisplayOne::faultList(), listBefore + item);
        EXPECT_EQ(popup.kind, platform::PopupKind::alert);
        EXPECT_EQ(popup.text, alertHeading + listBefore + item);
    }
}

TEST_F(MeterFixture, TheFaultListStopsGrowingAt191Characters)
{
    const std::string before = PDisplayOne::faultList();
    meter.setReading(PDisplayOne::main, nan, 0);
    // Each read reports the stored NaN again. Forty items of seven characters make 280, enough to
    // pass the limit even from an empty list.
    for (int i = 0; i < 40; ++i)
        meter.readMeterValues(0);
    const std::string list = PDisplayOne::faultList();
    // The limit counts characters, not items: from an empty list, 27 items take 189 characters and
    // only two of the next one fit.
    EXPECT_EQ(list.size(), PDisplayOne::faultListLength);
    EXPECT_TRUE(list.starts_with(before)) << "the list is never emptied";
    meter.readMeterValues(0);
    EXPECT_EQ(PDisplayOne::faultList(), list);
    // The alert keeps within 254 characters: the heading and as much of the list as fits.
    const std::string text = platform::popupSnapshot().text;
    // The heading takes 72 characters, which leaves 182 for the 191 of the list, so its last nine
    // are dropped.
    EXPECT_EQ(text.size(), 254U);
    EXPECT_EQ(text, (alertHeading + list).substr(0, 254));
}

TEST_F(MeterFixture, TheLogarithmicScaleTakesReadingsOfZeroAndMore)
{
    meter.scaleMode = 1;
    meter.scaleFactor = 0.5f;
    set({0.0f, 1.0f, 0.0f, -2.0f, 0.1f, -3.0f}, 5);
    const PDisplayOne::Readings r = meter.readMeterValues(5);
    EXPECT_EQ(r[PDisplayOne::main], 0.0f) << "1 + 10 ln(1e-11) is negative: main is not";
    EXPECT_FLOAT_EQ(r[PDisplayOne::second], 1.0f);
    EXPECT_FLOAT_EQ(r[PDisplayOne::limit], 1.0f + 10.0f * std::log(1e-11f)) << "the others are not clamped";
    EXPECT_EQ(r[PDisplayOne::gate], -2.0f) << "a negative reading stays";
    // A reading of 0.1 gives about -22, and the added 1e-11 is too small to show; its use is to
    // keep the logarithm finite at zero.
    EXPECT_FLOAT_EQ(r[PDisplayOne::median], 1.0f + 10.0f * std::log(0.1f));
    EXPECT_EQ(r[PDisplayOne::releaseHold], -3.0f);
}

} // namespace
