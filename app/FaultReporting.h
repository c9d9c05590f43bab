#pragma once

namespace app {

// The program's fault reporting, set up first thing at start: clears the popup slot, installs
// the process-wide handler of processor faults (report, then the process ends and the service
// manager restarts it) and routes the reports of guarded steps (an exception that escaped a
// thread body or a risky step) to reportGuardedFailure. `versionText` outlives the process.
void installFaultReporting(const char* versionText) noexcept;

// The report of a guarded step that failed: formatted as a fault report with the C++ exception
// code and the exception's text, kept as the popup text, printed on standard error followed by
// an empty line, and the thread fault marked. The step then ends in its orderly way and the
// program runs on.
void reportGuardedFailure(const char* stepName, const char* description) noexcept;

} // namespace app
