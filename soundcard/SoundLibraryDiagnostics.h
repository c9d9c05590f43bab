#pragma once

#include <cstdint>

// The sound-card libraries under PortAudio print their own diagnostics to standard error: ALSA
// every probe of a missing card ("ALSA lib confmisc.c:855:(parse_card) cannot find card '0'"),
// JACK every attempt to reach a server that is not running. On a box without a card that is
// dozens of console lines at every re-initialisation. This routes them to a sink of the caller's
// choosing instead.
//
// The handlers are process-wide (one per copy of each library); what they do with a message
// depends on the thread that produced it: a thread inside a Route hands it to that route's sink,
// every other thread drops it and only counts it. The libraries print from the thread that calls
// them (the wrapper's request thread, which routes its calls) and, when a server goes away, from
// their own threads, which may be real-time ones: those messages are dropped, not formatted.
namespace SoundLibraryDiagnostics {

// Receives one message, without a trailing newline.
using Sink = void (*)(void* context, const char* text) noexcept;

// Routes the messages produced on the constructing thread to `sink` until destruction. Routes
// nest; the innermost one receives.
class Route {
public:
    Route(Sink sink, void* context) noexcept;
    ~Route();
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

private:
    Sink previousSink_;
    void* previousContext_;
};

// Installs the handlers in the copy of libasound and libjack that `handle` reaches (RTLD_DEFAULT
// for the ones the program is linked with). Either library may be missing; true when at least one
// handler was installed. JACK's error function is replaced by PortAudio whenever it initialises
// JACK, so the caller installs again after every initialisation.
bool install(void* handle) noexcept;

// Messages produced outside any Route since start.
std::uint64_t droppedMessages() noexcept;

// The handlers themselves, exposed for tests.
void alsaHandler(const char* file, int line, const char* function, int error, const char* format, ...) noexcept;
void jackHandler(const char* message) noexcept;

} // namespace SoundLibraryDiagnostics
