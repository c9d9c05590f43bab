#pragma once

#include "codec/DecodedBlockRecord.h"
#include "foundation/InstanceConfig.h"

#include <atomic>
#include <cstdint>
#include <memory>

// The decoded audio of the stream at the output rate, between the block decoder (the only
// writer, on the receiver's packet thread) and the receiver's output thread (the only reader):
// five planes addressed by stream timestamp modulo ringLength, and a store of DecodedBlockRecord
// that gives the reader the earliest block first.
//
// The record store is a single-producer single-consumer hand-over, so that neither side ever
// waits: the writer appends to a transit ring, and the reader moves what arrived into a heap of
// its own ordered by isLater before it looks at the top. The two sides count records through two
// packed atomic words (generation : count), so both see the same number of stored records and
// the writer can empty the store (clearRecords) without touching the reader's heap: records of
// an older generation are dropped by the reader when it next looks.
//
// Samples are published with the record that names them: a block's planes are written before
// its record is appended, and the append's release store orders them for the reader.
class DecodedAudioRing {
public:
    static constexpr std::uint32_t planeCount = 5;
    static constexpr std::uint32_t ringLength = 2'880'000; // samples: 15 s at 192 kHz, 16.3 s at 176.4 kHz
    static constexpr std::uint32_t planeStride = 2'880'032; // floats from one plane to the next
    static constexpr std::uint32_t recordCapacity = 19'591; // ringLength / 147: blocks of one codec sample at 176.4 kHz

    // Allocates and zeroes the planes (57.6 MB). Without the memory the ring reports through the
    // configuration's logger (when there is one) and stays unusable: usable() is false, nothing
    // is stored and append refuses every record.
    explicit DecodedAudioRing(ZozuzoriInstanceConfig* config = nullptr) noexcept;
    DecodedAudioRing(const DecodedAudioRing&) = delete;
    DecodedAudioRing& operator=(const DecodedAudioRing&) = delete;

    bool usable() const noexcept { return planes_ != nullptr; }
    float* plane(std::uint32_t p) noexcept { return planes_.get() + static_cast<std::size_t>(p) * planeStride; }
    const float* plane(std::uint32_t p) const noexcept
    {
        return planes_.get() + static_cast<std::size_t>(p) * planeStride;
    }

    // --- writer side (the block decoder's thread) ---

    // Writes `count` samples of each plane, taken from source + p * sourceStride, from index
    // timestamp mod ringLength on, wrapping to index 0. count is at most ringLength.
    void writePlanes(
        std::uint64_t timestamp, const float* source, std::uint32_t sourceStride, std::uint32_t count) noexcept;

    // The join of a block interpolated to 176.4 kHz with what lies before it: the floor(ratio)
    // samples before timestamp mod ringLength ramp towards the new block's first sample (one per
    // plane in `first`), with weights i / ratio. Planes 0-2 ramp from the sample just before the
    // block, planes 3-4 from each sample's own value.
    void blendJoin(std::uint64_t timestamp, const float (&first)[planeCount], float ratio) noexcept;

    // Appends a record; false when recordCapacity records are stored (or the ring is unusable).
    bool append(const DecodedBlockRecord& record) noexcept;

    // Empties the record store: every record appended so far is gone for both sides at once. The
    // planes keep their samples.
    void clearRecords() noexcept;

    // --- either side ---

    std::uint32_t recordCount() const noexcept;

    // --- reader side (one thread, the receiver's output thread) ---

    // The stored record with the earliest timestamp (by isLater); false when none is stored.
    bool earliest(DecodedBlockRecord& out) noexcept;
    // As earliest, and removes it from the store.
    bool takeEarliest(DecodedBlockRecord& out) noexcept;
    // Copies `count` samples of plane p from index timestamp mod ringLength on, wrapping.
    void copyOut(std::uint32_t p, std::uint64_t timestamp, float* dest, std::uint32_t count) const noexcept;

    // Stream order of 32-bit timestamps across their wrap: true when a comes after b. Values
    // within wrapWindow of each other around the 2^32 circle are ordered as if the smaller one
    // had wrapped; values further apart compare as plain numbers.
    static constexpr std::uint64_t wrapWindow = 2'880'000; // samples
    static bool isLater(std::uint64_t a, std::uint64_t b) noexcept;

private:
    struct Transit {
        DecodedBlockRecord record;
        std::uint32_t generation = 0;
    };
    static constexpr std::uint32_t transitCapacity = 32'768;

    static std::uint64_t pack(std::uint32_t generation, std::uint32_t count) noexcept
    {
        return (static_cast<std::uint64_t>(generation) << 32) | count;
    }
    static std::uint32_t generationOf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
    static std::uint32_t countOf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }
    static std::uint32_t live(std::uint64_t appended, std::uint64_t taken) noexcept;

    void drain() noexcept; // reader: moves arrived records of the current generation into the heap

    ZozuzoriInstanceConfig* config_;
    std::unique_ptr<float[]> planes_;

    // Written by the writer: its generation and the records it appended in it.
    std::atomic<std::uint64_t> appended_{0};
    // Written by the reader: the generation of its last take and the records taken in it.
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> written_{0}; // transit slots filled (writer)
    std::atomic<std::uint64_t> read_{0}; // transit slots emptied (reader)
    std::unique_ptr<Transit[]> transit_;

    // Reader only.
    std::unique_ptr<DecodedBlockRecord[]> heap_;
    std::uint32_t heapSize_ = 0;
    std::uint32_t heapGeneration_ = 0;
};
