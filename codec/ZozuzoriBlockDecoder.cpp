#include "codec/ZozuzoriBlockDecoder.h"

#include <exception>
#include <xmmintrin.h>

using namespace ZozuzoriLogger;

namespace {

// Channel 0 and the auxiliary channel are predicted on the caller's thread, which normally
// flushes subnormals; prediction must keep them as the sender does. Restored on leaving.
class SubnormalsKept {
public:
    SubnormalsKept() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ & ~0x8040u); }
    ~SubnormalsKept() { _mm_setcsr(saved_); }
    SubnormalsKept(const SubnormalsKept&) = delete;
    SubnormalsKept& operator=(const SubnormalsKept&) = delete;

private:
    unsigned saved_;
};

} // namespace

// LegacyDecoder is incomplete here: the holder is only ever empty until its component exists.
ZozuzoriBlockDecoder::ZozuzoriBlockDecoder(ZozuzoriInstanceConfig* config_, DecoderThreadOptions threads) noexcept
    : config(config_), diagnostics_(config_), threads_(threads),
      outputSampleRate_(config_ != nullptr ? config_->sampleRate : 192000),
      decodedPlanes(new (std::nothrow) float[5 * planeLength]()), binnedDecoder(diagnostics_), rdsReader(diagnostics_)
{
}

ZozuzoriBlockDecoder::~ZozuzoriBlockDecoder()
{
    floatDecoder.reset();
    doubleDecoder.reset();
}

void ZozuzoriBlockDecoder::fail(DecodeContext& context) noexcept
{
    context.errorState = true;
    diagnostics_.postBitstreamError();
}

template <typename D>
bool ZozuzoriBlockDecoder::ensureBackEnd(std::shared_ptr<D>& holder, DecodeContext& context) noexcept
{
    if (holder) return true;
    try {
        D* backEnd = new D(diagnostics_, threads_);  // null (message on standard error) when memory is out
        if (backEnd == nullptr || !backEnd->usable()) {
            delete backEnd;
            diagnostics_.log(LOG_CRITICAL, "ZozuzoriBlockDecoder: no memory for the decoder");
            fail(context);
            return false;
        }
        holder.reset(backEnd);
    } catch (const std::exception& e) {
        // A back-end that cannot start its worker must not end the process: the stream fails.
        diagnostics_.log(LOG_CRITICAL, "ZozuzoriBlockDecoder: decoder construction failed: {}", e.what());
        fail(context);
        return false;
    }
    return true;
}

void ZozuzoriBlockDecoder::decodeResetPacket(const TRP::Packet& packet, DecodeContext& context) noexcept
{
    diagnostics_.beginPacket();
    if (context.free || context.expectedTimestamp != packet.timestamp || context.errorState) {
        // Writing stream state into a context that is not this packet's would corrupt another
        // stream; the receiver always passes a fresh one, so this only guards against misuse.
        diagnostics_.log(LOG_CRITICAL, "Reset called on non-accepting decoder");
        return;
    }
    SubnormalsKept subnormals;
    diagnostics_.log(LOG_TRACE, "Reset packet received @ {} ({} bytes)", packet.timestamp, packet.payloadBytes);
    const StreamResetInfo& info = packet.resetInfo;
    const std::int32_t version = packet.version;

    if (version == 1 || version == 2) {
        if (!ensureBackEnd(doubleDecoder, context)) return;
        floatDecoder.reset();
        legacyDecoder.reset();
        doubleDecoder->resetState(info.channelRecords(), context);
    } else if (version == 3) {
        if (!ensureBackEnd(floatDecoder, context)) return;
        doubleDecoder.reset();
        legacyDecoder.reset();
        floatDecoder->resetState(info.channelRecords(), context);
    } else if (version == 0) {
        doubleDecoder.reset();
        floatDecoder.reset();
    }

    status_.streamVersion = version;
    context.version = version;

    const float pilotGain = static_cast<float>(info.pilotGain()) / 255.0f * 0.18f;
    const float rdsGain = static_cast<float>(info.rdsGain()) / 255.0f * 0.09f;
    context.pilotGain = pilotGain;
    context.rdsGain = rdsGain;
    status_.streamPilotGain = pilotGain;
    status_.streamRdsGain = rdsGain;
    diagnostics_.log(LOG_TRACE, "Pilot gain: {}%, RDS gain: {}%", pilotGain * 100.0f, rdsGain * 100.0f);

    const std::uint32_t limit = version >= 3 ? 1000 : 576;
    const std::uint32_t wanted = info.bitrate() < limit ? info.bitrate() : limit;
    const std::uint32_t old = status_.streamBitrate;
    if (wanted != old && wanted != 0) {
        if (old != 0) {
            if (config) config->statusMessages.post(0, "Stream changed bitrate from {} to {}", old, wanted);
            diagnostics_.log(LOG_INFO, "Stream changed bitrate from {} to {}", old, wanted);
        }
        status_.streamBitrate = wanted;
    }
    const std::uint32_t e = status_.streamBitrate;
    if (e == 0) {
        // One reset packet a second would fill the operator's list: the message is posted once
        // until a bitrate is known again, the log keeps every occurrence.
        if (!noBitrateReported_) diagnostics_.postBitstreamError();
        noBitrateReported_ = true;
        diagnostics_.log(LOG_ERROR, "Unknown decoder bitrate - cannot decode!");
        context.errorState = true;
        return;
    }
    noBitrateReported_ = false;

    const std::uint8_t flags = info.flags();
    context.modulatorFlag = (flags & StreamResetInfo::flagModulator) != 0;
    context.enhancedStream = (flags & StreamResetInfo::flagEnhanced) != 0;
    status_.enhancedStream = context.enhancedStream;
    status_.mono = (flags & StreamResetInfo::flagMono) != 0;

    if (version == 1 || version == 2)
        binnedDecoder.escapeBits =
            static_cast<std::uint32_t>(doubleDecoder->applyBitrate(e, false, false, 1, 0, status_.mono, context));
    else if (version == 3)
        binnedDecoder.escapeBits = static_cast<std::uint32_t>(floatDecoder->applyBitrate(
            e, context.enhancedStream, info.hasExtension, info.minimumStep, info.budgetBitrate, status_.mono, context));
    else
        context.bitrate = e;

    decodePacket(packet, context);
}

template <typename D>
bool ZozuzoriBlockDecoder::decodeWith(D& backEnd, const TRP::Packet& packet, DecodeContext& context, std::uint32_t n,
                                      const std::uint8_t* coded, std::uint32_t available) noexcept
{
    const std::uint32_t expected = 2 * n;
    const std::uint32_t rate = context.mono ? 2 * context.bitrate : context.bitrate;
    const auto entropyRate = static_cast<std::int32_t>(rate > 0x7FFFFFFFu ? 0x7FFFFFFFu : rate);
    std::uint32_t bytesRead = 0;
    std::uint32_t total = 0;
    if (!packet.differenceCoding && !context.mono) {
        total = binnedDecoder.decodeBlock(coded, available, expected, mainValues, bytesRead, entropyRate, packet.version);
    } else {
        std::uint32_t bytesA = 0;
        const std::uint32_t countA =
            binnedDecoder.decodeBlock(coded, available, n, mainValues, bytesA, entropyRate, packet.version);
        if (!context.mono) {
            std::uint32_t bytesB = 0;
            const std::uint32_t countB =
                binnedDecoder.decodeBlock(coded + bytesA, available - bytesA, n, mainValues + countA, bytesB,
                                          static_cast<std::int32_t>(context.bitrate), packet.version);
            total = countA + countB;
            bytesRead = bytesA + bytesB;
        } else {
            for (std::uint32_t i = 0; i < countA; ++i) mainValues[countA + i] = mainValues[i];
            total = 2 * countA;
            bytesRead = bytesA;
        }
    }
    if (total != expected) {
        diagnostics_.log(LOG_ERROR, "Decoded {} samples instead of {} at packet ts {}", total, expected, packet.timestamp);
        fail(context);
        return false;
    }
    if (packet.quadAbsent) {
        for (std::int32_t& v : secondValues) v = 0;
    } else {
        std::uint32_t bytesC = 0;
        const std::uint32_t countC = binnedDecoder.decodeBlock(coded + bytesRead, available - bytesRead, n,
                                                               secondValues, bytesC, entropyRate, packet.version);
        if (countC != n) {
            diagnostics_.log(LOG_ERROR, "Decoded {} quad samples instead of {} at packet ts {}", countC, n,
                             packet.timestamp);
            fail(context);
            return false;
        }
        bytesRead += bytesC;
    }
    if (packet.differenceCoding)
        for (std::uint32_t i = 0; i < n; ++i)
            mainValues[n + i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(mainValues[n + i]) +
                                                          static_cast<std::uint32_t>(mainValues[i]));

    // A level the quantiser lacks cannot come from a conforming sender: refuse the packet rather
    // than decode an undefined value.
    auto* coding = D::coding(context);
    for (int c = 0; c < 3; ++c) {
        const auto& table = c < 2 ? backEnd.quantizers[c]->tables[coding[c].band & 7]
                                  : backEnd.auxQuantizer.tables[coding[2].band & 7];
        const std::int32_t* values = c < 2 ? mainValues + c * n : secondValues;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!D::symbolFits(values[i], table)) {
                diagnostics_.log(LOG_ERROR, "Quantiser index {} out of range at packet ts {}", values[i], packet.timestamp);
                fail(context);
                return false;
            }
        }
    }

    float energy = 0.0f;
    std::int32_t decoded = 0;
    const ChannelSymbols symbols{{mainValues, mainValues + n, secondValues}};
    backEnd.reconstructBlock(symbols, decodedPlanes.get(), n, &energy, &decoded, context);
    const std::uint32_t outputSamples = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(n) * outputSampleRate_ / codecRate);
    const std::uint64_t durationUs =
        static_cast<std::uint64_t>(outputSamples) * 1000000u / (outputSampleRate_ != 0 ? outputSampleRate_ : 1);
    backEnd.adaptSteps(durationUs, packet.headerBytes + packet.payloadBytes, static_cast<std::uint32_t>(decoded), energy,
                       static_cast<std::uint32_t>(decoded), context);

    if (bytesRead != available) {
        diagnostics_.log(LOG_ERROR, "Not enough bytes consumed. ts {}, bytesRead {}, available {}", packet.timestamp,
                         bytesRead, available);
        fail(context);
        return false;
    }
    return true;
}

bool ZozuzoriBlockDecoder::decodePacket(const TRP::Packet& packet, DecodeContext& context) noexcept
{
    diagnostics_.beginPacket();
    diagnostics_.log(LOG_TRACE, "ZozuzoriBlockDecoder: Received packet timestamped {}, duration {}, size {} bytes",
                     packet.timestamp, packet.duration, packet.payloadBytes);
    if (context.errorState) {
        diagnostics_.log(LOG_WARNING, "Error state active, ignoring packet timestamped {}", packet.timestamp);
        return false;
    }
    if (!decodedPlanes) {
        fail(context);
        return false;
    }
    SubnormalsKept subnormals;
    const std::uint32_t rate = outputSampleRate_ != 0 ? outputSampleRate_ : 192000;
    const auto n = static_cast<std::uint32_t>(static_cast<std::uint64_t>(packet.duration) * codecRate / rate);
    const std::uint64_t sE = 2ull * n;
    if (sE > 8192) {
        diagnostics_.log(LOG_ERROR, "Invalid packet data - too many samples - ts {}, sE {}", packet.timestamp, sE);
        fail(context);
        return false;
    }
    const std::uint32_t payloadBytes =
        packet.payloadBytes < TRP::Packet::payloadCapacity ? packet.payloadBytes : TRP::Packet::payloadCapacity;
    const std::uint8_t* payload = packet.payload;
    const float pilotPhase =
        payloadBytes >= 2 ? static_cast<float>(payload[0] * 256u + payload[1]) / 65535.0f : 0.0f;
    CarriedRdsBits rds;
    std::uint32_t rdsBytes = 0;
    const std::uint32_t afterPhase = payloadBytes >= 2 ? payloadBytes - 2 : 0;
    if (!rdsReader.decode(payload + 2, afterPhase, rdsBytes, rds) || rdsBytes == 0) {
        diagnostics_.log(LOG_ERROR, "Invalid RDS bit, {} bytes used", rdsBytes);
        context.errorState = true;
        return false;
    }
    const std::uint8_t* coded = payload + 2 + rdsBytes;
    const std::uint32_t available = afterPhase - rdsBytes;

    bool decoded = false;
    if ((packet.version == 1 || packet.version == 2) && doubleDecoder && context.version >= 1 && context.version <= 2) {
        decoded = decodeWith(*doubleDecoder, packet, context, n, coded, available);
    } else if (packet.version == 3 && floatDecoder && context.version == 3) {
        decoded = decodeWith(*floatDecoder, packet, context, n, coded, available);
    } else {
        // Replaying the planes of an earlier packet would put old audio at a new position.
        diagnostics_.log(LOG_ERROR, "No decoder for packet version {}", packet.version);
        fail(context);
        return false;
    }
    if (!decoded) return false;
    lastSamples_ = n;
    lastRds_ = rds;
    lastPilotPhase_ = pilotPhase;
    context.expectedTimestamp = (context.expectedTimestamp + packet.duration) & 0xFFFFFFFFull;
    return true;
}
