#include "platform/FaultReport.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace platform {

namespace {

thread_local const char* stepName = nullptr;
const char* faultVersionText = "";

// Everything below runs inside a signal handler: only write(2), no allocation, no stdio.
void put(const char* text) noexcept
{
    if (text == nullptr)
        return;
    std::size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Appends to a bounded text; what does not fit is dropped.
class Text {
public:
    Text(char* out, std::size_t size) noexcept
        : out_(out)
        , size_(size)
    {
        if (size_ > 0)
            out_[0] = '\0';
    }
    void add(const char* text) noexcept
    {
        for (; text != nullptr && *text != '\0'; ++text)
            addChar(*text);
    }
    void addHex(std::uint64_t value) noexcept
    {
        char digits[16];
        int n = 0;
        do {
            const unsigned nibble = static_cast<unsigned>(value & 0xFu);
            digits[n++] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
            value >>= 4;
        } while (value != 0);
        add("0x");
        while (n > 0)
            addChar(digits[--n]);
    }
    void addDecimal(std::int64_t value) noexcept
    {
        char digits[20];
        int n = 0;
        std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            addChar('-');
        while (n > 0)
            addChar(digits[--n]);
    }
    std::size_t length() const noexcept { return length_; }

private:
    void addChar(char c) noexcept
    {
        if (size_ == 0 || length_ + 1 >= size_)
            return;
        out_[length_++] = c;
        out_[length_] = '\0';
    }
    char* out_;
    std::size_t size_;
    std::size_t length_ = 0;
};

const char* signalName(int signal) noexcept
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV (access violation)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    default: return "unknown signal";
    }
}

// The report of the fault that is being handled; static, so that a fault on a small stack does
// not need room for it.
char reportBuffer[1024];

void faultHandler(int signal, siginfo_t* info, void* context) noexcept
{
    FaultDescription fault;
    fault.stepName = stepName;
    fault.accessViolation = signal == SIGSEGV || signal == SIGBUS;
    fault.code = fault.accessViolation ? accessViolationCode
        : signal == SIGILL             ? illegalInstructionCode
                                       : divideByZeroCode;
    fault.accessedAddress = reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr);
#if defined(__x86_64__)
    if (context != nullptr) {
        const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
        fault.address = static_cast<std::uint64_t>(machine->gregs[REG_RIP]);
        // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
        const auto error = static_cast<std::uint64_t>(machine->gregs[REG_ERR]);
        fault.accessKind = (error & 0x10) != 0 ? 8 : (error & 0x2) != 0 ? 1 : 0;
    }
#else
    (void)context;
    fault.address = fault.accessedAddress;
#endif
    // dladdr is not formally async-signal-safe but only reads the loader's tables; the report is
    // the last thing this process does, so the small risk is worth naming the module.
    Dl_info module{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the faulting address comes as a number
    if (dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(fault.address)), &module) != 0)
        fault.module = module.dli_fname;

    put("\n");
    formatFaultReport(fault, faultVersionText, reportBuffer, sizeof reportBuffer);
    put(reportBuffer);
    put("\n");
    put("Fatal ");
    put(signalName(signal));
    put(": the process ends.\nBacktrace:\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // Re-raise with the default action so the exit status and any core dump show the real cause.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    _exit(128 + signal);
}

} // namespace

std::size_t formatFaultReport(
    const FaultDescription& fault, const char* versionText, char* out, std::size_t size) noexcept
{
    Text text(out, size);
    text.add(fault.stepName != nullptr ? fault.stepName : "-");
    text.add("\n(Exception ");
    text.addHex(fault.code);
    if (fault.description != nullptr) {
        text.add(": ");
        text.add(fault.description);
    } else {
        text.add(" at address ");
        text.addHex(fault.address);
        text.add(" of ");
        text.add(fault.module != nullptr ? fault.module : "-");
        if (fault.accessViolation) {
            text.add(", read/write=");
            text.addDecimal(fault.accessKind);
            text.add(", r/w location=");
            text.addHex(fault.accessedAddress);
        }
    }
    text.add(")\nOffset-info: ");
    text.addHex(offsetInfo());
    text.add(", version ");
    text.add(versionText);
    text.add(".\n");
    return text.length();
}

std::uint64_t offsetInfo() noexcept
{
    return reinterpret_cast<std::uintptr_t>(&formatFaultReport);
}

void installFaultHandler(const char* versionText) noexcept
{
    faultVersionText = versionText != nullptr ? versionText : "";
    // backtrace() loads libgcc on first use, which allocates: do it now, not in the handler.
    void* warmUp[1];
    backtrace(warmUp, 1);

    struct sigaction action { };
    action.sa_sigaction = faultHandler;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        sigaction(signal, &action, nullptr);
}

void setCurrentStepName(const char* name) noexcept
{
    stepName = name;
}

const char* currentStepName() noexcept
{
    return stepName;
}

} // namespace platform
