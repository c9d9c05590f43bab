#pragma once

#include "codec/CarriedRdsBits.h"

#include <atomic>
#include <cstdint>

class ZozuzoriInstanceConfig;
struct MpxSettings;

// Where replacement RDS bits come from when the operator overrides the stream's RDS: the
// program's own RDS encoder, through whatever adapts it to this interface. Called on the
// regenerator's thread only.
class RdsBitSource {
public:
    virtual ~RdsBitSource() = default;
    // The output rate the source's tables are built for, and a change of it.
    virtual float sampleRate() const noexcept = 0;
    virtual void setSampleRate(float hz) noexcept = 0;
    // The next bit (0 or 1) of the RDS group stream.
    virtual std::int32_t nextBit() noexcept = 0;
};

// Turns the RDS bits that a stream carries with every block (or, under the RDS override, the
// bits of the program's own encoder) into the baseband RDS waveform of the block at the output
// rate: one biphase impulse pair per bit (two impulses of opposite sign half a bit apart, the
// sign pair chosen by the bit), each impulse placed at a fractional sample position and split
// between its two neighbouring samples. The bit rate is 1,187.5 bit/s (pilot / 16). The modulator
// shapes the impulses to the RDS band and puts them on the 57 kHz carrier.
//
// Timing comes from the stream (stream-timed: each block says how far before its end the last
// bit boundary lies) or from a clock at the nominal rate (free-running), as the override mode
// chooses. The waveform collects in a ring addressed by stream position; takeOutput hands out the
// finished samples with the stream position of the first.
//
// One thread (the receiver's output thread) calls process and takeOutput; the override mode and
// level are read once per block.
class RdsRegenerator {
public:
    // Holds a block of up to 32,768 samples (the longest packet, 20,480 samples at 192 kHz, with
    // its bit-edge lag) without the block overwriting itself.
    static constexpr std::uint32_t ringSize = 32'768;
    static constexpr std::uint32_t maxTake = 8'192; // samples per takeOutput
    static constexpr float bitRate = 1'187.5f; // bit/s
    static constexpr std::int32_t historyLength = 64;
    static constexpr std::int32_t silentMisses = 21; // interval misses after a reset that are not logged
    // The replacement modes take a level of at least this: an override must be audible to a receiver.
    static constexpr float minimumOverrideLevel = 0.025f;

    // `config` gives the logger; `settings` the RDS override mode and level. Both outlive the
    // regenerator. `sampleRate` is the output rate, for the start values of the interval history.
    RdsRegenerator(ZozuzoriInstanceConfig* config, const MpxSettings* settings, float sampleRate) noexcept;
    RdsRegenerator(const RdsRegenerator&) = delete;
    RdsRegenerator& operator=(const RdsRegenerator&) = delete;

    // One decoded block: its carried RDS bits, its RDS gain (the stream's injection level), the
    // stream position of its first sample, its length and the output rate. Ring samples up to the
    // new write position become final.
    void process(const CarriedRdsBits& bits, float streamLevel, std::uint64_t position, std::uint32_t sampleCount,
        float sampleRate) noexcept;

    // Copies n = min(available, 8,192) finished samples to `destination` (room for 8,192) and
    // returns n; `position` receives the stream position of the first.
    std::uint32_t takeOutput(float* destination, std::uint64_t* position) noexcept;

    std::uint32_t available() const noexcept { return available_; }
    std::uint64_t readPosition() const noexcept { return readPosition_; }
    std::uint32_t readIndex() const noexcept { return readIndex_; }
    std::uint64_t writePosition() const noexcept { return writePosition_; }
    std::int32_t missCount() const noexcept { return missCount_; }
    const float* ring() const noexcept { return ring_; }

    // The program's own encoder; null until the model root attaches it, and detached (null) before
    // the encoder is destroyed.
    std::atomic<RdsBitSource*> encoder{nullptr};

private:
    struct Mode {
        float level;
        bool encoderBits;
        bool streamTimed;
    };
    Mode chooseMode(const CarriedRdsBits& bits, float streamLevel) const noexcept;
    std::int32_t nextEncoderBit(float sampleRate) noexcept;
    void place(double position, float value, bool dropOutside) noexcept;
    void clearRing(std::uint64_t from, std::uint32_t count) noexcept;
    void freeRunning(const Mode& mode, std::uint32_t sampleCount, float sampleRate) noexcept;
    void streamTimed(const CarriedRdsBits& bits, const Mode& mode, std::uint64_t position, std::uint32_t sampleCount,
        float sampleRate) noexcept;

    ZozuzoriInstanceConfig* config_;
    const MpxSettings* settings_;

    bool resetPending_ = true;
    std::uint64_t writePosition_ = 0; // ring samples before this position are final
    float edgePosition_ = 0.0f; // ring coordinate of the previous block's last impulse (not reduced)
    std::uint64_t nextPosition_ = 0; // where the next block must start
    std::uint64_t readPosition_ = 0;
    alignas(64) float ring_[ringSize];
    std::uint32_t readIndex_ = 0;
    std::uint32_t available_ = 0;
    std::int32_t missCount_ = 0;
    float intervalHistory_[historyLength];
    std::int32_t historyIndex_ = 0;
    float pendingOffset_ = 0.0f; // free-running: samples from writePosition to the next impulse
    std::int32_t diffState_ = 0; // free-running: state of the differential encoder
    bool halfToggle_ = false; // free-running: second impulse due; stream-timed: last sign bit
};
