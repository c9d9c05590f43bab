#pragma once

#include "soundcard/PortaudioLibrary.h"
#include "soundcard/SoundLibraryDiagnostics.h"
#include "soundcard/SoundcardClaims.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A device as a listing through another copy of the library found it, kept beyond that copy's
// termination.
struct ListedDevice {
    SoundcardIdentity identity;
    PaHostApiTypeId hostApiType = paInDevelopment;
    int maxInputChannels = 0;
    int maxOutputChannels = 0;
    bool outputUsable = false; // takes one channel of 32-bit float samples at the listing's rate
};

// Lists the sound-card devices through a copy of the library of its own (initialise, read every
// device, terminate) on a thread of its own. The copy in use lists its devices only when it is
// initialised afresh, which it cannot be while a stream is open on it: a JACK client that joined
// the sound server while the transmitter is fed is found this way, without closing the feed's
// stream. The listing copy's JACK client is on the server only for the listing (about 0.14 s); no
// call of it touches the copy in use, whose streams keep their pace.
//
// One listing at a time. The copy and the thread are kept for the next listing (the process has
// room for about ten namespaces, and a thread started per listing left a memory pool of its own
// behind each time): a station whose clients come and go for years costs no more than one. A copy
// whose listing has not ended after `deadlineSeconds` while its sound server has gone is left for
// good with its thread (which may hang in a library waiting for a server), and the next listing
// loads another copy on a new thread; one that waits on a server that is still there (stalled) is
// waited for, as it lists once the server runs again. A copy whose server went during the listing
// is left without its termination, which could abort then, and so is one whose initialisation
// aborted (see initializeSurvivingAbort).
//
// begin and take are called on the wrapper's request thread; the listing never blocks it.
class SideListing {
public:
    using Source = std::function<PortaudioLibrary*(std::string& error)>;

    struct Result {
        bool listed = false; // the copy initialised, and `devices` is its listing
        std::vector<ListedDevice> devices;
        double seconds = 0.0; // from the initialisation to the end of the termination
        std::string error; // why nothing was listed
    };

    explicit SideListing(Source source, double deadlineSeconds = 10.0);
    ~SideListing();
    SideListing(const SideListing&) = delete;
    SideListing& operator=(const SideListing&) = delete;

    // Starts a listing that tests the output format at `rate_hz`, unless one runs; false, with the
    // reason in `why`, when none started. Library messages on the listing's thread go to `sink`
    // with `context`, which that thread keeps alive; `done` is called there once the result can be
    // taken (it must only set a flag and wake a thread).
    bool begin(double rate_hz, SoundLibraryDiagnostics::Sink sink, std::shared_ptr<void> context,
        std::function<void()> done, std::string& why);
    // The result of a listing that ended since the latest take.
    std::optional<Result> take();
    // A listing runs now.
    bool busy() const;

    // What the owner and the listing thread share (the thread may outlive the owner).
    struct State;

private:
    std::shared_ptr<State> state_;
};
