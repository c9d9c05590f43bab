#pragma once

// The receiving road as the program builds it, for tests: the decoded-audio ring, the receiver's
// output side (with its thread when a chain is given), the decoding receiver behind the transport
// receiver, and the transport receiver in front; started and stopped in the program's order.
// Large (the datagram ring and the decoded audio): it lives on the heap.

#include "codec/DecodedAudioRing.h"
#include "decoding/ReceiverOutput.h"
#include "decoding/ZozuzoriReceiver.h"
#include "reception/TRPReceiver.h"

#include <memory>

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

} // namespace zoztest
