/*
 * Redirects the messages of ALSA and JACK to a sink chosen per thread. install points the
 * libraries' process-wide hooks at the handlers here, which turn a message into one line of text
 * and pass it to deliver, which calls the sink. The sink and its context are thread-local, set and
 * restored by Route, so looking them up takes no lock. The count of dropped messages is the one
 * value that threads share.
 */
#include "soundcard/SoundLibraryDiagnostics.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace SoundLibraryDiagnostics {
namespace {

thread_local Sink currentSink = nullptr;
thread_local void* currentContext = nullptr;
std::atomic<std::uint64_t> dropped{0};

// snd_lib_error_set_handler: int (void (*)(const char*, int, const char*, int, const char*, ...)).
using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using AlsaSetHandler = int (*)(AlsaHandler);
// jack_set_error_function and jack_set_info_function: void (void (*)(const char*)).
using JackSetFunction = void (*)(void (*)(const char*));

void deliver(const char* text) noexcept
{
    if (currentSink == nullptr) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Trailing newlines are the libraries' own; the sink's lines get theirs from the logger.
    char trimmed[512];
    // Both handlers pass at most 511 characters, so this copy of equal size cuts nothing further;
    // it gives the loop below a buffer it can shorten. "JACK: x\r\n" goes from 9 characters to 7.
    std::snprintf(trimmed, sizeof trimmed, "%s", text);
    std::size_t n = std::strlen(trimmed);
    while (n > 0 && (trimmed[n - 1] == '\n' || trimmed[n - 1] == '\r'))
        trimmed[--n] = 0;
    currentSink(currentContext, trimmed);
}

// C linkage is not needed: the libraries call through plain function pointers.
void jackCallback(const char* message)
{
    jackHandler(message);
}

} // namespace

// The outer route is kept in the object itself, so nested routes must end in reverse order, and on
// the thread that began them.
Route::Route(Sink sink, void* context) noexcept
    : previousSink_(currentSink)
    , previousContext_(currentContext)
{
    currentSink = sink;
    currentContext = context;
}

Route::~Route()
{
    currentSink = previousSink_;
    currentContext = previousContext_;
}

void alsaHandler(const char* file, int line, const char* function, int error, const char* format, ...) noexcept
{
    // Tested before any formatting, so that a thread without a route pays for one atomic increment
    // and no more.
    if (currentSink == nullptr) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Zeroed so that a null format leaves an empty message; a longer one is cut at 399 characters.
    char message[400] = {};
    if (format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(message, sizeof message, format, arguments);
        va_end(arguments);
    }
    char text[512];
    if (error != 0)
        std::snprintf(text, sizeof text, "ALSA %s:%d (%s): %s (error %d)", file != nullptr ? file : "?", line,
            function != nullptr ? function : "?", message, error);
    else
        std::snprintf(text, sizeof text, "ALSA %s:%d (%s): %s", file != nullptr ? file : "?", line,
            function != nullptr ? function : "?", message);
    deliver(text);
}

void jackHandler(const char* message) noexcept
{
    if (currentSink == nullptr) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    char text[512];
    std::snprintf(text, sizeof text, "JACK: %s", message != nullptr ? message : "");
    deliver(text);
}

bool install(void* handle) noexcept
{
    bool any = false;
    // A null from dlsym means that the handle does not reach this function, and the step is
    // skipped.
    if (auto set = reinterpret_cast<AlsaSetHandler>(::dlsym(handle, "snd_lib_error_set_handler"))) {
        set(reinterpret_cast<AlsaHandler>(&alsaHandler));
        any = true;
    }
    if (auto set = reinterpret_cast<JackSetFunction>(::dlsym(handle, "jack_set_error_function"))) {
        set(&jackCallback);
        any = true;
    }
    if (auto set = reinterpret_cast<JackSetFunction>(::dlsym(handle, "jack_set_info_function"))) {
        set(&jackCallback);
        any = true;
    }
    return any;
}

std::uint64_t droppedMessages() noexcept
{
    return dropped.load(std::memory_order_relaxed);
}

} // namespace SoundLibraryDiagnostics
