#include "foundation/FaultGuard.h"

#include <atomic>
#include <cstdio>

namespace FaultGuard {

namespace {

// Read by every failing thread, written at start-up (and by tests): an atomic pointer.
std::atomic<ReportFunction> currentReport{&reportToStandardError};

} // namespace

void reportToStandardError(const char* stepName, const char* description) noexcept
{
    // One call, so that reports of two threads failing together do not interleave mid-line.
    std::fprintf(stderr, "%s\n(Exception: %s)\n\n", stepName != nullptr ? stepName : "-",
        description != nullptr ? description : "-");
}

void setReportFunction(ReportFunction function) noexcept
{
    currentReport.store(function != nullptr ? function : &reportToStandardError, std::memory_order_release);
}

ReportFunction reportFunction() noexcept
{
    return currentReport.load(std::memory_order_acquire);
}

void report(const char* stepName, const char* description) noexcept
{
    reportFunction()(stepName, description);
}

} // namespace FaultGuard
