#pragma once

#include <portaudio.h>

#include "platform/ZeroPages.h"

#include <string>
#include <vector>

// The sound-card library calls the program makes, behind one interface so that the request
// thread, the streams and the device list can run against a scripted library in tests (opens
// that fail, streams that stop calling back, device tables of any shape). The process uses
// system(), which forwards every call to PortAudio unchanged.
//
// Every operation except errorText and serverMemory runs on a request thread of PortaudioWrapper
// only.
class PortaudioLibrary {
public:
    virtual ~PortaudioLibrary() = default;

    virtual PaError initialize() = 0;
    virtual PaError terminate() = 0;
    // A fixed text for an error code; safe on any thread.
    virtual const char* errorText(PaError error) = 0;

    virtual PaDeviceIndex deviceCount() = 0;
    virtual const PaDeviceInfo* deviceInfo(PaDeviceIndex device) = 0;
    virtual const PaHostApiInfo* hostApiInfo(PaHostApiIndex hostApi) = 0;
    virtual PaDeviceIndex defaultInputDevice() = 0;
    virtual PaDeviceIndex defaultOutputDevice() = 0;
    virtual PaError isFormatSupported(
        const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz)
        = 0;

    virtual PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
        double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags, PaStreamCallback* callback,
        void* userData)
        = 0;
    virtual PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) = 0;
    virtual PaError startStream(PaStream* stream) = 0;
    virtual PaError stopStream(PaStream* stream) = 0;
    virtual PaError closeStream(PaStream* stream) = 0;

    // Sends the diagnostics that the libraries under this one print (ALSA's error messages, JACK's
    // error and info messages) to SoundLibraryDiagnostics instead of standard error. Called before
    // and after every initialisation, since initialising JACK installs a handler of its own.
    virtual void routeDiagnostics() { }

    // Prepares the calling thread for calls into this copy; the request thread calls it first. A
    // copy in a namespace of its own has a C library of its own, whose per-thread character
    // tables are set up only for the threads it started itself.
    virtual void prepareThread() { }

    // False when terminating the current initialisation could end the process or never return.
    // PortAudio cannot let go of a client of a JACK server that has gone: its termination asserts
    // (and aborts) when the client cannot be deactivated, and stopping or closing one of its
    // streams waits ten minutes for a server that will not answer. An initialisation in that
    // state is abandoned instead; only a fresh copy of the library plays again.
    virtual bool terminationSafe() { return true; }

    // Whether the sound server that the copy's client talks to is still there (its socket has a
    // listener), although it may not answer now: one stopped or starved for any time leaves a
    // call waiting on it, which returns once it runs again, whereas a server that has gone never
    // answers. While the copy is being initialised, the server its client is joining: the one that
    // listens where every client of the process reaches it. False when the copy has no such server
    // or cannot tell. Makes no library call; safe on any thread.
    virtual bool serverStillThere() { return false; }

    // Whether that server is still there and still has the copy's own JACK client on it (by what
    // the server maps, see JackServerWatch): a stream of the copy whose blocks stopped meanwhile
    // waits on a server that stalls, and a stop or a close of it would not return before the
    // server runs again. False when it cannot be told. Makes no library call; safe on any thread.
    virtual bool serverHoldsClient() { return false; }

    // The sound server's shared memory that the process maps now. When a copy is given up
    // because its server has gone, what it maps stays resident for good (the copy cannot be
    // closed), although the server removed it: the wrapper notes it then and lets it go once
    // it is removed. Safe on any thread.
    virtual std::vector<platform::SharedMapping> serverMemory() { return {}; }

    // Which devices of the copy's current listing are there now, one flag per device number: the
    // library lists its devices only when it is initialised afresh, and the lists the operator
    // chooses from must not offer a device that has gone since (a sound server that ended, one of
    // its clients that left, a card unplugged). Devices it cannot tell about count as there; no
    // call may wait long. The default counts every device as there.
    virtual std::vector<bool> presentDevices();

    // Whether a sound server listens now that the copy's current initialisation did not find (none
    // ran then): only a new initialisation lists its devices. No library call; request thread.
    virtual bool serverArrived() { return false; }

    // The JACK clients that joined the sound server since the copy's current initialisation found
    // it, each told once (see JackServerWatch::arrivedClients), the program's own clients (those of
    // every copy it loaded) left out: the library lists a client with ports as a device only when
    // it is initialised afresh. No library call; request thread.
    virtual std::vector<std::string> arrivedClients() { return {}; }
    // Whether the latest arrivedClients saw a client that it may tell at its next call.
    virtual bool clientsUnconfirmed() { return false; }

    // Whether the sound server that the copy's current initialisation found holds a client named
    // `name` now, by its file; true when that cannot be told. No library call.
    virtual bool holdsJackClient(const std::string& /*name*/) { return true; }

    // Lets go of what a copy given up because its sound server has gone still holds, without a
    // PortAudio call: the JACK client PortAudio kept (its process thread, its message thread and
    // the server's memory it mapped) and the resident pages of the copy's library files. The copy
    // is never called again afterwards, except by a request thread that was given up inside it
    // and that leaves it without touching what was let go. Runs on a thread of its own, since
    // a library that hangs may hang here too.
    virtual void letGo() { }

    // PortAudio itself, as the program is linked with it.
    static PortaudioLibrary& system();

    // A fresh copy of PortAudio and of the libraries under it, in a link-map namespace of its own
    // (dlmopen), so that it shares no state with a copy that has been abandoned. Null, with the
    // reason in `error`, when no copy can be loaded (the process has a small fixed number of
    // namespaces). The copy is never unloaded: an abandoned one may still hold threads.
    static PortaudioLibrary* loadFreshCopy(std::string& error);

    // A copy as loadFreshCopy loads one, whose JACK client has a name of its own, for listings
    // made beside the copy in use (see SideListing): initialised, read and terminated again for
    // each. Each call loads another copy; the caller keeps one for as long as it answers.
    static PortaudioLibrary* loadListingCopy(std::string& error);

    // Whether `name` is that of a JACK client of a copy of the library that this process loaded (or
    // of its probe). Safe on any thread.
    static bool isProgramClient(const std::string& name);

    // Sets up the program's own C library's per-thread character tables on a thread that a copy's
    // C library started (the copy's audio threads run the program's callbacks). Cheap after the
    // first call on a thread; safe on real-time threads.
    static void prepareCallbackThread() noexcept;
};

// Initialises `library` on the calling thread, which comes back should the library abort the
// process meanwhile (platform::runTrappingAbort): PortAudio asserts, when its initialisation
// fails, that it could close the JACK client it opened, which it cannot when the sound server went
// between the client's open and its activation. `aborted` is set then, and paInternalError
// answered: the copy stands half initialised and is never called again; only a fresh copy plays.
PaError initializeSurvivingAbort(PortaudioLibrary& library, bool& aborted);

// Terminates `library` the same way: PortAudio asserts, when it ends, that it could deactivate
// and close its JACK client, which it cannot when the sound server goes between the check that
// the server holds the client (terminationSafe) and the close. `aborted` is set then, and
// paInternalError answered: the copy stands half terminated and is never called again.
PaError terminateSurvivingAbort(PortaudioLibrary& library, bool& aborted);
