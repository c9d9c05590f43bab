// Measures the FFT plans of every transform size the decoder uses and writes them as a wisdom file,
// which the decoder reads at start-up instead of measuring (or settling for estimated plans).
// Run where the decoder runs: the fastest plan depends on the processor.
//   zozuzori-fft-wisdom <file>      (install: /etc/zozuzori/fftw.wisdom)
#include "dsp/RealFft.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <wisdom file>\n", argv[0]);
        return 2;
    }
    try {
        // The largest transform of the decoder: 32,768 points (the 8,192 modulator's peak limiter
        // and the tilt design); larger sizes would cost seconds of measuring for nothing.
        constexpr int highestOrder = 15;
        if (!RealFft::writeWisdom(argv[1], highestOrder)) {
            std::fprintf(stderr, "%s: cannot write the FFT wisdom to %s\n", argv[0], argv[1]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
