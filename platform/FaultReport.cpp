#include "platform/FaultReport.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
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

void putHex(std::uintptr_t value) noexcept
{
    char digits[2 + sizeof(value) * 2 + 1];
    digits[0] = '0';
    digits[1] = 'x';
    for (std::size_t i = 0; i < sizeof(value) * 2; ++i) {
        const unsigned nibble = (value >> ((sizeof(value) * 2 - 1 - i) * 4)) & 0xFu;
        digits[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
    }
    digits[sizeof digits - 1] = '\0';
    put(digits);
}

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

void faultHandler(int signal, siginfo_t* info, void*) noexcept
{
    put("\nFatal fault");
    if (stepName != nullptr) {
        put(" in ");
        put(stepName);
    }
    put(": ");
    put(signalName(signal));
    put(" at address ");
    putHex(reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr));
    put("\n");
    // dladdr is not formally async-signal-safe but only reads the loader's tables; the report is
    // the last thing this process does, so the small risk is worth naming the module.
    Dl_info module{};
    if (info != nullptr && dladdr(info->si_addr, &module) != 0 && module.dli_fname != nullptr) {
        put("Module: ");
        put(module.dli_fname);
        put("\n");
    }
    put("Version: ");
    put(faultVersionText);
    put("\nBacktrace:\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // Re-raise with the default action so the exit status and any core dump show the real cause.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    _exit(128 + signal);
}

} // namespace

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
