#pragma once

#include "platform/FaultReport.h"

#include <exception>
#include <utility>

// The guard around thread bodies and risky steps. An exception that escapes the step is reported
// under the step's name and ends the step by its normal exit: a guarded thread body returns, so
// the thread ends and the program runs on; a guarded step answers failure to its caller.
//
// Processor faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) are not caught here: the process-wide fault
// handler reports them, naming the step that the faulting thread was running, and ends the
// process, because after such a fault the process state can no longer be trusted.
namespace FaultGuard {

// The names of the guarded routines; the application's fault report shows them.
inline constexpr const char* modelAutoSave = "Model AutoSave";
inline constexpr const char* httpServer = "HTTP Server";
inline constexpr const char* httpWorker = "HTTP Worker";
inline constexpr const char* rdsDecodeThread = "RDS::RunDecodeThread";
inline constexpr const char* loadSettings = "LoadSts";
inline constexpr const char* parSetUpdate = "Parset update by model";
inline constexpr const char* prepareParSet = "Preparing ParSet for redraw (Model::prepareParSet)";

// Receives the report of a step that failed: the step's name and a description of the
// exception. Called on the failing thread, possibly on several threads at once.
using ReportFunction = void (*)(const char* stepName, const char* description) noexcept;

// The default report: writes "<step name>\n(Exception: <description>)\n\n" to standard error.
void reportToStandardError(const char* stepName, const char* description) noexcept;

// Routes every later report to `function`; null restores the default. The application installs
// its own (which also records the fault for the operator) at start-up.
void setReportFunction(ReportFunction function) noexcept;
ReportFunction reportFunction() noexcept;

// Hands the report to the current report function.
void report(const char* stepName, const char* description) noexcept;

// Runs step() under the guard. `stepName` must outlive the call (the constants above do); while
// the step runs it is the thread's current step name, which the fault handler reports. Returns
// true when the step ended normally, false when an exception was reported.
template <typename Step> bool runGuarded(const char* stepName, Step&& step) noexcept
{
    platform::StepNameScope scope(stepName);
    try {
        std::forward<Step>(step)();
        return true;
    } catch (const std::exception& e) {
        report(stepName, e.what());
    } catch (...) {
        report(stepName, "unknown exception");
    }
    return false;
}

} // namespace FaultGuard
