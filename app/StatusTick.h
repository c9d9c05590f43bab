#pragma once

#include <cstdint>

class ZozuzoriInstanceConfig;
class ZozuzoriReceiver;

namespace app {

// The program's once-a-second duties on a non-real-time thread (the main loop): logs what the
// receiver took in, lost, rebuilt and played out since the last tick that saw a change, and completes the
// operator messages that real-time threads could only leave pending.
class StatusTick {
public:
    StatusTick(ZozuzoriInstanceConfig& config, ZozuzoriReceiver& receiver) noexcept;

    void tick();

private:
    ZozuzoriInstanceConfig& config_;
    ZozuzoriReceiver& receiver_;
    std::uint64_t lastAccepted_ = 0;
    std::uint64_t lastLost_ = 0;
    std::uint64_t lastRecovered_ = 0;
    std::uint64_t lastOutput_ = 0;
    std::uint64_t lastPromotions_ = 0;
};

} // namespace app
