#pragma once

#include "codec/BinnedEntropyDecoder.h"
#include "codec/CarriedRdsBits.h"
#include "codec/CodecDiagnostics.h"
#include "codec/DecodeContext.h"
#include "codec/Decoder.h"
#include "codec/RdsDataReader.h"
#include "codec/TrpPacket.h"

#include <cstdint>
#include <memory>

class LegacyDecoder;  // back-end of version-0 streams; built by its own component

// What the last reset packets told about the stream, shared by every stream of the instance.
struct StreamStatus {
    std::uint32_t streamBitrate = 0;  // kbit/s; never returns to 0 once known
    std::int32_t streamVersion = -1;
    float streamPilotGain = 0.0f;
    float streamRdsGain = 0.0f;
    bool enhancedStream = false;
    bool mono = false;
};

// Turns accepted packets into decoded blocks: the reset step keeps the back-end of the stream's
// version and seeds its state; the packet step reads the carried pilot phase and RDS bits,
// entropy-decodes the three channels and lets the back-end rebuild them. Runs on one thread (the
// receiver's processing thread). Large (the five planes): allocate it on the heap.
class ZozuzoriBlockDecoder {
public:
    static constexpr std::uint32_t planeLength = 32768;
    static constexpr std::uint32_t codecRate = 38400;  // Hz

    explicit ZozuzoriBlockDecoder(ZozuzoriInstanceConfig* config, DecoderThreadOptions threads = {}) noexcept;
    ~ZozuzoriBlockDecoder();
    ZozuzoriBlockDecoder(const ZozuzoriBlockDecoder&) = delete;
    ZozuzoriBlockDecoder& operator=(const ZozuzoriBlockDecoder&) = delete;

    void decodeResetPacket(const TRP::Packet& packet, DecodeContext& context) noexcept;

    // Decodes one data packet into the planes; a failure sets the context's errorState. Returns
    // true when a block was decoded.
    bool decodePacket(const TRP::Packet& packet, DecodeContext& context) noexcept;

    // The last decoded block: planes 0-2 channels 0, 1, 2 and planes 3-4 the cell widths of
    // channels 0 and 1, `lastSamples` samples each at the codec rate.
    const float* planes() const noexcept { return decodedPlanes.get(); }
    std::uint32_t lastSamples() const noexcept { return lastSamples_; }
    const CarriedRdsBits& lastRdsBits() const noexcept { return lastRds_; }
    float lastPilotPhase() const noexcept { return lastPilotPhase_; }

    const StreamStatus& status() const noexcept { return status_; }
    bool hasDoubleDecoder() const noexcept { return doubleDecoder != nullptr; }
    bool hasFloatDecoder() const noexcept { return floatDecoder != nullptr; }
    const Decoder<float, 4>* floatBackEnd() const noexcept { return floatDecoder.get(); }
    const Decoder<double, 0>* doubleBackEnd() const noexcept { return doubleDecoder.get(); }

    // Output rate in Hz (packet durations count samples at this rate).
    void setOutputSampleRate(std::uint32_t hz) noexcept { outputSampleRate_ = hz; }

private:
    template <typename D>
    bool ensureBackEnd(std::shared_ptr<D>& holder, DecodeContext& context) noexcept;
    template <typename D>
    bool decodeWith(D& backEnd, const TRP::Packet& packet, DecodeContext& context, std::uint32_t n,
                    const std::uint8_t* coded, std::uint32_t available) noexcept;
    void fail(DecodeContext& context) noexcept;

    ZozuzoriInstanceConfig* config;
    CodecDiagnostics diagnostics_;
    DecoderThreadOptions threads_;
    std::uint32_t outputSampleRate_;
    std::unique_ptr<float[]> decodedPlanes;
    std::int32_t mainValues[16384] = {};
    std::int32_t secondValues[8192] = {};
    BinnedEntropyDecoder binnedDecoder;
    std::shared_ptr<LegacyDecoder> legacyDecoder;
    std::shared_ptr<Decoder<double, 0>> doubleDecoder;
    std::shared_ptr<Decoder<float, 4>> floatDecoder;
    RdsDataReader rdsReader;
    StreamStatus status_;
    bool noBitrateReported_ = false;
    std::uint32_t lastSamples_ = 0;
    CarriedRdsBits lastRds_;
    float lastPilotPhase_ = 0.0f;
};
