/*
 * Runs the command-line parser of the test sender on argument lists held in memory and compares
 * the resulting settings, or the refusal, with what is expected. Two parse helpers build the
 * argument array: one hands the error text back for the refusal test, the other reports an
 * unexpected refusal itself. The remaining tests use the second helper, assert that there is a
 * result, and then read its fields. No state is shared between the tests.
 */
#include "tools/TestSendOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zoztools;

namespace {

// Returns the parser's own result untouched, so a refusal arrives as an empty optional with its
// reason in error.
std::optional<TestSendOptions> parse(const std::vector<const char*>& arguments, std::string& error)
{
    // Slot 0 carries the program name, as in main. With no arguments the count is therefore 1, and
    // a list starting with a stray word puts that word in slot 1, where it has to be refused.
    std::vector<const char*> argv{"zozuzori-testsend"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return parseTestSendOptions(static_cast<int>(argv.size()), argv.data(), error);
}

// For lists that should be accepted. The expectation here prints the parser's reason but does not
// stop the test, and the empty optional is still returned, so callers assert on it before
// dereferencing.
std::optional<TestSendOptions> parse(const std::vector<const char*>& arguments)
{
    std::string error;
    auto options = parse(arguments, error);
    EXPECT_TRUE(options) << error;
    return options;
}

// A typing error sends nothing: before, "--seconds abc" sent for ever (0 seconds) and "--k 4x"
// coded with k = 4.
TEST(TestSendOptions, RefusesWhatIsNoValueOfItsOption)
{
    // Several rows sit just past a limit: 4294967296 is 2^32, one more than 32 bits hold, "123" is
    // half a byte short of two hex bytes, and the key has 31 digits instead of 32. The row
    // starting with "--fast" shows that a good option before a bad one does not save the command
    // line.
    const std::vector<std::vector<const char*>> refused = {
        {"--seconds", "abc"},
        {"--seconds", "10s"},
        {"--seconds", ""},
        {"--k", ""},
        {"--seconds"},
        {"--k", "4x"},
        {"--m", "1.5"},
        {"--version", "three"},
        {"--port-number", "8854"},
        {"--drop", "5%"},
        {"--start-timestamp", "4294967296"},
        {"--restart-to", "-1"},
        {"--freq0", "1 kHz"},
        {"stray"},
        {"--fast", "--ancillary", "0g"},
        {"--ancillary", "123"},
        {"--key", "000102030405060708090a0b0c0d0e0"},
    };
    for (const auto& arguments : refused) {
        // Fresh for each row, so a message left by an earlier row cannot satisfy the check that
        // this one gave a reason.
        std::string error;
        std::string shown;
        for (const char* a : arguments)
            shown += std::string(a) + " ";
        EXPECT_FALSE(parse(arguments, error)) << shown;
        EXPECT_FALSE(error.empty()) << shown;
    }
}

TEST(TestSendOptions, NothingGivenIsTheDocumentedDefaults)
{
    const auto o = parse({});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, ProgramMaterial::Kind::sine);
    EXPECT_EQ(o->frequencies_hz, (std::array<double, 3>{997.0, 1499.0, 3001.0}));
    EXPECT_EQ(o->stream.encoder.version, 3);
    EXPECT_EQ(o->stream.encoder.bitrate_kbps, 320u);
    EXPECT_EQ(o->stream.encoder.packetSamples, 408u);
    EXPECT_EQ(o->stream.encoder.outputSampleRate, 192'000u);
    EXPECT_EQ(o->stream.encoder.resetInterval, 96u);
    EXPECT_FALSE(o->firstRowOnly);
    EXPECT_EQ(o->stream.k, 0);
    EXPECT_EQ(o->stream.m, 1);
    EXPECT_FALSE(o->stream.key);
    EXPECT_TRUE(o->stream.auxChannel);
    EXPECT_EQ(o->host, "127.0.0.1");
    EXPECT_EQ(o->port, "8854");
    EXPECT_EQ(o->ttl, 1);
    EXPECT_EQ(o->seconds, 10.0);
    EXPECT_FALSE(o->fast);
    EXPECT_EQ(o->faults.delay_ms, 50.0);
    // Compared with a default-constructed FaultSettings instead of a number, so the default seed
    // may change without touching this test.
    EXPECT_EQ(o->faults.seed, FaultSettings{}.seed);
    // Only the sign is pinned; any negative default passes.
    EXPECT_LT(o->restartAt_s, 0.0);
    EXPECT_FALSE(o->restartTo);
    EXPECT_FALSE(o->help);
}

TEST(TestSendOptions, EveryOptionReachesItsSetting)
{
    // One long command line, so options that disturb each other would show as well. Where the
    // defaults test pins a number, the value given here differs from it, so an option that was
    // accepted but dropped fails. "--seconds=0" covers the joined form of name and value.
    const auto o = parse({"--wav", "a.wav", "--freq0", "440", "--freq1", "1e3", "--freq2", "5000.5", "--no-aux",
        "--version", "2", "--bitrate", "256", "--packet-samples", "0x100", "--output-rate", "176400", "--reset-every",
        "0", "--compact", "--mono", "--time-field", "--level-field", "--start-timestamp", "4294000000", "--ancillary",
        "00fFa5", "--k", "4", "--m", "2", "--key", "000102030405060708090A0B0c0d0e0f", "--host", "::1", "--port",
        "23950", "--ttl", "3", "--seconds=0", "--fast", "--drop", "0.05", "--burst-every", "100", "--burst-length", "7",
        "--reorder", "0.1", "--duplicate", "0.2", "--delay", "0.3", "--delay-ms", "20", "--seed", "42", "--mangle",
        "0.4", "--truncate", "0.5", "--flip", "0.6", "--flip-any", "0.7", "--first-row-only", "--restart-at", "5",
        "--restart-shift", "-2.5", "--restart-to", "123", "--log", "out.log"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->wavPath, "a.wav");
    EXPECT_EQ(o->frequencies_hz, (std::array<double, 3>{440.0, 1000.0, 5000.5}));
    EXPECT_FALSE(o->stream.auxChannel);
    const EncoderSettings& e = o->stream.encoder;
    EXPECT_EQ(e.version, 2);
    EXPECT_EQ(e.bitrate_kbps, 256u);
    EXPECT_EQ(e.packetSamples, 256u) << "numbers in C notation, as before";
    EXPECT_EQ(e.outputSampleRate, 176'400u);
    EXPECT_EQ(e.resetInterval, 0u);
    EXPECT_TRUE(e.compactReset);
    EXPECT_TRUE(e.mono);
    EXPECT_TRUE(o->stream.timeField);
    EXPECT_TRUE(o->stream.levelField);
    // Lies above 2^31, so a conversion through a signed 32-bit integer would not bring it back.
    EXPECT_EQ(e.startTimestamp, 4'294'000'000u);
    EXPECT_EQ(e.ancillary, (std::vector<std::uint8_t>{0x00, 0xff, 0xa5}));
    EXPECT_EQ(o->stream.k, 4);
    EXPECT_EQ(o->stream.m, 2);
    ASSERT_TRUE(o->stream.key);
    // Byte 10 comes from characters 20 and 21 of the text, "0A", which are upper case there while
    // the end of the key is lower case.
    EXPECT_EQ((*o->stream.key)[10], 0x0a);
    EXPECT_EQ(o->host, "::1");
    EXPECT_EQ(o->port, "23950");
    EXPECT_EQ(o->ttl, 3);
    EXPECT_EQ(o->seconds, 0.0);
    EXPECT_TRUE(o->fast);
    const FaultSettings& f = o->faults;
    // Exact comparison of fractions works because the text and the literal both become the nearest
    // double; a detour through float would already fail at 0.05.
    EXPECT_EQ(f.dropProbability, 0.05);
    EXPECT_EQ(f.burstEvery, 100u);
    EXPECT_EQ(f.burstLength, 7u);
    EXPECT_EQ(f.reorderProbability, 0.1);
    EXPECT_EQ(f.duplicateProbability, 0.2);
    EXPECT_EQ(f.delayProbability, 0.3);
    EXPECT_EQ(f.delay_ms, 20.0);
    EXPECT_EQ(f.seed, 42u);
    EXPECT_EQ(f.mangleProbability, 0.4);
    EXPECT_EQ(f.truncateProbability, 0.5);
    EXPECT_EQ(f.flipProbability, 0.6);
    EXPECT_EQ(f.flipAnyProbability, 0.7);
    EXPECT_TRUE(o->firstRowOnly);
    EXPECT_EQ(o->restartAt_s, 5.0);
    EXPECT_EQ(o->restartShift_s, -2.5) << "a negative value is a value, not an option";
    EXPECT_EQ(o->restartTo, 123u);
    EXPECT_EQ(o->logPath, "out.log");
}

// As with the option parser before: the last of repeated options counts, the source kinds
// included.
TEST(TestSendOptions, TheLastOfRepeatedOptionsCounts)
{
    struct Case {
        std::vector<const char*> arguments;
        ProgramMaterial::Kind kind;
        double seconds;
    };
    using Kind = ProgramMaterial::Kind;
    // Sine is also the default kind, so the third case shows that naming it undoes an earlier
    // "--silence" and "--noise", and that the second "--seconds" replaces 3 with 4.
    for (const Case& c : {Case{{"--noise"}, Kind::noise, 10.0}, Case{{"--varied", "--silence"}, Kind::silence, 10.0},
             Case{{"--silence", "--seconds", "3", "--noise", "--sine", "--seconds", "4"}, Kind::sine, 4.0},
             Case{{"--sine", "--varied"}, Kind::varied, 10.0}}) {
        const auto o = parse(c.arguments);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->kind, c.kind);
        EXPECT_EQ(o->seconds, c.seconds);
    }
    // A request for help is a successful parse with a flag set, not an error.
    const auto o = parse({"--help"});
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->help);
}

} // namespace
