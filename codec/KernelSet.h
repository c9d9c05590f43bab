#pragma once

// The instruction sets the hot kernels are built for (the codec's analyses, and the MPX frame step
// and peak limiter, which follow the same choice), chosen once at start-up from what the
// processor has. Every set gives the same results bit for bit: the kernels keep every lane's order
// and rounding and the build contracts nothing into fused multiply-adds; a wider one only does
// more lanes per instruction.
enum class KernelSet {
    baseline, // the build's own target (x86-64: SSE2)
    x86_64_v3, // AVX2 (x86-64 processors that have it)
    x86_64_v4, // AVX-512: the double analysis's 256-bit lanes with 32 registers instead of 16
};

// True when the processor can run `set`.
bool kernelSetSupported(KernelSet set) noexcept;

// Makes `set` the one in use (tests run each; the start-up choice is the widest supported).
// False, and nothing changed, when the processor lacks it. Not while another thread decodes or
// rebuilds MPX.
bool selectKernelSet(KernelSet set) noexcept;

KernelSet activeKernelSet() noexcept;
