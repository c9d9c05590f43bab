/*
 * Codes audio into datagrams by running the decoder's own prediction and reconstruction on the
 * sending side, so that every index is chosen against the state a receiver will hold. On a reset
 * packet the engine's state is written to a block, parsed back and reloaded; then the channels are
 * quantised, their symbols packed as payload behind the header, and the step sizes adapted to the
 * packet's size for the next one. The engine's context, histories and post filters carry over from
 * packet to packet, so packets must be coded in sequence and each of these steps must keep its
 * place.
 */
#include "tools/StreamEncoder.h"

#include "codec/Decoder.h"
#include "codec/StreamResetInfo.h"
#include "codec/TrpPacket.h"
#include "platform/FloatingPointMode.h"
#include "tools/BinnedBlockWriter.h"
#include "tools/WireFormat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace zoztools {

namespace {

std::uint8_t clampedByte(double v) noexcept
{
    // The negated test also sends NaN to 0, which a plain v <= 0 would let through to the
    // rounding.
    if (!(v > 0.0))
        return 0;
    return v >= 255.0 ? 255 : static_cast<std::uint8_t>(std::lround(v));
}

// Nearest reconstruction of x among the indices next to the scaled error: the error is measured
// on the value the decoder will rebuild, so that the choice can never disagree with it.
template <typename CodecT, typename T> std::int32_t chooseIndex(T x, T p, T t, const QuantizerTable<T>& table) noexcept
{
    // The prediction error is measured in steps. A zero step or a broken prediction gives infinity
    // or NaN here, and index 0 is then sent.
    const T r = (x - p) / t;
    if (!std::isfinite(r))
        return 0;
    const T a = std::fabs(r);
    std::int32_t m;
    // Up to linearCount plus half a step, plain rounding finds the index: an error of 2.3 steps
    // gives 2, and candidates 1, 2 and 3 are tried.
    if (a <= static_cast<T>(table.linearCount) + T(0.5)) {
        m = static_cast<std::int32_t>(std::lround(a));
    } else {
        const T* first = table.levels + table.linearCount + 1;
        const T* last = table.levels + table.levelCount;
        // Larger errors are looked up in the rest of the table, which must be in ascending order.
        // An error beyond the last level yields levelCount, so the next line brings it back to the
        // last valid index.
        m = static_cast<std::int32_t>(std::lower_bound(first, last, a) - table.levels);
        m = std::min(m, table.levelCount - 1);
    }
    const std::int32_t sign = r < T(0) ? -1 : 1;
    std::int32_t best = 0;
    T bestError = std::numeric_limits<T>::infinity();
    for (std::int32_t candidate : {m - 1, m, m + 1}) {
        if (candidate < 0 || candidate >= table.levelCount)
            continue;
        T interval = t;
        const T b = CodecT::dequantize(sign * candidate, table, t, interval);
        const T error = std::fabs(x - (p + b));
        // The strict comparison gives a tie to the smaller magnitude, which is tried first, and a
        // NaN error can never win, so index 0 remains if no candidate is usable.
        if (error < bestError) {
            bestError = error;
            best = sign * candidate;
        }
    }
    return best;
}

} // namespace

// Hides the codec's number type from encode(), which calls channelRecords and reset on reset
// packets, then quantise and adapt on each packet. The order matters, since each call reads the
// state the one before it left.
class StreamEncoder::Engine {
public:
    virtual ~Engine() = default;
    // The two channel records of a reset block describing the present state.
    virtual std::array<std::uint8_t, 36> channelRecords(std::int32_t version) = 0;
    // Takes the reset block as the decoder takes it; returns the escape width.
    virtual std::uint32_t reset(const StreamResetInfo& info, const TRP::Packet& packet, std::int32_t version) = 0;
    // deltaLimit: largest |index 1 - index 0| (0: unbounded), when channel 1 is sent as a difference.
    virtual void quantise(const float* const in[3], bool withAux, bool mono, std::uint32_t deltaLimit, std::uint32_t n)
        = 0;
    virtual void adapt(std::uint64_t durationUs, std::uint32_t packetBytes, std::uint32_t n) = 0;

    DecodeContext context;
    std::vector<std::int32_t> symbols[3];
    std::vector<float> reconstruction[3];
    std::vector<float> loopOutput[2]; // channels 0 and 1 before the post filters
    // Summed squares of both main channels' reconstruction, set by quantise and consumed by adapt
    // for the same packet.
    float energy = 0.0f;
    bool smoothInput = true; // EncoderSettings::smoothInput
};

namespace {

// Runs the codec in the precision the stream version calls for: float for version 3, double for
// versions 1 and 2. All buffers are sized once for maxSamples, so n must not exceed it.
template <typename T, int N> class EngineOf final : public StreamEncoder::Engine {
public:
    using CodecT = Codec<T, N>;

    explicit EngineOf(std::uint32_t maxSamples)
        : codec_(new Decoder<T, N>(CodecDiagnostics::silent()))
    {
        if (!codec_ || !codec_->usable())
            throw std::runtime_error("no memory for the codec");
        for (int c = 0; c < 3; ++c) {
            symbols[c].assign(maxSamples, 0);
            reconstruction[c].assign(maxSamples, 0.0f);
        }
        for (auto& i : intervals_)
            i.assign(maxSamples, T(0));
        for (auto& l : loopOutput)
            l.assign(maxSamples, 0.0f);
    }

    std::array<std::uint8_t, 36> channelRecords(std::int32_t version) override
    {
        std::array<std::uint8_t, 36> records{};
        // Version 3 carries 12 history samples instead of 16; the last four history bytes then
        // keep the filler 128.
        const int carried = version >= 3 ? 12 : 16;
        for (int c = 0; c < 2; ++c) {
            const PredictionHistory<T>& h = CodecT::histories(context)[c];
            const ChannelCodingState<T>& s = CodecT::coding(context)[c];
            const double scale = codec_->analysis[c].historyScale;
            std::uint8_t* r = records.data() + 18 * c;
            for (int k = 0; k < 16; ++k)
                r[k] = 128;
            for (int k = 0; k < carried; ++k) {
                // Walks the ring oldest first and ends just before writeIndex. Adding mainLength
                // first keeps the unsigned sum from going below zero: with writeIndex 5 and 12
                // samples carried, the walk starts at mainLength - 7 and ends at 4.
                const std::uint32_t index = (h.writeIndex + CodecT::mainLength - carried + k) % CodecT::mainLength;
                r[k] = clampedByte(static_cast<double>(h.samples[index]) * scale + scale);
            }
            if (first_) {
                // A quiet start: a small residual power and a middling step scale, from which
                // the step adaptation finds the bitrate's step within a few packets.
                r[16] = 10;
                r[17] = 160;
            } else {
                // The square root spends more of the byte on small values: an rR of 0.04 is sent
                // as 51 rather than 10. In the next byte a qS of 0.5 becomes 128, and 2 or more
                // saturates at 255.
                r[16] = clampedByte(std::sqrt(static_cast<double>(s.rR)) * 255.0);
                r[17] = clampedByte(std::sqrt(static_cast<double>(s.qS) / 2.0) * 255.0);
            }
        }
        first_ = false;
        return records;
    }

    std::uint32_t reset(const StreamResetInfo& info, const TRP::Packet& packet, std::int32_t version) override
    {
        // The exact state is replaced by what the record's rounded bytes say. Without this the
        // sender would go on predicting from finer values than the receiver has, and the two would
        // drift apart.
        codec_->resetState(info.channelRecords(), context);
        context.version = version;
        const std::uint32_t limit = version >= 3 ? 1000 : 576;
        // A request of 800 is held to 576 in versions 1 and 2 but passes unchanged in version 3.
        const std::uint32_t e = std::min(info.bitrate(), limit);
        const bool enhanced = (info.flags() & StreamResetInfo::enhancedStream) != 0;
        const bool mono = (info.flags() & StreamResetInfo::mono) != 0;
        // Negative extras become 0; a direct conversion would turn -1 into 4,294,967,295.
        auto nonNegative = [](std::int32_t v) { return v > 0 ? static_cast<std::uint32_t>(v) : 0u; };
        return static_cast<std::uint32_t>(codec_->applyBitrate(e, enhanced, packet.extraPresent,
            nonNegative(packet.extraScale), nonNegative(packet.extraValue), mono, context));
    }

    void quantise(const float* const in[3], bool withAux, bool mono, std::uint32_t deltaLimit, std::uint32_t n) override
    {
        // Channel 0 goes first because both mono and the difference limit need its indices, and
        // the auxiliary channel goes last because its step comes from the intervals of the other
        // two.
        const float e0 = closedLoop(0, in[0], n, 0);
        float e1;
        if (mono) {
            e1 = codec_->reconstructChannel(1, symbols[0].data(), reconstruction[1].data(), intervals_[1].data(), n,
                context); // the decoder rebuilds channel 1 from channel 0's indices
            // The unfiltered signal must be copied out now, as the post filter on the next line
            // works in place.
            std::copy_n(reconstruction[1].begin(), n, loopOutput[1].begin());
            codec_->postFilters[1].process(reconstruction[1].data(), n);
        } else {
            e1 = closedLoop(1, in[1], n, deltaLimit);
        }
        // Without an auxiliary input the loop still runs on zero indices, so its prediction
        // history keeps advancing.
        auxLoop(withAux ? in[2] : nullptr, n);
        energy = e0 + e1;
    }

    void adapt(std::uint64_t durationUs, std::uint32_t packetBytes, std::uint32_t n) override
    {
        codec_->adaptSteps(durationUs, packetBytes, 2 * n, energy, 2 * n, context);
    }

private:
    // Channel c as reconstructChannel rebuilds it, with each index chosen before its sample.
    float closedLoop(int c, const float* x, std::uint32_t n, std::uint32_t deltaLimit) noexcept
    {
        ChannelCodingState<T>& state = CodecT::coding(context)[c];
        PredictionHistory<T>& h = CodecT::histories(context)[c];
        auto& a = codec_->analysis[c];
        const auto& q = *codec_->quantizers[c];
        // The table is picked once from the band on entry and holds for the whole packet.
        const QuantizerTable<T>& table = q.tables[state.band & 7];
        // The decoder's post filter stretches each step of the loop's output by its divisor: the
        // loop codes the input smoothed by that divisor, taken from the filter's state as the
        // decoder will hold it, so that the filtered output follows the input (an isolated high
        // tone, which the filter stretches most, would otherwise come out 13 dB loud at 15 kHz).
        DecoderPostFilter& post = codec_->postFilters[c];
        post.beginBlock();
        float e = 0.0f;
        for (std::uint32_t i = 0; i < n; ++i) {
            a.analyse(h);
            const T p = CodecT::predictNext(a, h);
            const T t = CodecT::stepOf(state, q);
            const float previous = post.previousInput;
            // With a previous filter input of 0.2, a divisor of 0.5 and an input of 0.6, the loop
            // aims for 0.4. The previous value must be read before this sample goes through
            // post.filter below.
            const float smoothed = smoothInput ? previous + post.divisor() * (x[i] - previous) : x[i];
            std::int32_t s = chooseIndex<CodecT>(static_cast<T>(smoothed), p, t, table);
            if (deltaLimit != 0) {
                // The difference from channel 0 must fit the escape's raw bits.
                const std::int64_t lo = std::int64_t{symbols[0][i]} - deltaLimit;
                // The 64-bit sums cannot overflow even for extreme indices. With a limit of 4,095
                // and a channel 0 index of 10, channel 1 may range from -4,085 to 4,105.
                const std::int64_t hi = std::int64_t{symbols[0][i]} + deltaLimit;
                s = static_cast<std::int32_t>(std::clamp<std::int64_t>(s, lo, hi));
            }
            symbols[c][i] = s;
            T interval = t;
            const T b = CodecT::dequantize(s, table, t, interval);
            // Kept for auxLoop, which derives the auxiliary step from both channels' intervals at
            // the same sample.
            intervals_[c][i] = interval;
            state.rR = (CodecT::Shape::energyWeight * b) * b + state.rR * CodecT::Shape::energyMemory;
            // A running sum with memory would never recover from an infinity or NaN, so it
            // restarts from zero.
            if (!std::isfinite(state.rR))
                state.rR = T(0);
            T v = p + b;
            if (!std::isfinite(v))
                v = p;
            // The history receives the rebuilt value, not the input, because that is what a
            // receiver can also compute; quantisation errors therefore do not pile up in the
            // prediction.
            CodecT::append(h, v, CodecT::mainLength);
            loopOutput[c][i] = CodecT::toPlane(v);
            reconstruction[c][i] = post.filter(loopOutput[c][i]);
            // In double precision each addition is done wide but the total is rounded back to
            // float at every sample. Summing wholly in double could give adapt a slightly
            // different energy.
            if constexpr (std::is_same_v<T, float>)
                e = e + v * v;
            else
                e = static_cast<float>(static_cast<double>(e) + v * v);
        }
        return e;
    }

    // The auxiliary channel as reconstructAux rebuilds it; a null input sends zeros.
    void auxLoop(const float* x, std::uint32_t n) noexcept
    {
        ChannelCodingState<T>& state = CodecT::coding(context)[2];
        PredictionHistory<T>& h = CodecT::histories(context)[2];
        const QuantizerTable<T>& table = codec_->auxQuantizer.tables[state.band & 7];
        const T divisor = static_cast<T>(1.4142f);
        for (std::uint32_t i = 0; i < n; ++i) {
            codec_->auxAnalysis.analyse(h);
            const T p = CodecT::predictNext(codec_->auxAnalysis, h);
            // The auxiliary step is the larger main interval over 1.4142, and at least 0.02:
            // intervals of 0.10 and 0.05 give about 0.071, while two of 0.01 are raised to 0.02.
            // Both main channels must have been processed for this packet by now.
            T t2 = (intervals_[0][i] > intervals_[1][i] ? intervals_[0][i] : intervals_[1][i]) / divisor;
            t2 = t2 > T(0.02) ? t2 : T(0.02);
            const std::int32_t s = x != nullptr ? chooseIndex<CodecT>(static_cast<T>(x[i]), p, t2, table) : 0;
            symbols[2][i] = s;
            T unused = t2;
            T v = p + CodecT::dequantize(s, table, t2, unused);
            if (!std::isfinite(v))
                v = p;
            CodecT::append(h, v, CodecT::auxLength);
            reconstruction[2][i] = CodecT::toPlane(v);
        }
    }

    std::unique_ptr<Decoder<T, N>> codec_; // the decoder's back-end
    std::vector<T> intervals_[2];
    // True until the first records are written; from then on they describe the running state.
    bool first_ = true;
};

} // namespace

StreamEncoder::StreamEncoder(const EncoderSettings& settings)
    : settings_(settings)
{
    if (settings_.version < 1 || settings_.version > 3)
        throw std::invalid_argument("stream version must be 1, 2 or 3");
    if (settings_.packetSamples == 0 || settings_.packetSamples > 4096)
        throw std::invalid_argument("packet samples must be 1..4096");
    if (settings_.outputSampleRate < codecRate)
        throw std::invalid_argument("output sample rate below the codec rate");
    if (settings_.ancillary.size() > 1024)
        throw std::invalid_argument("more than 1,024 ancillary bytes");
    // The compact reset and the extra bytes belong to version 3, so for older versions they are
    // switched off silently rather than refused.
    if (settings_.version < 3) {
        settings_.compactReset = false;
        settings_.extraBytes = false;
    }
    // Duration in output samples, rounded up: at an output rate of 1.5 times the codec rate, 1,025
    // samples last 1,537.5 and are declared as 1,538.
    const std::uint64_t duration
        = (std::uint64_t{settings_.packetSamples} * settings_.outputSampleRate + codecRate - 1) / codecRate;
    if (duration > 0xffff)
        throw std::invalid_argument("packet duration beyond 16 bits");
    duration_ = static_cast<std::uint16_t>(duration);
    timestamp_ = settings_.startTimestamp;
    if (settings_.version == 3)
        engine_ = std::make_unique<EngineOf<float, 4>>(settings_.packetSamples);
    else
        engine_ = std::make_unique<EngineOf<double, 0>>(settings_.packetSamples);
    engine_->smoothInput = settings_.smoothInput;
}

// Defined here, after Engine, because deleting the engine needs its complete type.
StreamEncoder::~StreamEncoder() = default;

std::span<const float> StreamEncoder::reconstruction(int channel) const noexcept
{
    // The view refers to the engine's own buffer: it holds zeros before the first packet and is
    // overwritten by the next encode().
    return {engine_->reconstruction[channel].data(), settings_.packetSamples};
}

std::span<const float> StreamEncoder::loopReconstruction(int channel) const noexcept
{
    return {engine_->loopOutput[channel].data(), settings_.packetSamples};
}

std::uint32_t StreamEncoder::effectiveBitrate() const noexcept
{
    return engine_->context.bitrate;
}

EncodedPacket StreamEncoder::encode(std::span<const float> channel0, std::span<const float> channel1,
    std::span<const float> channel2, const PacketSideData& side)
{
    const std::uint32_t n = settings_.packetSamples;
    // Samples beyond n are ignored. Channel 1 is not looked at in mono, and an empty channel 2
    // means there is no auxiliary channel. The check comes before any state changes, so a refused
    // call leaves the stream as it was.
    if (channel0.size() < n || (!settings_.mono && channel1.size() < n) || (!channel2.empty() && channel2.size() < n))
        throw std::invalid_argument("fewer input samples than a packet holds");
    // The decoder predicts with subnormals kept; so must the sender's copy of it.
    platform::SubnormalsKept subnormals;
    Engine& engine = *engine_;
    const std::int32_t version = settings_.version;
    // The first packet always resets, since a receiver has no state before it. An interval of 50
    // then resets at packets 0, 50, 100 and so on; 0 means no further resets.
    const bool reset
        = packetCount_ == 0 || (settings_.resetInterval != 0 && packetCount_ % settings_.resetInterval == 0);

    EncodedPacket out;
    out.timestamp = timestamp_;
    out.duration = duration_;
    out.reset = reset;

    // The reset block and its extra bytes, framed by the decoder's own reader.
    std::vector<std::uint8_t> resetWire;
    if (reset) {
        std::array<std::uint8_t, StreamResetInfo::size> block{};
        block[0] = settings_.pilotGain;
        block[1] = settings_.rdsGain;
        // High byte first: 320 is sent as 1 and 64.
        block[2] = static_cast<std::uint8_t>(settings_.bitrate_kbps >> 8);
        block[3] = static_cast<std::uint8_t>(settings_.bitrate_kbps);
        std::uint8_t flags = 0;
        if (settings_.rdsQuadrature)
            flags |= StreamResetInfo::rdsQuadrature;
        if (settings_.compactReset)
            flags |= StreamResetInfo::enhancedStream;
        if (settings_.extraBytes)
            flags |= StreamResetInfo::extraFollows;
        if (!settings_.ancillary.empty())
            flags |= StreamResetInfo::ancillaryFollows;
        if (settings_.mono)
            flags |= StreamResetInfo::mono;
        block[4] = flags;
        // Must precede engine.reset below, which overwrites the state these records describe.
        const auto records = engine.channelRecords(version);
        std::copy(records.begin(), records.end(), block.begin() + StreamResetInfo::channelRecordsIndex);
        if (settings_.compactReset) {
            // History bytes 12-15 of each record are left out.
            resetWire.assign(block.begin(), block.begin() + 17);
            // Bytes 21 to 34 are the last two bytes of channel 0's record and the 12 carried
            // history bytes of channel 1; from byte 39 on come channel 1's last two.
            resetWire.insert(resetWire.end(), block.begin() + 21, block.begin() + 35);
            resetWire.insert(resetWire.end(), block.begin() + 39, block.end());
        } else {
            resetWire.assign(block.begin(), block.end());
        }
        if (settings_.extraBytes) {
            resetWire.push_back(settings_.minimumStepByte);
            resetWire.push_back(static_cast<std::uint8_t>(settings_.controlBitrate_kbps >> 8));
            resetWire.push_back(static_cast<std::uint8_t>(settings_.controlBitrate_kbps));
        }
        if (!settings_.ancillary.empty()) {
            // Its length is the stream's one little-endian field.
            resetWire.push_back(static_cast<std::uint8_t>(settings_.ancillary.size()));
            // The constructor limits the length to 1,024, which is sent as 0 and 4, so two bytes
            // suffice.
            resetWire.push_back(static_cast<std::uint8_t>(settings_.ancillary.size() >> 8));
            resetWire.insert(resetWire.end(), settings_.ancillary.begin(), settings_.ancillary.end());
        }
        auto framed = std::make_unique<TRP::Packet>();
        framed->version = version;
        framed->reset = true;
        framed->readBody(resetWire);
        // The engine takes the block as parsed from the wire bytes, not from the settings. The
        // escape width it returns stays in force for the following packets until the next reset.
        escapeBits_ = engine.reset(framed->resetInfo, *framed, version);
    }

    const float* const in[3] = {channel0.data(), settings_.mono ? channel0.data() : channel1.data(),
        channel2.empty() ? nullptr : channel2.data()};
    // The largest magnitude the escape width allows for a difference: 12 bits give 4,095. It needs
    // the width from the reset above, so it cannot be computed earlier.
    const std::uint32_t deltaLimit
        = settings_.secondHalfDelta && !settings_.mono ? (std::uint32_t{1} << escapeBits_) - 1 : 0;
    engine.quantise(in, !channel2.empty(), settings_.mono, deltaLimit, n);

    // Payload: pilot phase, RDS section, the main block(s), the auxiliary block.
    std::vector<std::uint8_t> payload;
    BitWriter head;
    // The pilot phase uses 65,535 steps to the cycle and the RDS phase below 65,536 to the bit,
    // the same grids SideDataClock rounds to. Clamping keeps a phase close to 1 from wrapping
    // round to 0.
    head.put(static_cast<std::uint16_t>(std::clamp(std::lround(side.pilotPhase * 65535.0f), 0L, 65535L)), 16);
    const std::uint32_t rdsCount = std::min<std::uint32_t>(side.rds.bitCount, 63);
    // The two flags share a byte with a 6-bit count, hence the cap at 63: flag 7 with five bits
    // gives 0x85.
    head.put((side.rds.flag7 ? 0x80u : 0u) | (side.rds.flag6 ? 0x40u : 0u) | rdsCount, 8);
    head.put(static_cast<std::uint16_t>(std::clamp(std::lround(side.rds.phase * 65536.0f), 0L, 65535L)), 16);
    for (std::uint32_t i = 0; i < rdsCount; ++i)
        head.put(side.rds.bit(i) ? 1 : 0, 1);
    payload = head.take();

    const DecodeContext& context = engine.context;
    // A mono packet has n main symbols instead of 2n and passes twice the rate to its blocks, the
    // auxiliary one included.
    const auto rate = static_cast<std::int32_t>(settings_.mono ? 2 * context.bitrate : context.bitrate);
    const std::span<const std::int32_t> a(engine.symbols[0].data(), n);
    const std::span<const std::int32_t> b(engine.symbols[1].data(), n);
    if (settings_.mono) {
        blocks_.write(a, version, rate, escapeBits_, payload);
    } else if (settings_.secondHalfDelta) {
        delta_.resize(n);
        // Subtracting as unsigned avoids signed overflow: 7 minus 10 wraps and converts back to
        // -3. The limit given to quantise has already kept the differences within the escape's
        // range.
        for (std::uint32_t i = 0; i < n; ++i)
            delta_[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[i]) - static_cast<std::uint32_t>(a[i]));
        blocks_.write(a, version, rate, escapeBits_, payload);
        blocks_.write(delta_, version, static_cast<std::int32_t>(context.bitrate), escapeBits_, payload);
    } else {
        // One block holds both channels, all of channel 0 and then all of channel 1, not
        // interleaved.
        both_.assign(a.begin(), a.end());
        both_.insert(both_.end(), b.begin(), b.end());
        blocks_.write(both_, version, rate, escapeBits_, payload);
    }
    if (!channel2.empty())
        blocks_.write(std::span<const std::int32_t>(engine.symbols[2].data(), n), version, rate, escapeBits_, payload);

    DataHeaderFields fields;
    fields.version = static_cast<std::uint8_t>(version);
    fields.reset = reset;
    fields.secondHalfDelta = settings_.secondHalfDelta && !settings_.mono;
    fields.noSecondaryChannel = channel2.empty();
    fields.pilotEnabled = settings_.pilotEnabled;
    fields.timePresent = side.timePresent;
    fields.timeSeconds = side.timeSeconds;
    fields.timeFraction = side.timeFraction;
    // A level supplied for an older stream version is dropped without an error.
    fields.levelPresent = side.levelPresent && version == 3;
    fields.level = side.level;
    fields.timestamp = timestamp_;
    fields.duration = duration_;
    out.datagram = writeDataHeader(fields);
    // Taken before the reset block is appended, so that block stays out of the adaptation's byte
    // count: 20 header, 41 reset and 300 payload bytes count as 320.
    const auto headerBytes = static_cast<std::uint32_t>(out.datagram.size());
    out.datagram.insert(out.datagram.end(), resetWire.begin(), resetWire.end());
    out.datagram.insert(out.datagram.end(), payload.begin(), payload.end());
    // An oversized datagram is only marked; it is returned whole and the encoder's state moves on
    // as usual.
    out.oversized = out.datagram.size() > maxDatagram;

    // The step adaptation counts the packet as the decoder does: its header and codec payload,
    // at the duration of the samples it decoded.
    const std::uint64_t outputSamples = std::uint64_t{n} * settings_.outputSampleRate / codecRate;
    const std::uint64_t durationUs = outputSamples * 1'000'000u / settings_.outputSampleRate;
    // Comes last because it changes the steps for the next packet and needs this one's final
    // payload size.
    engine.adapt(durationUs, headerBytes + static_cast<std::uint32_t>(payload.size()), n);

    timestamp_ += duration_;
    ++packetCount_;
    return out;
}

} // namespace zoztools
