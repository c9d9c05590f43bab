#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Installs one process-wide handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL. It writes the fault
// report (formatFaultReport) and a backtrace to standard error with async-signal-safe calls only,
// then ends the process. Unlike a structured-exception filter, a hardware fault cannot end just
// one thread on Linux: the process state is no longer trustworthy, so the whole process ends and
// its supervisor restarts it.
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

// Exception codes of a fault report: the codes operators know these faults by.
inline constexpr std::uint32_t accessViolationCode = 0xC0000005; // SIGSEGV, SIGBUS
inline constexpr std::uint32_t illegalInstructionCode = 0xC000001D; // SIGILL
inline constexpr std::uint32_t divideByZeroCode = 0xC0000094; // SIGFPE
inline constexpr std::uint32_t cppExceptionCode = 0xE06D7363; // a C++ exception that escaped a step

// What one report says.
struct FaultDescription {
    const char* stepName = nullptr; // null: "-"
    std::uint32_t code = 0;
    std::uint64_t address = 0; // of the faulting instruction
    const char* module = nullptr; // the file that holds that instruction; null: "-"
    bool accessViolation = false; // with the two access fields below
    std::int64_t accessKind = 0; // 0 read, 1 write, 8 execution of memory that is not executable
    std::uint64_t accessedAddress = 0;
    const char* description = nullptr; // a C++ exception's text: replaces address and module
};

// Formats the report, cut to size - 1 characters and always terminated; returns its length.
// Async-signal-safe. The texts:
//   "<step>\n(Exception 0x<code> at address 0x<address> of <module>, read/write=<kind>,
//    r/w location=0x<accessed>)\nOffset-info: 0x<offset>, version <version>.\n"   (access)
//   "<step>\n(Exception 0x<code> at address 0x<address> of <module>)\nOffset-info: ..."  (other)
//   "<step>\n(Exception 0x<code>: <description>)\nOffset-info: ..."                (C++ exception)
// Numbers in lower-case hexadecimal without leading zeros, the access kind in decimal.
std::size_t formatFaultReport(
    const FaultDescription& fault, const char* versionText, char* out, std::size_t size) noexcept;

// The run-time address of a fixed point of this program's code: it moves with the load address of
// the image, so it tells a report's addresses apart from one run to the next.
std::uint64_t offsetInfo() noexcept;

} // namespace platform
