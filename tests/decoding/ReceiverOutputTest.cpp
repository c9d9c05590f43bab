#include "decoding/ReceiverOutput.h"

#include "codec/DecodedAudioRing.h"
#include "codec/Timestamp.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

// The stream may start at a late first reset packet only while nothing has been played since the
// range was placed, and at most a second of stream time before where it was placed; an output
// without a chain (whose blocks another reader takes) never goes back.
TEST(ReceiverOutputTest, GoesBackToALateStartOnlyBeforeAnythingPlayedAndAtMostASecond)
{
    ZozuzoriInstanceConfig config;
    const std::uint64_t second = config.sampleRate;
    auto chain = std::make_unique<MpxChain>(config);
    auto ring = std::make_unique<DecodedAudioRing>(&config);
    struct Case {
        const char* name;
        std::uint64_t placed; // where the range moved to
        std::uint64_t back; // samples before it that the late packet starts
        bool playedSince; // a block went out after the move
        bool withChain;
        bool allowed;
    };
    for (const Case c : {Case{"one packet back", 1'000'000, 2'040, false, true, true},
             Case{"a second back", 1'000'000, second, false, true, true},
             Case{"more than a second back", 1'000'000, second + 1, false, true, false},
             Case{"after a block was played", 1'000'000, 2'040, true, true, false},
             Case{"back across the wrap", 1'000, 2'040, false, true, true},
             Case{"without a chain", 1'000'000, 2'040, false, false, false}}) {
        SCOPED_TRACE(c.name);
        ReceiverOutput output(config, *ring, ReceptionSettings{}, c.withChain ? chain.get() : nullptr);
        output.moveTo(c.placed);
        std::uint64_t expected = c.placed;
        if (c.playedSince) {
            expected = Timestamp::advance(c.placed, 2'040);
            output.advanceWritePosition(expected);
        }
        const std::uint64_t start = Timestamp::low(c.placed + Timestamp::modulus - c.back);
        EXPECT_EQ(output.rewindStart(start), c.allowed);
        EXPECT_EQ(output.writePosition(), c.allowed ? start : expected);
    }
}

} // namespace
