#pragma once

namespace platform {

// Installs one process-wide handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL. It writes a report
// (step name where known, signal, fault address, module, backtrace, version) to standard error
// with async-signal-safe calls only, then ends the process. Unlike a structured-exception filter,
// a hardware fault cannot end just one thread on Linux: the process state is no longer
// trustworthy, so the whole process ends and its supervisor restarts it.
void installFaultHandler(const char* versionText) noexcept;

// The name of the guarded step that the calling thread is running (a string literal or other text
// that outlives the step), or nullptr. The fault handler names it in its report.
void setCurrentStepName(const char* name) noexcept;
const char* currentStepName() noexcept;

// Restores the step name that was current before, when a guarded step ends.
class StepNameScope {
public:
    explicit StepNameScope(const char* name) noexcept
        : previous_(currentStepName())
    {
        setCurrentStepName(name);
    }
    ~StepNameScope() { setCurrentStepName(previous_); }
    StepNameScope(const StepNameScope&) = delete;
    StepNameScope& operator=(const StepNameScope&) = delete;

private:
    const char* previous_;
};

} // namespace platform
