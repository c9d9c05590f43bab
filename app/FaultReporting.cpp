/*
 * Turns the failure of a guarded step into one formatted report, which goes to the popup slot and
 * then to standard error. Installation stores the version text before it registers the report
 * function, so a report routed through the guard carries the version given at start.
 */
#include "app/FaultReporting.h"

#include "foundation/FaultGuard.h"
#include "platform/FaultReport.h"
#include "platform/PopupSlot.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace app {

namespace {

std::atomic<const char*> reportVersion{""};

} // namespace

void installFaultReporting(const char* versionText) noexcept
{
    // A null version becomes an empty text, so the formatter is handed a valid string.
    reportVersion.store(versionText != nullptr ? versionText : "");
    platform::clearPopupSlot();
    platform::installFaultHandler(versionText);
    FaultGuard::setReportFunction(&reportGuardedFailure);
}

void reportGuardedFailure(const char* stepName, const char* description) noexcept
{
    // Reports of two threads that fail together are printed one after the other, each whole.
    static std::mutex printing;
    platform::FaultDescription fault;
    fault.stepName = stepName;
    fault.code = platform::cppExceptionCode;
    fault.description = description != nullptr ? description : "unknown exception";
    char report[platform::popupTextLength + 1];
    platform::formatFaultReport(fault, reportVersion.load(), report, sizeof report);
    // The popup text is set before printing, so it does not wait for another thread's output.
    platform::setPopupReport(report);
    {
        std::lock_guard lock(printing);
        std::fprintf(stderr, "%s\n", report);
        std::fflush(stderr);
    }
    platform::markThreadFault();
}

} // namespace app
