#pragma once

namespace platform {

// Runs `step(context)` on the calling thread and answers whether it returned. Should the step
// call abort() (a library's failed assertion, in any copy of the C library the process loaded),
// the thread comes back here instead of the process ending, and the answer is false: whatever the
// step was doing is left as it stood, its locks and its memory included, so the caller must never
// use what the step worked on again, and the step must hold nothing that needs a destructor. An
// abort on another thread, or on this one outside a step, and a SIGABRT sent from elsewhere end
// the process as before. Steps may nest. The first call installs the process's SIGABRT handler.
bool runTrappingAbort(void (*step)(void*), void* context);

// The same for a callable object.
template <typename Step> bool runTrappingAbort(Step& step)
{
    return runTrappingAbort([](void* callable) { (*static_cast<Step*>(callable))(); }, &step);
}

} // namespace platform
