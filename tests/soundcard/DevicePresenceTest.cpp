// Whether a listed device is still there, told without the library: ALSA hardware by its device
// node, a JACK server by its request socket.
#include "soundcard/DevicePresence.h"

#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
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

} // namespace
