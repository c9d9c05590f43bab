#pragma once

#include <cstdint>

class MpxOutputBuffer;
class ZozuzoriInstanceConfig;

// The reader side of the MpxOutputBuffer, run once per sound-card block on the callback thread.
// It copies the next entries of the ring into the block and empties them behind it, and keeps the
// FM output continuous: through the gaps of the stream it plays the 19 kHz pilot at the stream's
// pilot gain and in phase with the last received sample, so that receivers keep their stereo
// decoders locked:
// - an empty entry among data (a lost packet) becomes a generated pilot sample;
// - when the ring runs dry, the last received samples are crossfaded into the pilot over at most
//   100 samples, and whole blocks of pilot follow until data returns;
// - when data returns, the read position moves on by the samples generated meanwhile, so that the
//   delay between stream and sound card stays the one the writer set up.
// - when the writer places the stream anew (at a start, after a dry-out or a move), the pilot
//   generated before its first sample glides onto that sample's phase over the samples still to
//   play before it, so that the stream's pilot takes over without a phase step: about a second
//   at a start (a deviation of at most 0.5 Hz), a block after a move. The samples generated
//   before it carry the stream positions before the block, so that the positions the sound card
//   plays run into the stream's without a jump.
// - a step of the delay asked for by the output stage: ahead, the stream skips that many samples
//   with the block's last samples crossfaded into those after the skip; back, the block's last
//   samples fade into the pilot, which plays that many samples before the stream continues where
//   it stood. Steps come in whole repeats of the pilot's waveform, so the pilot runs through
//   either without a phase step, and only the programme and RDS see a short break.
// It obeys the writer's requests to move the read position, reports the programme silence it
// played to the stream-event sink, and publishes the stamp of the last sample it handed out.
//
// One reader thread and one writer thread share the buffer without a lock (see MpxOutputBuffer).
class MpxOutputBufferReader {
public:
    // Both outlive the reader.
    MpxOutputBufferReader(ZozuzoriInstanceConfig& config, MpxOutputBuffer& buffer) noexcept;
    MpxOutputBufferReader(const MpxOutputBufferReader&) = delete;
    MpxOutputBufferReader& operator=(const MpxOutputBufferReader&) = delete;

    // Writes all `count` samples of `block`. `blockStamp` receives the stream position the first
    // sample carries when the stream continues without a gap: the last handed-out stamp plus 1,
    // modulo 2^32. Returns n, the entries taken from the ring (holes included); the last
    // count - n samples are generated pilot.
    std::uint32_t read(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept;

    // The step of the delay to make at the next read (callback thread): above 0 skips that many
    // samples, below 0 inserts that much pilot. Dropped when the ring does not hold the samples to
    // skip, or when it runs dry first (the dry-out keeps the delay itself).
    void requestStep(std::int32_t frames) noexcept { stepRequest_ = frames; }

    // Pilot phase of the last sample handed out, in cycles [0, 1).
    double pilotPhase() const noexcept { return pilotPhase_; }

    // Samples the crossfade into the pilot takes when the ring runs dry (at most).
    static constexpr std::uint32_t fadeLength = 100;

private:
    float pilotSample(float phase) const noexcept;
    void advancePilot() noexcept;
    void planGlide(std::uint32_t readPos, std::uint32_t available, std::uint32_t ringLength) noexcept;
    void moveReadPosition(std::uint32_t ringLength, std::uint32_t count) noexcept;
    void reportSilence() noexcept;
    std::uint32_t readRing(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept;
    std::uint32_t skipAhead(float* block, std::uint32_t count, std::uint64_t& blockStamp, std::uint32_t skip) noexcept;
    std::uint32_t insertPilot(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept;
    // Crossfades the last samples of the n taken into the pilot, ending at the current phase.
    void fadeIntoPilot(float* block, std::uint32_t n) noexcept;

    ZozuzoriInstanceConfig& config_;
    MpxOutputBuffer& buffer_;
    double pilotPhase_ = 0.0;
    // The glide onto a placed block's phase: a pending plan until that block's first entry is
    // written, then an extra advance per generated sample (cycles) for the samples left.
    bool glidePending_ = false;
    std::uint32_t seenPlacements_ = 0; // the writer's placements up to the last data played
    std::uint32_t glideLeft_ = 0;
    double glideStep_ = 0.0;
    bool silenceReportPending_ = false;
    bool silenceReportSuppressed_ = false;
    std::int32_t stepRequest_ = 0;
    std::uint32_t pilotToInsert_ = 0; // samples of pilot still to insert before the stream goes on
    bool insertFadePending_ = false; // the insertion starts with a fade out of the stream
};
