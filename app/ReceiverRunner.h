#pragma once

#include "mpx/MpxChain.h"
#include "reception/StreamKeyTexts.h"
#include "reception/ZozuzoriReceiver.h"

#include <cstdint>
#include <memory>

class ZozuzoriInstanceConfig;
class StandaloneZozuzoriStatus;

namespace app {

// Runs a stream receiver with the built-in defaults until the settings reach the running chain:
// port 8854, one port active, an IPv6 socket that also takes IPv4. It builds the MPX chain the
// receiver's output thread writes into, and once a second logs what arrived, what was rebuilt,
// what was output and how full the output buffer is. The tick also completes operator messages
// that real-time threads left pending.
class ReceiverRunner {
public:
    static constexpr std::int32_t defaultPort = 8854;

    // Installs the instance's stream-event sink and starts the receiver.
    explicit ReceiverRunner(ZozuzoriInstanceConfig& config, std::int32_t port = defaultPort);
    ~ReceiverRunner();
    ReceiverRunner(const ReceiverRunner&) = delete;
    ReceiverRunner& operator=(const ReceiverRunner&) = delete;

    // Once a second, from a non-real-time thread (the main loop).
    void tick();

    ZozuzoriReceiver& receiver() noexcept { return *receiver_; }

private:
    ZozuzoriInstanceConfig& config_;
    std::shared_ptr<StandaloneZozuzoriStatus> status_;
    StreamKeyTexts keyTexts_;
    std::unique_ptr<MpxChain> chain_;
    std::unique_ptr<ZozuzoriReceiver> receiver_;
    std::uint64_t lastAccepted_ = 0;
    std::uint64_t lastRecovered_ = 0;
    std::uint64_t lastDecoded_ = 0;
};

} // namespace app
