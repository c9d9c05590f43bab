#pragma once

// Subnormal handling of the calling thread's floating-point unit. The process flushes subnormals
// to zero (they cost a hundred cycles each in the filters); the codec's prediction must keep
// them, because the sender's does and one flushed value makes the two predictors part for good.
// The mode is per thread: set it on the thread that computes.
namespace platform {

// Flush-to-zero and denormals-are-zero on (x86-64: MXCSR; AArch64: FPCR.FZ).
void flushSubnormals() noexcept;
// Both off: subnormal operands and results are kept.
void keepSubnormals() noexcept;
// True when results are flushed.
bool subnormalsFlushed() noexcept;

// Keeps subnormals for its lifetime and then restores the mode it found.
class SubnormalsKept {
public:
    SubnormalsKept() noexcept;
    ~SubnormalsKept();
    SubnormalsKept(const SubnormalsKept&) = delete;
    SubnormalsKept& operator=(const SubnormalsKept&) = delete;

private:
    unsigned long long saved_;
};

} // namespace platform
