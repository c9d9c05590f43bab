#include "soundcard/PortaudioLibrary.h"

#include "platform/AbortTrap.h"
#include "platform/Threads.h"
#include "soundcard/DevicePresence.h"
#include "soundcard/SoundLibraryDiagnostics.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace {

// The PortAudio entry points one copy of the library offers.
struct PortaudioFunctions {
    decltype(&Pa_Initialize) initialize = nullptr;
    decltype(&Pa_Terminate) terminate = nullptr;
    decltype(&Pa_GetDeviceCount) deviceCount = nullptr;
    decltype(&Pa_GetDeviceInfo) deviceInfo = nullptr;
    decltype(&Pa_GetHostApiInfo) hostApiInfo = nullptr;
    decltype(&Pa_GetDefaultInputDevice) defaultInputDevice = nullptr;
    decltype(&Pa_GetDefaultOutputDevice) defaultOutputDevice = nullptr;
    decltype(&Pa_IsFormatSupported) isFormatSupported = nullptr;
    decltype(&Pa_OpenStream) openStream = nullptr;
    decltype(&Pa_SetStreamFinishedCallback) setStreamFinishedCallback = nullptr;
    decltype(&Pa_StartStream) startStream = nullptr;
    decltype(&Pa_StopStream) stopStream = nullptr;
    decltype(&Pa_CloseStream) closeStream = nullptr;
    decltype(&Pa_HostApiTypeIdToHostApiIndex) hostApiIndex = nullptr;

    static PortaudioFunctions linked()
    {
        return {&Pa_Initialize, &Pa_Terminate, &Pa_GetDeviceCount, &Pa_GetDeviceInfo, &Pa_GetHostApiInfo,
            &Pa_GetDefaultInputDevice, &Pa_GetDefaultOutputDevice, &Pa_IsFormatSupported, &Pa_OpenStream,
            &Pa_SetStreamFinishedCallback, &Pa_StartStream, &Pa_StopStream, &Pa_CloseStream,
            &Pa_HostApiTypeIdToHostApiIndex};
    }

    // Every entry from `handle`; false when one is missing.
    bool resolve(void* handle)
    {
        bool complete = true;
        auto get = [&](auto& entry, const char* name) {
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(handle, name));
            complete = complete && entry != nullptr;
        };
        get(initialize, "Pa_Initialize");
        get(terminate, "Pa_Terminate");
        get(deviceCount, "Pa_GetDeviceCount");
        get(deviceInfo, "Pa_GetDeviceInfo");
        get(hostApiInfo, "Pa_GetHostApiInfo");
        get(defaultInputDevice, "Pa_GetDefaultInputDevice");
        get(defaultOutputDevice, "Pa_GetDefaultOutputDevice");
        get(isFormatSupported, "Pa_IsFormatSupported");
        get(openStream, "Pa_OpenStream");
        get(setStreamFinishedCallback, "Pa_SetStreamFinishedCallback");
        get(startStream, "Pa_StartStream");
        get(stopStream, "Pa_StopStream");
        get(closeStream, "Pa_CloseStream");
        get(hostApiIndex, "Pa_HostApiTypeIdToHostApiIndex");
        return complete;
    }
};

// The JACK calls that tell whether PortAudio's JACK client still has its server. Looked up in the
// same copy of the libraries, so that the check talks to the server the client talked to.
struct JackCheckFunctions {
    using ClientOpen = void* (*)(const char*, int, int*, ...);
    using ClientClose = int (*)(void*);
    using UuidForName = char* (*)(void*, const char*);
    using Free = void (*)(void*);
    using PortaudioClientName = PaError (*)(const char**);

    ClientOpen clientOpen = nullptr;
    ClientClose clientClose = nullptr;
    UuidForName uuidForName = nullptr;
    Free free = nullptr;
    PortaudioClientName portaudioClientName = nullptr;

    void resolve(void* handle)
    {
        clientOpen = reinterpret_cast<ClientOpen>(::dlsym(handle, "jack_client_open"));
        clientClose = reinterpret_cast<ClientClose>(::dlsym(handle, "jack_client_close"));
        uuidForName = reinterpret_cast<UuidForName>(::dlsym(handle, "jack_get_uuid_for_client_name"));
        free = reinterpret_cast<Free>(::dlsym(handle, "jack_free"));
        portaudioClientName = reinterpret_cast<PortaudioClientName>(::dlsym(handle, "PaJack_GetClientName"));
    }
    bool complete() const
    {
        return clientOpen != nullptr && clientClose != nullptr && uuidForName != nullptr && free != nullptr
            && portaudioClientName != nullptr;
    }
};

constexpr int jackNoStartServer = 0x01; // JackNoStartServer of jack_options_t
constexpr const char* probeClientName = "zozuzori-check";

// The JACK clients of every copy of the library this process loaded, and its probe: a client of
// the program's own is no arrival that the lists must offer.
std::mutex ownClientsMutex;
std::set<std::string>& ownClients()
{
    static auto* names = new std::set<std::string>{probeClientName};
    return *names;
}
void noteOwnClient(const std::string& name)
{
    if (name.empty())
        return;
    std::lock_guard lock(ownClientsMutex);
    ownClients().insert(name);
}
bool isOwnClient(const std::string& name)
{
    std::lock_guard lock(ownClientsMutex);
    return ownClients().contains(name);
}

// The load addresses of the objects of a link map list, from its first one.
std::set<ElfW(Addr)> loadAddresses(const link_map* map)
{
    std::set<ElfW(Addr)> addresses;
    for (; map != nullptr; map = map->l_next)
        addresses.insert(map->l_addr);
    return addresses;
}

// The files of the shared objects in the namespace of `handle` (a dlmopen handle) that no other
// namespace maps: the dynamic linker, which every namespace shares, is left out.
std::vector<platform::LoadedFile> loadedFiles(void* handle)
{
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return {};
    while (map->l_prev != nullptr)
        map = map->l_prev;
    std::set<ElfW(Addr)> shared;
    if (void* program = ::dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD)) {
        link_map* base = nullptr;
        if (::dlinfo(program, RTLD_DI_LINKMAP, &base) == 0 && base != nullptr) {
            while (base->l_prev != nullptr)
                base = base->l_prev;
            shared = loadAddresses(base);
        }
        ::dlclose(program);
    }
    if (shared.empty())
        return {}; // cannot tell which objects are the copy's own
    std::vector<platform::LoadedFile> files;
    for (; map != nullptr; map = map->l_next) {
        struct stat file { };
        if (shared.contains(map->l_addr) || map->l_name == nullptr || map->l_name[0] == '\0'
            || ::stat(map->l_name, &file) != 0)
            continue;
        files.push_back({static_cast<std::uintptr_t>(map->l_addr), static_cast<std::uint64_t>(file.st_ino)});
    }
    return files;
}

class NamespacePortaudioLibrary final : public PortaudioLibrary {
public:
    // `handle` reaches the copy: RTLD_DEFAULT for the linked one, a dlmopen handle otherwise.
    // `clientName`, when not empty, names the copy's JACK client.
    NamespacePortaudioLibrary(void* handle, const PortaudioFunctions& functions, std::string clientName = {})
        : handle_(handle)
        , pa_(functions)
        , clientName_(std::move(clientName))
    {
        // Before JACK starts a thread in this copy: JACK cancels the threads of a client whose
        // server has gone even as they end on their own, and the first thread to end would load
        // the copy's unwinder under the loader's lock (see loadThreadEndUnwinder).
        platform::loadThreadEndUnwinder(handle_);
        jack_.resolve(handle_);
        noteOwnClient(clientName_);
        if (!clientName_.empty()) {
            // PortAudio keeps the pointer: the name lives as long as this object.
            if (auto set = reinterpret_cast<PaError (*)(const char*)>(::dlsym(handle_, "PaJack_SetClientName")))
                set(clientName_.c_str());
        }
    }

    PaError initialize() override
    {
        initializing_.store(true);
        const PaError error = pa_.initialize();
        initializing_.store(false);
        // The library counts nested initialisations; only the first finds the JACK server that
        // its client then talks to for as long as this initialisation lasts.
        if (error == paNoError && depth_++ == 0) {
            if (pa_.hostApiIndex(paJACK) >= 0)
                watchServer();
            else
                endWatch();
        }
        return error;
    }
    PaError terminate() override
    {
        const PaError error = pa_.terminate();
        if (error == paNoError && depth_ > 0 && --depth_ == 0)
            endWatch();
        return error;
    }
    const char* errorText(PaError error) override { return Pa_GetErrorText(error); }
    PaDeviceIndex deviceCount() override { return pa_.deviceCount(); }
    const PaDeviceInfo* deviceInfo(PaDeviceIndex device) override { return pa_.deviceInfo(device); }
    const PaHostApiInfo* hostApiInfo(PaHostApiIndex hostApi) override { return pa_.hostApiInfo(hostApi); }
    PaDeviceIndex defaultInputDevice() override { return pa_.defaultInputDevice(); }
    PaDeviceIndex defaultOutputDevice() override { return pa_.defaultOutputDevice(); }
    PaError isFormatSupported(
        const PaStreamParameters* input, const PaStreamParameters* output, double sampleRate_hz) override
    {
        return pa_.isFormatSupported(input, output, sampleRate_hz);
    }
    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
        double sampleRate_hz, unsigned long framesPerBuffer, PaStreamFlags flags, PaStreamCallback* callback,
        void* userData) override
    {
        return pa_.openStream(stream, input, output, sampleRate_hz, framesPerBuffer, flags, callback, userData);
    }
    PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) override
    {
        return pa_.setStreamFinishedCallback(stream, callback);
    }
    // JACK's segments are files under /dev/shm named after it; a server removes its own when it
    // ends (a new one removes those of one that was killed).
    std::vector<platform::SharedMapping> serverMemory() override { return platform::sharedMappings("/dev/shm/jack"); }
    PaError startStream(PaStream* stream) override { return pa_.startStream(stream); }
    PaError stopStream(PaStream* stream) override { return pa_.stopStream(stream); }
    PaError closeStream(PaStream* stream) override { return pa_.closeStream(stream); }

    void routeDiagnostics() override { SoundLibraryDiagnostics::install(handle_); }

    void prepareThread() override
    {
        if (handle_ == RTLD_DEFAULT)
            return; // the program's own C library set this thread up when it started it
        // glibc's per-thread ctype tables (isdigit and friends) are initialised by the C library
        // that starts a thread; without this, ALSA's configuration parser reads through a null
        // table on the request thread.
        if (auto init = reinterpret_cast<void (*)()>(::dlsym(handle_, "__ctype_init")))
            init();
    }

    void letGo() override
    {
        prepareThread();
        // JACK closes the clients of a server that has gone when a client is opened next in the
        // same copy: their process threads are cancelled where they wait for the server's next
        // cycle, the message thread ends with the last client and the server's memory is
        // unmapped. A server that runs (a copy given up while its server is still there) keeps
        // the copy's client, whose notifications go on being answered; a probe client would only
        // put that at risk (see markJackClients), so none is opened then.
        if (jack_.clientOpen != nullptr && jack_.clientClose != nullptr && !serverRuns()) {
            int status = 0;
            if (void* probe = jack_.clientOpen(probeClientName, jackNoStartServer, &status))
                jack_.clientClose(probe);
        }
        if (handle_ == RTLD_DEFAULT)
            return;
        // The copy's C library has a heap of its own, where the client just closed leaves its
        // memory free but still the process's.
        if (auto trim = reinterpret_cast<int (*)(std::size_t)>(::dlsym(handle_, "malloc_trim")))
            trim(0);
        // The pages of the library files that this copy mapped again are the page cache's, but
        // they count as the process's as long as this copy maps them.
        platform::dropLoadedFilePages(loadedFiles(handle_));
    }

    bool terminationSafe() override
    {
        // Without a JACK client (no server at initialisation, or a library without JACK) nothing
        // can hang; the other host interfaces release their devices on their own.
        if (pa_.hostApiIndex(paJACK) < 0)
            return true;
        if (!jack_.complete())
            return false; // cannot tell: leave it rather than risk the abort
        {
            std::lock_guard lock(watchMutex_);
            // The server of the start is there and still holds the copy's client: told by JACK's
            // files alone, so that no client comes and goes beside the copy's own.
            if (clientFiles_)
                return jackServer_.check() == JackServerWatch::State::running && jackServer_.holdsClient(ownClient_);
        }
        // A server whose files cannot be read (another folder, another JACK): asked through a
        // client of its own, as nothing else can tell.
        const char* clientName = nullptr;
        if (jack_.portaudioClientName(&clientName) != paNoError || clientName == nullptr)
            return false;
        // The name lies in the client's shared memory, which the probe's open unmaps when it
        // closes the clients of a server that has gone.
        const std::string name = clientName;
        // A probe can fail once on a busy machine (seen on two busy processors with a server
        // that ran), and a stop skipped on a server that runs restarts the library for nothing:
        // the server counts as gone only when three probes 20 ms apart all say so.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (serverKnows(name))
                return true;
        }
        return false;
    }

    std::vector<bool> presentDevices() override
    {
        const PaDeviceIndex count = pa_.deviceCount();
        std::vector<bool> present(count > 0 ? static_cast<std::size_t>(count) : 0, true);
        const PaHostApiIndex jackApi = pa_.hostApiIndex(paJACK);
        bool jackListed = false;
        for (PaDeviceIndex device = 0; device < count; ++device) {
            const PaDeviceInfo* info = pa_.deviceInfo(device);
            if (info == nullptr || info->name == nullptr)
                continue;
            if (jackApi >= 0 && info->hostApi == jackApi) {
                jackListed = true;
                continue;
            }
            const PaHostApiInfo* hostApi = pa_.hostApiInfo(info->hostApi);
            if (hostApi == nullptr || hostApi->type != paALSA)
                continue;
            if (const auto hardware = alsaHardwareAddress(info->name))
                present[static_cast<std::size_t>(device)] = alsaHardwarePresent(hardware->first, hardware->second);
        }
        if (jackListed)
            markJackClients(present, jackApi);
        return present;
    }

private:
    // The library lists every JACK client that has ports as a device named after it. Such a
    // device is gone when the server has gone (told by its socket alone, see JackServerWatch), or
    // when the server that runs no longer holds a client of that name (told by the client's file).
    // No JACK call is made: a client of our own that came and went for the check (as one did
    // twice a second) makes the server notify every client of its arrival and departure, and
    // JACK closes a client by cancelling its notification thread wherever it is: cancelled while
    // it handled another client's arrival or departure, it left the library's lock for those
    // held for good, so that the copy's own client, at the next arrival or departure, never
    // answered the server again, which then waited two seconds on it for each of its
    // notifications, and new clients, other programs' too, could not start for minutes. A server
    // whose files cannot be read, or that does not hold this copy's own client (which happens
    // only when something is wrong with the server or the copy, and is then the streams'
    // watchdog's to find), concludes nothing: a device wrongly dropped would make the rows lose
    // their choice.
    void markJackClients(std::vector<bool>& present, PaHostApiIndex jackApi)
    {
        const auto markJack = [&](auto isGone) {
            for (std::size_t device = 0; device < present.size(); ++device) {
                const PaDeviceInfo* info = pa_.deviceInfo(static_cast<PaDeviceIndex>(device));
                if (info != nullptr && info->name != nullptr && info->hostApi == jackApi && isGone(info->name))
                    present[device] = false;
            }
        };
        std::lock_guard lock(watchMutex_);
        switch (jackServer_.check()) {
        case JackServerWatch::State::unknown: return; // cannot tell: listed as before
        case JackServerWatch::State::gone: markJack([](const char*) { return true; }); return;
        case JackServerWatch::State::running: break;
        }
        const std::set<std::string> held = jackServer_.clients();
        if (!clientFiles_ || !held.contains(JackServerWatch::fileName(ownClient_)))
            return;
        markJack([&](const char* name) { return !held.contains(JackServerWatch::fileName(name)); });
    }

    // Watches the server that the initialisation found (request thread): its socket and, when
    // the file of the copy's own client is where JACK keeps it, its clients' files.
    void watchServer()
    {
        const char* clientName = nullptr;
        const bool named = jack_.portaudioClientName != nullptr && jack_.portaudioClientName(&clientName) == paNoError
            && clientName != nullptr;
        if (named)
            noteOwnClient(clientName);
        std::lock_guard lock(watchMutex_);
        jackServer_.begin(JackServerWatch::defaultSocketPath(), JackServerWatch::defaultClientFilePrefix());
        ownClient_ = named ? clientName : "";
        clientFiles_
            = named && jackServer_.check() == JackServerWatch::State::running && jackServer_.holdsClient(ownClient_);
    }
    void endWatch()
    {
        std::lock_guard lock(watchMutex_);
        jackServer_.end();
        clientFiles_ = false;
        ownClient_.clear();
    }

public:
    bool serverStillThere() override
    {
        {
            std::lock_guard lock(watchMutex_);
            if (const JackServerWatch::State state = jackServer_.check(); state != JackServerWatch::State::unknown)
                return state == JackServerWatch::State::running;
        }
        // Nothing watched yet: an initialisation waits on the server its client joins.
        return initializing_.load() && JackServerWatch::listening(JackServerWatch::defaultSocketPath());
    }

    bool serverHoldsClient() override
    {
        std::lock_guard lock(watchMutex_);
        return clientFiles_ && jackServer_.check() == JackServerWatch::State::running
            && jackServer_.holdsClient(ownClient_);
    }

    bool serverArrived() override
    {
        // An initialisation that found a JACK server watches it (and its loss is the streams' to
        // find); only one that found none can have missed one.
        if (depth_ > 0 && pa_.hostApiIndex(paJACK) >= 0)
            return false;
        // Asked by the socket alone, as the presence check does: no client comes and goes for it.
        // Each server's socket is worth one new initialisation: one that the library cannot reach
        // (another user's, say) is not tried twice a second.
        const std::string path = JackServerWatch::defaultSocketPath();
        struct stat socketFile { };
        if (::stat(path.c_str(), &socketFile) != 0 || socketFile.st_ino == triedSocket_
            || !JackServerWatch::listening(path))
            return false;
        triedSocket_ = socketFile.st_ino;
        return true;
    }

    std::vector<std::string> arrivedClients() override
    {
        std::vector<std::string> arrived;
        {
            std::lock_guard lock(watchMutex_);
            if (!clientFiles_ || jackServer_.check() != JackServerWatch::State::running)
                return {};
            arrived = jackServer_.arrivedClients();
        }
        std::erase_if(arrived, isOwnClient);
        return arrived;
    }

    bool clientsUnconfirmed() override
    {
        std::lock_guard lock(watchMutex_);
        return clientFiles_ && jackServer_.clientsUnconfirmed();
    }

    bool holdsJackClient(const std::string& name) override
    {
        std::lock_guard lock(watchMutex_);
        switch (jackServer_.check()) {
        case JackServerWatch::State::unknown: return true;
        case JackServerWatch::State::gone: return false;
        case JackServerWatch::State::running: break;
        }
        return !clientFiles_ || jackServer_.holdsClient(name);
    }

private:
    // Whether the server of the start is still there, as its socket tells; false when it cannot
    // tell.
    bool serverRuns()
    {
        std::lock_guard lock(watchMutex_);
        return jackServer_.check() == JackServerWatch::State::running;
    }

    // Whether a server answers and still knows the client of that name (one that was restarted
    // meanwhile does not; no server answering means the client's server has gone).
    bool serverKnows(const std::string& name)
    {
        int status = 0;
        void* probe = jack_.clientOpen(probeClientName, jackNoStartServer, &status);
        if (probe == nullptr)
            return false;
        char* uuid = jack_.uuidForName(probe, name.c_str());
        const bool known = uuid != nullptr;
        if (uuid != nullptr)
            jack_.free(uuid);
        jack_.clientClose(probe);
        return known;
    }

    void* handle_;
    PortaudioFunctions pa_;
    JackCheckFunctions jack_;
    std::string clientName_;
    int depth_ = 0; // nested initialisations now (request thread only)
    std::atomic<bool> initializing_{false}; // an initialisation runs now
    ino_t triedSocket_ = 0; // the server socket of the latest serverArrived (request thread only)
    // The server of the outermost initialisation: the request thread watches it, and a thread
    // that lets a given-up copy go asks it too.
    std::mutex watchMutex_;
    JackServerWatch jackServer_; // guarded by watchMutex_
    std::string ownClient_; // the copy's JACK client; guarded by watchMutex_
    bool clientFiles_ = false; // the server's client files name it; guarded by watchMutex_
};

} // namespace

std::vector<bool> PortaudioLibrary::presentDevices()
{
    const PaDeviceIndex count = deviceCount();
    return std::vector<bool>(count > 0 ? static_cast<std::size_t>(count) : 0, true);
}

namespace {

// Fresh copies loaded so far; names their JACK clients.
std::atomic<int> copiesLoaded{0};

// Every fresh copy, kept reachable for the rest of the process and never destroyed: a given-up
// copy may still be in use by a request thread that hangs in it, also during the exit.
std::vector<PortaudioLibrary*>& keptCopies()
{
    static auto* copies = new std::vector<PortaudioLibrary*>();
    return *copies;
}
std::mutex keptCopiesMutex;

} // namespace

namespace {

// Looked up at start-up, so that no audio thread does it.
const auto ownCtypeInit = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "__ctype_init"));

} // namespace

void PortaudioLibrary::prepareCallbackThread() noexcept
{
    thread_local bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    if (ownCtypeInit != nullptr)
        ownCtypeInit();
}

bool PortaudioLibrary::isProgramClient(const std::string& name)
{
    return isOwnClient(name);
}

PortaudioLibrary& PortaudioLibrary::system()
{
    static NamespacePortaudioLibrary library(RTLD_DEFAULT, PortaudioFunctions::linked());
    return library;
}

namespace {

// A copy of PortAudio and the libraries under it in a namespace of its own, its JACK client
// named `clientName`; null with the reason in `error`.
PortaudioLibrary* loadCopy(std::string clientName, std::string& error)
{
    void* handle = ::dlmopen(LM_ID_NEWLM, "libportaudio.so.2", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        error = text != nullptr ? text : "dlmopen failed";
        return nullptr;
    }
    PortaudioFunctions functions;
    if (!functions.resolve(handle)) {
        error = "the loaded PortAudio lacks an entry point";
        return nullptr; // the handle stays: a half-loaded namespace is not worth the risk of unloading
    }
    auto* copy = new NamespacePortaudioLibrary(handle, functions, std::move(clientName));
    std::lock_guard lock(keptCopiesMutex);
    keptCopies().push_back(copy);
    return copy;
}

std::atomic<int> listingCopiesLoaded{0};

} // namespace

PortaudioLibrary* PortaudioLibrary::loadFreshCopy(std::string& error)
{
    // A JACK client of its own name: JACK wakes a client's process thread through a futex in
    // shared memory named after the server and the client, so a fresh copy under the old name
    // would wake the given-up copy's thread when the server comes back, and that copy then tears
    // its dead client down and aborts on the failure.
    return loadCopy(fmt::format("Zozuzori-{}", copiesLoaded.fetch_add(1) + 1), error);
}

PortaudioLibrary* PortaudioLibrary::loadListingCopy(std::string& error)
{
    // Named apart from the copies that play, and from an earlier listing copy that was given up,
    // for the same reason as a fresh copy.
    const int number = listingCopiesLoaded.fetch_add(1) + 1;
    return loadCopy(number == 1 ? std::string("Zozuzori-list") : fmt::format("Zozuzori-list-{}", number), error);
}

PaError initializeSurvivingAbort(PortaudioLibrary& library, bool& aborted)
{
    PaError error = paInternalError;
    auto initialize = [&library, &error] { error = library.initialize(); };
    aborted = !platform::runTrappingAbort(initialize);
    return aborted ? paInternalError : error;
}

PaError terminateSurvivingAbort(PortaudioLibrary& library, bool& aborted)
{
    PaError error = paInternalError;
    auto terminate = [&library, &error] { error = library.terminate(); };
    aborted = !platform::runTrappingAbort(terminate);
    return aborted ? paInternalError : error;
}
