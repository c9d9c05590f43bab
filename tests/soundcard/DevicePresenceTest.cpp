// Whether a listed device is still there, told without the library: ALSA hardware by its device
// node, a JACK server by its request socket and a client of it by the file the server keeps for it.
#include "soundcard/DevicePresence.h"

#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(AlsaHardwareAddressTest, ReadsTheCardAndDeviceOfAHardwareDevicesNameOnly)
{
    using Address = std::optional<std::pair<int, int>>;
    const std::vector<std::pair<std::string, Address>> cases{
        {"HDA Intel PCH: ALC892 Analog (hw:0,0)", std::pair{0, 0}},
        {"HDA Intel PCH: HDMI 0 (hw:0,3)", std::pair{0, 3}},
        {"USB Audio CODEC: - (hw:12,10)", std::pair{12, 10}},
        // A card whose own name holds brackets: the library's address is the last one.
        {"Card (hw:9,9): x (hw:1,2)", std::pair{1, 2}},
        // Plug-layer devices name no card.
        {"default", std::nullopt},
        {"sysdefault", std::nullopt},
        {"dmix", std::nullopt},
        {"system", std::nullopt},
        // Anything but two whole numbers is no address.
        {"x (hw:1)", std::nullopt},
        {"x (hw:a,0)", std::nullopt},
        {"x (hw:1,0x)", std::nullopt},
        {"x (hw:-1,0)", std::nullopt},
        {"x (hw:1,0) ", std::nullopt},
        {"x (hw:,)", std::nullopt},
        {"(hw:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(alsaHardwareAddress(name), expected) << name;
}

TEST(AlsaHardwarePresentTest, APcmDeviceIsThereWhileItsNodeIs)
{
    zoztest::TemporaryFolder dev;
    std::ofstream(dev / "pcmC1D0p").put('x');
    std::ofstream(dev / "pcmC2D3c").put('x');
    EXPECT_TRUE(alsaHardwarePresent(1, 0, dev.path()));
    EXPECT_TRUE(alsaHardwarePresent(2, 3, dev.path())) << "capture only";
    EXPECT_FALSE(alsaHardwarePresent(1, 1, dev.path()));
    EXPECT_FALSE(alsaHardwarePresent(0, 0, dev.path()));
    std::remove((dev / "pcmC1D0p").c_str());
    EXPECT_FALSE(alsaHardwarePresent(1, 0, dev.path())) << "unplugged";
}

// A listening local socket at `path`, as a JACK server keeps one; closed (the file stays, as a
// server that was killed leaves it) or closed and removed (as a server that ends removes it).
class Listener {
public:
    explicit Listener(const std::string& path)
        : path_(path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(fd_, 8) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    void closeAndRemove()
    {
        close();
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

using State = JackServerWatch::State;

TEST(JackServerWatchTest, TheServerOfTheStartIsThereWhileItsSocketHasAListener)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "jack_default_0_0";
    Listener server(path);
    JackServerWatch watch;
    watch.begin(path);
    EXPECT_EQ(watch.check(), State::running);
    // A server that hangs accepts nothing: once its queue is full it is still there, and the
    // check does not wait for it.
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // Once the queue is full the later tries are refused (EAGAIN): that is the hung server.
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        queued.push_back(fd);
    }
    EXPECT_EQ(watch.check(), State::running);
    for (const int fd : queued)
        ::close(fd);
    server.close();
    EXPECT_EQ(watch.check(), State::gone) << "killed: the socket refuses";
}

TEST(JackServerWatchTest, AServerThatEndedIsGoneForGoodEvenWhenAnotherStartsUnderItsName)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "jack_default_0_0";
    JackServerWatch watch;
    {
        Listener server(path);
        watch.begin(path);
        ASSERT_EQ(watch.check(), State::running);
        server.closeAndRemove();
        EXPECT_EQ(watch.check(), State::gone);
    }
    // A new server is another server for the library's client, which belonged to the first.
    Listener restarted(path);
    EXPECT_EQ(watch.check(), State::gone);
    // Until the library starts afresh with it.
    watch.begin(path);
    EXPECT_EQ(watch.check(), State::running);
    watch.end();
    EXPECT_EQ(watch.check(), State::unknown);
}

TEST(JackServerWatchTest, ASocketReplacedBetweenTwoChecksIsAnotherServer)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "jack_default_0_0";
    JackServerWatch watch;
    Listener first(path);
    watch.begin(path);
    ASSERT_EQ(watch.check(), State::running);
    // Bound beside it and moved over it while the first still listens: another socket file, which
    // accepts too.
    Listener second(path + ".new");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(watch.check(), State::gone);
}

TEST(JackServerWatchTest, NoSocketAtTheStartTellsNothing)
{
    zoztest::TemporaryFolder folder;
    JackServerWatch watch;
    watch.begin(folder / "jack_default_0_0");
    EXPECT_EQ(watch.check(), State::unknown);
    // A file that is no socket is no server either.
    std::ofstream(folder / "plain").put('x');
    watch.begin(folder / "plain");
    EXPECT_EQ(watch.check(), State::unknown);
}

// The server keeps a file per client, named after the client with the path separators as '_':
// the client is there while its file is, and nothing is told without a server or client files.
TEST(JackServerWatchTest, AClientIsThereWhileTheServerKeepsItsFile)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "jack_default_0_0";
    const std::string prefix = folder / "jack_sem.0_default_";
    Listener server(path);
    JackServerWatch watch;
    watch.begin(path, prefix);
    ASSERT_EQ(watch.check(), State::running);
    const struct {
        const char* client; // as the library lists it
        const char* file; // the file the server keeps for it, after the prefix
    } cases[] = {
        {"system", "system"},
        {"PortAudio-01", "PortAudio-01"},
        {"Zozuzori-3", "Zozuzori-3"},
        {"a b.c", "a b.c"},
        {"a/b", "a_b"},
        {"x\\y", "x_y"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(watch.holdsClient(c.client)) << c.client << ": no file yet";
        std::ofstream(prefix + c.file).put('x');
        EXPECT_TRUE(watch.holdsClient(c.client)) << c.client;
        EXPECT_FALSE(watch.holdsClient(std::string(c.client) + "-01")) << c.client << ": another client";
        std::remove((prefix + c.file).c_str());
        EXPECT_FALSE(watch.holdsClient(c.client)) << c.client << ": left";
    }
    EXPECT_FALSE(watch.holdsClient("")) << "no name, no client";

    std::ofstream(prefix + "system").put('x');
    JackServerWatch withoutFiles;
    withoutFiles.begin(path);
    EXPECT_FALSE(withoutFiles.holdsClient("system")) << "a watch without client files tells nothing";
    JackServerWatch withoutServer;
    withoutServer.begin(folder / "jack_other_0_0", prefix);
    EXPECT_FALSE(withoutServer.holdsClient("system")) << "no server at the start: nothing is told";
    watch.end();
    EXPECT_FALSE(watch.holdsClient("system")) << "the server forgotten";
}

// A client counts as arrived once the same file was there at two successive looks: one that comes
// and goes between two looks (a port lister polling the server) never counts, not even when it is
// there at every look under a new file; one there when the watch began is no arrival; each is told
// once, and told again when it left and came back. Nothing is told of a server that has gone.
TEST(JackServerWatchTest, AClientThatStaysIsToldOnceAndOneThatComesAndGoesNever)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "jack_default_0_0";
    const std::string prefix = folder / "jack_sem.0_default_";
    Listener server(path);
    std::ofstream(prefix + "system").put('x');
    JackServerWatch watch;
    watch.begin(path, prefix);
    ASSERT_EQ(watch.check(), State::running);
    using Names = std::vector<std::string>;
    EXPECT_EQ(watch.arrivedClients(), Names{}) << "there at the start";
    EXPECT_FALSE(watch.clientsUnconfirmed());

    // A lister seen at one look and gone at the next.
    for (int run = 0; run < 3; ++run) {
        std::ofstream(prefix + "lsp").put('x');
        EXPECT_EQ(watch.arrivedClients(), Names{});
        EXPECT_TRUE(watch.clientsUnconfirmed()) << "seen once: worth a look soon";
        std::remove((prefix + "lsp").c_str());
        EXPECT_EQ(watch.arrivedClients(), Names{});
        EXPECT_FALSE(watch.clientsUnconfirmed());
    }
    // A lister there at every look, each time another client under the same name (another file,
    // made while the previous one still exists, so that it cannot have the same inode).
    std::ofstream(prefix + "lsp").put('x');
    EXPECT_EQ(watch.arrivedClients(), Names{});
    for (int run = 0; run < 3; ++run) {
        std::ofstream(prefix + "lsp.next").put('x');
        ASSERT_EQ(std::rename((prefix + "lsp.next").c_str(), (prefix + "lsp").c_str()), 0);
        EXPECT_EQ(watch.arrivedClients(), Names{}) << "run " << run;
    }
    std::remove((prefix + "lsp").c_str());
    EXPECT_EQ(watch.arrivedClients(), Names{});

    // A client that joins and stays: told at the second look, once.
    std::ofstream(prefix + "recorder").put('x');
    EXPECT_EQ(watch.arrivedClients(), Names{});
    EXPECT_EQ(watch.arrivedClients(), Names{"recorder"});
    EXPECT_FALSE(watch.clientsUnconfirmed());
    EXPECT_EQ(watch.arrivedClients(), Names{});
    // Gone and back: told again.
    std::remove((prefix + "recorder").c_str());
    EXPECT_EQ(watch.arrivedClients(), Names{});
    std::ofstream(prefix + "recorder").put('x');
    EXPECT_EQ(watch.arrivedClients(), Names{});
    EXPECT_EQ(watch.arrivedClients(), Names{"recorder"});
    // The file names of clients with path separators, as the server spells them.
    std::ofstream(prefix + "a_b").put('x');
    EXPECT_EQ(watch.arrivedClients(), Names{});
    EXPECT_EQ(watch.arrivedClients(), Names{"a_b"});

    // Begun anew (the library listed afresh): what is there now is known.
    std::ofstream(prefix + "player").put('x');
    EXPECT_EQ(watch.arrivedClients(), Names{});
    watch.begin(path, prefix);
    EXPECT_EQ(watch.arrivedClients(), Names{});
    EXPECT_EQ(watch.arrivedClients(), Names{}) << "known since the new beginning";

    // A server that has gone tells nothing.
    server.close();
    EXPECT_EQ(watch.check(), State::gone);
    std::ofstream(prefix + "late").put('x');
    EXPECT_EQ(watch.arrivedClients(), Names{});
    EXPECT_EQ(watch.arrivedClients(), Names{});
    JackServerWatch withoutFiles;
    withoutFiles.begin(path);
    EXPECT_EQ(withoutFiles.arrivedClients(), Names{});
}

// What a JACK server does with a client's file: it maps the file while the client is on it (this
// process stands in for the server, being the one that listens on the socket).
class MappedClientFile {
public:
    explicit MappedClientFile(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, 12) != 0) {
            ADD_FAILURE() << "cannot make " << path;
        } else {
            memory_ = ::mmap(nullptr, 12, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory_ == MAP_FAILED)
                memory_ = nullptr;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~MappedClientFile() { unmap(); }
    MappedClientFile(const MappedClientFile&) = delete;
    MappedClientFile& operator=(const MappedClientFile&) = delete;
    void unmap()
    {
        if (memory_ != nullptr)
            ::munmap(memory_, 12);
        memory_ = nullptr;
    }

private:
    void* memory_ = nullptr;
};

// A server that was killed leaves its clients' files, and the next one takes such a file over (the
// same file) when a client of that name joins it: a client is one whose file the server maps, so
// that a file left behind is no client, and a client that comes back under its old name is told
// as an arrival. A file the server maps but that was removed meanwhile is no client either.
TEST(JackServerWatchTest, TheServersClientsAreThoseWhoseFilesItMaps)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "jack_default_0_0";
    const std::string prefix = folder / "jack_sem.0_default_";
    // Left by the server before this one, which was killed with its client "txlink" on it.
    std::ofstream(prefix + "txlink").put('x');
    std::ofstream(prefix + "PortAudio").put('x');
    struct stat left { };
    ASSERT_EQ(::stat((prefix + "txlink").c_str(), &left), 0);
    Listener server(path);
    auto system = std::make_unique<MappedClientFile>(prefix + "system");
    auto decoder = std::make_unique<MappedClientFile>(prefix + "Zozuzori-1");
    JackServerWatch watch;
    watch.begin(path, prefix);
    ASSERT_EQ(watch.check(), State::running);
    using Names = std::vector<std::string>;
    EXPECT_EQ(watch.clients(), (std::set<std::string>{"Zozuzori-1", "system"}));
    EXPECT_TRUE(watch.holdsClient("system"));
    EXPECT_FALSE(watch.holdsClient("txlink")) << "a file left behind is no client";
    EXPECT_FALSE(watch.holdsClient("PortAudio")) << "a file left behind is no client";
    EXPECT_EQ(watch.arrivedClients(), Names{});

    // "txlink" comes back under its name: the server takes its old file over.
    MappedClientFile txlink(prefix + "txlink");
    struct stat taken { };
    ASSERT_EQ(::stat((prefix + "txlink").c_str(), &taken), 0);
    ASSERT_EQ(taken.st_ino, left.st_ino) << "the same file";
    EXPECT_TRUE(watch.holdsClient("txlink"));
    EXPECT_EQ(watch.arrivedClients(), Names{});
    EXPECT_TRUE(watch.clientsUnconfirmed());
    EXPECT_EQ(watch.arrivedClients(), Names{"txlink"});
    EXPECT_EQ(watch.arrivedClients(), Names{}) << "told once";

    // It leaves: the server lets its file go.
    txlink.unmap();
    EXPECT_FALSE(watch.holdsClient("txlink"));
    // A file removed while the server still maps it is a client that is leaving.
    std::remove((prefix + "Zozuzori-1").c_str());
    EXPECT_FALSE(watch.holdsClient("Zozuzori-1"));
    EXPECT_EQ(watch.clients(), std::set<std::string>{"system"});
    // A server that maps none of its files (another kind of server) is judged by its files.
    decoder.reset();
    system.reset();
    EXPECT_TRUE(watch.holdsClient("txlink"));
    EXPECT_TRUE(watch.holdsClient("system"));
}

// The files are named after the server a client of this process reaches (JACK_DEFAULT_SERVER, or
// "default") and the user, or without the user for a server of every user.
TEST(JackServerWatchTest, TheFilesAreNamedAfterTheServerAndTheUser)
{
    const auto keep = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::optional<std::string> server = keep("JACK_DEFAULT_SERVER");
    const std::optional<std::string> promiscuous = keep("JACK_PROMISCUOUS_SERVER");
    const unsigned user = ::geteuid();
    const struct {
        const char* server; // JACK_DEFAULT_SERVER; unset when null
        bool promiscuous;
        std::string socket;
        std::string clients;
    } cases[] = {
        {nullptr, false, fmt::format("/dev/shm/jack_default_{}_0", user),
            fmt::format("/dev/shm/jack_sem.{}_default_", user)},
        {"", false, fmt::format("/dev/shm/jack_default_{}_0", user),
            fmt::format("/dev/shm/jack_sem.{}_default_", user)},
        {"station", false, fmt::format("/dev/shm/jack_station_{}_0", user),
            fmt::format("/dev/shm/jack_sem.{}_station_", user)},
        {"a/b", false, fmt::format("/dev/shm/jack_a_b_{}_0", user), fmt::format("/dev/shm/jack_sem.{}_a_b_", user)},
        {"station", true, "/dev/shm/jack_station_0", "/dev/shm/jack_sem.station_"},
    };
    for (const auto& c : cases) {
        if (c.server != nullptr)
            ::setenv("JACK_DEFAULT_SERVER", c.server, 1);
        else
            ::unsetenv("JACK_DEFAULT_SERVER");
        if (c.promiscuous)
            ::setenv("JACK_PROMISCUOUS_SERVER", "", 1);
        else
            ::unsetenv("JACK_PROMISCUOUS_SERVER");
        const std::string which
            = fmt::format("server {}, promiscuous {}", c.server != nullptr ? c.server : "unset", c.promiscuous);
        EXPECT_EQ(JackServerWatch::defaultSocketPath(), c.socket) << which;
        EXPECT_EQ(JackServerWatch::defaultClientFilePrefix(), c.clients) << which;
    }
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    restore("JACK_DEFAULT_SERVER", server);
    restore("JACK_PROMISCUOUS_SERVER", promiscuous);
}

} // namespace
