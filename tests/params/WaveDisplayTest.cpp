#include "ParamFixture.h"

#include "dsp/OldSamples.h"
#include "params/PMpx.h"
#include "params/PWave.h"
#include "params/WaveRenderContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct WaveTest : ::testing::Test {
    Model model;
    std::unique_ptr<OldSamples> history{new OldSamples(192000, true)};
    std::unique_ptr<WaveRenderContext> render = std::make_unique<WaveRenderContext>();
    std::int64_t written = 0;
    int period = 192; // samples of the test sine

    WaveTest() { history->ringRate = 192000.0F; }

    std::unique_ptr<PWave> wave(float zoom, PWave* master = nullptr, std::int32_t id = 10172)
    {
        return std::make_unique<PWave>(&model, id, ParamKinds::wave, history.get(), master, zoom);
    }

    // A sine of `period` samples (full scale 0.5) in blocks of 2,048, then the refresh of the
    // viewer that a request makes.
    void writeBlocks(int blocks, int viewer = 0)
    {
        std::vector<float> block(2048);
        for (int b = 0; b < blocks; ++b) {
            for (float& v : block) {
                v = static_cast<float>(
                    0.5 * std::sin(2.0 * std::numbers::pi * static_cast<double>(written++ % period) / period));
            }
            history->write(block.data(), 2048, 32768.0F);
        }
        history->markViewer(viewer);
    }

    std::vector<std::uint16_t> record(PWave& w, std::vector<std::int32_t> values, int viewer = 0, bool forced = false)
    {
        UpdateContext context;
        context.viewer = viewer;
        context.render = render.get();
        UpdateRecord rec;
        rec.viewer = viewer;
        rec.forced = forced;
        Group group(std::move(values));
        w.readWords(context, group.received(), rec);
        w.graphData(viewer, 0.0F);
        Words words;
        WordWriter writer(words.buffer, words.cursor);
        w.writeWords(context, rec, writer);
        return words.written();
    }

    // A first record asks the history for the window's length; the next blocks bring it in.
    void growFor(PWave& w, int viewer = 0)
    {
        record(w, {101, 700}, viewer, true);
        writeBlocks(3, viewer);
        ASSERT_TRUE(w.reserveHistory(viewer, 0.0F, w.windowSampleCount()));
    }
};

} // namespace

TEST_F(WaveTest, TheZoomIsSecondsOrMinusSamplesWithinItsLimits)
{
    auto w = wave(0.025F);
    EXPECT_EQ(w->windowSampleCount(), 4800);
    PMpx mpx(&model, 10174, history.get(), -8192.0F);
    EXPECT_EQ(mpx.windowSampleCount(), 8192);
    EXPECT_EQ(w->parse("20", 0), 10.0F);
    EXPECT_EQ(w->parse("0.001", 0), 0.0025F);
    EXPECT_EQ(w->parse("no number", 0), 0.0025F);
    EXPECT_EQ(w->fromNormalized(0.5F, 0), 10.0F);
    EXPECT_FLOAT_EQ(w->normalizedValue(0), 0.025F / 1024.0F);
    EXPECT_EQ(w->itemText(0, 0), std::optional<std::string>("|0.025 sec"));
    w->setValue(0.0025F);
    EXPECT_EQ(w->itemText(0, 0), std::optional<std::string>("|Disabled by zoom factor"));
    EXPECT_EQ(mpx.itemText(0, 0), std::optional<std::string>("|"));
    EXPECT_EQ(w->valueText(0), "") << "a display without a key name holds no setting";
    PWave saved(&model, 10172, ParamKinds::wave, history.get(), nullptr, 0.5F, ParamKey("Wave"),
        ParamName("FM output sound card"), ParamName("Wave zoom"));
    EXPECT_TRUE(saved.isPersistent());
    EXPECT_EQ(saved.valueText(0), "0.500000");
    EXPECT_TRUE(w->isGraph());
    EXPECT_EQ(w->widgetType(), WidgetType::WAVE);
    EXPECT_EQ(mpx.widgetType(), WidgetType::MPX);
    EXPECT_EQ(w->boxHeight, 100);
}

TEST_F(WaveTest, FollowersShareTheMastersZoomAndAtMostFiveFollow)
{
    auto master = wave(0.025F);
    std::vector<std::unique_ptr<PWave>> followers;
    for (int i = 0; i < 6; ++i) {
        followers.push_back(wave(1.0F, master.get(), 10180 + i));
    }
    EXPECT_EQ(master->followerCount, 5);
    EXPECT_EQ(master->followers[4], followers[4].get());
    EXPECT_EQ(followers[0]->value(kindLive), 0.025F);
    EXPECT_EQ(followers[0]->windowSampleCount(), 4800);
    EXPECT_EQ(followers[0]->itemText(0, 0), std::optional<std::string>("|0.025 sec"));
    master->setValue(0.0025F);
    EXPECT_TRUE(followers[5]->zoomDisabled()) << "the sixth still follows its master's zoom";
    EXPECT_EQ(followers[2]->itemText(0, 0), std::optional<std::string>("|Disabled by zoom factor"));

    // A refresh of the master raises the registered followers' new-data flags only.
    master->setValue(0.025F);
    writeBlocks(3);
    master->graphData(0, 0.0F);
    EXPECT_TRUE(followers[4]->newData[0]);
    EXPECT_FALSE(followers[5]->newData[0]);

    // A zoom step sent to a follower changes the master and marks the chain.
    master->zoomChanged = false;
    followers[0]->zoomChanged = false;
    UpdateContext context;
    UpdateRecord rec;
    Group group({300, 200, 32768 + 1});
    EXPECT_TRUE(followers[0]->readWords(context, group.received(), rec));
    EXPECT_FLOAT_EQ(master->value(kindLive), 0.025F * 1.0333333F);
    EXPECT_TRUE(master->zoomChanged);
    EXPECT_TRUE(followers[0]->zoomChanged);
}

TEST_F(WaveTest, ZoomStepsJumpOverFiveSecondsAndStopAtTen)
{
    struct Case {
        float zoom;
        std::int32_t value;
        bool changed;
        float result;
    };
    const Case cases[] = {
        {4.7F, 32770, true, 6.4F}, // x 1.0677778 gives 5.02, which jumps to 6.4
        {9.8F, 32769, true, 10.0F}, // 10.13 is stored as 10
        {0.5F, 32768, false, 0.5F}, // factor 1: nothing to store
        {0.003F, 32768 - 20, true, 0.0025F},
        {10.0F, 32769, false, 10.0F},
        // The whole range of a received value: steps far out of range stop at the zoom's limits.
        {0.5F, std::numeric_limits<std::int32_t>::min(), true, PWave::minimumZoom},
        {0.5F, std::numeric_limits<std::int32_t>::max(), true, PWave::maximumZoom},
    };
    for (const Case& c : cases) {
        auto w = wave(c.zoom);
        model.settingsChanged = false;
        UpdateContext context;
        UpdateRecord rec;
        Group group({300, 200, c.value});
        EXPECT_EQ(w->readWords(context, group.received(), rec), c.changed) << c.zoom;
        EXPECT_FLOAT_EQ(w->value(kindLive), c.result) << c.zoom;
        EXPECT_EQ(model.settingsChanged.load(), c.changed) << "a zoom step is a viewer's change";
    }
    // Only one value: it is the zoom step.
    auto w = wave(1.0F);
    UpdateContext context;
    UpdateRecord rec;
    EXPECT_TRUE(w->readWords(context, Group({32769}).received(), rec));
    EXPECT_EQ(rec.width, 0);
    PMpx mpx(&model, 10174, history.get(), -8192.0F);
    EXPECT_FALSE(mpx.readWords(context, Group({300, 200, 32769}).received(), rec)) << "the MPX view takes no zoom";
    EXPECT_EQ(mpx.value(kindLive), -8192.0F);
}

TEST_F(WaveTest, AZoomChangeAsksOnceForTheWholeWindow)
{
    auto w = wave(0.025F);
    writeBlocks(3);
    history->advance[0] = 960;
    w->zoomChanged = true;
    EXPECT_EQ(w->takeElapsed(0), -1);
    EXPECT_FALSE(w->zoomChanged);
    history->advance[0] = 960;
    EXPECT_EQ(w->takeElapsed(0), 960);
    EXPECT_EQ(history->advance[0], 0);
    EXPECT_EQ(w->takeElapsed(0), -1) << "nothing moved";
    PMpx mpx(&model, 10174, history.get(), -8192.0F);
    EXPECT_EQ(mpx.takeElapsed(0), -1);
}

TEST_F(WaveTest, LongWindowsRollAndShortOnesSearchForTheTrigger)
{
    writeBlocks(10);
    auto rolling = wave(0.2F); // 38,400 samples: more than 0.1 s
    history->triggerLevel[0] = 7.0F;
    rolling->findWindowStart(0, 0.0F, rolling->windowSampleCount());
    EXPECT_EQ(rolling->windowOffset[0], 0.0F) << "a rolling window ends at the mark";
    EXPECT_EQ(history->triggerLevel[0], 0.0F);
    EXPECT_FALSE(rolling->isDetailed());

    auto edge = wave(0.06F); // detailed, but too slow for the search
    EXPECT_TRUE(edge->isDetailed());
    history->triggerLevel[0] = 7.0F;
    edge->findWindowStart(0, 0.0F, edge->windowSampleCount());
    EXPECT_EQ(history->triggerLevel[0], 7.0F) << "no smoothing walk at 0.06";

    auto detailed = wave(0.025F);
    detailed->findWindowStart(0, 0.0F, 4800);
    EXPECT_NE(history->triggerLevel[0], 7.0F);
    EXPECT_GT(detailed->windowOffset[0], 0.0F);
}

TEST_F(WaveTest, ATriggeredViewOfAPeriodicSignalStandsStill)
{
    // 6,144 new samples per refresh are not a whole number of 200-sample periods: a window that
    // simply ended at the newest sample would show another phase every time.
    period = 200;
    auto w = wave(0.025F);
    std::vector<float> previous;
    int compared = 0;
    for (int refresh = 0; refresh < 12; ++refresh) {
        writeBlocks(3); // 6,144 new samples: more than a window, so every refresh is new
        w->graphData(0, 0.0F);
        std::vector<float> window(4800);
        w->copyHistory(0, window.data(), 4800, 0);
        if (refresh >= 4) { // after the smoothing has settled
            ASSERT_EQ(window.size(), previous.size());
            float worst = 0.0F;
            for (std::size_t i = 0; i < window.size(); ++i) {
                worst = std::max(worst, std::fabs(window[i] - previous[i]));
            }
            // The samples repeat exactly every 200; a window that started at another phase would
            // differ by up to the full 32,768.
            EXPECT_EQ(worst, 0.0F) << "refresh " << refresh;
            ++compared;
        }
        previous = window;
    }
    EXPECT_EQ(compared, 8);
}

TEST_F(WaveTest, ARefreshMarksTheSlotOfItsReaderBase)
{
    auto second = wave(0.025F, nullptr, 10172);
    second->readerBase = 1;
    auto follower = wave(0.025F, second.get(), 10173);
    writeBlocks(3, 3);
    second->valueChangedFor.setAll(false);
    second->graphData(3, 0.0F);
    EXPECT_EQ(raised(second->valueChangedFor), (std::set<int>{3, 4, 30})) << "slot 4 and its partner";
    EXPECT_EQ(follower->readerSlot(3), 4) << "a follower reads from its master's base";
    EXPECT_EQ(second->readerSlot(29), 30);
    EXPECT_EQ(second->readerSlot(30), -1) << "slot 31 does not exist";
    second->graphData(30, 0.0F); // nothing to do, nothing out of bounds
    PMpx mpx(&model, 10174, history.get(), -8192.0F);
    history->triggerPos[3] = 12345;
    mpx.valueChangedFor.setAll(false);
    mpx.graphData(3, 0.0F);
    EXPECT_FALSE(raised(mpx.valueChangedFor).empty()) << "the MPX view refreshes";
    EXPECT_EQ(history->triggerPos[3], 12345) << "but never searches";
}

TEST_F(WaveTest, ViewSizesAreClampedAndAZeroHeightEndsTheRecord)
{
    auto w = wave(0.025F);
    writeBlocks(3);
    EXPECT_EQ(record(*w, {1200, 0}), (std::vector<std::uint16_t>{0, 0}));
    const auto big = record(*w, {3000, 3000}, 0, true);
    ASSERT_GE(big.size(), 7U);
    EXPECT_EQ(big[0], 2048);
    EXPECT_EQ(big[1], 2047);
    EXPECT_EQ(big.size(), 7U + 8U * 2048U) << "a forced record draws every column";
    w->operable = false;
    EXPECT_EQ(record(*w, {100, 100}), (std::vector<std::uint16_t>{100, 100}));
}

TEST_F(WaveTest, AForcedRecordDrawsTheWholeTriggeredWindow)
{
    auto w = wave(0.025F);
    growFor(*w);
    const auto words = record(*w, {101, 700}, 0, true);
    ASSERT_EQ(words.size(), 7U + 8U * 101U);
    EXPECT_EQ(words[2], 1) << "detailed";
    EXPECT_EQ(words[4], 0) << "start column";
    EXPECT_EQ(words[5] | (words[6] << 16), 51) << "span: 0.025 s x 2,048";
    // The sine (+-16,384) stays within the rows of half scale: 349 -+ 124.75 on a 700-row canvas.
    for (int column = 0; column < 100; ++column) {
        const std::uint16_t* c = &words[7 + 8 * column];
        EXPECT_GE(c[0], 223) << column;
        EXPECT_LE(c[3], 476) << column;
    }
}

TEST_F(WaveTest, ARollingRecordSendsOnlyTheNewColumns)
{
    // A session's viewer: the refresh's own search (on the display's base slot) leaves the
    // viewer's slot to the record.
    const int viewer = 3;
    auto w = wave(0.2F); // 38,400 samples: the ring must grow first
    writeBlocks(3, viewer);
    const auto first = record(*w, {101, 700}, viewer, true);
    EXPECT_EQ(first.size(), 7U + 8U * 101U) << "too short a history: the columns go out as they are";
    writeBlocks(30, viewer); // the writer takes the grown storage; the refresh commits it
    ASSERT_GE(history->historyLength.load(), 38400 + 65536);
    record(*w, {101, 700}, viewer, true);
    writeBlocks(1, viewer); // 2,048 new samples
    const auto next = record(*w, {101, 700}, viewer);
    // 2,048 samples moved; three columns of samples (3 x 384) are drawn again with them.
    const std::int32_t start = 38400 - 2048 - 1152;
    const std::int32_t startColumn = (100 * start + 38399) / 38400;
    const std::int32_t scroll = 101 - (static_cast<std::int32_t>(start * (100.0F / 38400.0F) + 0.5F) + 4);
    ASSERT_GE(next.size(), 7U);
    EXPECT_EQ(next[2], 0) << "not detailed";
    EXPECT_EQ(next[4], startColumn);
    EXPECT_EQ(static_cast<std::int16_t>(next[3]), scroll);
    EXPECT_EQ(next.size(), 7U + 8U * static_cast<std::size_t>(101 - startColumn));
}

TEST_F(WaveTest, ColumnsFillMissingLevelsFromTheirNeighbours)
{
    for (int level = 0; level < 4; ++level) {
        render->minColumn[level][5] = WaveRenderContext::noMinimum;
        render->maxColumn[level][5] = 0;
    }
    render->minColumn[0][5] = 40; // level 1 missing: repeats level 0
    render->minColumn[2][5] = 38;
    render->maxColumn[3][5] = 45;
    render->maxColumn[2][5] = 44; // max level 1 missing: takes level 2
    EXPECT_EQ(PWave::columnRows(*render, 5, true), (std::array<std::int32_t, 6>{40, 40, 38, 46, 45, 45}));
    render->minColumn[0][6] = 40000;
    render->minColumn[1][6] = 20;
    render->minColumn[2][6] = 21;
    render->maxColumn[3][6] = 40000;
    render->maxColumn[2][6] = 22;
    render->maxColumn[1][6] = 23;
    EXPECT_EQ(PWave::columnRows(*render, 6, true), (std::array<std::int32_t, 6>{32767, 20, 21, 32768, 23, 24}));
    EXPECT_EQ(PWave::columnRows(*render, 6, false), (std::array<std::int32_t, 6>{40000, 20, 21, 40001, 23, 24}))
        << "the spectrum sends its rows unclamped";
}

TEST_F(WaveTest, ABusySlotSendsTheRecordWithoutANewPicture)
{
    auto w = wave(0.025F);
    w->slotWait = 20ms;
    growFor(*w);
    EXPECT_EQ(record(*w, {101, 700}, 0, true)[3], 97) << "a free slot renders: scroll 101 - 4";
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        std::lock_guard lock(w->viewerMutexes[0]);
        locked = true;
        while (!release) {
            std::this_thread::yield();
        }
    });
    while (!locked) {
        std::this_thread::yield();
    }
    render->scroll = 77;
    const auto words = record(*w, {101, 700}, 0, true);
    release = true;
    holder.join(); // the holder still owns and releases its lock
    ASSERT_EQ(words.size(), 7U + 8U * 101U);
    EXPECT_EQ(words[3], 0) << "scroll reset, nothing rendered";
    EXPECT_EQ(words[4], 0);
    EXPECT_TRUE(w->viewerMutexes[0].try_lock());
    w->viewerMutexes[0].unlock();
}

TEST_F(WaveTest, OversizedAndDegenerateViewsStayWithinTheirBuffers)
{
    // A window far beyond the render buffer is cut to it.
    auto huge = wave(-10'000'000.0F);
    EXPECT_EQ(huge->windowSampleCount(), 10'000'000);
    record(*huge, {2048, 100}, 0, true);
    writeBlocks(2); // the ring grows to the cut window
    record(*huge, {2048, 100}, 0, true);
    EXPECT_LE(render->capacity, WaveRenderContext::maxBufferSamples);

    // A one-column canvas has no columns per sample to divide by.
    auto w = wave(0.2F);
    writeBlocks(1);
    EXPECT_EQ(record(*w, {1, 50}).size(), 7U + 8U);

    // A look-back far into the past wraps within the ring.
    model.viewerTimeOffset[0] = 1e9F;
    PMpx mpx(&model, 10174, history.get(), -8192.0F);
    const auto words = record(mpx, {1024, 300});
    EXPECT_EQ(words[0], 1024);
    EXPECT_EQ(words.size(), 2U + 6U * 1024U);
    model.viewerTimeOffset[0] = 0.0F;
}
