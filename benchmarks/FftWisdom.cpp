// Every benchmark makes its FFT plans as the installed decoder does: from the measured wisdom (here
// the build tree's). Without the file (moved away, to compare) the plans are estimated.
#include "dsp/RealFft.h"

#include <cstdio>

namespace {

const bool imported = [] {
    const bool ok = RealFft::importWisdom(ZOZ_FFT_WISDOM_FILE);
    std::fprintf(stderr, "FFT plans %s\n", ok ? "from " ZOZ_FFT_WISDOM_FILE : "estimated (no wisdom file)");
    return ok;
}();

} // namespace
