/*
 * Produces a test stream one data packet at a time: the source fills the input buffers, the clock
 * supplies side data, the encoder codes both, and the recovery encoder sees the plain packet
 * before protection is applied to each datagram. Encoder, clock and recovery block carry state
 * from call to call, so the datagrams depend on the order of calls.
 */
#include "tools/TestStream.h"

#include <cmath>

namespace zoztools {

TestStream::TestStream(const TestStreamOptions& options, Source source)
    : options_(options)
    , source_(std::move(source))
    , encoder_(options.encoder)
{
    if (options_.k > 0)
        recovery_ = std::make_unique<RecoveryEncoder>(options_.k, options_.m, options_.matrix);
    for (auto& in : input_)
        in.assign(encoder_.settings().packetSamples, 0.0f);
}

// std::function needs a copyable target, so the material sits behind a shared pointer: copies of
// the source go on using one and the same material.
TestStream::TestStream(const TestStreamOptions& options, ProgramMaterial material)
    : TestStream(
        options, [m = std::make_shared<ProgramMaterial>(material)](auto a, auto b, auto c) { m->fill(a, b, c); })
{
}

Datagram TestStream::wrap(std::vector<std::uint8_t> plain) const
{
    Datagram d;
    d.bytes = options_.key ? protect(plain, *options_.key) : std::move(plain);
    return d;
}

std::vector<Datagram> TestStream::next()
{
    const std::uint32_t n = encoder_.settings().packetSamples;
    source_(input_[0], input_[1], input_[2]);
    side_ = clock_.next(n, StreamEncoder::codecRate);
    // Unsigned subtraction keeps the position right across the timestamp wrap: start 4294000000
    // and next timestamp 1000 give 968296.
    const std::uint32_t position = encoder_.nextTimestamp() - encoder_.settings().startTimestamp;
    if (options_.timeField) {
        const double seconds = static_cast<double>(position) / encoder_.settings().outputSampleRate;
        side_.timePresent = true;
        side_.timeSeconds = static_cast<std::uint32_t>(seconds) % 86400u;
        // The fraction is scaled to 20 bits and truncated: 5.5 s gives 5 seconds and 524287.
        side_.timeFraction = static_cast<std::uint32_t>((seconds - std::floor(seconds)) * 1048575.0);
    }
    side_.levelPresent = options_.levelField;
    EncodedPacket packet = encoder_.encode(input_[0], input_[1],
        options_.auxChannel ? std::span<const float>(input_[2]) : std::span<const float>{}, side_);

    std::vector<Datagram> out;
    std::vector<std::vector<std::uint8_t>> recovery;
    // Must run before the datagram is moved away below.
    if (recovery_)
        recovery = recovery_->add(
            packet.datagram, static_cast<std::uint8_t>(encoder_.settings().version), packet.timestamp, packet.duration);
    Datagram data = wrap(std::move(packet.datagram));
    data.timestamp = packet.timestamp;
    data.duration = packet.duration;
    data.reset = packet.reset;
    out.push_back(std::move(data));
    // Recovery packets come with the last packet of their block, k - 1 equal durations after its
    // start: with k = 4 and duration 2040, timestamp 6120 gives 0.
    const std::uint32_t blockStart
        = packet.timestamp - static_cast<std::uint32_t>(options_.k > 0 ? options_.k - 1 : 0) * packet.duration;
    for (auto& r : recovery) {
        Datagram d = wrap(std::move(r));
        d.timestamp = blockStart;
        d.duration = packet.duration;
        d.recovery = true;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Datagram> encodeToneDatagrams(
    const TestStreamOptions& options, double seconds, double frequency0_hz, double frequency1_hz)
{
    ProgramMaterial material(ProgramMaterial::Kind::sine, StreamEncoder::codecRate);
    material.setTone(0, {frequency0_hz, 0.5});
    material.setTone(1, {frequency1_hz, 0.5});
    TestStream stream(options, material);
    // Rounded up to whole packets: 1 s at 408 samples is 94.1 packets, so 95 are coded.
    const auto packets
        = static_cast<std::uint64_t>(std::ceil(seconds * StreamEncoder::codecRate / options.encoder.packetSamples));
    std::vector<Datagram> out;
    for (std::uint64_t i = 0; i < packets; ++i)
        for (auto& d : stream.next())
            out.push_back(std::move(d));
    return out;
}

} // namespace zoztools
