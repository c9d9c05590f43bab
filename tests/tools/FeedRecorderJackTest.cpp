// The feed recorder against a JACK server of the test's own (dummy driver): where the recording
// splices, because a feed or the recorder missed a period, the recorder says so at that place.
#include "tools/feedcheck/FeedRecorder.h"

#include "tests/support/JackServer.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

template <typename Condition> bool waitFor(Condition condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A client that plays a ramp on one port (sample n is (n mod 4096) / 4096, exact in a float), so
// that every sample the recording lost or repeated shows, and that sleeps through three periods
// of one cycle when asked to: the server goes on without it meanwhile.
class StallingFeed {
public:
    bool open(const std::string& server)
    {
        client_ = jack_client_open(
            "zoztest-ramp", static_cast<jack_options_t>(JackNoStartServer | JackServerName), nullptr, server.c_str());
        if (client_ == nullptr)
            return false;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        periodSeconds_ = static_cast<double>(jack_get_buffer_size(client_)) / jack_get_sample_rate(client_);
        jack_set_process_callback(client_, &StallingFeed::process, this);
        return port_ != nullptr && jack_activate(client_) == 0
            && jack_connect(client_, jack_port_name(port_), "system:playback_1") == 0;
    }
    ~StallingFeed()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
    }
    void stallOnce() { stall_ = true; }
    double periodSeconds() const { return periodSeconds_; }

private:
    static int process(jack_nframes_t frames, void* self)
    {
        auto& f = *static_cast<StallingFeed*>(self);
        auto* out = static_cast<float*>(jack_port_get_buffer(f.port_, frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
            out[i] = static_cast<float>(f.next_++ % 4096) / 4096.0f;
        if (f.stall_.exchange(false))
            std::this_thread::sleep_for(std::chrono::duration<double>(3 * f.periodSeconds_));
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    double periodSeconds_ = 0.0;
    std::atomic<bool> stall_{false};
    std::uint64_t next_ = 0;
};

// The samples at which the ramp does not go on by one step from the sample before.
std::vector<std::uint64_t> splices(const std::vector<float>& recording, std::uint64_t from)
{
    std::vector<std::uint64_t> found;
    for (std::uint64_t i = from + 1; i < recording.size(); ++i) {
        const float expected = recording[i - 1] == 4095.0f / 4096.0f ? 0.0f : recording[i - 1] + 1.0f / 4096.0f;
        if (recording[i] != expected)
            found.push_back(i);
    }
    return found;
}

TEST(FeedRecorderJackTest, EverySpliceOfTheRecordingLiesAtACycleTheRecorderMetLate)
{
    if (!zoztest::JackServer::installed()) {
        if (zoztest::jackRequired())
            FAIL() << zoztest::noJackMessage;
        GTEST_SKIP() << zoztest::noJackMessage;
    }
    zoztest::TemporaryFolder folder;
    zoztest::JackServer server("zoztest-rec-" + std::to_string(::getpid()), folder.path() + "/jackd.out");
    server.runLikeAStation(1024);
    ASSERT_TRUE(server.start()) << server.describe();
    StallingFeed feed;
    ASSERT_TRUE(feed.open(server.name())) << server.describe();
    zoztools::FeedRecorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.start(server.name(), "system:playback_1", 6.0, 10.0, error)) << error;
    ASSERT_TRUE(waitFor([&] { return !recorder.events().empty(); }, 10s)) << server.describe();
    const std::uint64_t rate = recorder.sampleRate_hz();
    // The ramp is recorded from a period after the recorder followed the feed on.
    const auto period = static_cast<std::uint64_t>(std::lround(feed.periodSeconds() * static_cast<double>(rate)));
    const std::uint64_t from = recorder.events().front().sample + 2 * period;
    std::this_thread::sleep_for(500ms);
    // Eight stalls, for five splices at least: a stall can cost the feed no period where the server
    // itself runs late at that moment (seen under AddressSanitizer on two loaded processors: four
    // splices for five stalls, the server's own driver two periods late in the run).
    for (int stall = 0; stall < 8; ++stall) {
        feed.stallOnce();
        std::this_thread::sleep_for(400ms);
    }
    ASSERT_TRUE(waitFor([&] { return recorder.recordedSamples() >= 6 * rate; }, 20s));
    recorder.stop();

    std::vector<std::uint64_t> spliced = splices(recorder.samples(), from);
    // Until the ramp reaches the recording every sample is a splice: a few periods after the
    // recorder followed the feed on, on a busy machine many more (seen: 19 periods). That stretch
    // is not judged.
    std::size_t beforeRamp = 0;
    while (beforeRamp < spliced.size() && spliced[beforeRamp] == from + 1 + beforeRamp)
        ++beforeRamp;
    const std::uint64_t rampFrom = from + beforeRamp;
    spliced.erase(spliced.begin(), spliced.begin() + static_cast<std::ptrdiff_t>(beforeRamp));
    const std::vector<std::uint64_t> late = recorder.lateCycles();
    const std::vector<std::uint64_t> noticed = recorder.xruns();
    auto describe = [&] {
        std::string text = "the ramp recorded from "
            + std::to_string(static_cast<double>(rampFrom) / static_cast<double>(rate)) + " s; splices at (s):";
        for (std::size_t i = 0; i < std::min<std::size_t>(spliced.size(), 50); ++i)
            text += " " + std::to_string(static_cast<double>(spliced[i]) / static_cast<double>(rate));
        if (spliced.size() > 50)
            text += " and " + std::to_string(spliced.size() - 50) + " more";
        text += "\ncycles met late at (s):";
        for (std::uint64_t s : late)
            text += " " + std::to_string(static_cast<double>(s) / static_cast<double>(rate));
        text += "\nxruns noticed at (s):";
        for (std::uint64_t s : noticed)
            text += " " + std::to_string(static_cast<double>(s) / static_cast<double>(rate));
        return text + "\n" + server.describe();
    };
    // The stalls cost the feed periods: the recording shows it.
    EXPECT_GE(spliced.size(), 5u) << describe();
    // Each splice lies within two periods of a cycle the recorder met late, wherever the
    // server's notice of it came. Told once, with the first of those that do not.
    std::vector<std::uint64_t> unplaced;
    for (std::uint64_t s : spliced) {
        const bool placed = std::any_of(
            late.begin(), late.end(), [&](std::uint64_t x) { return s + 2 * period >= x && s <= x + 2 * period; });
        if (!placed)
            unplaced.push_back(s);
    }
    std::string firstUnplaced;
    for (std::size_t i = 0; i < std::min<std::size_t>(unplaced.size(), 10); ++i)
        firstUnplaced += " " + std::to_string(static_cast<double>(unplaced[i]) / static_cast<double>(rate));
    EXPECT_TRUE(unplaced.empty()) << unplaced.size()
                                  << " splices with no cycle met late beside them, the first at (s):" << firstUnplaced
                                  << "\n"
                                  << describe();
}

} // namespace
