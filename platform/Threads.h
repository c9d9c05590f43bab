#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

// Scheduling wishes for a worker thread. Priorities use the Windows-style scale the settings
// speak in (-2 lowest .. 0 normal .. 2 highest, 15 time-critical); they are best effort.
struct ThreadOptions {
    std::string name; // at most 15 characters reach the kernel
    int priority = 0;
    unsigned long long affinityMask = 0; // 0 = any processor
};

// Sets the calling thread's priority, best effort. On failure prints
// "Setting thread priority to %d failed\n" to standard error and returns false.
bool setCurrentThreadPriority(int priority) noexcept;

// Sets the calling thread's processor affinity (bit n = processor n); 0 leaves it alone.
bool setCurrentThreadAffinity(unsigned long long mask) noexcept;

// Names the calling thread (visible in top, gdb and fault reports).
void setCurrentThreadName(const std::string& name) noexcept;

// Starts a worker thread that names itself and applies its priority and affinity before it runs
// `body`. Every thread of the system is started through here.
std::thread startThread(ThreadOptions options, std::function<void()> body);

// The calling thread's id as the kernel numbers the threads of a process.
int currentThreadId() noexcept;

// Whether the thread `threadId` of this process is blocked on a mutex of this process that a
// thread which has ended still holds: a wait that never ends. Such a lock is left where a library
// ends one of its threads (a cancellation) while that thread holds it. Told by the kernel's account
// of the thread's system call and by the mutex's record of its owner; false whenever either cannot
// be read or says anything else (a thread that runs, sleeps, reads a socket or waits on a
// condition, or a mutex whose owner is alive).
bool waitsOnLockOfEndedThread(int threadId) noexcept;

// Has the C library that `handle` reaches (a dlopen or dlmopen handle, or RTLD_DEFAULT) load now
// the unwinder it otherwise loads when one of its threads first ends or is cancelled. That load
// takes the dynamic loader's lock, which every namespace of the process shares, while the ending
// thread can still be cancelled: a thread cancelled in the middle of it (JACK cancels its threads
// asynchronously, also one that is ending on its own) ends holding the lock, and every later load
// of a library in the process waits for good. Called on a copy of a library loaded in a namespace
// of its own before any thread of the copy starts.
void loadThreadEndUnwinder(void* handle) noexcept;

} // namespace platform
