#include "reception/RedundancyManager.h"
#include "codec/Timestamp.h"
#include "reception/ErasureCode.h"
#include "reception/TRPReceiver.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/reception/StreamWriter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int32_t port = 8854;
constexpr std::uint16_t duration = 1024;

// A transport receiver that keeps the payload of every packet it accepts, by timestamp. The
// write position is set by the test, lagging behind the stream as the output would.
class RecordingPlayout : public PacketSink, public PlayoutClock {
public:
    std::map<std::uint64_t, Bytes> payloads;
    std::map<std::uint64_t, bool> recovered;
    std::uint64_t write = 0;

    bool onPacket(const TRP::Packet& p) override
    {
        payloads[p.timestamp] = Bytes(p.payload.begin(), p.payload.begin() + p.payloadBytes);
        recovered[p.timestamp] = p.recovered;
        return true;
    }
    std::uint64_t writePosition() const noexcept override { return write; }
    std::uint64_t readPosition() const noexcept override { return write; }
    bool hasBufferedOutput() const noexcept override { return false; }
    void moveToTimestamp(std::uint64_t t) override { write = t; }
    bool rewindStart(std::uint64_t) override { return false; }
};

// A transport receiver whose sink and clock are the recording side, built before it.
class RecordingReceiver : public RecordingPlayout, public TRPReceiver {
public:
    RecordingReceiver(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, ReceptionSettings settings)
        : TRPReceiver(config, keyTexts, *this, *this, std::move(settings))
    {
    }
    ~RecordingReceiver() override { stop(); }
};

std::size_t headerBytes()
{
    return zoztest::dataPacket(0, duration, 0).size();
}

// The sender's side: k data packets of varying length, padded to a common row length with the
// added-byte count at the end, and m recovery rows over them.
struct SentBlock {
    std::uint32_t start;
    std::vector<Bytes> data;
    std::vector<Bytes> recovery;
};

// A recovery packet's fields, for tests that damage them on the way.
struct SentRow {
    std::uint32_t start;
    std::uint16_t duration;
    std::uint8_t row, k, m;
    Bytes payload;
};
using RowDamage = std::function<void(int block, SentRow&)>;

// Rows are as long as the longest packet rounded up to 8 bytes, as a sender makes them, or
// (`loose`) padded further, to test the longer padding counts.
SentBlock makeBlock(std::uint32_t start, int k, int m, std::mt19937& rng, ErasureCode& code, bool loose = true)
{
    SentBlock block{start, {}, {}};
    std::size_t longest = 0;
    for (int i = 0; i < k; ++i) {
        Bytes p = zoztest::dataPacket(start + static_cast<std::uint32_t>(i) * duration, duration, 4 + rng() % 600);
        for (std::size_t b = headerBytes(); b < p.size(); ++b)
            p[b] = static_cast<std::uint8_t>(rng());
        longest = std::max(longest, p.size());
        block.data.push_back(p);
    }
    const std::size_t length = (longest + 7) / 8 * 8 + (loose ? 8 * (rng() % 40) : 0); // some past 255
    std::vector<Bytes> rows;
    for (const Bytes& p : block.data) {
        Bytes row = p;
        const std::size_t added = length - p.size();
        row.resize(length, 0);
        if (added > 0 && added < 256) {
            row[1] |= 1u << 2;
            row[length - 1] = static_cast<std::uint8_t>(added);
        } else if (added >= 256) {
            row[1] |= 2u << 2;
            row[length - 2] = static_cast<std::uint8_t>(added >> 8);
            row[length - 1] = static_cast<std::uint8_t>(added);
        }
        rows.push_back(row);
    }
    std::vector<Bytes> parity(static_cast<std::size_t>(m), Bytes(length));
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (auto& r : rows)
        in.push_back(r.data());
    for (auto& r : parity)
        out.push_back(r.data());
    EXPECT_EQ(code.encode(k, m, in, out, length), 0);
    for (int r = 0; r < m; ++r)
        block.recovery.push_back(
            zoztest::concat(zoztest::writeRecoveryHeader(2, start, duration, static_cast<std::uint8_t>(r),
                                static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(m)),
                parity[static_cast<std::size_t>(r)]));
    return block;
}

class RedundancyManagerTest : public testing::Test {
protected:
    RedundancyManagerTest() { fresh(); }

    // A new receiver with its recovery rows, as after construction.
    void fresh()
    {
        receiver.reset();
        ReceptionSettings settings;
        settings.clock = [this] { return clock(); };
        settings.timerTick = std::chrono::hours(1);
        settings.wireLogLinesPerSecond = 1'000'000;
        receiver = std::make_unique<RecordingReceiver>(config, texts, settings);
        manager = &receiver->redundancy();
        manager->decoderDelaySeconds = 5.0f;
    }

    void feed(const Bytes& bytes)
    {
        std::int64_t arrival = clock();
        receiver->onDatagram(bytes, arrival, port, false);
    }

    std::vector<std::string> logged()
    {
        config.logger.shutdown();
        return capture->messages();
    }

    // Sends `blocks` blocks from `first`; `lose(block, i)` says whether data packet i of a block is
    // dropped. Packets of two neighbouring blocks are shuffled together and some are sent twice.
    void run(std::uint32_t first, int blocks, int k, int m, std::mt19937& rng,
        const std::function<std::vector<int>(int)>& lost, std::map<std::uint64_t, Bytes>& expected, bool reorder = true,
        const RowDamage& damage = {})
    {
        std::vector<Bytes> pending;
        for (int b = 0; b < blocks; ++b) {
            const std::uint32_t start = first + static_cast<std::uint32_t>(b * k) * duration;
            SentBlock block = makeBlock(start, k, m, rng, code, !damage);
            auto drop = lost(b);
            if (b == 0) // the receiver moves its range to the first packet it sees
                std::erase(drop, 0);
            for (int i = 0; i < k; ++i) {
                const Bytes& p = block.data[static_cast<std::size_t>(i)];
                expected[start + static_cast<std::uint32_t>(i) * duration]
                    = Bytes(p.begin() + static_cast<std::ptrdiff_t>(headerBytes()), p.end());
                if (std::find(drop.begin(), drop.end(), i) == drop.end()) {
                    pending.push_back(p);
                    if (rng() % 8 == 0)
                        pending.push_back(p); // duplicate
                }
            }
            for (std::size_t r = 0; r < block.recovery.size(); ++r) {
                if (!damage) {
                    pending.push_back(block.recovery[r]);
                    continue;
                }
                const Bytes& sent = block.recovery[r];
                SentRow row{start, duration, static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(k),
                    static_cast<std::uint8_t>(m), Bytes(sent.begin() + 11, sent.end())};
                damage(b, row);
                pending.push_back(zoztest::concat(
                    zoztest::writeRecoveryHeader(2, row.start, row.duration, row.row, row.k, row.m), row.payload));
            }
            if (b % 2 == 1 || b == blocks - 1) {
                if (reorder)
                    std::shuffle(pending.begin() + 1, pending.end(), rng);
                for (const Bytes& p : pending)
                    feed(p);
                pending.clear();
                // The output follows a block behind.
                receiver->write = Timestamp::low(start - static_cast<std::uint32_t>(k) * duration);
                clock.advanceSeconds(0.2);
            }
        }
    }

    zoztest::FakeClock clock;
    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts texts;
    ErasureCode code;
    std::unique_ptr<RecordingReceiver> receiver;
    RedundancyManager* manager = nullptr; // the receiver's own
};

TEST_F(RedundancyManagerTest, UpToMLossesPerBlockGiveTheLosslessStream)
{
    struct Case {
        const char* name;
        int k, m;
        std::function<std::vector<int>(int, std::mt19937&)> lose;
    };
    const std::vector<Case> cases{
        {"k 1, the one packet lost", 1, 1, [](int, std::mt19937&) { return std::vector<int>{0}; }},
        {"random loss up to m", 10, 3,
            [](int, std::mt19937& rng) {
                std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
                std::shuffle(all.begin(), all.end(), rng);
                all.resize(rng() % 4);
                return all;
            }},
        {"burst of m at the block end", 6, 2,
            [](int, std::mt19937&) {
                return std::vector<int>{4, 5};
            }},
        {"every data packet lost, k = m", 4, 4,
            [](int, std::mt19937&) {
                return std::vector<int>{0, 1, 2, 3};
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        std::mt19937 rng(11);
        std::map<std::uint64_t, Bytes> expected;
        run(
            1'000'000, 24, c.k, c.m, rng, [&](int b) { return c.lose(b, rng); }, expected);
        EXPECT_EQ(receiver->payloads.size(), expected.size());
        for (const auto& [t, bytes] : expected) {
            auto it = receiver->payloads.find(t);
            ASSERT_NE(it, receiver->payloads.end()) << "packet " << t << " neither received nor rebuilt";
            EXPECT_EQ(it->second, bytes) << "packet " << t;
        }
        EXPECT_GT(manager->recoveredPackets.load(), 0u);
        EXPECT_EQ(manager->failedRecoveries.load(), 0u);
        manager->clearAll();
        EXPECT_EQ(manager->freeRowSlots(), RedundancyManager::slotCount);
        EXPECT_EQ(manager->freeHeldSlots(), RedundancyManager::slotCount);
        EXPECT_EQ(manager->freeBlocks(), RedundancyManager::blockCount);
    }
}

// The advice to lengthen the delay follows the delay the operator set, also while the stream plays,
// and states what rebuilding and checking need in the setting's units (seconds to the millisecond,
// rounded up so that the value advised is enough): the block's span, and what the play-out side
// needs on top of it. A block of 8 packets of 1024 samples spans 8191 samples after its first,
// 42.7 ms at 192 kHz.
TEST_F(RedundancyManagerTest, TheDelayAdviceFollowsTheOperatorsDelaySetting)
{
    struct PlayoutNeeds final : PlayoutClock {
        std::uint64_t writePosition() const noexcept override { return 0; }
        std::uint64_t readPosition() const noexcept override { return 0; }
        bool hasBufferedOutput() const noexcept override { return false; }
        double delayForRowsSeconds(std::uint64_t span, std::uint32_t rate) const noexcept override
        {
            return static_cast<double>(span) / rate + 0.05;
        }
    } playout;
    std::atomic<float> setting{0.02f}; // 3840 samples: too short for the block
    manager->followDelay(&setting);
    // Operator messages, read synchronously from the status ring.
    const auto advice = [this] {
        const auto texts = zoztest::statusTexts(config);
        return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
            return t.find("is too short for the stream's error correction") != std::string::npos;
        });
    };
    const auto told = [this](const std::string& part) {
        const auto texts = zoztest::statusTexts(config);
        return std::any_of(
            texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    const auto sendBlocks = [&](std::uint32_t first, int blocks) {
        std::mt19937 rng(3);
        std::map<std::uint64_t, Bytes> expected;
        run(
            first, blocks, 8, 2, rng, [](int) { return std::vector<int>{}; }, expected, false);
    };
    sendBlocks(10'000, 4);
    EXPECT_EQ(advice(), 1) << "once for a delay, not once per block";
    EXPECT_TRUE(told("The decoder delay of 0.020 seconds is too short"));
    EXPECT_TRUE(told("needs at least 0.043 seconds. Increase the decoder delay to at least 0.043 seconds"));

    setting = 1.0f; // the operator lengthens the delay: the blocks fit
    sendBlocks(10'000 + 4 * 8 * duration, 4);
    EXPECT_EQ(advice(), 1);

    setting = 0.03f; // shortened again below the span: told again
    sendBlocks(10'000 + 8 * 8 * duration, 4);
    EXPECT_EQ(advice(), 2);

    // The play-out side needs 50 ms more: a delay that the span alone would fit is too short.
    manager->followPlayout(&playout);
    setting = 0.05f;
    sendBlocks(10'000 + 12 * 8 * duration, 4);
    EXPECT_EQ(advice(), 3);
    EXPECT_TRUE(told("needs at least 0.093 seconds"));
    setting = 0.093f;
    sendBlocks(10'000 + 16 * 8 * duration, 4);
    EXPECT_EQ(advice(), 3);
    // No word of the program's own in what the operator reads.
    EXPECT_FALSE(told("userSettings"));
}

TEST_F(RedundancyManagerTest, BeyondMLossesTheGapIsReportedAndTheStreamGoesOn)
{
    std::mt19937 rng(5);
    std::map<std::uint64_t, Bytes> expected;
    // Block 3 loses three of its packets with two recovery rows; the others lose two.
    run(
        50'000, 8, 5, 2, rng,
        [](int b) {
            return b == 3 ? std::vector<int>{1, 2, 3} : std::vector<int>{0, 4};
        },
        expected, false);
    const std::uint64_t block3 = 50'000 + 3 * 5 * duration;
    for (const auto& [t, bytes] : expected) {
        const bool gone = t >= block3 + duration && t <= block3 + 3 * duration;
        EXPECT_EQ(receiver->payloads.count(t), gone ? 0u : 1u) << t;
    }
    // Let the registry age its records and report the gap.
    clock.advanceSeconds(16);
    receiver->write = Timestamp::low(50'000 + 40 * duration);
    feed(zoztest::dataPacket(50'000 + 40 * duration, duration));
    const auto lines = logged();
    const std::string gap = "Packet stats: Missed 3072 samples (did not receive packet with timestamp "
        + std::to_string(block3 + duration);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(gap, 0) == 0; }))
        << gap;
}

// Feeds blocks straight across the 32-bit wrap many times over and checks that every block,
// row slot and held slot comes back.
TEST_F(RedundancyManagerTest, PoolsReturnToFullAcrossTheTimestampWrap)
{
    std::mt19937 rng(9);
    std::map<std::uint64_t, Bytes> expected;
    const std::uint32_t first = 0xffff'ffffu - 200 * 5 * duration;
    run(
        first, 400, 5, 2, rng, [](int b) { return std::vector<int>{b % 5}; }, expected);
    for (const auto& [t, bytes] : expected) {
        auto it = receiver->payloads.find(Timestamp::low(t));
        ASSERT_NE(it, receiver->payloads.end()) << t;
        EXPECT_EQ(it->second, bytes) << t;
    }
    receiver->write = Timestamp::low(first + 400 * 5 * duration);
    manager->releaseStaleBlocks(receiver->write);
    EXPECT_EQ(manager->activeBlocks(), 0u);
    EXPECT_EQ(manager->freeBlocks(), RedundancyManager::blockCount);
    EXPECT_EQ(manager->freeRowSlots(), RedundancyManager::slotCount);
}

// Hostile recovery packets are refused before they touch the row table, and change nothing.
TEST_F(RedundancyManagerTest, MalformedRecoveryPacketsAreRefused)
{
    feed(zoztest::dataPacket(10'240, duration)); // moves the range here
    struct Case {
        const char* name;
        Bytes packet;
        const char* warning;
    };
    const Bytes row(64, 0x5a);
    const std::vector<Case> cases{
        {"k + m above 256", zoztest::concat(zoztest::writeRecoveryHeader(2, 20'480, duration, 0, 200, 100), row),
            "Invalid redundancy packet received - k = 200, m = 100, k + m must not exceed 256"},
        {"duration 0", zoztest::concat(zoztest::writeRecoveryHeader(2, 30'720, 0, 0, 4, 2), row),
            "Invalid redundancy packet received - duration 0"},
        {"empty row", zoztest::writeRecoveryHeader(2, 40'960, duration, 0, 4, 2),
            "Recovery row 0 of block 40960 refused: 0 bytes long, where a row is 8 to 2,048 bytes in whole 8-byte "
            "words (cut short or damaged on the way)"},
        {"row beyond m", zoztest::concat(zoztest::writeRecoveryHeader(2, 51'200, duration, 2, 4, 2), row),
            "Invalid redundancy packet received - row index 2"},
        {"k = 0", zoztest::concat(zoztest::writeRecoveryHeader(2, 61'440, duration, 0, 0, 2), row),
            "Invalid redundancy packet received - k = 0, m = 2, both must be > 0"},
    };
    for (const auto& c : cases)
        feed(c.packet);
    EXPECT_EQ(manager->freeRowSlots(), RedundancyManager::slotCount);
    EXPECT_EQ(manager->refusedRecoveryRows.load(), cases.size());
    const auto lines = logged();
    for (const auto& c : cases)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.warning)), 1) << c.name;
}

// A recovery row damaged on the way (cut short, or a header field changed) is refused on its
// own: the block's intact row still rebuilds the packet each block lost, no rebuilt packet is
// wrong, and the damage costs a line or two per block, not one per packet.
TEST_F(RedundancyManagerTest, ADamagedRecoveryRowNeverPoisonsTheRowsThatAgree)
{
    constexpr int blocks = 24;
    struct Case {
        const char* name;
        RowDamage damage;
        bool reorder = false;
    };
    // Every block but the last has one row damaged; the evidence that settles a disagreement
    // about a block's extent comes with the next block.
    const auto first = [](std::function<void(SentRow&)> f) {
        return [f](int b, SentRow& r) {
            if (r.row == 0 && b < blocks - 1)
                f(r);
        };
    };
    const std::vector<Case> cases{
        {"first row cut to a shorter multiple of 8",
            first([](SentRow& r) { r.payload.resize(std::max<std::size_t>(8, r.payload.size() - 16)); })},
        {"first row cut to an unaligned length", first([](SentRow& r) { r.payload.resize(r.payload.size() - 3); })},
        {"first row cut to 8 bytes", first([](SentRow& r) { r.payload.resize(8); })},
        {"first row says k = 112", first([](SentRow& r) { r.k = 112; })},
        {"first row says k = 112, packets shuffled", first([](SentRow& r) { r.k = 112; }), true},
        {"first row says k = 2", first([](SentRow& r) { r.k = 2; })},
        {"first row's duration doubled", first([](SentRow& r) { r.duration *= 2; })},
        {"first row's index beyond m", first([](SentRow& r) { r.row = 7; })},
        {"first row says m = 0", first([](SentRow& r) { r.m = 0; })},
        {"second row says k = 92",
            [](int b, SentRow& r) {
                if (r.row == 1 && b < blocks - 1)
                    r.k = 92;
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        capture->clear();
        std::mt19937 rng(17);
        std::map<std::uint64_t, Bytes> expected;
        run(
            2'000'000, blocks, 4, 2, rng, [](int b) { return std::vector<int>{1 + b % 3}; }, expected, c.reorder,
            c.damage);
        for (const auto& [t, bytes] : expected) {
            auto it = receiver->payloads.find(t);
            ASSERT_NE(it, receiver->payloads.end()) << "packet " << t << " neither received nor rebuilt";
            EXPECT_EQ(it->second, bytes) << "packet " << t;
        }
        EXPECT_EQ(receiver->payloads.size(), expected.size());
        EXPECT_GE(manager->refusedRecoveryRows.load(), static_cast<std::uint64_t>(blocks - 1));
        EXPECT_EQ(manager->failedRecoveries.load(), 0u);
        manager->clearAll();
        EXPECT_EQ(manager->freeRowSlots(), RedundancyManager::slotCount);
        ASSERT_TRUE(capture->settle(config.logger));
        const auto lines = capture->messages();
        const auto about = [&](const char* text) {
            return std::count_if(
                lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_LE(about("nvalid"), 2 * blocks);
        EXPECT_EQ(about("Invalid normal packet index"), 0);
        EXPECT_EQ(about("decoder delay"), 0);
    }
}

} // namespace
