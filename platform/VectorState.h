#pragma once

namespace platform {

// Clears the upper halves of the wide vector registers after a call into a library that may
// have used them (ISA-L picks its 256- and 512-bit routines at run time). Left dirty, every
// later SSE instruction of the thread pays a transition penalty, for the rest of the thread's
// life: the processing thread was measured 2.2 times slower after the first rebuilt packet.
// Nothing on processors without wide vectors.
void clearUpperVectorState() noexcept;

// Whether this processor runs code built for x86-64-v3 (AVX2, FMA, BMI1/2 and the rest of the
// level), for the kernels built twice and chosen at start-up. Safe before static initialisation
// is over. False on other architectures.
bool x86_64v3Supported() noexcept;

// True when the processor runs x86-64-v4 code (AVX-512 with 256-bit forms and 32 registers).
bool x86_64v4Supported() noexcept;

} // namespace platform
