/*
 * Runs guarded steps with app::reportGuardedFailure installed and checks that one failure gives
 * the same report on stderr and in the popup slot, while a step that ends normally leaves the slot
 * unmarked. The slot and the report function outlast a single step, so the slot is cleared before
 * each run and the function taken out after it.
 */
#include "app/FaultReporting.h"
#include "foundation/FaultGuard.h"
#include "platform/FaultReport.h"
#include "platform/PopupSlot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

TEST(FaultReportingTest, AFailedStepIsReportedKeptAsThePopupTextAndMarkedAsAThreadFault)
{
    platform::clearPopupSlot();
    FaultGuard::setReportFunction(&app::reportGuardedFailure);
    ::testing::internal::CaptureStderr();
    const bool ended = FaultGuard::runGuarded(FaultGuard::loadSettings, [] { throw std::runtime_error("bad line 7"); });
    const std::string printed = ::testing::internal::GetCapturedStderr();
    FaultGuard::setReportFunction(nullptr);

    EXPECT_FALSE(ended) << "a failed load answers failure";
    char offset[32];
    std::snprintf(offset, sizeof offset, "%llx", static_cast<unsigned long long>(platform::offsetInfo()));
    const std::string report
        = "LoadSts\n(Exception 0xe06d7363: bad line 7)\nOffset-info: 0x" + std::string(offset) + ", version .\n";
    // The report already ends in a newline and stderr gets one more, so an empty line follows it
    // there but not in the slot.
    EXPECT_EQ(printed, report + "\n");
    const platform::PopupSnapshot slot = platform::popupSnapshot();
    EXPECT_EQ(slot.text, report);
    EXPECT_EQ(slot.kind, platform::PopupKind::threadFault);
    EXPECT_TRUE(slot.threadFault);

    // A step that ends normally reports nothing.
    platform::clearPopupSlot();
    FaultGuard::setReportFunction(&app::reportGuardedFailure);
    EXPECT_TRUE(FaultGuard::runGuarded(FaultGuard::modelAutoSave, [] {}));
    FaultGuard::setReportFunction(nullptr);
    EXPECT_FALSE(platform::popupSnapshot().threadFault);
}

} // namespace
