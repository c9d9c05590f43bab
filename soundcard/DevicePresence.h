#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Whether a device of the sound-card library's listing is still there. The library lists its
// devices only when it is initialised afresh, which it cannot do while a stream is open: these
// checks tell, without a library call, that a device it lists has gone since.

// The card and device numbers of an ALSA hardware device as the library names it
// ("HDA Intel PCH: ALC892 Analog (hw:0,0)"); nothing for the plug-layer devices ("default",
// "dmix", ...), whose cards cannot be told from their names.
std::optional<std::pair<int, int>> alsaHardwareAddress(std::string_view deviceName);

// Whether the kernel still has the PCM device `card`,`device` (playback or capture), which goes
// when its card is unplugged: its device node under `deviceFolder`.
bool alsaHardwarePresent(int card, int device, const std::string& deviceFolder = "/dev/snd");

// The JACK server that a copy of the library found when it was initialised, watched through the
// files the server keeps in JACK's folder, so that no JACK call is made for it: a copy whose
// server has gone must make no call that opens a client (JACK then tears down the copy's own
// client under the library), and a client opened beside the library's own one, in the same copy,
// can leave that one deaf for good (see PortaudioLibrary::presentDevices).
// The server is there while the socket it had then has a listener (one that hangs, and accepts
// nothing, too); a server that ended removed it or left it refusing, and one started since has a
// socket of its own, which is another server to the copy.
// Its clients are those whose files the server process maps (it maps each client's file while
// the client is on it, and no other): a server that was killed leaves its clients' files behind,
// and the next one takes such a file over, the same file, when a client of that name joins it,
// so that a file alone tells neither that a client is there nor that one came back. Where the
// server's mappings cannot be read (a server of another user), or name none of its files, the
// files there count.
class JackServerWatch {
public:
    enum class State {
        unknown, // no server socket was found when the watch began: nothing can be told
        running, // the server of the start is there
        gone, // it has gone (and stays gone for this watch)
    };

    // The request socket of the server that a client of this process reaches: named after the
    // server (JACK_DEFAULT_SERVER, or "default") and the user, in JACK's socket folder.
    static std::string defaultSocketPath();
    // The start of the name of the file that this server keeps for each of its clients (the
    // futex that wakes the client's process thread) in the same folder; the client's name, with
    // '/' and '\' as '_', completes it. The server makes it when the client arrives and removes
    // it when the client leaves, also one that was killed (once the server noticed).
    static std::string defaultClientFilePrefix();

    // Whether a server listens on `socketPath` now (one that hangs, too); no JACK call.
    static bool listening(const std::string& socketPath);
    // A client's name as its file spells it: the path separators as '_'.
    static std::string fileName(std::string_view clientName);

    // Begins watching the server whose socket is `socketPath` now, and whose clients' files start
    // with `clientFilePrefix` (none: its clients cannot be told).
    void begin(std::string socketPath, std::string clientFilePrefix = {});
    // Forgets the server: unknown until the next begin.
    void end();
    // Asks the socket; cheap (a stat and a local connect), made on the library's request thread.
    State check();
    // Whether the server has a client named `name` now, by its client file: no JACK call, nothing
    // the server or its clients see. False when the watch has no client files to look at. Tells
    // about the server of the start only while check() says it runs.
    bool holdsClient(std::string_view name) const;
    // The clients the server has now (see holdsClient), by the names of their files after the
    // prefix; one look for many questions.
    std::set<std::string> clients() const;
    // The clients that joined the server since the watch began, told once each, by their files (a
    // file's name after the prefix, '/' and '\' read as '_'): a client counts once the same file
    // (the same inode) was there at two successive calls, so that one that comes and goes between
    // two calls (a port lister polling the server) never counts. One that left and joined again
    // counts again. Empty while check() does not say that the server of the start runs, or without
    // client files. Made on the library's request thread at its presence checks.
    std::vector<std::string> arrivedClients();
    // Whether the latest arrivedClients saw a client's file that it has not told yet: the next
    // call may tell it, and is worth making sooner.
    bool clientsUnconfirmed() const;

private:
    // The files of the server's clients now: name after the prefix -> inode.
    std::map<std::string, ino_t> clientFiles() const;
    // Those of them that the server process maps now; nothing when that cannot be told.
    std::optional<std::map<std::string, ino_t>> mappedClientFiles() const;

    std::string path_;
    std::string clientFilePrefix_;
    bool known_ = false;
    bool gone_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    pid_t serverProcess_ = 0; // the socket's listener at the start; 0 when unknown
    std::map<std::string, ino_t> knownClients_; // there at the start, or told since
    std::map<std::string, ino_t> seen_; // there at the previous arrivedClients
};
