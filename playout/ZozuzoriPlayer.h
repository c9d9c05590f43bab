#pragma once

#include "platform/Clock.h"
#include "playout/BackupSettings.h"
#include "playout/BackupSwitchOver.h"
#include "playout/MpxOutputBufferReader.h"
#include "playout/SoundcardOutputSettings.h"

#include <atomic>
#include <cstdint>
#include <memory>

class BackupSource;
class MpxChain;
class MpxOutputBuffer;
class ReadPositionListener;
class TestSignalSource;
class ZozuzoriInstanceConfig;

// The player: the source of the FM output. It owns the MPX rebuilding chain (both modulators and
// the output buffer, which the receiver's output thread writes through the chain) and the reader
// of that buffer, and gives the output stages what they play and what they steer by: the MPX
// samples (pullMpx), the packet speed the receiver measured and the buffer's fill.
//
// Built once per instance, before the receiver that writes its chain and the output stages that
// pull from it; the stages hold it through a shared pointer.
class ZozuzoriPlayer {
public:
    // pullMpx's result for a block that is no clean continuation of the stream.
    static constexpr std::uint64_t noPosition = ~std::uint64_t{0};

    // Builds the chain; throws std::bad_alloc when it cannot. `config` outlives the player.
    // `levelClock`: the monotonic nanoseconds the output buffer's level control reads.
    explicit ZozuzoriPlayer(
        ZozuzoriInstanceConfig& config, std::int64_t (*levelClock)() noexcept = platform::monotonicNanoseconds);
    ~ZozuzoriPlayer();
    ZozuzoriPlayer(const ZozuzoriPlayer&) = delete;
    ZozuzoriPlayer& operator=(const ZozuzoriPlayer&) = delete;

    // What may replace the programme: the backup file player and the test-signal generators of
    // both modulator frame sizes. Any of them may be missing.
    struct AuxiliarySources {
        BackupSource* backup = nullptr;
        TestSignalSource* testSignal1024 = nullptr;
        TestSignalSource* testSignal8192 = nullptr;
    };

    // Fills all `count` samples of `block` (callback thread). Reads the output buffer (pilot
    // through the gaps) and reports the read position; lets the backup player crossfade into or
    // replace the block, then the test signal of the modulator in use overwrite it while the test
    // tone is on; hands the block to the MPX display tap; and runs the backup switch-over, whose
    // start or stop takes effect from the next block. Returns the stream position of the block's
    // first sample when the block continues the stream (the buffer filled it and the backup
    // player is released), noPosition otherwise.
    std::uint64_t pullMpx(float* block, std::uint32_t count) noexcept;

    // Steps the delay of the output buffer at the next pull (callback thread): above 0 skips that
    // many samples, below 0 plays that much pilot first (MpxOutputBufferReader::requestStep).
    void stepOutputBuffer(std::int32_t frames) noexcept { reader_.requestStep(frames); }

    // The packet speed the receiver published (ratio to nominal), -1 while it has none.
    double packetSpeed() const noexcept;
    // Samples in the output buffer between the read and the write position.
    std::uint32_t outputBufferFill() const noexcept;
    // The fill to steer the delay by, once per control step of `frames` frames (callback thread):
    // the buffer's fill without the dips that stream gaps make in it
    // (MpxOutputBufferReader::controlFill).
    std::uint32_t controlFill(std::uint32_t frames) noexcept { return reader_.controlFill(frames); }
    // Whether the last control fill measured the level the stream keeps (see
    // MpxOutputBufferReader::controlFillStands).
    bool controlFillStands() const noexcept { return reader_.controlFillStands(); }

    // Where the sound card's read position goes after each pull (the receiver's output side); none
    // until then, and null detaches it. It outlives every pull that may still see it: set it
    // before any stage runs and clear it after the last one stopped.
    void setReadPositionListener(ReadPositionListener* listener) noexcept
    {
        positionListener_.store(listener, std::memory_order_release);
    }
    // Attaches the sources; they outlive every pull. Like the position listener, set them before
    // any stage runs.
    void setAuxiliarySources(AuxiliarySources sources) noexcept { sources_ = sources; }

    MpxChain& chain() noexcept { return *chain_; }
    MpxOutputBuffer& outputBuffer() noexcept;
    SoundcardOutputSettings& outputSettings() noexcept { return outputSettings_; }
    BackupSettings& backupSettings() noexcept { return backupSettings_; }
    std::uint32_t sampleRate() const noexcept { return sampleRate_hz_; }
    // Whether the stream selects the 8,192-sample modulator.
    bool useModulator8192() const noexcept;

private:
    const std::uint32_t sampleRate_hz_;
    std::unique_ptr<MpxChain> chain_;
    SoundcardOutputSettings outputSettings_;
    MpxOutputBufferReader reader_;
    std::atomic<ReadPositionListener*> positionListener_{nullptr};
    AuxiliarySources sources_;
    BackupSettings backupSettings_;
    BackupSwitchOver switchOver_{backupSettings_};
};
