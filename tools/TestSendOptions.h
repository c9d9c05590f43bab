#pragma once

#include "tools/FaultInjector.h"
#include "tools/ProgramMaterial.h"
#include "tools/TestStream.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zoztools {

// What zozuzori-testsend is asked to do, with its defaults.
struct TestSendOptions {
    TestStreamOptions stream;
    ProgramMaterial::Kind kind = ProgramMaterial::Kind::sine;
    std::string wavPath; // empty: the program material of `kind`
    std::array<double, 3> frequencies_hz = {997.0, 1499.0, 3001.0};
    std::string host = "127.0.0.1";
    std::string port = "8854";
    int ttl = 1;
    double seconds = 10.0; // 0: until the source ends, or for ever
    bool fast = false;
    FaultSettings faults = {.delay_ms = 50.0};
    bool firstRowOnly = false; // damage only the first recovery packet of each block
    double restartAt_s = -1.0; // negative: no restart
    double restartShift_s = 0.0;
    std::optional<std::uint32_t> restartTo;
    std::string logPath;
    bool help = false;
};

// The options text of --help.
extern const char* const testSendHelp;

// The command line (argv[0] is the program). A value that is not wholly a number of its kind, an
// unknown option, a stray argument, a missing value, a malformed key or ancillary bytes give no
// options and the reason in `error`: a typing error must not send a stream nobody asked for.
// Repeated options take the last value, as do the source kinds (--sine, --silence, --noise,
// --varied).
std::optional<TestSendOptions> parseTestSendOptions(int argc, const char* const* argv, std::string& error);

} // namespace zoztools
