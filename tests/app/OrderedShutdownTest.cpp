#include "app/OrderedShutdown.h"
#include "platform/PopupSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(OrderedShutdownTest, RunsEveryStepInOrderAlsoAfterOneThatFails)
{
    std::vector<std::string> ran;
    app::OrderedShutdown stop;
    stop.add("chain", [&] { ran.push_back("chain"); });
    stop.add("library", [&] {
        ran.push_back("library");
        throw std::runtime_error("failed");
    });
    stop.add("logger", [&] { ran.push_back("logger"); });
    platform::clearPopupSlot();
    const auto result = stop.run(5s);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(platform::popupSnapshot().kind, platform::PopupKind::none) << "a stop that ends raises no alert";
    EXPECT_FALSE(result.unsaved);
    EXPECT_EQ(ran, (std::vector<std::string>{"chain", "library", "logger"}));
}

TEST(OrderedShutdownTest, AStepThatHangsIsNamedAndTheWaitEndsAtTheBudget)
{
    // The hanging step is released at the end, so that its thread does not outlive the test.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto later = std::make_shared<std::atomic<int>>(0);
    struct Case {
        bool savesLater;
        bool unsaved;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        app::OrderedShutdown stop;
        // When the hanging step began: a busy machine may start the stopping thread only after the
        // budget has run out, while the step before it was the one under way.
        auto began = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
        stop.add("chain", [] {});
        stop.add("sound-card library", [release, began] {
            began->store(std::chrono::steady_clock::now());
            while (!release->load())
                std::this_thread::sleep_for(1ms);
        });
        stop.add(
            "settings", [later] { ++*later; }, c.savesLater);
        platform::clearPopupSlot();
        const std::int32_t postedBefore = platform::popupSnapshot().count;
        const auto start = std::chrono::steady_clock::now();
        const auto result = stop.run(200ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(result.completed);
        const auto reached = began->load();
        if (reached != std::chrono::steady_clock::time_point{} && reached < start + 200ms) {
            EXPECT_EQ(result.stuckStep, "sound-card library");
        } else {
            EXPECT_TRUE(result.stuckStep == "chain" || result.stuckStep == "sound-card library")
                << result.stuckStep << ": the stopping thread came to the hanging step only after the budget";
        }
        // A step after the hanging one that saves data has not run: the stop failed.
        EXPECT_EQ(result.unsaved, c.unsaved);
        // The thread left behind is the alert of the run, naming the step.
        const platform::PopupSnapshot popup = platform::popupSnapshot();
        EXPECT_EQ(popup.kind, platform::PopupKind::message);
        EXPECT_EQ(popup.count, postedBefore + 1);
        EXPECT_NE(popup.text.find("Thread didn't close in the normal way"), std::string::npos) << popup.text;
        EXPECT_NE(popup.text.find("the " + result.stuckStep + " did not stop"), std::string::npos) << popup.text;
        EXPECT_GE(waited, 200ms);
        EXPECT_LT(waited, 2s);
    }
    EXPECT_EQ(later->load(), 0);
    release->store(true);
    // The let-go threads finish their steps once released.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (later->load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(later->load(), 2);
}

} // namespace
