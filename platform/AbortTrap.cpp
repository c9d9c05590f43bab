#include "platform/AbortTrap.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

#include <unistd.h>

namespace platform {

namespace {

// The step the thread runs now, where an abort brings it back; null outside a step.
thread_local sigjmp_buf* currentTrap = nullptr;
// The SIGABRT action before ours, handed what is not ours.
struct sigaction previousAction { };

void onAbort(int signal, siginfo_t* info, void* context)
{
    // abort() raises the signal at its own thread (SI_TKILL from this process); a SIGABRT sent by
    // another process or at the whole process is no abort of this thread's step.
    if (sigjmp_buf* trap = currentTrap;
        trap != nullptr && info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
        currentTrap = nullptr;
        ::siglongjmp(*trap, 1); // the only way out of a C library's abort
    }
    // Not ours: handled as it was before the trap, so that it ends the process by default.
    if ((previousAction.sa_flags & SA_SIGINFO) != 0) {
        if (previousAction.sa_sigaction != nullptr)
            previousAction.sa_sigaction(signal, info, context);
    } else if (previousAction.sa_handler == SIG_DFL) {
        // Raised again with the default action, it is delivered as this handler returns.
        ::sigaction(SIGABRT, &previousAction, nullptr);
        ::raise(SIGABRT);
    } else if (previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
    }
}

} // namespace

bool runTrappingAbort(void (*step)(void*), void* context)
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action { };
        action.sa_sigaction = onAbort;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGABRT, &action, &previousAction);
    });
    sigjmp_buf trap;
    sigjmp_buf* const outer = currentTrap;
    // The signal mask is saved and restored, as the handler runs with SIGABRT blocked.
    if (sigsetjmp(trap, 1) != 0) {
        currentTrap = outer;
        return false;
    }
    currentTrap = &trap;
    try {
        step(context);
    } catch (...) {
        currentTrap = outer;
        throw;
    }
    currentTrap = outer;
    return true;
}

} // namespace platform
