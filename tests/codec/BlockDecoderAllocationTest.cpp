// Decoding runs on the receiver's real-time packet thread: after the back-end of a stream kind
// exists, no decode call may allocate, on its success paths or its failure paths.
#include "codec/ZozuzoriBlockDecoder.h"
#include "tests/codec/CodecPacketWriter.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(BlockDecoderAllocation, NoAllocationAfterWarmUp)
{
    for (std::int32_t version : {1, 3}) {
        SCOPED_TRACE(version);
        ZozuzoriInstanceConfig config; // logging and operator messages on: their paths run too
        auto capture = zoztest::attachCapture(config.logger);
        auto ring = std::make_unique<DecodedAudioRing>(&config);
        auto decoder = std::make_unique<ZozuzoriBlockDecoder>(&config, ring.get());
        zoztest::CodecStream stream(version, 400);
        auto first = zoztest::openContext(stream.timestamp);
        decoder->decodeResetPacket(*stream.next(true), *first); // builds the back-end
        ASSERT_FALSE(first->errorState);

        // Everything the calls below take is made beforehand.
        std::vector<std::unique_ptr<TRP::Packet>> packets;
        for (int i = 0; i < 20; ++i)
            packets.push_back(stream.next(false));
        auto broken = stream.next(false);
        broken->payloadBytes += 1;
        auto afterBroken = stream.next(false);
        auto second = zoztest::openContext(stream.timestamp);
        auto reset = stream.next(true);
        auto more = stream.next(false);
        DecodedBlockRecord record;

        zoztest::AllocationScope scope;
        for (const auto& p : packets)
            ASSERT_TRUE(decoder->decodePacket(*p, *first));
        EXPECT_FALSE(decoder->decodePacket(*broken, *first)); // fails: log and operator message
        EXPECT_FALSE(decoder->decodePacket(*afterBroken, *first)); // context in error state
        decoder->decodeResetPacket(*reset, *second); // same kind: the back-end is kept
        EXPECT_TRUE(decoder->decodePacket(*more, *second));
        while (ring->takeEarliest(record)) { }
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_FALSE(second->errorState);
        config.logger.shutdown();
    }
}

} // namespace
