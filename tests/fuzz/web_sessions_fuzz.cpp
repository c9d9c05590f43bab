// Fuzzes the session table with sequences of requests from many clients (tests/web/SessionSequence.h,
// which the sequence test of tests/web plays from seeded generators): each three bytes of input are
// one request or event. A step after which the table's invariant does not hold ends the run as a
// finding, as does any read past its tables (AddressSanitizer).
#include "tests/web/SessionSequence.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    webtest::SessionSequence sequence;
    const std::string broken = sequence.play(std::span<const std::uint8_t>(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "session table invariant broken %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
