#pragma once

#include "tools/ProgramMaterial.h"
#include "tools/RecoveryEncoder.h"
#include "tools/SideDataClock.h"
#include "tools/StreamEncoder.h"
#include "tools/WireFormat.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zoztools {

// One datagram of a test stream, ready to send.
struct Datagram {
    std::vector<std::uint8_t> bytes; // protected when the stream has a key
    std::uint32_t timestamp = 0; // the data packet's, or the recovery block's start
    std::uint16_t duration = 0;
    bool recovery = false;
    bool reset = false;
};

struct TestStreamOptions {
    EncoderSettings encoder;
    int k = 0; // data packets per recovery block; 0: no recovery packets
    int m = 1; // recovery packets per block
    RecoveryEncoder::Matrix matrix = RecoveryEncoder::Matrix::ours; // of recovery rows 1 and up
    std::optional<StreamKey> key; // protection
    bool auxChannel = true;
    bool timeField = false; // carry the time-of-day header field (from the stream position)
    bool levelField = false; // version 3: carry the level header field (full level)
};

// A whole test stream: program material coded by a StreamEncoder with a transmitter's pilot
// phase and RDS bits, recovery packets per block of k and protection with a key. Audio comes
// from a ProgramMaterial or from the caller's source.
class TestStream {
public:
    // Fills three channels of n codec-rate samples.
    using Source = std::function<void(std::span<float>, std::span<float>, std::span<float>)>;

    TestStream(const TestStreamOptions& options, Source source);
    TestStream(const TestStreamOptions& options, ProgramMaterial material);

    // The datagrams of the next data packet: the packet, then the recovery packets of the block
    // it completes.
    std::vector<Datagram> next();

    StreamEncoder& encoder() noexcept { return encoder_; }
    const PacketSideData& lastSideData() const noexcept { return side_; }
    std::span<const float> lastInput(int channel) const noexcept { return input_[channel]; }

private:
    Datagram wrap(std::vector<std::uint8_t> plain) const;

    TestStreamOptions options_;
    Source source_;
    StreamEncoder encoder_;
    SideDataClock clock_;
    std::unique_ptr<RecoveryEncoder> recovery_;
    PacketSideData side_;
    std::vector<float> input_[3];
};

// `seconds` of a tone per channel (frequencies in Hz, amplitude 0.5) as the datagrams a sender
// sends, in order, all in memory.
std::vector<Datagram> encodeToneDatagrams(
    const TestStreamOptions& options, double seconds, double frequency0_hz = 997.0, double frequency1_hz = 1499.0);

} // namespace zoztools
