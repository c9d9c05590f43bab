/*
 * Turns accepted packets into output-rate planes and block records in the decoded audio ring. A
 * reset packet selects one of three prediction back-ends by stream version, loads gains, bitrate
 * and escape width, and then takes the same path as other packets: pilot phase, RDS section,
 * entropy decoding into shared symbol buffers, index check, reconstruction, rate conversion and
 * storage. Prediction state lives in the caller's DecodeContext, while back-ends, symbol buffers
 * and planes belong to this object. A failure sets the context's errorState, after which
 * decodePacket ignores packets for that context. checkPacket runs the parsing stages alone and
 * stores nothing.
 */
#include "codec/ZozuzoriBlockDecoder.h"

#include "codec/OutputRateConverter.h"
#include "codec/Timestamp.h"
#include "platform/FloatingPointMode.h"

#include <algorithm>
#include <cmath>
#include <new>

using namespace ZozuzoriLogger;

namespace {

// Signed packet fields pass through here before unsigned arithmetic: -1 becomes 0 instead of
// 4,294,967,295.
std::uint32_t nonNegative(std::int32_t v) noexcept
{
    return v > 0 ? static_cast<std::uint32_t>(v) : 0u;
}

} // namespace

// A missing config or a zero rate falls back to 192,000 Hz, because the rate is a divisor in the
// sample count and duration formulas.
ZozuzoriBlockDecoder::ZozuzoriBlockDecoder(ZozuzoriInstanceConfig* config_, DecodedAudioRing* decodedAudio_) noexcept
    : config(config_)
    , decodedAudio(decodedAudio_)
    , diagnostics_(config_)
    , outputSampleRate_(config_ != nullptr && config_->sampleRate != 0 ? config_->sampleRate : 192000)
    , codecPlanes_(new (std::nothrow) float[5 * planeLength]())
    , outputPlanes_(new (std::nothrow) float[5 * planeLength]())
    , binnedDecoder(diagnostics_)
    , legacySymbols(diagnostics_)
    , rdsReader(diagnostics_)
{
    // The constructor has no way to return a failure, so decodePacket tests both pointers again
    // and puts the context into the error state.
    if (!codecPlanes_ || !outputPlanes_)
        diagnostics_.log(LOG_CRITICAL, "ZozuzoriBlockDecoder: no memory for the block buffers");
}

ZozuzoriBlockDecoder::~ZozuzoriBlockDecoder()
{
    // This body runs before the members are destroyed, so a back-end that nobody else holds goes
    // while diagnostics_, which it was built with, still exists.
    floatDecoder.reset();
    doubleDecoder.reset();
    legacyDecoder.reset();
}

void ZozuzoriBlockDecoder::fail(DecodeContext& context) noexcept
{
    context.errorState = true;
    diagnostics_.postBitstreamError();
}

// Creates a back-end on first use and leaves an existing one in place, so a repeated reset packet
// of the same version allocates nothing. The holder is filled only after usable() has passed;
// after a failure it stays empty and a later reset packet can try again.
template <typename D>
bool ZozuzoriBlockDecoder::ensureBackEnd(std::shared_ptr<D>& holder, DecodeContext& context) noexcept
{
    if (holder)
        return true;
    D* backEnd = new D(diagnostics_); // null (message on standard error) when memory is out
    if (backEnd == nullptr || !backEnd->usable()) {
        delete backEnd;
        diagnostics_.log(LOG_CRITICAL, "ZozuzoriBlockDecoder: no memory for the decoder");
        fail(context);
        return false;
    }
    holder.reset(backEnd);
    return true;
}

// Prepares the context and back-end for a stream and then decodes the block that the same packet
// carries. The context must be in use, free of errors and already expecting this packet's
// timestamp. The early returns below leave the block undecoded.
void ZozuzoriBlockDecoder::decodeResetPacket(const TRP::Packet& packet, DecodeContext& context) noexcept
{
    if (context.free || context.expectedTimestamp != packet.timestamp || context.errorState) {
        // Writing stream state into a context that is not this packet's would corrupt another
        // stream; the receiver always passes a fresh one, so this only guards against misuse.
        diagnostics_.log(LOG_CRITICAL, "Reset called on non-accepting decoder");
        return;
    }
    // Prediction keeps subnormals as the sender does; the caller's thread normally flushes them.
    platform::SubnormalsKept subnormals;
    diagnostics_.log(LOG_TRACE, "Reset packet received @ {} ({} bytes)", packet.timestamp, packet.payloadBytes);
    const StreamResetInfo& info = packet.resetInfo;
    const std::int32_t version = packet.version;

    // Versions 1 and 2 share the double back-end. In each branch the wanted back-end is secured
    // before the other two are dropped, so running out of memory leaves the existing ones in
    // place.
    if (version == 1 || version == 2) {
        if (!ensureBackEnd(doubleDecoder, context))
            return;
        floatDecoder.reset();
        legacyDecoder.reset();
        doubleDecoder->resetState(info.channelRecords(), context);
    } else if (version == 3) {
        if (!ensureBackEnd(floatDecoder, context))
            return;
        doubleDecoder.reset();
        legacyDecoder.reset();
        floatDecoder->resetState(info.channelRecords(), context);
    } else if (version == 0) {
        // Has to be read before ensureBackEnd fills the holder; afterwards it would be false in
        // every case and the stale planes would not be cleared.
        const bool fresh = !legacyDecoder;
        if (!ensureBackEnd(legacyDecoder, context))
            return;
        doubleDecoder.reset();
        floatDecoder.reset();
        if (fresh && codecPlanes_) {
            // The legacy back-end writes no cell widths: planes 3 and 4 hold zeros, as in a new
            // process, rather than whatever the last stream of another version left.
            std::fill_n(codecPlanes_.get() + 3 * planeLength, 2 * planeLength, 0.0f);
        }
        legacyDecoder->resetState(info.channelRecords(), context);
    }

    // Relaxed stores keep each status value whole but promise a reader on another thread no order
    // between them, so version, gains and bitrate may briefly belong to different reset packets.
    status_.streamVersion.store(version, std::memory_order_relaxed);
    context.version = version;

    // Full scale of the code byte is 0.18 for the pilot and 0.09 for RDS: a code of 128 gives
    // about 0.0904 and 0.0452.
    const float pilotGain = static_cast<float>(info.pilotGain()) / 255.0f * 0.18f;
    const float rdsGain = static_cast<float>(info.rdsGain()) / 255.0f * 0.09f;
    context.pilotGain = pilotGain;
    context.rdsGain = rdsGain;
    status_.streamPilotGain.store(pilotGain, std::memory_order_relaxed);
    status_.streamRdsGain.store(rdsGain, std::memory_order_relaxed);
    diagnostics_.log(LOG_TRACE, "Pilot gain: {}%, RDS gain: {}%", pilotGain * 100.0f, rdsGain * 100.0f);

    // The wire field is 16 bits wide, so it is capped before use: 700 kbit/s becomes 576 in a
    // version 2 stream and stays 700 in version 3.
    const std::uint32_t limit = version >= 3 ? 1000 : 576;
    const std::uint32_t wanted = std::min(info.bitrate(), limit);
    const std::uint32_t old = status_.streamBitrate.load(std::memory_order_relaxed);
    // A bitrate of 0 does not overwrite the stored one, so the last known rate stays in force. The
    // first rate seen is stored without a message, since nothing has changed yet.
    if (wanted != old && wanted != 0) {
        if (old != 0) {
            if (config != nullptr)
                config->statusMessages.post(0, "Stream changed bitrate from {} to {}", old, wanted);
            diagnostics_.log(LOG_INFO, "Stream changed bitrate from {} to {}", old, wanted);
        }
        status_.streamBitrate.store(wanted, std::memory_order_relaxed);
    }
    // Read back instead of using `wanted`, so that a packet giving 0 still decodes with the rate
    // kept from an earlier reset.
    const std::uint32_t e = status_.streamBitrate.load(std::memory_order_relaxed);
    if (e == 0) {
        // One reset packet a second would fill the operator's list: the message is posted once
        // until a bitrate is known again, the log keeps every occurrence.
        if (!noBitrateReported_)
            diagnostics_.postOperatorMessage();
        noBitrateReported_ = true;
        diagnostics_.log(LOG_ERROR, "Unknown decoder bitrate - cannot decode!");
        // Set directly and not through fail(), which would post a bitstream error for every such
        // packet on top of the one message above.
        context.errorState = true;
        return;
    }
    noBitrateReported_ = false;

    const std::uint8_t flags = info.flags();
    const bool enhanced = (flags & StreamResetInfo::enhancedStream) != 0;
    const bool mono = (flags & StreamResetInfo::mono) != 0;
    context.rdsQuadrature = (flags & StreamResetInfo::rdsQuadrature) != 0;
    context.enhancedStream = enhanced;
    status_.enhancedStream.store(enhanced, std::memory_order_relaxed);
    status_.mono.store(mono, std::memory_order_relaxed);

    // The escape width stays in binnedDecoder for the packets that follow, as decodeSymbols does
    // not set it again. It must therefore be in place before the decodePacket call below. Versions
    // 1 and 2 pass fixed values for the enhanced flag and the extra bytes.
    if (version == 1 || version == 2)
        binnedDecoder.escapeBits
            = static_cast<std::uint32_t>(doubleDecoder->applyBitrate(e, false, false, 1, 0, mono, context));
    else if (version == 3)
        binnedDecoder.escapeBits = static_cast<std::uint32_t>(floatDecoder->applyBitrate(e, enhanced,
            packet.extraPresent, nonNegative(packet.extraScale), nonNegative(packet.extraValue), mono, context));
    else if (version == 0) {
        const std::uint32_t bits = legacyDecoder->applyBitrate(e, context);
        if (bits == 0 || !legacySymbols.setAlphabet(static_cast<std::int32_t>(LegacyDecoder::turnoverPoint(e)), bits)) {
            // Unreachable while the bitrate is capped at 576 (turnover point 256); a wider cap
            // must not let the alphabet outgrow the entropy decoder's tree.
            diagnostics_.log(LOG_ERROR, "Unsupported legacy bitrate {}", e);
            fail(context);
            return;
        }
    } else
        context.bitrate = e;

    // A version outside 0 to 3 also arrives here, but decodePacket finds no back-end for it and
    // puts the context into the error state.
    decodePacket(packet, context);
}

// Fills mainValues with the first channel in [0, n) and the second in [n, 2n), and secondValues
// with n auxiliary values. bytesRead grows by what each block consumed, and the caller compares
// the sum with the payload length.
bool ZozuzoriBlockDecoder::decodeLegacySymbols(const TRP::Packet& packet, std::uint32_t n, const std::uint8_t* coded,
    std::uint32_t available, std::uint32_t& bytesRead) noexcept
{
    // The mono flag plays no part here: legacy streams always send both channels.
    const std::uint32_t expected = 2 * n;
    bytesRead = 0;
    std::uint32_t total = 0;
    if (!packet.secondHalfDelta) {
        total = legacySymbols.decodeBlock(coded, available, expected, mainValues, bytesRead);
    } else {
        // The coded blocks carry no offsets here: each one starts at the byte where the one before
        // it ended, so a wrong byte count would shift every block after it.
        std::uint32_t bytesA = 0;
        std::uint32_t bytesB = 0;
        const std::uint32_t countA = legacySymbols.decodeBlock(coded, available, n, mainValues, bytesA);
        const std::uint32_t countB
            = legacySymbols.decodeBlock(coded + bytesA, available - bytesA, n, mainValues + countA, bytesB);
        total = countA + countB;
        bytesRead = bytesA + bytesB;
    }
    if (total != expected) {
        diagnostics_.log(
            LOG_ERROR, "Decoded {} samples instead of {} at packet ts {}", total, expected, packet.timestamp);
        return false;
    }
    // The buffer still holds an earlier packet's indices, and the back-end reads it whether or not
    // the channel was sent, so it has to be zeroed.
    if (packet.noSecondaryChannel) {
        std::fill(std::begin(secondValues), std::end(secondValues), 0);
    } else {
        std::uint32_t bytesC = 0;
        const std::uint32_t countC
            = legacySymbols.decodeBlockWithRuns(coded + bytesRead, available - bytesRead, n, secondValues, bytesC);
        if (countC != n) {
            diagnostics_.log(
                LOG_ERROR, "Decoded {} quad samples instead of {} at packet ts {}", countC, n, packet.timestamp);
            return false;
        }
        bytesRead += bytesC;
    }
    // A first value of 5 and a coded difference of -2 give 3. The sum waits until the counts have
    // been checked, because both halves must be complete. Unsigned addition keeps an overflow
    // defined.
    if (packet.secondHalfDelta)
        for (std::uint32_t i = 0; i < n; ++i) // 32-bit wrapping sum, as the sender forms the difference
            mainValues[n + i] = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(mainValues[n + i]) + static_cast<std::uint32_t>(mainValues[i]));
    return true;
}

bool ZozuzoriBlockDecoder::decodeSymbols(const TRP::Packet& packet, const DecodeContext& context, std::uint32_t n,
    const std::uint8_t* coded, std::uint32_t available, std::uint32_t& bytesRead) noexcept
{
    if (packet.version == 0)
        return decodeLegacySymbols(packet, n, coded, available, bytesRead);
    const std::uint32_t expected = 2 * n;
    // In mono a single coded channel carries the whole bitrate, so the entropy decoder is given
    // twice the rate: 96 kbit/s is passed as 192. The 64-bit product and the clamp keep a large
    // value from turning negative in the signed parameter.
    const std::uint64_t doubled = context.mono ? 2ull * context.bitrate : context.bitrate;
    const auto rate = static_cast<std::int32_t>(std::min<std::uint64_t>(doubled, 0x7fffffff));
    const std::int32_t version = packet.version;
    bytesRead = 0;
    std::uint32_t total = 0;
    if (!packet.secondHalfDelta && !context.mono) {
        total = binnedDecoder.decodeBlock(coded, available, expected, mainValues, bytesRead, rate, version);
    } else {
        // Reached for two separately coded halves and for mono; both begin with one block of n
        // values.
        std::uint32_t bytesA = 0;
        const std::uint32_t countA = binnedDecoder.decodeBlock(coded, available, n, mainValues, bytesA, rate, version);
        if (!context.mono) {
            std::uint32_t bytesB = 0;
            const std::uint32_t countB
                = binnedDecoder.decodeBlock(coded + bytesA, available - bytesA, n, mainValues + countA, bytesB,
                    static_cast<std::int32_t>(std::min<std::uint32_t>(context.bitrate, 0x7fffffff)), version);
            total = countA + countB;
            bytesRead = bytesA + bytesB;
        } else {
            // The second channel is not sent: it is the first.
            std::copy_n(mainValues, countA, mainValues + countA);
            // Counting the copy as well lets mono share the check below: with n = 512 and 500
            // values decoded, the total is 1,000 instead of 1,024 and the packet is refused.
            total = 2 * countA;
            bytesRead = bytesA;
        }
    }
    if (total != expected) {
        diagnostics_.log(
            LOG_ERROR, "Decoded {} samples instead of {} at packet ts {}", total, expected, packet.timestamp);
        return false;
    }
    if (packet.noSecondaryChannel) {
        std::fill(std::begin(secondValues), std::end(secondValues), 0);
    } else {
        std::uint32_t bytesC = 0;
        // The auxiliary block follows the main data directly and uses the same rate, doubled in
        // mono, as the first main block.
        const std::uint32_t countC = binnedDecoder.decodeBlock(
            coded + bytesRead, available - bytesRead, n, secondValues, bytesC, rate, version);
        if (countC != n) {
            diagnostics_.log(
                LOG_ERROR, "Decoded {} quad samples instead of {} at packet ts {}", countC, n, packet.timestamp);
            return false;
        }
        bytesRead += bytesC;
    }
    if (packet.secondHalfDelta)
        for (std::uint32_t i = 0; i < n; ++i) // 32-bit wrapping sum, as the sender forms the difference
            mainValues[n + i] = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(mainValues[n + i]) + static_cast<std::uint32_t>(mainValues[i]));
    return true;
}

template <typename D>
bool ZozuzoriBlockDecoder::runBackEnd(
    D& backEnd, const TRP::Packet& packet, DecodeContext& context, std::uint32_t n) noexcept
{
    // A level the quantiser lacks cannot come from a conforming sender: refuse the packet rather
    // than decode an undefined value.
    auto* coding = D::coding(context);
    // All three channels are tested before reconstructBlock is called, so a packet with a bad
    // index does not reach the prediction.
    for (int c = 0; c < 3; ++c) {
        // Channels 0 and 1 have a quantiser each and the auxiliary channel has its own. The band
        // in the context picks the table, so the permitted range can differ from block to block;
        // the mask holds the index within the eight tables.
        const auto& table = c < 2 ? backEnd.quantizers[c]->tables[coding[c].band & 7]
                                  : backEnd.auxQuantizer.tables[coding[2].band & 7];
        const std::int32_t* values = c < 2 ? mainValues + c * n : secondValues;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!D::symbolFits(values[i], table)) {
                diagnostics_.log(
                    LOG_ERROR, "Quantiser index {} out of range at packet ts {}", values[i], packet.timestamp);
                return false;
            }
        }
    }

    float energy = 0.0f;
    std::int32_t decoded = 0;
    const ChannelSymbols symbols{{mainValues, mainValues + n, secondValues}};
    backEnd.reconstructBlock(symbols, codecPlanes_.get(), n, &energy, &decoded, context);
    const std::uint64_t durationUs = blockDurationUs(n);
    // payloadBytes leaves out the reset block, extra bytes and ancillary block, so their size does
    // not enter the step adaptation.
    const std::uint32_t datagramBytes = nonNegative(packet.headerLength) + nonNegative(packet.payloadBytes);
    // Needs the energy and sample count that reconstructBlock has just filled in, so the two calls
    // cannot be swapped.
    backEnd.adaptSteps(durationUs, datagramBytes, static_cast<std::uint32_t>(decoded), energy,
        static_cast<std::uint32_t>(decoded), context);
    return true;
}

// Both divisions cut off the fraction, and the order matters. For n = 1,000 at 176,400 Hz,
// 4,593.75 samples become 4,593 and the result is 26,037; dividing n by the codec rate in one step
// would give 26,041 and feed the step adaptation a different duration.
std::uint64_t ZozuzoriBlockDecoder::blockDurationUs(std::uint32_t n) const noexcept
{
    // The block's duration at the output rate, in whole microseconds as the sender counts it.
    const std::uint64_t outputSamples = static_cast<std::uint64_t>(n) * outputSampleRate_ / codecRate;
    return outputSamples * 1'000'000u / outputSampleRate_;
}

// The legacy counterpart of runBackEnd: the same order of index check, reconstruction and
// adaptation, but the back-end judges an index by channel number, without a band table from the
// context.
bool ZozuzoriBlockDecoder::runLegacy(const TRP::Packet& packet, DecodeContext& context, std::uint32_t n) noexcept
{
    // An index beyond the level table cannot come from a conforming sender (its escapes carry
    // up to 2^escapeBits - 1): refuse the packet rather than decode an undefined level.
    LegacyDecoder& backEnd = *legacyDecoder;
    for (int c = 0; c < 3; ++c) {
        const std::int32_t* values = c < 2 ? mainValues + c * n : secondValues;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!backEnd.symbolFits(values[i], c)) {
                diagnostics_.log(
                    LOG_ERROR, "Quantiser index {} out of range at packet ts {}", values[i], packet.timestamp);
                return false;
            }
        }
    }
    float energy = 0.0f;
    std::int32_t decoded = 0;
    const ChannelSymbols symbols{{mainValues, mainValues + n, secondValues}};
    backEnd.reconstructBlock(symbols, codecPlanes_.get(), n, &energy, &decoded, context);
    const std::uint64_t durationUs = blockDurationUs(n);
    const std::uint32_t datagramBytes = nonNegative(packet.headerLength) + nonNegative(packet.payloadBytes);
    LegacyDecoder::adaptSteps(durationUs, datagramBytes, energy, static_cast<std::uint32_t>(decoded), context);
    return true;
}

void ZozuzoriBlockDecoder::storeBlock(const TRP::Packet& packet, DecodeContext& context, std::uint32_t n,
    const CarriedRdsBits& rds, float pilotPhase) noexcept
{
    // The conversion runs even without a usable ring, so lastOutputSamples_ refers to this block
    // in either case.
    const std::uint32_t outputCount = OutputRateConverter::convert(
        codecPlanes_.get(), planeLength, n, outputPlanes_.get(), planeLength, outputSampleRate_);
    lastOutputSamples_ = outputCount;
    if (decodedAudio != nullptr && decodedAudio->usable()) {
        // A block without samples (a duration shorter than one codec sample) still carries its
        // RDS bits and pilot phase, but has nothing to join or write: blending it would ramp the
        // previous block towards whatever an earlier conversion left in the buffers.
        if (outputCount != 0) {
            // At this rate the converter holds a block's last codec sample instead of
            // interpolating towards the next block. The join is therefore blended once the next
            // block's first sample of each plane is known. The zero-spaced form does no
            // interpolation and skips this.
            if (outputSampleRate_ == OutputRateConverter::interpolatedRate) {
                float first[DecodedAudioRing::planeCount];
                for (std::uint32_t p = 0; p < DecodedAudioRing::planeCount; ++p)
                    first[p] = outputPlanes_[p * planeLength];
                decodedAudio->blendJoin(
                    packet.timestamp, first, static_cast<float>(outputSampleRate_) / static_cast<float>(codecRate));
            }
            decodedAudio->writePlanes(packet.timestamp, outputPlanes_.get(), planeLength, outputCount);
        }
        DecodedBlockRecord record;
        record.timestamp = packet.timestamp;
        record.sampleCount = outputCount;
        record.rdsBits = rds;
        record.rdsGain = context.rdsGain;
        record.pilotPhase = pilotPhase;
        // Follows the wire duration and wraps with the timestamps: 4,294,967,040 + 512 gives 256.
        record.endTimestamp = Timestamp::advance(packet.timestamp, packet.duration);
        record.pilotEnabled = packet.pilotEnabled;
        record.arrivalTime = packet.arrival;
        record.recovered = packet.recovered;
        record.level = packet.level;
        // Appended after writePlanes has returned, so a record does not appear before the samples
        // it describes.
        if (!decodedAudio->append(record))
            diagnostics_.log(LOG_CRITICAL, "Cannot store decoded audio metadata, no space left");
    }
    // Also when the store was full: the stream goes on with its next packet.
    context.expectedTimestamp = Timestamp::advance(context.expectedTimestamp, packet.duration);
}

// A trial parse that leaves the context unchanged. It also returns true where it cannot judge: for
// legacy packets, for a version other than the context's and for a context in error. Quantiser
// indices are not tested, so decodePacket may still refuse a packet that passed.
bool ZozuzoriBlockDecoder::checkPacket(const TRP::Packet& packet, const DecodeContext& context) noexcept
{
    if (packet.version == 0 || packet.version != context.version || context.errorState)
        return true;
    // The caller reports what the check found; the details of a failure would repeat its words.
    const CodecDiagnostics::Quiet quiet(diagnostics_);
    // The sample count, RDS offset and payload cap must be worked out as in decodePacket, or the
    // two would disagree about the same packet.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(packet.duration) * codecRate / outputSampleRate_, 0xffff'ffffu));
    if (2ull * n > maxValues)
        return false;
    const std::uint32_t payloadBytes
        = std::min<std::uint32_t>(nonNegative(packet.payloadBytes), TRP::Packet::payloadCapacity);
    const std::uint8_t* payload = packet.payload.data();
    CarriedRdsBits rds;
    std::uint32_t rdsBytes = 0;
    const std::uint32_t afterPhase = payloadBytes >= 2 ? payloadBytes - 2 : 0;
    if (!rdsReader.decode(payload + 2, afterPhase, rdsBytes, rds) || rdsBytes == 0)
        return false;
    const std::uint32_t available = afterPhase - rdsBytes;
    std::uint32_t bytesRead = 0;
    // The symbol buffers are scratch that the next decode fills anew.
    return decodeSymbols(packet, context, n, payload + 2 + rdsBytes, available, bytesRead) && bytesRead == available;
}

// Returns true once the block has gone through storeBlock, even if the ring had no room for its
// record. On false nothing of this packet was stored and the context is in the error state.
bool ZozuzoriBlockDecoder::decodePacket(const TRP::Packet& packet, DecodeContext& context) noexcept
{
    diagnostics_.log(LOG_TRACE, "ZozuzoriBlockDecoder: Received packet timestamped {}, duration {}, size {} bytes",
        packet.timestamp, packet.duration, packet.payloadBytes);
    if (context.errorState) {
        diagnostics_.log(LOG_WARNING, "Error state active, ignoring packet timestamped {}", packet.timestamp);
        return false;
    }
    if (!codecPlanes_ || !outputPlanes_) {
        fail(context);
        return false;
    }
    // Prediction keeps subnormals as the sender does; the caller's thread normally flushes them.
    platform::SubnormalsKept subnormals;
    // Converts output samples to codec samples, rounding down: at 192,000 Hz a duration of 5,120
    // gives 1,024 and a duration of 4 gives 0. The 64-bit product cannot overflow for a 32-bit
    // duration.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(packet.duration) * codecRate / outputSampleRate_, 0xffff'ffffu));
    const std::uint64_t sE = 2ull * n;
    // mainValues holds both channels, so the limit applies to 2n. The test comes before any
    // decoding, and the 64-bit sum keeps a huge n from wrapping to a small one.
    if (sE > maxValues) {
        diagnostics_.postBitstreamError();
        diagnostics_.log(LOG_ERROR, "Invalid packet data - too many samples - ts {}, sE {}", packet.timestamp, sE);
        context.errorState = true;
        return false;
    }

    const std::uint32_t payloadBytes
        = std::min<std::uint32_t>(nonNegative(packet.payloadBytes), TRP::Packet::payloadCapacity);
    const std::uint8_t* payload = packet.payload.data();
    // Big-endian and divided by 65,535, so 0xFFFF gives exactly 1.0. The RDS phase is scaled by
    // 2^-16 instead and stays below 1.
    const float pilotPhase = payloadBytes >= 2 ? static_cast<float>(payload[0] * 256u + payload[1]) / 65535.0f : 0.0f;
    CarriedRdsBits rds;
    std::uint32_t rdsBytes = 0;
    // With fewer than two bytes this is 0, and the reader refuses anything under 3 bytes before
    // touching the data.
    const std::uint32_t afterPhase = payloadBytes >= 2 ? payloadBytes - 2 : 0;
    if (!rdsReader.decode(payload + 2, afterPhase, rdsBytes, rds) || rdsBytes == 0) {
        diagnostics_.log(LOG_ERROR, "Invalid RDS bit, {} bytes used", rdsBytes);
        context.errorState = true; // the reader has posted the operator message
        return false;
    }
    const std::uint8_t* coded = payload + 2 + rdsBytes;
    // Cannot wrap: a successful read has used no more than afterPhase bytes.
    const std::uint32_t available = afterPhase - rdsBytes;

    std::uint32_t bytesRead = 0;
    if (!decodeSymbols(packet, context, n, coded, available, bytesRead)) {
        fail(context);
        return false;
    }

    bool ran = false;
    // The packet's and the context's versions must both suit the back-end, since the prediction
    // state in the context was set up for that version. Versions 1 and 2 may be mixed because they
    // share one back-end.
    if (packet.version == 0 && legacyDecoder && context.version == 0) {
        ran = runLegacy(packet, context, n);
    } else if ((packet.version == 1 || packet.version == 2) && doubleDecoder
        && (context.version == 1 || context.version == 2)) {
        ran = runBackEnd(*doubleDecoder, packet, context, n);
    } else if (packet.version == 3 && floatDecoder && context.version == 3) {
        ran = runBackEnd(*floatDecoder, packet, context, n);
    } else {
        // Storing the planes of an earlier packet would play old audio at a new position.
        diagnostics_.log(LOG_ERROR, "No decoder for packet version {}", packet.version);
        fail(context);
        return false;
    }
    if (!ran) {
        fail(context);
        return false;
    }
    // Leftover bytes mean that the entropy decoder and the sender disagree about the block. The
    // prediction has already moved on by now, so the context is failed as well as the block being
    // dropped.
    if (bytesRead != available) {
        diagnostics_.log(LOG_ERROR, "Not enough bytes consumed. ts {}, bytesRead {}, available {}", packet.timestamp,
            bytesRead, available);
        fail(context);
        return false;
    }

    // A level of 0 turns this test off. It covers planes 0 to 2, one for each symbol channel, and
    // leaves out the cell widths in planes 3 and 4.
    if (damageLevel_ > 0.0f) {
        float peak = 0.0f;
        for (std::uint32_t c = 0; c < 3; ++c)
            for (std::uint32_t i = 0; i < n; ++i) {
                const float v = std::fabs(codecPlanes_[c * planeLength + i]);
                peak = v > peak || v != v ? v : peak; // a NaN stays
            }
        // Written as a negated comparison so that a NaN peak is caught: NaN <= level is false, and
        // so would be peak > level, which would let the block through.
        if (!(peak <= damageLevel_)) {
            diagnostics_.log(LOG_ERROR,
                "Decoded samples up to {} times full scale at packet ts {}, treating as damaged", peak,
                packet.timestamp);
            fail(context);
            return false;
        }
    }
    // Storage comes after the last check, so a refused block neither reaches the ring nor moves
    // expectedTimestamp. The values saved below likewise describe the last block that passed.
    storeBlock(packet, context, n, rds, pilotPhase);
    lastSamples_ = n;
    lastRds_ = rds;
    lastPilotPhase_ = pilotPhase;
    diagnostics_.rearm();
    return true;
}
