#include "soundcard/SoundcardEnumerator.h"

#include "foundation/InstanceConfig.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/soundcard/SoundcardTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zoztest::ScriptedPortaudio;

// The machine's load over 1, 5 and 15 minutes, for a failure that depends on a thread's timing.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

class SoundcardEnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override { wrapper.start(&config); }

    std::vector<std::pair<int, std::string>> list(int direction)
    {
        std::vector<SoundcardEntry> entries{{99, "stale", "stale"}};
        SoundcardEnumerator(&config, wrapper).listSoundcards(entries, direction);
        std::vector<std::pair<int, std::string>> result;
        for (const SoundcardEntry& e : entries) {
            EXPECT_EQ(e.name, e.label);
            result.emplace_back(e.value, e.label);
        }
        return result;
    }

    ZozuzoriInstanceConfig config; // 192,000 Hz
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    ScriptedPortaudio library;
    PortaudioWrapper wrapper{library};
};

TEST_F(SoundcardEnumeratorTest, ListsTheDevicesThatTakeFloatSamplesAtTheOutputRateInEachDirection)
{
    const int alsa = library.addHostApi("ALSA", paALSA);
    const int oss = library.addHostApi("OSS", paOSS);
    const int jack = library.addHostApi("JACK Audio Connection Kit", paJACK);
    library.addDevice({"HDA Intel PCH: ALC892 Analog (hw:0,0)", alsa, 2, 2}); // 0
    library.addDevice({"HDA Intel PCH: HDMI 0 (hw:0,3)", alsa, 0, 8}); // 1: output only
    library.addDevice({"USB Audio CODEC: - (hw:1,0)", alsa, 2, 2, 48000.0, 0.04, 0.08, false}); // 2: no 192 kHz
    library.addDevice({"/dev/dsp", oss, 2, 2}); // 3: legacy, hidden while others exist
    library.addDevice({"system", jack, 2, 2}); // 4
    library.addDevice({"capture only (hw:2,0)", alsa, 2, 0}); // 5

    EXPECT_EQ(list(SoundcardEnumerator::output),
        (std::vector<std::pair<int, std::string>>{{0, "HDA Intel PCH: ALC892 Analog (hw:0,0) (ALSA)"},
            {1, "HDA Intel PCH: HDMI 0 (hw:0,3) (ALSA)"}, {4, "system (JACK Audio Connection Kit)"}}));
    EXPECT_EQ(list(SoundcardEnumerator::input),
        (std::vector<std::pair<int, std::string>>{{0, "HDA Intel PCH: ALC892 Analog (hw:0,0) (ALSA)"},
            {4, "system (JACK Audio Connection Kit)"}, {5, "capture only (hw:2,0) (ALSA)"}}));
    EXPECT_TRUE(list(2).empty()) << "no third direction";
}

TEST_F(SoundcardEnumeratorTest, LegacyDevicesAreListedWhereThereIsNothingElse)
{
    const int oss = library.addHostApi("OSS", paOSS);
    library.addDevice({"/dev/dsp", oss, 2, 2});
    library.addDevice({"/dev/dsp1", oss, 0, 2});
    EXPECT_EQ(list(SoundcardEnumerator::output),
        (std::vector<std::pair<int, std::string>>{{0, "/dev/dsp (OSS)"}, {1, "/dev/dsp1 (OSS)"}}));
    EXPECT_EQ(SoundcardEnumerator(&config, wrapper).findDefaultOutputDevice(), 0);
}

TEST_F(SoundcardEnumeratorTest, DevicesTheLibraryCannotDescribeAreSkippedWithAWarning)
{
    const int jack = library.addHostApi("JACK Audio Connection Kit", paJACK);
    library.addDevice({"orphan", 5}); // its host interface does not exist
    library.addDevice({"system", jack});
    EXPECT_EQ(list(SoundcardEnumerator::output),
        (std::vector<std::pair<int, std::string>>{{1, "system (JACK Audio Connection Kit)"}}));
    config.logger.shutdown();
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"Unknown host api 5 for device 0"});
}

// The library lists its devices only when it starts afresh, which it cannot while a stream plays:
// a device that has gone since (its sound server ended, a client of it left, its card was
// unplugged) leaves the list the operator chooses from once the request thread has found it gone,
// within its check's period and without a new listing, so the other devices keep their numbers.
// It comes back when it is there again. deviceListChanges, which the pages watch, tells both.
TEST_F(SoundcardEnumeratorTest, ADeviceThatHasGoneLeavesTheListWithinOneCheckAndComesBack)
{
    const int alsa = library.addHostApi("ALSA", paALSA);
    const int jack = library.addHostApi("JACK Audio Connection Kit", paJACK);
    library.addDevice({"HDA Intel PCH: ALC892 Analog (hw:0,0)", alsa, 2, 2}); // 0
    library.addDevice({"system", jack, 2, 2}); // 1
    library.addDevice({"recorder", jack, 0, 2}); // 2
    const std::vector<std::pair<int, std::string>> all{{0, "HDA Intel PCH: ALC892 Analog (hw:0,0) (ALSA)"},
        {1, "system (JACK Audio Connection Kit)"}, {2, "recorder (JACK Audio Connection Kit)"}};
    ASSERT_EQ(list(SoundcardEnumerator::output), all);
    const std::uint64_t scans = wrapper.deviceScans();
    const auto waitForChange = [&] {
        const std::uint64_t before = wrapper.deviceListChanges();
        const auto from = std::chrono::steady_clock::now();
        EXPECT_TRUE(zoztest::eventually([&] { return wrapper.deviceListChanges() != before; }, 10s));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        // One period of the check (0.5 s), and a second for a thread woken late on a busy machine.
        EXPECT_LE(seconds, 1.5) << "load average " << loadAverage();
    };

    library.setGone(1, true);
    library.setGone(2, true);
    waitForChange();
    EXPECT_EQ(list(SoundcardEnumerator::output),
        (std::vector<std::pair<int, std::string>>{{0, "HDA Intel PCH: ALC892 Analog (hw:0,0) (ALSA)"}}));
    EXPECT_FALSE(wrapper.devicePresent(1));
    EXPECT_TRUE(wrapper.devicePresent(0));
    EXPECT_EQ(wrapper.deviceScans(), scans);

    library.setGone(2, false);
    waitForChange();
    EXPECT_EQ(list(SoundcardEnumerator::output),
        (std::vector<std::pair<int, std::string>>{
            {0, "HDA Intel PCH: ALC892 Analog (hw:0,0) (ALSA)"}, {2, "recorder (JACK Audio Connection Kit)"}}));
    config.logger.shutdown();
    EXPECT_EQ(zoztest::messagesWithAnyOf(*capture, {"Sound devices"}),
        (std::vector<std::string>{"Sound devices no longer there: #1 \"system\", #2 \"recorder\"",
            "Sound devices there again: #2 \"recorder\""}));
}

struct DefaultCase {
    const char* name;
    int libraryDefault;
    bool firstUsable; // device 0 accepts the format
    int expected;
    const char* warning; // logged, or ""
};

void PrintTo(const DefaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class DefaultOutputCases : public SoundcardEnumeratorTest, public ::testing::WithParamInterface<DefaultCase> { };

TEST_P(DefaultOutputCases, PrefersTheLibrarysDefaultWhenItIsUsable)
{
    const DefaultCase& c = GetParam();
    const int alsa = library.addHostApi("ALSA", paALSA);
    library.addDevice({"first (hw:0,0)", alsa, 2, 2, 192000.0, 0.04, 0.08, c.firstUsable}); // 0
    library.addDevice({"microphone (hw:1,0)", alsa, 2, 0}); // 1: no output
    library.addDevice({"second (hw:2,0)", alsa, 0, 2}); // 2
    library.addDevice({"third (hw:3,0)", alsa, 0, 2}); // 3
    library.setDefaultOutputDevice(c.libraryDefault);
    EXPECT_EQ(SoundcardEnumerator(&config, wrapper).findDefaultOutputDevice(), c.expected);
    config.logger.shutdown();
    if (*c.warning != 0)
        EXPECT_EQ(capture->messages(), std::vector<std::string>{c.warning});
    else
        EXPECT_TRUE(capture->messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Choices, DefaultOutputCases,
    ::testing::Values(DefaultCase{"usableDefault", 3, true, 3, ""},
        // A library without a default device is not a device to warn about.
        DefaultCase{"noDefault", paNoDevice, true, 0, ""}, DefaultCase{"defaultWithoutOutput", 1, true, 0, ""},
        DefaultCase{"firstRefusesTheRate", paNoDevice, false, 2, ""}),
    [](const ::testing::TestParamInfo<DefaultCase>& info) { return std::string(info.param.name); });

TEST_F(SoundcardEnumeratorTest, NoUsableOutputDeviceGivesMinusOne)
{
    const int alsa = library.addHostApi("ALSA", paALSA);
    library.addDevice({"microphone (hw:1,0)", alsa, 2, 0});
    library.setDefaultOutputDevice(0);
    EXPECT_EQ(SoundcardEnumerator(&config, wrapper).findDefaultOutputDevice(), -1);
}

std::vector<std::string> sorted(std::vector<std::string> labels)
{
    std::vector<OptionEntry> entries;
    for (std::size_t i = 0; i < labels.size(); ++i)
        entries.push_back(OptionEntry{static_cast<std::int32_t>(i), labels[i].c_str(), labels[i].c_str()});
    sortSoundcardList(entries.data(), static_cast<int>(entries.size()));
    std::vector<std::string> result;
    for (const OptionEntry& e : entries) {
        // Whole entries move: value and both texts stay together.
        EXPECT_EQ(std::string(e.label), labels[static_cast<std::size_t>(e.value)]);
        EXPECT_EQ(std::string(e.name), labels[static_cast<std::size_t>(e.value)]);
        result.emplace_back(e.label);
    }
    return result;
}

struct SortCase {
    const char* name;
    std::vector<std::string> labels;
    std::vector<std::string> expected;
};

void PrintTo(const SortCase& c, std::ostream* os)
{
    *os << c.name;
}

class SortCases : public ::testing::TestWithParam<SortCase> { };

TEST_P(SortCases, OrdersLabelsByTheRewrittenKey)
{
    EXPECT_EQ(sorted(GetParam().labels), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, SortCases,
    ::testing::Values(SortCase{"microsoftFirst", {"Line 1 (MME)", "Microsoft Sound Mapper - Output (MME)"},
                          {"Microsoft Sound Mapper - Output (MME)", "Line 1 (MME)"}},
        // W sorts after M, yet the WASAPI entry of a device comes before its MME entry.
        SortCase{"wasapiBeforeMme",
            {"Speakers (MME)", "Speakers (WASAPI)", "Speakers (DirectSound)", "Speakers (Kernel Streaming)"},
            {"Speakers (WASAPI)", "Speakers (Kernel Streaming)", "Speakers (MME)", "Speakers (DirectSound)"}},
        SortCase{"jackBeforeAlsaBeforeOss",
            {"Card (hw:0,0) (OSS)", "Card (hw:0,0) (ALSA)", "Card (hw:0,0) (JACK Audio Connection Kit)"},
            {"Card (hw:0,0) (JACK Audio Connection Kit)", "Card (hw:0,0) (ALSA)", "Card (hw:0,0) (OSS)"}},
        // ALSA's plug devices resample: every direct device comes first.
        SortCase{"alsaPlugDevicesLast",
            {"default (ALSA)", "pulse (ALSA)", "USB Audio: - (hw:1,0) (ALSA)", "HDA Intel: Analog (hw:0,0) (ALSA)",
                "system (JACK Audio Connection Kit)"},
            {"HDA Intel: Analog (hw:0,0) (ALSA)", "USB Audio: - (hw:1,0) (ALSA)", "system (JACK Audio Connection Kit)",
                "default (ALSA)", "pulse (ALSA)"}},
        SortCase{"emptyHostAfterItsEquals", {"Card (hw:0,0) ()", "Card (hw:0,0) (ALSA)", "Card (hw:0,0) (OSS)"},
            {"Card (hw:0,0) (ALSA)", "Card (hw:0,0) (OSS)", "Card (hw:0,0) ()"}},
        SortCase{"vlcLast", {"Stream (via VLC)", "default (ALSA)", "zzz (hw:9,0) (ALSA)"},
            {"zzz (hw:9,0) (ALSA)", "default (ALSA)", "Stream (via VLC)"}},
        // Labels that differ only after 127 characters have equal keys and keep their order.
        SortCase{"equalKeysKeepTheirOrder", {std::string(130, 'b') + "2", std::string(130, 'b') + "1", "a"},
            {"a", std::string(130, 'b') + "2", std::string(130, 'b') + "1"}},
        SortCase{"one", {"only (ALSA)"}, {"only (ALSA)"}}, SortCase{"none", {}, {}}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

// A JACK client that joins the sound server while a stream is open (the library cannot list anew
// without closing it) is listed through a copy of the library of its own: the lists offer the
// usable outputs that only that copy knows, matched by name (not by number) and numbered after the
// library's own, with nothing of the library in use touched (no initialisation, the stream open,
// no new listing). A later arrival is listed through the same copy and the earlier numbers stay; a
// late device whose client left is dropped; a new listing of the library in use forgets them all.
// With no stream open, an arrival makes the library in use list afresh, and nothing is listed
// beside it.
TEST(LateDeviceTest, AClientThatJoinsWhileAStreamIsOpenIsListedBesideIt)
{
    ZozuzoriInstanceConfig config; // 192,000 Hz
    auto capture = zoztest::attachCapture(config.logger);
    ScriptedPortaudio library;
    const int alsa = library.addHostApi("ALSA", paALSA);
    const int jack = library.addHostApi("JACK Audio Connection Kit", paJACK);
    library.addDevice({"HDA Intel PCH: ALC892 Analog (hw:0,0)", alsa, 2, 2}); // 0
    library.addDevice({"system", jack, 2, 2}); // 1
    // The copy numbers its host interfaces and devices otherwise.
    ScriptedPortaudio beside;
    const int besideJack = beside.addHostApi("JACK Audio Connection Kit", paJACK);
    const int besideAlsa = beside.addHostApi("ALSA", paALSA);
    beside.addDevice({"recorder", besideJack, 0, 2});
    beside.addDevice({"system", besideJack, 2, 2});
    beside.addDevice({"meter", besideJack, 2, 0}); // inputs only: no output
    beside.addDevice({"HDA Intel PCH: ALC892 Analog (hw:0,0)", besideAlsa, 2, 2});
    beside.addDevice({"player", besideJack, 0, 2, 48000.0, 0.04, 0.08, false}); // not at 192 kHz
    int loads = 0;
    PortaudioDeadlines deadlines;
    deadlines.presenceSeconds = 0.02;
    PortaudioWrapper wrapper(library, deadlines, {}, [&](std::string&) -> PortaudioLibrary* {
        ++loads;
        return &beside;
    });
    wrapper.start(&config);
    auto list = [&] {
        std::vector<SoundcardEntry> entries;
        SoundcardEnumerator(&config, wrapper).listSoundcards(entries, SoundcardEnumerator::output);
        std::vector<std::pair<int, std::string>> result;
        for (const SoundcardEntry& e : entries)
            result.emplace_back(e.value, e.label);
        return result;
    };
    PaStream* stream = nullptr;
    PaStreamParameters out{1, 1, paFloat32, 0.05, nullptr};
    ASSERT_EQ(wrapper.openStream(
                  &stream, nullptr, &out, 192000.0, 0, paNoFlag,
                  [](const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void*) {
                      return static_cast<int>(paContinue);
                  },
                  nullptr),
        paNoError);
    const std::uint64_t scans = wrapper.deviceScans();
    const int initialisations = library.initializeCalls.load();
    const std::uint64_t changes = wrapper.deviceListChanges();
    const std::pair<int, std::string> hda{0, "HDA Intel PCH: ALC892 Analog (hw:0,0) (ALSA)"};
    const std::pair<int, std::string> system{1, "system (JACK Audio Connection Kit)"};

    library.clientsArrive({"recorder", "meter", "player"});
    ASSERT_TRUE(zoztest::eventually([&] { return wrapper.lateDevices().size() == 3; }, 10s));
    EXPECT_NE(wrapper.deviceListChanges(), changes);
    EXPECT_EQ(
        list(), (std::vector<std::pair<int, std::string>>{hda, system, {2, "recorder (JACK Audio Connection Kit)"}}));
    ASSERT_TRUE(wrapper.lateDevice(2).has_value());
    EXPECT_EQ(
        wrapper.lateDevice(2)->device.identity, (SoundcardIdentity{"JACK Audio Connection Kit", "recorder", true}));
    EXPECT_FALSE(wrapper.lateDevice(1).has_value()) << "the library's own";
    EXPECT_EQ(beside.initializationDepth(), 0) << "the copy terminated after its listing";
    EXPECT_EQ(library.initializeCalls.load(), initialisations);
    EXPECT_EQ(library.openStreamCount(), 1);
    EXPECT_EQ(wrapper.deviceScans(), scans);

    beside.addDevice({"second", besideJack, 0, 2});
    library.clientsArrive({"second"});
    ASSERT_TRUE(zoztest::eventually([&] { return wrapper.lateDevices().size() == 4; }, 10s));
    EXPECT_EQ(list(),
        (std::vector<std::pair<int, std::string>>{
            hda, system, {2, "recorder (JACK Audio Connection Kit)"}, {5, "second (JACK Audio Connection Kit)"}}));
    EXPECT_EQ(loads, 1) << "one copy for every listing";
    EXPECT_EQ(beside.fullInitializations.load(), 2);

    library.setClientGone("recorder", true);
    ASSERT_TRUE(zoztest::eventually([&] { return !wrapper.lateDevice(2).has_value(); }, 10s));
    EXPECT_EQ(
        list(), (std::vector<std::pair<int, std::string>>{hda, system, {5, "second (JACK Audio Connection Kit)"}}));

    ASSERT_EQ(wrapper.closeStream(stream), paNoError);
    wrapper.reinitialize();
    EXPECT_TRUE(wrapper.lateDevices().empty()) << "a new listing forgets them";
    const std::uint64_t relisted = wrapper.deviceScans();
    library.clientsArrive({"third"});
    EXPECT_TRUE(zoztest::eventually([&] { return wrapper.deviceScans() == relisted + 1; }, 10s));
    std::this_thread::sleep_for(100ms); // several checks
    EXPECT_EQ(beside.fullInitializations.load(), 2) << "nothing listed beside with no stream open";
    wrapper.shutdown();
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("its devices are listed beside the streams that play").size(), 2u);
    EXPECT_EQ(capture->messagesContaining("the sound-card library looks for devices").size(), 1u);
}

} // namespace
