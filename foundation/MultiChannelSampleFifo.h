#pragma once

#include "foundation/InstanceConfig.h"
#include "foundation/SampleFifo.h"

#include <atomic>
#include <cstdint>
#include <string>

// The sample FIFO for the modulators' five-channel audio frames: the same counters, rules and
// messages as SampleFifo, counted in frames (one sample of each channel). Storage and caller
// buffers are planar: channel c of frame i lies at c * planeStride + i.
class MultiChannelSampleFifo {
public:
    static constexpr std::uint32_t channelCount = 5;
    static constexpr std::uint32_t capacity = 32'768; // frames
    static constexpr std::uint32_t planeStride = capacity; // floats from one plane to the next

    // `owner` receives the error lines; it outlives the FIFO. All samples start at 0.
    MultiChannelSampleFifo(std::string name, ZozuzoriInstanceConfig* owner);
    MultiChannelSampleFifo(const MultiChannelSampleFifo&) = delete;
    MultiChannelSampleFifo& operator=(const MultiChannelSampleFifo&) = delete;

    // As SampleFifo::read, in frames: copies min(fill level, count) frames of every plane into
    // `frames` (five planes planeStride apart), consumes min(slide, that many) and zeroes frames
    // n .. count - 1 of every plane. Nothing at or beyond frame `count` of a plane is touched, and
    // nothing beyond frame planeStride - 1 whatever the count.
    std::uint32_t read(float* frames, std::uint32_t count, std::uint32_t slide) noexcept;

    // As SampleFifo::write, in frames; returns the number of frames stored.
    std::uint32_t write(const float* frames, std::uint32_t count) noexcept;

    std::uint32_t available() const noexcept; // frames; 0 whenever readPos >= writePos

    // Producer side: multiplies `length` queued frames of every plane, the first of them `back`
    // frames before the write position, by a raised-cosine ramp from 0 to 1 (`rising`) or from 1
    // to 0. Frames no longer queued are left alone. Fades the edges of a gap in the stream.
    void applyRamp(std::uint32_t back, std::uint32_t length, bool rising) noexcept;

    // Empties the FIFO; only while neither side is active. The samples stay: no sliding write
    // exists here that could add onto them.
    void reset() noexcept;

    ZozuzoriInstanceConfig* const owner;
    const std::string name; // "MPXModulator.mpxAudioFrameInputBuffer"

private:
    SampleFifoStorage::Samples<float> samples; // channelCount planes of `capacity` floats

public:
    // Frames consumed and published since construction or the last reset; the consumer alone
    // advances readPos, the producer alone writePos; anyone may load them.
    alignas(64) std::atomic<std::uint64_t> readPos{0};
    std::atomic<std::uint64_t> writePos{0};
};
