// The whole receiving chain at 192 kHz on one thread, from datagrams to the sound card's
// callback: header and body framing, a lost packet per recovery block rebuilt through the erasure
// code (losses:1, k = 20, m = 1), decoding, the decoded-audio ring, MPX rebuilding into the output
// buffer and the stream-locked output stage in 1,024-frame callbacks. The datagrams (8 seconds of
// the test encoder's varied material) are made before the timed loop, one iteration per
// datagram. Reported as the share of one core the chain takes in real time (core_pct, from the
// process's CPU time) and as multiples of real time.
#include "codec/ZozuzoriBlockDecoder.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "platform/FloatingPointMode.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "reception/ErasureCode.h"
#include "reception/PacketFraming.h"
#include "reception/TrpHeader.h"
#include "tests/soundcard/ManualStream.h"
#include "tools/InOrderDecoding.h"
#include "tools/TestStream.h"
#include "tools/WireFormat.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr double streamSeconds = 8.0;
constexpr std::uint32_t packetSamples = 408; // codec samples per packet: 2,040 at 192 kHz
constexpr int blockRows = 20; // k of the recovery blocks
constexpr std::uint32_t callbackFrames = 1'024;
constexpr auto datagramCount = static_cast<std::int64_t>(streamSeconds * 38'400 / packetSamples);

struct Datagrams {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::vector<std::uint8_t>> rows; // each packet's row form in its recovery block
    std::vector<std::vector<std::uint8_t>> recovery; // recovery row 0 of each block
    std::vector<std::size_t> rowLength; // per block

    Datagrams(std::int32_t version, std::uint32_t kbps)
    {
        zoztools::TestStreamOptions options;
        options.encoder.version = version;
        options.encoder.bitrate_kbps = kbps;
        options.encoder.packetSamples = packetSamples;
        zoztools::TestStream stream(options,
            zoztools::ProgramMaterial(zoztools::ProgramMaterial::Kind::varied, zoztools::StreamEncoder::codecRate, 7));
        for (std::int64_t i = 0; i < datagramCount; ++i)
            for (auto& d : stream.next())
                if (!d.recovery)
                    packets.push_back(std::move(d.bytes));
        ErasureCode code(zoztools::RecoveryEncoder::maxRowLength);
        for (std::size_t start = 0; start + blockRows <= packets.size(); start += blockRows) {
            std::size_t longest = 0;
            for (int j = 0; j < blockRows; ++j)
                longest = std::max(longest, packets[start + j].size());
            const std::size_t length = (longest + 7) / 8 * 8;
            std::vector<const std::uint8_t*> in;
            for (int j = 0; j < blockRows; ++j) {
                rows.push_back(zoztools::recoveryRowOf(packets[start + j], length));
                in.push_back(rows.back().data());
            }
            recovery.emplace_back(length);
            std::uint8_t* out = recovery.back().data();
            code.encode(blockRows, 1, in, std::span<std::uint8_t* const>(&out, 1), length);
            rowLength.push_back(length);
        }
    }
};

void wholeChain(benchmark::State& state)
{
    const auto version = static_cast<std::int32_t>(state.range(0));
    const auto kbps = static_cast<std::uint32_t>(state.range(1));
    const bool losses = state.range(2) != 0;
    platform::flushSubnormals(); // as every thread of the program
    const Datagrams datagrams(version, kbps);

    ZozuzoriInstanceConfig config;
    auto player = std::make_shared<ZozuzoriPlayer>(config);
    MpxChain& chain = player->chain();
    MpxOutputBuffer& buffer = player->outputBuffer();
    buffer.levelControl.store(false);
    chain.settings().bufferSeconds.store(1.0f);
    soundcardtest::ManualStream stream(1, config.sampleRate, callbackFrames);
    std::unique_ptr<StreamSyncedSoundcardOutput> stage(new StreamSyncedSoundcardOutput(&stream, player, &config));
    auto ring = std::make_unique<DecodedAudioRing>(&config);
    auto decoder = std::make_unique<ZozuzoriBlockDecoder>(&config, ring.get());
    auto context = std::make_unique<DecodeContext>();
    auto packet = std::make_unique<TRP::Packet>();
    ErasureCode code(zoztools::RecoveryEncoder::maxRowLength);
    std::vector<std::uint8_t> lostRow(zoztools::RecoveryEncoder::maxRowLength);
    std::vector<std::vector<std::uint8_t>> others(blockRows, std::vector<std::uint8_t>(lostRow.size()));
    std::vector<ErasureCode::Row> given(blockRows);

    std::size_t next = 0;
    std::uint32_t pendingFrames = 0;
    std::int64_t now = 0;
    const auto period = static_cast<std::int64_t>(1e9 * callbackFrames / config.sampleRate);
    std::int64_t failed = 0;
    std::int64_t rebuilt = 0;
    DecodedBlockRecord record;
    for (auto _ : state) {
        const std::size_t index = next++ % datagrams.packets.size();
        const std::vector<std::uint8_t>& bytes = datagrams.packets[index];
        const std::size_t block = index / blockRows;
        if (losses && block < datagrams.rowLength.size() && index % blockRows == 7) {
            // This packet was lost: the other rows of its block and recovery row 0 rebuild it.
            const std::size_t length = datagrams.rowLength[block];
            for (int j = 0, e = 0; j < blockRows; ++j) {
                if (j == 7)
                    continue;
                std::memcpy(others[e].data(), datagrams.rows[block * blockRows + j].data(), length);
                given[e] = {others[e].data(), static_cast<std::uint8_t>(j)};
                ++e;
            }
            std::memcpy(lostRow.data(), datagrams.recovery[block].data(), length);
            given[blockRows - 1] = {lostRow.data(), static_cast<std::uint8_t>(blockRows)};
            if (code.rebuild(blockRows, 1, given, length) != ErasureCode::ok
                || std::memcmp(lostRow.data(), datagrams.rows[index].data(), length) != 0)
                ++failed;
            ++rebuilt;
        }
        TRP::Header header;
        if (TRP::parseHeader(bytes, header) != TRP::HeaderStatus::ok || !TRP::frameBody(bytes, header, *packet)) {
            ++failed;
            continue;
        }
        // A reset packet's audio is decoded by the reset step, as the receiver does.
        if (!zoztools::decodeInOrder(*decoder, *packet, *context)) {
            ++failed;
            context->errorState = false;
        } else if (packet->reset) {
            chain.applyStreamReset(context->pilotGain, context->rdsQuadrature, context->enhancedStream, context->mono);
        }
        while (ring->takeEarliest(record)) {
            const std::uint32_t n = std::min(record.sampleCount, MpxChain::planeStride);
            for (std::uint32_t p = 0; p < MpxChain::planeCount; ++p)
                ring->copyOut(p, record, chain.staging() + std::size_t{p} * MpxChain::planeStride, n);
            chain.outputBlock(record);
            pendingFrames += record.sampleCount;
        }
        while (pendingFrames >= callbackFrames) {
            now += period;
            benchmark::DoNotOptimize(stream.block(callbackFrames, now));
            pendingFrames -= callbackFrames;
        }
    }
    if (failed != 0)
        state.SkipWithError("datagrams failed to decode or rebuild");
    const double audioSeconds
        = static_cast<double>(state.iterations()) * packetSamples / zoztools::StreamEncoder::codecRate;
    state.counters["realtime_x"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["core_pct"]
        = benchmark::Counter(audioSeconds / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["rebuilt"] = static_cast<double>(rebuilt);
}

} // namespace

BENCHMARK(wholeChain)
    ->ArgNames({"version", "kbit/s", "losses"})
    ->Args({3, 400, 0})
    ->Args({3, 400, 1})
    ->Args({1, 320, 0})
    ->Args({1, 320, 1})
    ->Args({2, 320, 0})
    ->Iterations(datagramCount)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
