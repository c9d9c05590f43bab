#include "playout/ZozuzoriPlayer.h"

#include "decoding/ReadPositionListener.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "playout/BackupSource.h"
#include "playout/TestSignalSource.h"

ZozuzoriPlayer::ZozuzoriPlayer(ZozuzoriInstanceConfig& config, std::int64_t (*levelClock)() noexcept)
    : sampleRate_hz_(config.sampleRate)
    , chain_(std::make_unique<MpxChain>(config, levelClock))
    , reader_(config, chain_->outputBuffer())
{
}

ZozuzoriPlayer::~ZozuzoriPlayer() = default;

MpxOutputBuffer& ZozuzoriPlayer::outputBuffer() noexcept
{
    return chain_->outputBuffer();
}

bool ZozuzoriPlayer::useModulator8192() const noexcept
{
    return chain_->settings().enhancedStream.load(std::memory_order_relaxed);
}

double ZozuzoriPlayer::packetSpeed() const noexcept
{
    return chain_->packetSpeed.load(std::memory_order_acquire);
}

std::uint32_t ZozuzoriPlayer::outputBufferFill() const noexcept
{
    return chain_->outputBuffer().fillLevel();
}

std::uint64_t ZozuzoriPlayer::pullMpx(float* block, std::uint32_t count) noexcept
{
    std::uint64_t stamp = 0;
    // The backup plays over what the reader generates in this block when it plays already, or
    // still waits whole for the returning stream's programme.
    reader_.setBackupPlaying(sources_.backup != nullptr && sources_.backup->coversOutput());
    const std::uint32_t n = reader_.read(block, count, stamp);
    const bool full = n == count;
    // The receiver stores where the sound card stands and, after a short block, lets its output
    // thread skip a missing block at once.
    if (ReadPositionListener* listener = positionListener_.load(std::memory_order_acquire))
        listener->onReadPosition(stamp, count, full);
    // The backup file sits between the stream and the test signal: a test tone overrides it.
    if (sources_.backup != nullptr)
        sources_.backup->read(block, count, reader_.programmeFrom(), reader_);
    if (outputSettings_.testToneOn.load(std::memory_order_relaxed)) {
        TestSignalSource* tone = useModulator8192() ? sources_.testSignal8192 : sources_.testSignal1024;
        if (tone != nullptr)
            tone->read(block, count);
    }
    if (const auto hook = outputSettings_.mpxSampleHook.lease())
        hook->process(block, count);
    return switchOver_.step(sources_.backup, count, full, sampleRate_hz_) ? stamp : noPosition;
}
