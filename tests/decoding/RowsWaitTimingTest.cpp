// The wait for recovery rows against the operator's delay, on a simulated clock: the receiving road
// as the program builds it (transport receiver with its recovery rows, decoding receiver, the
// output side on a chain's output buffer), a clean stream sent in real-time order with each
// block's rows after its last packet, and the output thread and the sound card played by the
// test: every decoded block is written into the output buffer at once, and the card reads one
// packet's worth of samples per packet sent.

#include "codec/DecodedAudioRing.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "reception/StreamKeyTexts.h"
#include "tests/reception/CodecDatagrams.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/ReceiverRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t firstTimestamp = 5'000'000;
constexpr int blocks = 8;
constexpr float advised = -1.0f; // the delay the advice states for the block
constexpr std::uint32_t largestModulatorFrame = 8'192;

struct Played {
    int dryReads = 0; // card periods the buffer could not fill before the stream's last packet was written
    std::int64_t leastLead = std::numeric_limits<std::int64_t>::max(); // fill when a block was written
    std::uint64_t verified = 0; // blocks whose rows were checked against each other
    std::size_t written = 0;
    float delay = 0.0f; // seconds
};

// `tail` data packets follow the whole blocks, the start of a block whose rows never come: the
// stream ends there. The receiver's processing thread, woken by no datagram any more, lets a held
// packet go when the receiver says it is due; the test does so at each card period.
Played play(float delaySeconds, int k, int m, int tail = 0)
{
    ZozuzoriInstanceConfig config;
    auto chain = std::make_unique<MpxChain>(config);
    MpxOutputBuffer& buffer = chain->outputBuffer();
    buffer.levelControl = false; // the test's card keeps the stream's pace exactly
    StreamKeyTexts texts;
    zoztest::FakeClock clock;
    ReceptionSettings settings;
    settings.clock = [&clock] { return clock(); };
    settings.timerTick = std::chrono::hours(1);
    auto rig = zoztest::ReceiverRig::make(config, texts, settings, chain.get());

    zoztest::CodecDatagramStream source(firstTimestamp, k, m, 96);
    const std::uint32_t step = source.duration();
    Played played;
    played.delay = delaySeconds != advised ? delaySeconds
                                           : static_cast<float>(rig->output->delayForRowsSeconds(
                                               static_cast<std::uint64_t>(k) * step - 1, config.sampleRate));
    chain->settings().bufferSeconds = played.delay;
    const std::vector<float> silence(std::max<std::uint32_t>(step, 4'096), 0.0f);
    bool placed = false;
    // The output thread: each decoded block into the buffer, where the card finds it after what
    // the buffer holds.
    const auto output = [&] {
        DecodedBlockRecord record;
        while (rig->decoding->decodedAudio().takeEarliest(record)) {
            if (placed)
                played.leastLead = std::min<std::int64_t>(played.leastLead, buffer.fillLevel());
            buffer.write(record.timestamp, silence.data(), silence.data(), record.sampleCount);
            rig->output->advanceWritePosition(record.endTimestamp);
            placed = true;
            ++played.written;
        }
    };
    // The card: a packet's worth of samples, from what is written.
    const auto card = [&] {
        if (placed) {
            const std::uint32_t m = buffer.ringLength();
            const std::uint32_t fill = buffer.fillLevel();
            if (fill < step) {
                ++played.dryReads;
                buffer.readPos = buffer.lastWritePosition();
            } else {
                buffer.readPos = (buffer.readPos.load() + step) % m;
            }
        }
        clock.advanceSeconds(static_cast<double>(step) / config.sampleRate);
    };
    for (int b = 0; b < blocks + (tail > 0 ? 1 : 0); ++b) {
        const zoztest::SentBlock block = source.nextBlock();
        const std::size_t packets = b < blocks ? block.data.size() : static_cast<std::size_t>(tail);
        for (std::size_t i = 0; i < packets; ++i) {
            std::int64_t arrival = clock();
            rig->receiver->onDatagram(block.data[i], arrival, 8854, false);
            if (i + 1 == block.data.size())
                for (const zoztest::Datagram& row : block.recovery) {
                    arrival = clock();
                    rig->receiver->onDatagram(row, arrival, 8854, false);
                }
            output();
            card();
        }
    }
    // No datagram comes any more: until the last packet is written, the processing thread wakes
    // for a held packet that is due, and a tenth of a second after the last datagram for its idle
    // check (which lets every held packet go).
    const std::size_t sent = static_cast<std::size_t>(blocks * k + tail);
    const std::int64_t idleAt = clock() + static_cast<std::int64_t>(Networking::Receiver::idleCheckSeconds * 1e9);
    for (int period = 0; period < 200 && played.written < sent; ++period) {
        if (rig->receiver->heldPacketDueNs() == 0)
            rig->receiver->onHeldPacketDue();
        if (clock() >= idleAt)
            rig->receiver->onIdle();
        output();
        if (played.written < sent)
            card();
    }
    played.verified = rig->receiver->redundancy().verifiedBlocks.load();
    return played;
}

// No packet waits for its rows past the moment it must go on to be played at the operator's
// delay: at every delay, from the shortest the setting takes to longer than any block's rows need,
// every block of a clean stream reaches the output buffer while it still holds at least the
// modulator's largest frame before it (or, at a delay too short for that, what a packet that
// never waits finds), and the card never runs dry. Where the delay leaves the time (the delay the
// advice states, and longer), the packets still wait for their block's rows, which are checked.
TEST(RowsWaitTimingTest, APacketWaitingForItsRowsStillPlaysAtItsTime)
{
    struct Case {
        const char* name;
        float delay;
        int k, m;
        bool checked; // every block after the first is checked
        int tail = 0; // packets of a last block whose rows never come
    };
    const Case cases[] = {
        {"the shortest delay, k 4 m 2", 0.022f, 4, 2, false},
        {"the block's span, k 4 m 2", 0.0425f, 4, 2, false},
        {"0.1 s, k 16 m 2", 0.1f, 16, 2, false},
        {"the block's span, k 16 m 2", 0.17f, 16, 2, false},
        {"just above it, k 16 m 2", 0.175f, 16, 2, false},
        {"the delay the advice states, k 16 m 2", advised, 16, 2, true},
        {"one second, k 10 m 1", 1.0f, 10, 1, true},
        // The stream ends inside a block: its last packets wait for rows that never come, and go
        // on at their time.
        {"the delay the advice states, k 4 m 2, the stream ending one packet into a block", advised, 4, 2, true, 1},
        {"0.1 s, k 16 m 2, the stream ending 11 packets into a block", 0.1f, 16, 2, false, 11},
        {"one second, k 10 m 1, the stream ending 3 packets into a block", 1.0f, 10, 1, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Played p = play(c.delay, c.k, c.m, c.tail);
        const auto target = static_cast<std::int64_t>(p.delay * 192'000.0f);
        EXPECT_EQ(p.written, static_cast<std::size_t>(blocks * c.k + c.tail));
        EXPECT_EQ(p.dryReads, 0);
        EXPECT_GE(p.leastLead, std::min<std::int64_t>(largestModulatorFrame, target - 2 * 2'040));
        if (c.checked) {
            EXPECT_GE(p.verified, static_cast<std::uint64_t>(blocks - 1));
        }
    }
}

} // namespace
