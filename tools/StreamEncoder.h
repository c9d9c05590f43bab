#pragma once

#include "codec/CarriedRdsBits.h"
#include "tools/BinnedBlockWriter.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zoztools {

// How a test stream is coded.
struct EncoderSettings {
    std::int32_t version = 3; // stream version 1..3
    std::uint32_t bitrate_kbps = 320; // carried in the reset block; the decoder clamps it
    std::uint32_t packetSamples = 408; // codec-rate samples per channel and packet, 1..4096
    std::uint32_t outputSampleRate = 192000; // Hz the receiver decodes at: durations count its samples
    std::uint32_t resetInterval = 96; // packets from one reset packet to the next; 0: only the first
    bool compactReset = false; // version 3: the enhanced flag, which also selects the 33-byte reset block
    bool mono = false; // one coded channel carries the bitrate; the decoder copies it to channel 1
    bool secondHalfDelta = false; // channel 1 coded as its difference from channel 0, in a block of its own
    bool rdsQuadrature = false;
    bool pilotEnabled = true;
    std::uint8_t pilotGain = 255; // of 0.18
    std::uint8_t rdsGain = 255; // of 0.09
    bool extraBytes = false; // version 3: minimum-step code and budget bitrate follow the reset block
    std::uint8_t minimumStepByte = 1; // expanded by the receiver (units of 2^-15)
    std::uint16_t controlBitrate_kbps = 320;
    // Bytes every reset packet carries in an ancillary block after the reset block (and its extra
    // bytes); none when empty. At most 1,024 bytes.
    std::vector<std::uint8_t> ancillary;
    std::uint32_t startTimestamp = 0; // output-rate samples; wraps at 2^32
    // Code the main channels smoothed as the decoder's post filter expects, so that its output
    // follows the input; off, the loop codes the input itself (the streams fixed tests keep).
    bool smoothInput = true;
};

// What a packet carries besides its audio.
struct PacketSideData {
    CarriedRdsBits rds; // up to 63 bits
    float pilotPhase = 0.0f; // 0 <= phase < 1 of a pilot period
    bool timePresent = false;
    std::uint32_t timeSeconds = 0; // 17 bits
    std::uint32_t timeFraction = 0; // 20 bits
    bool levelPresent = false; // version 3
    std::uint32_t level = 2047; // 11 bits
};

struct EncodedPacket {
    std::vector<std::uint8_t> datagram; // plain: not protected
    std::uint32_t timestamp = 0;
    std::uint16_t duration = 0;
    bool reset = false;
    bool oversized = false; // longer than a 2,048-byte datagram: the receiver would drop it
};

// The sending end of stream versions 1 to 3, run in closed loop with the decoder's own maths:
// the encoder owns a back-end of the codec (prediction, quantisers, step adaptation, post
// filters) and a decode context, and for each sample quantises the prediction error with the
// step the decoder will use, then reconstructs exactly as the decoder does. Its local
// reconstruction is therefore what a receiver rebuilds from the packets, bit for bit. What the
// decoder does not do is added here: choosing indices, coding the blocks, writing packets.
//
// Input: three channels at the codec rate (38,400 Hz) per packet, channels 0 and 1 the main
// pair and channel 2 the auxiliary channel; a null channel 2 sends the packet without it.
class StreamEncoder {
public:
    static constexpr std::uint32_t codecRate = 38400; // Hz
    static constexpr std::uint32_t maxDatagram = 2048; // bytes

    explicit StreamEncoder(const EncoderSettings& settings);
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    const EncoderSettings& settings() const noexcept { return settings_; }
    // Output-rate samples one packet spans: the receiver decodes duration * 38,400 / rate codec
    // samples from it, which gives back packetSamples.
    std::uint16_t packetDuration() const noexcept { return duration_; }
    std::uint32_t nextTimestamp() const noexcept { return timestamp_; }

    // Codes settings().packetSamples samples of each channel into the next packet.
    EncodedPacket encode(std::span<const float> channel0, std::span<const float> channel1,
        std::span<const float> channel2, const PacketSideData& side = {});

    // The last packet as the decoder rebuilds it: channels 0, 1 and 2 after its post filters, as
    // the decoder's codec-rate planes hold them.
    std::span<const float> reconstruction(int channel) const noexcept;

    // Channel 0 or 1 of the last packet before the post filters: the prediction loop's output.
    // The post filters expand differences; the loop codes the input smoothed by the expansion
    // each sample will meet, so this is the smoothed input, and reconstruction() the input.
    std::span<const float> loopReconstruction(int channel) const noexcept;

    // The bitrate after the decoder's clamps, kbit/s (0 before the first packet).
    std::uint32_t effectiveBitrate() const noexcept;

    class Engine; // the back-end of one precision

private:
    EncoderSettings settings_;
    std::unique_ptr<Engine> engine_;
    std::uint16_t duration_ = 0;
    std::uint32_t timestamp_ = 0;
    std::uint64_t packetCount_ = 0;
    std::uint32_t escapeBits_ = 0;
    BinnedBlockWriter blocks_;
    std::vector<std::int32_t> both_;
    std::vector<std::int32_t> delta_;
};

} // namespace zoztools
