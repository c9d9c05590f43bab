// zozuzori-damage-survey: how the receiving road treats damaged datagrams, measured without a
// sound card or real time. A test stream (three tones, recovery rows, the test sender's coding)
// is fed datagram by datagram into the receiver as the program builds it (transport receiver with
// its recovery rows, decoding receiver, decoded-audio ring), once as sent and once damaged, and
// every block the damaged run stores is compared with the block the clean run stored at that
// stream position. Not part of the product, and too slow for the test suite.
//
//   zozuzori-damage-survey rate KIND P [SECONDS [SEED [K M]]]
//       damages each datagram with probability P (KIND below) over SECONDS (60) of stream and
//       reports what was muted beside what the losses explain, and the wrong signal: blocks whose
//       main channels differ from the clean run by more than -40 dBFS (RMS over the block), with
//       the damaged datagram each episode follows.
//   zozuzori-damage-survey single TRIALS [SEED [K M]]
//       flips one random bit of one random datagram per trial (a stream of three reset
//       intervals, the damage in the second) and tallies the outcome by where the bit lies.
//
// KIND: flip-any (one random bit anywhere in the datagram), flip (one random bit after the first
// 16 bytes, as the test sender's --flip), truncate (cut at a random length, as --truncate), pair
// (in each block with probability P, two of its data packets with a random bit flipped each),
// replace (bytes 1 to 10 of the datagram each replaced by a random byte with probability 0.3, as
// a faulty relay does), lose (the data packet lost: recovery packets are not damaged), foreign
// (the same losses as lose with the same seed, and every block's recovery rows 1 and up XORed
// with random bytes, as the rows of a sender whose code uses another matrix look from here; what
// the losses explain is then what row 0 alone can rebuild), switch (any datagram lost, recovery
// packets too, as a link loses them, and the rows 1 and up of the blocks from the middle of the
// stream on, a reset interval's start, XORed as foreign's: a sender of another code takes over on
// the same timeline; what the losses explain there is what row 0 alone rebuilds where it came).
// K M: the recovery rows (4 2). The stream: version 3, 320 kbit/s, 408 codec samples (10.6 ms) a
// packet, a reset packet every 96 packets, 192 kHz.

#include "foundation/InstanceConfig.h"
#include "foundation/LogSink.h"
#include "reception/PacketFraming.h"
#include "reception/StreamKeyTexts.h"
#include "reception/TRPReceiver.h"
#include "reception/TrpHeader.h"
#include "tests/support/ReceiverRig.h"
#include "tools/ProgramMaterial.h"
#include "tools/TestStream.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace zoztools;

namespace {

constexpr std::uint32_t outputRate = 192'000;
constexpr std::uint32_t stuffing = outputRate / StreamEncoder::codecRate; // output samples per codec sample
constexpr double wrongLevel_dbfs = -40.0;
constexpr double loudLevel_dbfs = -10.0;

// Where a damaged bit lies.
enum class Region { dataHeader, resetBlock, pilotPhase, rds, coded, recoveryHeader, recoveryRow, count };
const char* regionName(Region r)
{
    switch (r) {
    case Region::dataHeader: return "data header";
    case Region::resetBlock: return "reset block";
    case Region::pilotPhase: return "pilot phase";
    case Region::rds: return "RDS section";
    case Region::coded: return "coded audio";
    case Region::recoveryHeader: return "recovery header";
    case Region::recoveryRow: return "recovery row";
    default: return "?";
    }
}

Region regionOf(const Datagram& d, std::size_t byte)
{
    if (d.recovery)
        return byte < TRP::recoveryHeaderLength ? Region::recoveryHeader : Region::recoveryRow;
    TRP::Header header;
    TRP::parseHeader(d.bytes, header);
    const auto h = static_cast<std::size_t>(header.headerLength);
    if (byte < h)
        return Region::dataHeader;
    TRP::Packet packet;
    TRP::frameBody(d.bytes, header, packet);
    const std::size_t payload = h + static_cast<std::size_t>(packet.payloadOffset);
    if (byte < payload)
        return Region::resetBlock;
    if (byte < payload + 2)
        return Region::pilotPhase;
    const std::size_t rdsBytes = (d.bytes[payload + 2] & 0x3fu) / 8u + 4u; // (bitCount + 31) / 8
    return byte < payload + 2 + rdsBytes ? Region::rds : Region::coded;
}

struct Block {
    std::vector<float> main; // channels 0 and 1 at the codec rate, one after the other
    float pilotPhase = 0.0f;
    CarriedRdsBits rds;
    bool pilotEnabled = false;
    float level = 0.0f;
};
using Store = std::map<std::uint32_t, Block>;

struct RunResult {
    Store store;
    std::uint64_t damaged = 0, rebuilt = 0, refusedRows = 0, invalidHeaders = 0;
};

// Feeds the datagrams in order, the clock moving on by a packet with each data packet. The output
// side takes a block once the stream fed is `lag` ahead of it, as the output thread takes blocks
// shortly after they are decoded; a block decoded later than that is late.
RunResult run(const std::vector<Datagram>& datagrams, std::uint32_t duration, bool damagedRun)
{
    static std::atomic<std::int64_t> now{1'000'000'000'000};
    ZozuzoriInstanceConfig config;
    // ZOZ_SURVEY_LOG=LEVEL prints the damaged run's log; ZOZ_SURVEY_LOG_AT=SECONDS only the half
    // second either side of that stream time.
    std::shared_ptr<ZozuzoriLogger::StdoutLogSink> sink;
    const char* level = std::getenv("ZOZ_SURVEY_LOG");
    const char* at = std::getenv("ZOZ_SURVEY_LOG_AT");
    if (level != nullptr && damagedRun) {
        sink = std::make_shared<ZozuzoriLogger::StdoutLogSink>();
        sink->minLevel = std::atoi(level);
        config.logger.sinks.push_back(sink);
        config.logger.enable();
    }
    StreamKeyTexts texts;
    ReceptionSettings settings;
    settings.clock = [] { return now.load(); };
    settings.timerTick = std::chrono::hours(1);
    auto rig = zoztest::ReceiverRig::make(config, texts, settings);
    DecodedAudioRing* ring = rig->decodedAudio.get();
    ReceiverOutput* output = rig->output.get();
    TRPReceiver* receiver = rig->receiver.get();
    receiver->redundancy().decoderDelaySeconds = 5.0f;

    RunResult result;
    const std::uint32_t lag = outputRate * 3 / 10;
    auto take = [&](std::uint32_t newest, bool all) {
        DecodedBlockRecord record;
        while (ring->earliest(record)) {
            const auto t = static_cast<std::uint32_t>(record.timestamp);
            if (!all && static_cast<std::int32_t>(newest - t) < static_cast<std::int32_t>(lag))
                break;
            ring->takeEarliest(record);
            Block b;
            std::vector<float> plane(record.sampleCount);
            for (std::uint32_t p = 0; p < 2; ++p) {
                ring->copyOut(p, record, plane.data(), record.sampleCount);
                for (std::uint32_t i = 0; i < record.sampleCount; i += stuffing)
                    b.main.push_back(plane[i]);
            }
            b.pilotPhase = record.pilotPhase;
            b.rds = record.rdsBits;
            b.pilotEnabled = record.pilotEnabled;
            b.level = record.level;
            result.store[t] = std::move(b);
            output->advanceWritePosition(record.endTimestamp);
            output->onReadPosition(record.endTimestamp, 0, true);
        }
    };
    std::uint32_t newest = 0;
    // The logger's queue is bounded (256 lines, drained every 100 ms): with every line asked for,
    // the run leaves it time to drain, and a window of the run starts with an empty queue.
    const bool logging = config.logger.enabled();
    bool wasNear = false;
    for (const Datagram& d : datagrams) {
        if (logging) {
            const double t = d.timestamp / static_cast<double>(outputRate);
            const bool near = at == nullptr || std::abs(t - std::atof(at)) < 0.5;
            sink->minLevel = near ? std::atoi(level) : 99;
            if (near && !wasNear)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (near)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            wasNear = near;
        }
        std::int64_t arrival = now.load();
        receiver->onDatagram(d.bytes, arrival, 8854, false);
        if (!d.recovery) {
            newest = d.timestamp;
            now.fetch_add(static_cast<std::int64_t>(duration) * 1'000'000'000 / outputRate);
            take(newest, false);
        }
    }
    take(newest, true);
    config.logger.shutdown();
    const ReceptionCounters& c = receiver->counters();
    result.damaged = c.damagedPackets.load();
    result.rebuilt = c.recoveredPackets.load();
    result.invalidHeaders = c.invalidHeaders.load();
    result.refusedRows = receiver->redundancy().refusedRecoveryRows.load();
    now.fetch_add(3'600'000'000'000); // the next run's blocks are not this one's
    return result;
}

double rmsDbfs(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double e = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        e += d * d;
    }
    const double rms = std::sqrt(e / static_cast<double>(a.size()));
    return rms > 0.0 ? 20.0 * std::log10(rms) : -400.0;
}

bool sideDiffers(const Block& a, const Block& b)
{
    return std::abs(a.pilotPhase - b.pilotPhase) > 1e-4f || a.rds.bits[0] != b.rds.bits[0]
        || a.rds.bits[1] != b.rds.bits[1] || a.rds.bitCount != b.rds.bitCount || a.pilotEnabled != b.pilotEnabled
        || a.level != b.level;
}

// A block of the damaged run against the clean run's.
enum class Verdict { same, muted, wrong, loud, side };
Verdict judge(const Store& clean, const Store& damaged, std::uint32_t t)
{
    const auto got = damaged.find(t);
    if (got == damaged.end())
        return Verdict::muted;
    const Block& want = clean.at(t);
    const double level = rmsDbfs(got->second.main, want.main);
    if (level > loudLevel_dbfs)
        return Verdict::loud;
    if (level > wrongLevel_dbfs)
        return Verdict::wrong;
    return sideDiffers(got->second, want) ? Verdict::side : Verdict::same;
}

struct Options {
    int k = 4, m = 2;
    std::uint32_t seed = 1;
};

std::vector<Datagram> makeStream(const Options& o, std::uint32_t packets)
{
    TestStreamOptions options;
    options.k = o.k;
    options.m = o.m;
    ProgramMaterial material(ProgramMaterial::Kind::sine, StreamEncoder::codecRate);
    material.setTone(0, {997.0, 0.5});
    material.setTone(1, {1499.0, 0.5});
    material.setTone(2, {3001.0, 0.1});
    TestStream stream(options, material);
    std::vector<Datagram> out;
    for (std::uint32_t p = 0; p < packets; ++p)
        for (auto& d : stream.next())
            out.push_back(std::move(d));
    return out;
}

// Damages one datagram; returns the byte whose bit was flipped (the cut for a truncation).
std::size_t damage(Datagram& d, const std::string& kind, std::mt19937_64& random)
{
    std::vector<std::uint8_t>& bytes = d.bytes;
    if (kind == "truncate") {
        const std::size_t cut = 1 + static_cast<std::size_t>(random() % (bytes.size() - 1));
        bytes.resize(cut);
        return cut;
    }
    if (kind == "replace") {
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        std::size_t first = 0;
        for (std::size_t i = 1; i <= 10 && i < bytes.size(); ++i)
            if (uniform(random) < 0.3) {
                bytes[i] = static_cast<std::uint8_t>(random());
                first = first == 0 ? i : first;
            }
        return first;
    }
    const std::size_t from = kind == "flip" ? 16 : 0;
    const std::size_t bit = from * 8 + static_cast<std::size_t>(random() % ((bytes.size() - from) * 8));
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return bit / 8;
}

int rate(const std::string& kind, double p, double seconds, const Options& o)
{
    const auto packets = static_cast<std::uint32_t>(seconds * StreamEncoder::codecRate / 408.0) / 96 * 96;
    const std::vector<Datagram> sent = makeStream(o, packets);
    const std::uint32_t duration = sent.front().duration;
    const RunResult clean = run(sent, duration, false);

    std::mt19937_64 random(o.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<Datagram> damaged = sent;
    struct Hit {
        std::size_t index;
        Region region;
    };
    std::vector<Hit> hits;
    // "pair": of each block with probability P, two data packets, a random bit each.
    std::vector<std::size_t> chosen;
    if (kind == "pair") {
        for (std::size_t i = 0; i + static_cast<std::size_t>(o.k) <= damaged.size(); ++i) {
            if (damaged[i].recovery || damaged[i].timestamp % (duration * static_cast<std::uint32_t>(o.k)) != 0)
                continue;
            if (uniform(random) >= p)
                continue;
            const std::size_t a = random() % static_cast<std::size_t>(o.k);
            const std::size_t b
                = (a + 1 + random() % static_cast<std::size_t>(o.k - 1)) % static_cast<std::size_t>(o.k);
            chosen.push_back(i + std::min(a, b));
            chosen.push_back(i + std::max(a, b));
        }
    }
    const bool losing = kind == "lose" || kind == "foreign" || kind == "switch";
    // Where another code's rows take over ("switch"): a reset interval's start in the middle.
    const std::uint32_t switchAt
        = kind == "switch" ? packets / 2 / 96 * 96 * duration : (kind == "foreign" ? 0 : ~std::uint32_t{0});
    std::vector<bool> lostDatagram(damaged.size(), false);
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        if (losing) {
            if ((damaged[i].recovery && kind != "switch") || uniform(random) >= p)
                continue;
            lostDatagram[i] = true;
            hits.push_back({i, Region::count});
            continue;
        }
        if (kind == "pair" ? std::find(chosen.begin(), chosen.end(), i) == chosen.end()
                           : damaged[i].bytes.size() < 17 || uniform(random) >= p)
            continue;
        const Datagram before = damaged[i];
        const std::size_t byte = damage(damaged[i], kind == "pair" ? "flip-any" : kind, random);
        hits.push_back({i, kind == "truncate" ? Region::count : regionOf(before, byte)});
        if (std::getenv("ZOZ_SURVEY_HITS") != nullptr)
            fmt::print("damaged: {} {} at {:.3f} s, byte {} of {}{}\n",
                before.recovery ? "recovery packet of block" : (before.reset ? "reset packet" : "data packet"),
                before.timestamp, before.timestamp / static_cast<double>(outputRate), byte, before.bytes.size(),
                kind == "truncate" ? " (cut there)" : fmt::format(" ({})", regionName(hits.back().region)));
    }
    if (kind == "foreign" || kind == "switch") {
        // Another matrix's rows 1 and up share nothing with ours: from here they look like noise.
        std::mt19937_64 rowRandom(o.seed + 1'000'003);
        for (Datagram& d : damaged) {
            TRP::RecoveryHeader header;
            if (!d.recovery || d.timestamp < switchAt || !TRP::parseRecoveryHeader(d.bytes, header) || header.row == 0)
                continue;
            for (std::size_t b = TRP::recoveryHeaderLength; b < d.bytes.size(); ++b)
                d.bytes[b] ^= static_cast<std::uint8_t>(rowRandom());
        }
    }
    if (losing) {
        std::vector<Datagram> kept;
        for (std::size_t i = 0; i < damaged.size(); ++i)
            if (!lostDatagram[i])
                kept.push_back(std::move(damaged[i]));
        damaged = std::move(kept);
    }
    const RunResult hurt = run(damaged, duration, true);

    // What the losses explain: a damaged data packet that its block's rows cannot rebuild (more
    // than m of the block's k + m datagrams damaged) stops decoding until the next reset packet
    // that arrived intact.
    std::map<std::uint32_t, int> blockLosses;
    std::map<std::uint32_t, int> dataLosses;
    std::map<std::uint32_t, bool> rowZeroLost;
    std::map<std::uint32_t, bool> lost;
    for (const Hit& h : hits) {
        const Datagram& d = sent[h.index];
        const std::uint32_t start = d.recovery ? d.timestamp : d.timestamp - d.timestamp % (duration * o.k);
        ++blockLosses[start];
        TRP::RecoveryHeader header;
        if (d.recovery && TRP::parseRecoveryHeader(d.bytes, header) && header.row == 0)
            rowZeroLost[start] = true;
        if (!d.recovery) {
            lost[d.timestamp] = true;
            ++dataLosses[start];
        }
    }
    // Rows from another matrix rebuild nothing beyond what row 0 does, where it came.
    const auto rebuildable = [&](std::uint32_t start) {
        if (start < switchAt)
            return blockLosses[start] <= o.m;
        return dataLosses[start] <= (rowZeroLost[start] ? 0 : 1);
    };
    std::size_t explained = 0, explainedAfter = 0;
    bool waiting = false;
    for (const Datagram& d : sent) {
        if (d.recovery)
            continue;
        const bool gone = lost.count(d.timestamp) != 0 && !rebuildable(d.timestamp - d.timestamp % (duration * o.k));
        if (d.reset && !gone)
            waiting = false;
        waiting = waiting || gone;
        explained += waiting ? 1 : 0;
        explainedAfter += waiting && d.timestamp >= switchAt ? 1 : 0;
    }

    std::size_t muted = 0, wrong = 0, loud = 0, side = 0, episodes = 0, longest = 0, runLength = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> episodeList; // start, blocks
    std::vector<std::pair<std::uint32_t, std::size_t>> muteList;
    std::size_t muteRun = 0;
    std::size_t mutedAfter = 0, blocksAfter = 0;
    for (const auto& [t, block] : clean.store) {
        const Verdict v = judge(clean.store, hurt.store, t);
        muted += v == Verdict::muted;
        blocksAfter += t >= switchAt ? 1 : 0;
        mutedAfter += v == Verdict::muted && t >= switchAt ? 1 : 0;
        if (v == Verdict::muted) {
            if (muteRun++ == 0)
                muteList.push_back({t, 0});
            muteList.back().second = muteRun;
        } else {
            muteRun = 0;
        }
        side += v == Verdict::side;
        loud += v == Verdict::loud;
        const bool bad = v == Verdict::wrong || v == Verdict::loud;
        wrong += bad;
        if (bad) {
            if (runLength++ == 0)
                episodeList.push_back({t, 0});
            episodeList.back().second = runLength;
        } else if (runLength > 0) {
            ++episodes;
            longest = std::max(longest, runLength);
            runLength = 0;
        }
    }
    if (runLength > 0) {
        ++episodes;
        longest = std::max(longest, runLength);
    }
    std::size_t extra = 0;
    for (const auto& [t, block] : hurt.store)
        extra += clean.store.count(t) == 0;
    const double blockSeconds = static_cast<double>(duration) / outputRate;
    const double span = static_cast<double>(clean.store.size()) * blockSeconds;
    std::size_t resetHits = 0, rowHits = 0;
    for (const Hit& h : hits) {
        resetHits += sent[h.index].reset ? 1 : 0;
        rowHits += sent[h.index].recovery ? 1 : 0;
    }
    fmt::print("{} {:.1f} % of {} datagrams ({:.1f} s of stream, seed {}, k {} m {}): {} damaged ({} reset packets, {} "
               "recovery packets)\n",
        kind, p * 100.0, sent.size(), span, o.seed, o.k, o.m, hits.size(), resetHits, rowHits);
    fmt::print("receiver: {} packets counted damaged, {} rebuilt, {} headers refused, {} recovery rows refused\n",
        hurt.damaged, hurt.rebuilt, hurt.invalidHeaders, hurt.refusedRows);
    fmt::print("muted: {:.2f} s ({:.2f} %), explained by the losses {:.2f} s ({:.2f} %)\n",
        static_cast<double>(muted) * blockSeconds, 100.0 * static_cast<double>(muted) / clean.store.size(),
        static_cast<double>(explained) * blockSeconds, 100.0 * static_cast<double>(explained) / clean.store.size());
    if (kind == "switch" && blocksAfter > 0)
        fmt::print("after the switch at {:.3f} s: muted {:.2f} %, explained by row 0 alone {:.2f} %\n",
            switchAt / static_cast<double>(outputRate), 100.0 * static_cast<double>(mutedAfter) / blocksAfter,
            100.0 * static_cast<double>(explainedAfter) / blocksAfter);
    fmt::print("wrong signal: {:.2f} s ({:.2f} s per minute) in {} episodes, longest {:.2f} s; above {} dBFS {:.2f} s; "
               "{} blocks at positions the stream has none; side data (pilot phase, RDS, flags, level) wrong in {} "
               "blocks\n",
        static_cast<double>(wrong) * blockSeconds, static_cast<double>(wrong) * blockSeconds * 60.0 / span, episodes,
        static_cast<double>(longest) * blockSeconds, loudLevel_dbfs, static_cast<double>(loud) * blockSeconds, extra,
        side);
    for (const auto& [start, blocks] : muteList)
        fmt::print("  muted at {:.3f} s for {:.3f} s\n", start / static_cast<double>(outputRate),
            static_cast<double>(blocks) * blockSeconds);
    for (const auto& [start, blocks] : episodeList) {
        // The damaged datagram the episode follows: the last one at or before its start.
        const Hit* cause = nullptr;
        for (const Hit& h : hits) {
            const std::uint32_t at = sent[h.index].timestamp;
            if (at <= start && (cause == nullptr || at >= sent[cause->index].timestamp))
                cause = &h;
        }
        fmt::print("  {:.3f} s for {:.3f} s, after the {} of {} {}\n", start / static_cast<double>(outputRate),
            static_cast<double>(blocks) * blockSeconds,
            cause != nullptr && cause->region != Region::count ? regionName(cause->region) : "damage",
            cause == nullptr
                ? "?"
                : (sent[cause->index].recovery ? "recovery packet"
                                               : (sent[cause->index].reset ? "reset packet" : "data packet")),
            cause == nullptr ? 0u : sent[cause->index].timestamp);
    }
    return 0;
}

int single(int trials, const Options& o)
{
    const std::vector<Datagram> sent = makeStream(o, 3 * 96);
    const std::uint32_t duration = sent.front().duration;
    const RunResult clean = run(sent, duration, false);
    std::vector<std::size_t> middle;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i].timestamp >= 96u * duration && sent[i].timestamp < 192u * duration)
            middle.push_back(i);
    std::mt19937_64 random(o.seed);
    struct Tally {
        int trials = 0, same = 0, mutedOnly = 0, wrong = 0, sideOnly = 0;
        double mutedBlocks = 0.0, wrongBlocks = 0.0;
    };
    Tally tally[static_cast<int>(Region::count)];
    const double blockSeconds = static_cast<double>(duration) / outputRate;
    for (int trial = 0; trial < trials; ++trial) {
        std::vector<Datagram> damaged = sent;
        const std::size_t index = middle[random() % middle.size()];
        const Datagram before = damaged[index];
        const std::size_t byte = damage(damaged[index], "flip-any", random);
        const Region region = regionOf(before, byte);
        const RunResult hurt = run(damaged, duration, true);
        std::size_t muted = 0, wrong = 0, side = 0;
        for (const auto& [t, block] : clean.store) {
            const Verdict v = judge(clean.store, hurt.store, t);
            muted += v == Verdict::muted;
            wrong += v == Verdict::wrong || v == Verdict::loud;
            side += v == Verdict::side;
        }
        for (const auto& [t, block] : hurt.store)
            wrong += clean.store.count(t) == 0;
        Tally& r = tally[static_cast<int>(region)];
        ++r.trials;
        r.mutedBlocks += static_cast<double>(muted);
        r.wrongBlocks += static_cast<double>(wrong);
        if (wrong > 0)
            ++r.wrong;
        else if (muted > 0)
            ++r.mutedOnly;
        else if (side > 0)
            ++r.sideOnly;
        else
            ++r.same;
    }
    fmt::print("{} single bit flips (seed {}, k {} m {}), by where the bit lies:\n", trials, o.seed, o.k, o.m);
    fmt::print("{:<16} {:>6} {:>9} {:>7} {:>7} {:>9} {:>12} {:>12}\n", "region", "trials", "unharmed", "muted", "wrong",
        "side only", "muted s/flip", "wrong s/flip");
    for (int r = 0; r < static_cast<int>(Region::count); ++r) {
        const Tally& t = tally[r];
        if (t.trials == 0)
            continue;
        fmt::print("{:<16} {:>6} {:>9} {:>7} {:>7} {:>9} {:>12.3f} {:>12.3f}\n", regionName(static_cast<Region>(r)),
            t.trials, t.same, t.mutedOnly, t.wrong, t.sideOnly, t.mutedBlocks * blockSeconds / t.trials,
            t.wrongBlocks * blockSeconds / t.trials);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "C");
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options o;
    auto number
        = [&](std::size_t i, double fallback) { return i < args.size() ? std::atof(args[i].c_str()) : fallback; };
    if (args.size() >= 3 && args[0] == "rate") {
        o.seed = static_cast<std::uint32_t>(number(4, 1));
        o.k = static_cast<int>(number(5, 4));
        o.m = static_cast<int>(number(6, 2));
        return rate(args[1], number(2, 0.02), number(3, 60.0), o);
    }
    if (args.size() >= 2 && args[0] == "single") {
        o.seed = static_cast<std::uint32_t>(number(2, 1));
        o.k = static_cast<int>(number(3, 4));
        o.m = static_cast<int>(number(4, 2));
        return single(static_cast<int>(number(1, 100)), o);
    }
    fmt::print(stderr,
        "Usage: zozuzori-damage-survey rate flip-any|flip|truncate|pair|replace|lose|foreign|switch P [SECONDS [SEED "
        "[K M]]]\n"
        "       zozuzori-damage-survey single TRIALS [SEED [K M]]\n"
        "Test tool: how the receiving road treats damaged datagrams, against a clean run. Not part of the "
        "product.\n");
    return 2;
}
