#pragma once

#include "soundcard/PortAudioSoundcardStream.h"

#include <cstdint>
#include <functional>
#include <optional>

class ReceiverOutput;
class TRPReceiver;
class ZozuzoriInstanceConfig;

namespace app {

// The program's once-a-second duties on a non-real-time thread (the main loop): logs the packets
// the receiver took in as sent, rebuilt, lost for good (neither came nor rebuilt in time) and saw
// skipped by a restarted sender, and the blocks played out, since the last tick that saw a
// change; the sound card's over- and underflows since the last tick (the real-time threads only
// count them), completes the operator messages that
// real-time threads could only leave pending, and releases status sinks replaced meanwhile.
class StatusTick {
public:
    // The receiver counts what came in and was rebuilt, the output side what was played out.
    StatusTick(ZozuzoriInstanceConfig& config, TRPReceiver& receiver, ReceiverOutput& output) noexcept;

    // Where the sound card's counts come from: the output stream in use, none while there is none.
    using XrunSource = std::function<std::optional<PortAudioSoundcardStream::XrunCounts>()>;
    void setXrunSource(XrunSource source) { xrunSource_ = std::move(source); }

    void tick();

private:
    ZozuzoriInstanceConfig& config_;
    TRPReceiver& receiver_;
    ReceiverOutput& output_;
    std::uint64_t lastReceived_ = 0;
    std::uint64_t lastRebuilt_ = 0;
    std::uint64_t lastLost_ = 0;
    std::uint64_t lastSkipped_ = 0;
    std::uint64_t lastOutput_ = 0;
    std::uint64_t lastPromotions_ = 0;
    XrunSource xrunSource_;
    PortAudioSoundcardStream::XrunCounts lastXruns_;
};

} // namespace app
