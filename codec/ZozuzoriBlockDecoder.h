#pragma once

#include "codec/BinnedEntropyDecoder.h"
#include "codec/CarriedRdsBits.h"
#include "codec/CodecDiagnostics.h"
#include "codec/DecodeContext.h"
#include "codec/DecodedAudioRing.h"
#include "codec/Decoder.h"
#include "codec/LegacyDecoder.h"
#include "codec/LegacyEntropyDecoder.h"
#include "codec/RdsDataReader.h"
#include "codec/TrpPacket.h"

#include <atomic>
#include <cstdint>
#include <memory>

// What the last reset packets told about the stream, shared by every stream of the instance and
// read by the rebuilding stage on other threads.
struct StreamStatus {
    std::atomic<std::uint32_t> streamBitrate{0}; // kbit/s; never returns to 0 once known
    std::atomic<std::int32_t> streamVersion{-1};
    std::atomic<float> streamPilotGain{0.0f};
    std::atomic<float> streamRdsGain{0.0f};
    std::atomic<bool> enhancedStream{false}; // flags bit 6: the 8,192-frame modulator and its spectral passes
    std::atomic<bool> mono{false}; // flags bit 3: one coded channel; the peak control keeps to the mono band
};

// Turns accepted packets into decoded blocks. The reset step keeps the back-end of the stream's
// version and seeds its state; the packet step reads the carried pilot phase and RDS bits,
// entropy-decodes the three channels, lets the back-end rebuild them at the codec rate, brings
// the five planes to the output rate and stores them with a DecodedBlockRecord in the
// DecodedAudioRing. Runs on one thread (the receiver's packet thread); allocates nothing after
// construction except the back-ends, which a reset packet of a new stream kind builds. Large:
// allocate it on the heap.
class ZozuzoriBlockDecoder {
public:
    static constexpr std::uint32_t planeLength = 32768; // floats per plane of the block buffers
    static constexpr std::uint32_t codecRate = 38400; // Hz
    static constexpr std::uint32_t maxValues = 8192; // values of a packet's first coded block
    // Channel samples beyond this (full scale 1; the codec overshoots to about 3.3 on full-scale
    // peaks) come only from a damaged packet; see refuseBeyond.
    static constexpr float damagedSampleLevel = 8.0f;

    // `decodedAudio` (may be null: nothing is stored, the expected timestamp still advances) and
    // `config` (may be null: nothing is reported, output at 192 kHz) outlive the decoder.
    ZozuzoriBlockDecoder(ZozuzoriInstanceConfig* config, DecodedAudioRing* decodedAudio) noexcept;
    ~ZozuzoriBlockDecoder();
    ZozuzoriBlockDecoder(const ZozuzoriBlockDecoder&) = delete;
    ZozuzoriBlockDecoder& operator=(const ZozuzoriBlockDecoder&) = delete;

    // Sets the stream up from a reset packet, then decodes and stores the packet's block as
    // decodePacket does: a reset packet goes to this alone (decoding it again would move the
    // prediction state past the sender's).
    void decodeResetPacket(const TRP::Packet& packet, DecodeContext& context) noexcept;

    // Decodes one data packet and stores the block; a failure sets the context's errorState and
    // stores nothing. Returns true when a block was decoded.
    bool decodePacket(const TRP::Packet& packet, DecodeContext& context) noexcept;

    // The checks of decodePacket that need only the stream's parameters, not the prediction of
    // the packet before: the RDS section and the entropy-coded values must parse and end where
    // the payload ends. A packet that waits for its predecessor is checked so, so that a damaged
    // one is not taken as intact meanwhile (among its block's rows it would spoil every packet
    // rebuilt from them). Changes neither the context nor any stored block; true for a packet it
    // cannot check (the legacy format, another version than the context's).
    bool checkPacket(const TRP::Packet& packet, const DecodeContext& context) noexcept;

    // Decoded channel samples beyond `level` (full scale is 1) or not finite make the packet count
    // as damaged: no intact packet of a sender's programme decodes so far out, while a damaged
    // one that slipped past the entropy checks sends the prediction off. 0 (the default) takes
    // every block the entropy checks pass, as the synthetic streams of the codec tests need.
    void refuseBeyond(float level) noexcept { damageLevel_ = level; }

    // The last decoded block, planes of planeLength floats: channels 0, 1, 2 and the cell widths
    // of channels 0 and 1, lastSamples() per plane at the codec rate and lastOutputSamples() at
    // the output rate.
    const float* codecRatePlanes() const noexcept { return codecPlanes_.get(); }
    const float* outputRatePlanes() const noexcept { return outputPlanes_.get(); }
    std::uint32_t lastSamples() const noexcept { return lastSamples_; }
    std::uint32_t lastOutputSamples() const noexcept { return lastOutputSamples_; }
    const CarriedRdsBits& lastRdsBits() const noexcept { return lastRds_; }
    float lastPilotPhase() const noexcept { return lastPilotPhase_; }

    const StreamStatus& status() const noexcept { return status_; }
    // The clock that holds each kind of report to one line a second (tests set their own).
    void setReportClock(CodecDiagnostics::Clock clock) noexcept { diagnostics_.setClock(clock); }
    bool hasDoubleDecoder() const noexcept { return doubleDecoder != nullptr; }
    bool hasFloatDecoder() const noexcept { return floatDecoder != nullptr; }
    bool hasLegacyDecoder() const noexcept { return legacyDecoder != nullptr; }
    const LegacyEntropyDecoder& legacyEntropy() const noexcept { return legacySymbols; }
    const Decoder<float, 4>* floatBackEnd() const noexcept { return floatDecoder.get(); }
    const Decoder<double, 0>* doubleBackEnd() const noexcept { return doubleDecoder.get(); }

    // Output rate in Hz: 192,000 or 176,400 (packet durations count samples at this rate).
    // Taken from the configuration at construction; set before the first packet.
    void setOutputSampleRate(std::uint32_t hz) noexcept { outputSampleRate_ = hz != 0 ? hz : 192000; }
    std::uint32_t outputSampleRate() const noexcept { return outputSampleRate_; }

private:
    template <typename D> bool ensureBackEnd(std::shared_ptr<D>& holder, DecodeContext& context) noexcept;
    bool decodeSymbols(const TRP::Packet& packet, const DecodeContext& context, std::uint32_t n,
        const std::uint8_t* coded, std::uint32_t available, std::uint32_t& bytesRead) noexcept;
    bool decodeLegacySymbols(const TRP::Packet& packet, std::uint32_t n, const std::uint8_t* coded,
        std::uint32_t available, std::uint32_t& bytesRead) noexcept;
    bool runLegacy(const TRP::Packet& packet, DecodeContext& context, std::uint32_t n) noexcept;
    std::uint64_t blockDurationUs(std::uint32_t n) const noexcept;
    template <typename D>
    bool runBackEnd(D& backEnd, const TRP::Packet& packet, DecodeContext& context, std::uint32_t n) noexcept;
    void storeBlock(const TRP::Packet& packet, DecodeContext& context, std::uint32_t n, const CarriedRdsBits& rds,
        float pilotPhase) noexcept;
    void fail(DecodeContext& context) noexcept;

    ZozuzoriInstanceConfig* config;
    DecodedAudioRing* decodedAudio;
    CodecDiagnostics diagnostics_;
    std::uint32_t outputSampleRate_;
    std::unique_ptr<float[]> codecPlanes_;
    std::unique_ptr<float[]> outputPlanes_;
    std::int32_t mainValues[2 * maxValues] = {};
    std::int32_t secondValues[maxValues] = {};
    BinnedEntropyDecoder binnedDecoder;
    LegacyEntropyDecoder legacySymbols;
    std::shared_ptr<LegacyDecoder> legacyDecoder;
    std::shared_ptr<Decoder<double, 0>> doubleDecoder;
    std::shared_ptr<Decoder<float, 4>> floatDecoder;
    RdsDataReader rdsReader;
    StreamStatus status_;
    bool noBitrateReported_ = false;
    std::uint32_t lastSamples_ = 0;
    std::uint32_t lastOutputSamples_ = 0;
    CarriedRdsBits lastRds_;
    float lastPilotPhase_ = 0.0f;
    float damageLevel_ = 0.0f;
};
