#pragma once

// The receiving road as the program builds it, for tests: the decoded-audio ring, the receiver's
// output side (with its thread when a chain is given), the decoding receiver behind the transport
// receiver, and the transport receiver in front; started and stopped in the program's order.
// Large (the datagram ring and the decoded audio): it lives on the heap.

#include "codec/DecodedAudioRing.h"
#include "decoding/ReceiverOutput.h"
#include "decoding/ZozuzoriReceiver.h"
#include "reception/TRPReceiver.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class MpxChain;
class StreamKeyTexts;
class ZozuzoriInstanceConfig;

namespace zoztest {

struct ReceiverRig {
    // `chain` (may be null: no output thread) outlives the rig.
    static std::unique_ptr<ReceiverRig> make(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts,
        ReceptionSettings settings = {}, MpxChain* chain = nullptr)
    {
        return std::make_unique<ReceiverRig>(config, keyTexts, std::move(settings), chain);
    }

    ReceiverRig(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, ReceptionSettings settings, MpxChain* chain)
        : decodedAudio(std::make_unique<DecodedAudioRing>(&config))
        , output(std::make_unique<ReceiverOutput>(config, *decodedAudio, settings, chain))
        , decoding(std::make_unique<ZozuzoriReceiver>(config, *decodedAudio, *output))
        , receiver(std::make_unique<TRPReceiver>(config, keyTexts, *decoding, *output, std::move(settings)))
    {
    }
    ~ReceiverRig() { stop(); }
    ReceiverRig(const ReceiverRig&) = delete;
    ReceiverRig& operator=(const ReceiverRig&) = delete;

    // The receiver's threads, then the output thread.
    void start()
    {
        receiver->start();
        output->start();
    }
    // The receiver's threads, the output thread, then the packet buffers, which are then nobody's.
    void stop()
    {
        receiver->stop();
        output->stop();
        decoding->clearPacketBuffers();
    }

    std::unique_ptr<DecodedAudioRing> decodedAudio;
    std::unique_ptr<ReceiverOutput> output;
    std::unique_ptr<ZozuzoriReceiver> decoding;
    std::unique_ptr<TRPReceiver> receiver;
};

// What the decoded-audio store held for one block: everything the output side reads except the
// arrival facts (arrival time, recovered flag), which differ between a received and a rebuilt
// packet by design.
struct StoredBlock {
    std::uint32_t sampleCount = 0;
    std::uint64_t endTimestamp = 0;
    float pilotPhase = 0.0f;
    float level = 0.0f;
    std::vector<float> planes;
    bool operator==(const StoredBlock&) const = default;
};

// Plays the output side: takes every decoded block in order, keeps it under its timestamp (cut to
// the key's width: a 32-bit key addresses blocks as the wire does), and moves the write position
// past it, unless `advance` is false. `keep` false takes the blocks without keeping them. Only one
// thread may do this per receiver. Returns how many blocks it took.
template <typename Key>
std::size_t drain(ReceiverRig& rig, std::map<Key, StoredBlock>& store, bool advance = true, bool keep = true)
{
    std::size_t taken = 0;
    DecodedBlockRecord record;
    while (rig.decoding->decodedAudio().takeEarliest(record)) {
        ++taken;
        if (!keep) {
            rig.output->advanceWritePosition(record.endTimestamp);
            continue;
        }
        StoredBlock block{record.sampleCount, record.endTimestamp, record.pilotPhase, record.level, {}};
        block.planes.resize(std::size_t{DecodedAudioRing::planeCount} * record.sampleCount);
        for (std::uint32_t p = 0; p < DecodedAudioRing::planeCount; ++p)
            rig.decoding->decodedAudio().copyOut(
                p, record, block.planes.data() + std::size_t{p} * record.sampleCount, record.sampleCount);
        store[static_cast<Key>(record.timestamp)] = std::move(block);
        if (advance)
            rig.output->advanceWritePosition(record.endTimestamp);
    }
    return taken;
}

} // namespace zoztest
