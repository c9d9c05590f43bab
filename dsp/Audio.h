#pragma once

#include <cstddef>
#include <cstdint>

// The processing context a block attaches: a shared scratch block (may be null) and an FFT work
// area (may be null; this project's transforms need none).
struct AudioContext {
    std::byte* scratchBlock = nullptr;
    void* workBuffer = nullptr;
};

// The common base of the frame-based DSP blocks: the FFT framing (order, size, masks, half size,
// hop), the sample rate, the processing context and a small input-history ring that the base
// processing step fills. Its virtual operations, in this order, are the interface of every such
// block: reset (back to the start of a stream), prepare (nothing yet uses it), process (one step
// on `input`).
//
// Framing invariants every user relies on: size = 2^order, sizeMask = size - 1, half = size / 2,
// halfMask = half - 1. The construction values are one fixed set (order 13 with a hop of 1,024,
// not half >> overlapShift); a derived block re-frames in one of two ways:
// - frameFull(order): the whole framing follows the order, hop = half >> overlapShift, the
//   history block 2 (size - hop) and the ring two floats longer, written from its start;
// - frameTransform(order): only order, size, sizeMask, half and halfMask change.
//
// The base allocates nothing, takes no lock and reports nothing. An object is used by its owner's
// thread only.
class Audio {
public:
    // Byte offsets of the two scratch arrays in an attached scratch block: scratchA has room for
    // 65,552 floats before scratchB begins.
    static constexpr std::size_t scratchAOffset = 528'384;
    static constexpr std::size_t scratchBOffset = 790'592;

    Audio() noexcept = default;
    virtual ~Audio() = default;
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    // Back to the start-of-stream state. The base keeps framing, rate, context and ring as they
    // are; a derived reset first calls it and then clears its own running state.
    virtual void reset() noexcept { }
    // Empty in every block.
    virtual void prepare() noexcept { }
    // The base step: appends historyBlock samples of `input` to `ring` in pairs, the write index
    // wrapping at ringLength after every single sample (a pair may straddle the end). Does
    // nothing without an input, a ring or a positive history block.
    virtual void process() noexcept;

    // Attaches a context: the scratch arrays at their fixed offsets in the block (both null
    // without one) and the work area. The framing stays.
    void attachContext(const AudioContext& context) noexcept;

    // The two re-framings described above; an order outside 1 to 16 is taken as the nearest.
    void frameFull(int newOrder) noexcept;
    void frameTransform(int newOrder) noexcept;

    float sampleRate = 0.0f; // Hz; set by the owner
    int overlapShift = 0; // hop = half >> overlapShift in a full re-framing
    int historyBlock = 14'336; // samples the base process appends per call
    int order = 13; // size = 2^order
    void* workBuffer = nullptr;
    float* scratchA = nullptr;
    float* scratchB = nullptr;
    int size = 8'192;
    int hop = 1'024;
    int sizeMask = 8'191;
    int half = 4'096;
    int halfMask = 4'095;
    int ringLength = 14'338; // floats in `ring`
    const float* input = nullptr; // the base process's source
    float* ring = nullptr; // the history ring, ringLength floats, provided by the derived block
    int writeIndex = 0; // 0 to ringLength - 1
};
