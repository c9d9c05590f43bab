#pragma once

#include "playout/StreamPilot.h"

#include <array>
#include <cstdint>

class MpxOutputBuffer;
class ZozuzoriInstanceConfig;

// The reader side of the MpxOutputBuffer, run once per sound-card block on the callback thread.
// It copies the next entries of the ring into the block and empties them behind it, and keeps the
// FM output continuous: through the gaps of the stream it plays the 19 kHz pilot at the stream's
// pilot gain and in phase with the last received sample, so that receivers keep their stereo
// decoders locked:
// - until the first stream's reset packet gives the pilot's gain, the pilot plays at 0 (silence);
//   a new gain (that first stream, a stream of another level) is reached over a step's crossfade,
//   so that the pilot sets in without a click;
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
//   and crossfades over a few milliseconds from where it stood into where it lands; back, the
//   programme fades into the pilot over the same length, the pilot plays that many samples while
//   the stream stands, and the programme fades in again where it stood, as at a start. Steps come
//   in whole repeats of the pilot's waveform, so both sides of a crossfade carry the pilot in the
//   same phase: the pilot runs through unchanged, and the programme, the stereo subcarrier and
//   RDS see a crossfade instead of a splice (RDS is the stream's own waveform again once it ends).
// - the writer's request to move the read position (its backstop when the buffer stays out of
//   range) is made as such a step, in whole pilot repeats; while the ring is dry and only pilot
//   plays, the read position jumps. When the writer ran into the reader (a sound card that stayed
//   away longer than the delay), the reader goes where it is asked, T behind the newest block,
//   with the step's crossfade, whatever the distance: it trailed by the whole ring.
// It reports the programme silence it played to the stream-event sink, and publishes the stamp of
// the last sample it handed out.
//
// One reader thread and one writer thread share the buffer without a lock (see MpxOutputBuffer).
class MpxOutputBufferReader final : public StreamPilot {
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
    // skip and crossfade, when it runs dry first (the dry-out keeps the delay itself), or when the
    // writer moves the read position meanwhile.
    void requestStep(std::int32_t frames) noexcept { stepRequest_ = frames; }

    // Where the last read's programme began: the index of the first sample of the block that came
    // from the stream, `count` when the whole block was pilot generated through a gap (or
    // inserted by a step).
    std::uint32_t programmeFrom() const noexcept { return programmeFrom_; }

    // The fill the output stage steers by, once per control step of `frames` frames (callback
    // thread). A stream gap is no shortfall of the buffer: while packets that never came are
    // waited for, the writer writes nothing, the fill sinks, and the block after the gap, written
    // at its own stream position, restores it; the sound card's reading did nothing to the level.
    // So the fill is averaged from one write to the next, and an average goes into the result only
    // when the writes at both its ends continued the stream where the previous one ended (the
    // stretch after a gap's end, or after a block placed anew, shows the first blocks of a stream,
    // which go through before the socket end's groups begin, not the level it keeps); until the
    // next such write the last good average stands (up to one group of writes old, tens of
    // milliseconds, against the controls' seconds). A step of the delay moves the standing value
    // with the buffer. The raw fill is given while none stands: at a start, after the ring ran dry,
    // after a move of the read position, after the writer placed the stream anew (what stood
    // described the stream before), and after reads that no control fill steered.
    std::uint32_t controlFill(std::uint32_t frames) noexcept;
    // Whether the last control fill was a standing average, a measure of the level the stream
    // keeps; the raw fill is none (a stream's first blocks, the fill sinking in a gap), and the
    // level controls do not judge the buffer by it.
    bool controlFillStands() const noexcept { return standingFill_ >= 0.0; }

    // Whether the backup file plays over what this block generates (callback thread, before
    // read): the silence report then says how much of the silence the backup covered.
    void setBackupPlaying(bool playing) noexcept { backupPlaying_ = playing; }

    // Pilot phase of the last sample handed out, in cycles [0, 1).
    double pilotPhase() const noexcept { return pilotPhase_; }
    // The pilot of the last block read, each sample at its own phase: the phase its entry carries
    // (the modulator's pilot loop spreads a correction over its block, so the stream's phases are
    // not a nominal step apart while it pulls the pilot onto a new sender's), or the generated
    // pilot's. Samples of a read longer than phaseCapacity beyond it are counted back from the
    // last sample's phase at the nominal step.
    void pilotOf(float* out, std::uint32_t from, std::uint32_t count) const noexcept override;
    // Samples of a read whose pilot phases are kept: the longest pull of the output stages.
    static constexpr std::uint32_t phaseCapacity = 16'384;

    // Samples the crossfade into the pilot takes when the ring runs dry (at most).
    static constexpr std::uint32_t fadeLength = 100;
    // The crossfades of a step of the delay: 5 ms (960 samples at 192 kHz), as long as the
    // modulator's own fade in after a restart and short against an RDS group (87.6 ms). Around a
    // cut of a 1.2 kHz tone the band from 3 to 15 kHz, where a click shows, stays at -77 dB of the
    // tone, the resampled output's own floor; a splice leaves -11 dB there and a 0.5 ms crossfade
    // -37 dB.
    static constexpr std::uint32_t stepFadeDivisor = 200; // output rate / this

private:
    float pilotSample(float phase) const noexcept;
    // Moves the generated pilot's level towards the stream's pilot gain, one sample.
    void followPilotGain() noexcept;
    void advancePilot() noexcept;
    void planGlide(std::uint32_t readPos, std::uint32_t available, std::uint32_t ringLength) noexcept;
    // The writer's request to move the read position (a buffer out of range), made as a step.
    void takeWriterMove(std::uint32_t count) noexcept;
    // The writer's request after it ran into the reader: a jump with the step's crossfade.
    void takeOverrunMove() noexcept;
    // Lays a step's crossfade from the entries at `readPos` into those at `landing`.
    void crossfadeInto(std::uint32_t readPos, std::uint32_t landing, std::uint32_t ringLength) noexcept;
    // The writer placed the stream anew: what was generated before belongs to no report.
    void forgetSilence() noexcept;
    void reportSilence() noexcept;
    // `at`: where `block` begins within the read (for the phases kept).
    std::uint32_t readRing(float* block, std::uint32_t at, std::uint32_t count, std::uint64_t& blockStamp) noexcept;
    // The pilot phase of sample `j` of the read, kept for pilotOf.
    void notePhase(std::uint32_t j, float phase) noexcept
    {
        if (j < phaseCapacity)
            phases_[j] = phase;
    }
    // Lay the crossfades of a step into the ring ahead of the read position; false (nothing
    // changed) when the ring does not hold what they need.
    bool prepareSkip(std::uint32_t skip, std::uint32_t count) noexcept;
    bool prepareInsertion(std::uint32_t frames) noexcept;
    // Ahead (above 0) or back; a step the ring cannot hold is dropped with a log line.
    void makeStep(std::int32_t frames, std::uint32_t count) noexcept;
    std::uint32_t insertPilot(float* block, std::uint32_t count, std::uint64_t& blockStamp) noexcept;
    // The share of the new side at sample i of a step's crossfade of `length` samples: a raised
    // cosine, whose smooth ends keep the crossfade's spectrum close to the programme's.
    static float stepFadeWeight(std::uint32_t i, std::uint32_t length) noexcept;
    std::uint32_t stepFadeSamples() const noexcept;
    void forgetControlFill() noexcept;
    // The stretch measured since the last write starts again and does not count at the next one.
    void restartStretch() noexcept;
    // Crossfades the last samples of the n taken into the pilot, ending at the current phase.
    void fadeIntoPilot(float* block, std::uint32_t n) noexcept;

    ZozuzoriInstanceConfig& config_;
    MpxOutputBuffer& buffer_;
    double pilotPhase_ = 0.0;
    // The level the generated pilot plays at (below 0: none played yet). A new pilot gain (the
    // first stream's reset packet after the output started in silence, a stream of another
    // level) is reached over a step's crossfade, so that the pilot sets in without a click.
    float pilotLevel_ = -1.0f;
    float levelFrom_ = 0.0f;
    float levelTo_ = 0.0f;
    std::uint32_t levelLeft_ = 0;
    std::uint32_t levelLength_ = 0;
    // The glide onto a placed block's phase: a pending plan until that block's first entry is
    // written, then an extra advance per generated sample (cycles) for the samples left.
    bool glidePending_ = false;
    std::uint32_t seenPlacements_ = 0; // the writer's placements up to the last data played
    std::uint32_t glideLeft_ = 0;
    double glideStep_ = 0.0;
    bool silenceReportPending_ = false;
    bool backupPlaying_ = false;
    std::uint64_t coveredSamples_ = 0; // of the buffer's silence samples, those the backup played over
    bool silenceReportSuppressed_ = false;
    std::int32_t stepRequest_ = 0;
    std::uint32_t pilotToInsert_ = 0; // samples of pilot still to insert before the stream goes on
    std::uint32_t insertAt_ = 0; // ring index before which the pilot is inserted
    std::uint32_t programmeFrom_ = 0; // of the last read
    std::uint32_t lastCount_ = 0; // samples of the last read
    std::array<float, phaseCapacity> phases_{}; // of the last read's samples, cycles [0, 1)
    std::uint32_t ringDataFrom_ = 0; // of the last readRing, within its block
    bool jumpedWhileGenerating_ = false; // a writer's move the next readRing starts from

    // controlFill: the writes seen, the fill summed over the frames since the last of them, and
    // the last average of a stretch between two writes that continued the stream (below 0: none).
    std::uint64_t seenWrites_ = 0;
    double stretchSum_ = 0.0;
    std::uint64_t stretchFrames_ = 0;
    // The stretch began at a write that continued the stream (not at a step, a start, a gap's end
    // or a placement).
    bool stretchFromWrite_ = false;
    std::uint32_t placementsAtControl_ = 0; // the writer's placements at the last controlFill
    double standingFill_ = -1.0;
    std::uint64_t reads_ = 0;
    std::uint64_t readsAtControl_ = 0; // reads_ at the last controlFill
};
