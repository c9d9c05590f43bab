#include "playout/ZozuzoriPlayer.h"
#include "decoding/ReadPositionListener.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "playout/BackupSource.h"
#include "playout/TestSignalSource.h"
#include "reception/StreamKeyTexts.h"
#include "tests/support/ReceiverRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

namespace {

struct Position {
    std::uint64_t stamp;
    std::uint32_t count;
    bool full;
};

struct RecordingListener : ReadPositionListener {
    void onReadPosition(std::uint64_t stamp, std::uint32_t count, bool full) noexcept override
    {
        positions.push_back({stamp, count, full});
    }
    std::vector<Position> positions;
};

struct PlayerRecordingHook : SampleHook {
    void process(const float* samples, std::uint32_t count) noexcept override
    {
        blocks.emplace_back(samples, samples + count);
    }
    std::vector<std::vector<float>> blocks;
};

class ZozuzoriPlayerTest : public testing::Test {
protected:
    ZozuzoriPlayerTest()
    {
        player->chain().settings().bufferSeconds = 0.01f; // T = 1,920
        player->outputBuffer().levelControl = false;
        player->outputBuffer().pilotGain = 0.1f;
    }

    // Stream samples from `ts` on, the read position at their start.
    void prime(std::uint64_t ts, std::uint32_t count)
    {
        std::vector<float> mpx(count);
        const std::vector<float> phase(count, 0.25f);
        for (std::uint32_t i = 0; i < count; ++i)
            mpx[i] = 0.001f * static_cast<float>(i);
        MpxOutputBuffer& buffer = player->outputBuffer();
        buffer.write(ts, mpx.data(), phase.data(), count);
        const std::uint32_t m = buffer.ringLength();
        buffer.readPos = (buffer.lastWritePosition() + m - count) % m;
        buffer.lastPlayedStamp = ts - 1;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<ZozuzoriPlayer> player = std::make_shared<ZozuzoriPlayer>(config);
};

TEST_F(ZozuzoriPlayerTest, AFullBlockIsAContinuationAShortOneIsNot)
{
    RecordingListener listener;
    const std::vector<Position>& positions = listener.positions;
    player->setReadPositionListener(&listener);
    auto hook = std::make_shared<PlayerRecordingHook>();
    player->outputSettings().mpxSampleHook.store(hook);
    prime(50'000, 300);

    std::vector<float> block(256, 99.0f);
    EXPECT_EQ(player->pullMpx(block.data(), 256), 50'000u);
    EXPECT_EQ(player->outputBufferFill(), 44u);
    EXPECT_EQ(block[255], 0.001f * 255.0f);
    // 44 samples left: the block ends in generated pilot and is no continuation.
    EXPECT_EQ(player->pullMpx(block.data(), 256), ZozuzoriPlayer::noPosition);
    for (float x : block)
        ASSERT_NE(x, 99.0f);

    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(std::tie(positions[0].stamp, positions[0].count, positions[0].full),
        std::make_tuple(std::uint64_t{50'000}, 256u, true));
    // The requested count, not what the buffer had.
    EXPECT_EQ(std::tie(positions[1].stamp, positions[1].count, positions[1].full),
        std::make_tuple(std::uint64_t{50'256}, 256u, false));
    // The display sees every pulled block as played.
    ASSERT_EQ(hook->blocks.size(), 2u);
    EXPECT_EQ(hook->blocks[1], block);
}

TEST_F(ZozuzoriPlayerTest, PullsWithoutAReceiverStillFillTheBlock)
{
    prime(7'000, 100);
    std::vector<float> block(64, 99.0f);
    EXPECT_EQ(player->pullMpx(block.data(), 64), 7'000u);
    EXPECT_EQ(block[63], 0.001f * 63.0f);
}

TEST_F(ZozuzoriPlayerTest, TheReceiverLearnsWhereTheSoundCardStandsAndMaySkipWhenItRanDry)
{
    StreamKeyTexts texts;
    auto rig = zoztest::ReceiverRig::make(config, texts, ReceptionSettings{}, &player->chain());
    player->setReadPositionListener(rig->output.get());
    prime(0xffff'ff00u, 512);
    rig->output->outputWakeFlag = false;

    std::vector<float> block(300);
    player->pullMpx(block.data(), 256);
    EXPECT_EQ(rig->output->readPosition(), 0u); // the next sample the card needs, modulo 2^32
    EXPECT_FALSE(rig->output->outputWakeFlag.load()); // a full block leaves the output thread be

    player->pullMpx(block.data(), 300); // runs dry
    EXPECT_EQ(rig->output->readPosition(), 300u);
    EXPECT_TRUE(rig->output->outputWakeFlag.load());
}

TEST_F(ZozuzoriPlayerTest, PublishesWhatTheStagesSteerBy)
{
    EXPECT_EQ(player->packetSpeed(), -1.0); // not measured: no speed warning at start
    player->chain().packetSpeed = 1.00002;
    EXPECT_EQ(player->packetSpeed(), 1.00002);
    EXPECT_EQ(player->sampleRate(), config.sampleRate);
    EXPECT_EQ(player->outputBufferFill(), 0u);
    prime(1'000, 700);
    EXPECT_EQ(player->outputBufferFill(), 700u);
    player->chain().settings().enhancedStream = true;
    EXPECT_TRUE(player->useModulator8192());
    player->chain().settings().enhancedStream = false;
    EXPECT_FALSE(player->useModulator8192());
}

// A backup player that adds its mark to every sample while it plays.
struct MarkingBackup : BackupSource {
    void read(float* block, std::uint32_t count, std::uint32_t programmeFrom, const StreamPilot&) noexcept override
    {
        ++reads;
        programmeStarts.push_back(programmeFrom);
        if (playing_)
            for (std::uint32_t i = 0; i < count; ++i)
                block[i] += 10.0f;
    }
    bool playing() const noexcept override { return playing_; }
    bool coversOutput() const noexcept override { return playing_; }
    void start() noexcept override { playing_ = true; }
    void stop() noexcept override { playing_ = false; }
    void releaseEvaluated() noexcept override { }
    bool playing_ = false;
    int reads = 0;
    std::vector<std::uint32_t> programmeStarts;
};

struct ConstantTone : TestSignalSource {
    explicit ConstantTone(float value)
        : value(value)
    {
    }
    void read(float* block, std::uint32_t count) noexcept override { std::fill_n(block, count, value); }
    float value;
};

TEST_F(ZozuzoriPlayerTest, TheBackupComesBeforeTheTestSignalAndTheTapSeesWhatIsPlayed)
{
    MarkingBackup backup;
    ConstantTone small(0.5f);
    ConstantTone large(0.75f);
    player->setAuxiliarySources({&backup, &small, &large});
    auto tap = std::make_shared<PlayerRecordingHook>();
    player->outputSettings().mpxSampleHook.store(tap);
    prime(10'000, 2'048);
    std::vector<float> block(256);

    // Forced: the next block starts the backup, which marks the blocks after it.
    player->backupSettings().enabled = true;
    player->backupSettings().force = true;
    EXPECT_EQ(player->pullMpx(block.data(), 256), ZozuzoriPlayer::noPosition); // engaged: no continuation
    EXPECT_EQ(block[1], 0.001f);
    EXPECT_TRUE(backup.playing());
    player->pullMpx(block.data(), 256);
    EXPECT_EQ(block[1], 0.001f * 257.0f + 10.0f);

    // The test tone of the modulator in use overwrites whatever the backup did.
    player->outputSettings().testToneOn = true;
    player->pullMpx(block.data(), 256);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.5f; }));
    player->chain().settings().enhancedStream = true;
    player->pullMpx(block.data(), 256);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.75f; }));
    EXPECT_EQ(backup.reads, 4);
    ASSERT_EQ(tap->blocks.size(), 4u);
    EXPECT_EQ(tap->blocks.back(), block);

    // Released: a whole block with the force off hands back and continues the stream.
    player->outputSettings().testToneOn = false;
    player->backupSettings().force = false;
    EXPECT_EQ(player->pullMpx(block.data(), 256), 10'000u + 4 * 256);
    EXPECT_FALSE(backup.playing());
}

// The backup player learns where each block's programme begins, so that it hands back to the
// programme and not to the pilot generated before it: after pilot through a gap (the stream placed
// ahead of the reader), at the first sample of the stream; nowhere in a block of pilot alone.
TEST_F(ZozuzoriPlayerTest, TheBackupLearnsWhereTheBlocksProgrammeBegins)
{
    MarkingBackup backup;
    player->setAuxiliarySources({&backup, nullptr, nullptr});
    prime(10'000, 700);
    MpxOutputBuffer& buffer = player->outputBuffer();
    const std::uint32_t m = buffer.ringLength();
    buffer.readPos = (buffer.readPos.load() + m - 400) % m; // 400 entries of gap before the stream
    std::vector<float> block(256);
    for (int b = 0; b < 6; ++b)
        player->pullMpx(block.data(), 256);
    // 400 entries of gap, 700 of stream, then the ring runs dry.
    EXPECT_EQ(backup.programmeStarts, (std::vector<std::uint32_t>{256, 144, 0, 0, 0, 256}));
}

} // namespace
