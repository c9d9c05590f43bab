#pragma once

#include "reception/StreamKeyTexts.h"
#include "reception/ZozuzoriReceiver.h"

#include <cstdint>
#include <memory>

class ZozuzoriInstanceConfig;
class StandaloneZozuzoriStatus;

namespace app {

// Runs a stream receiver with the built-in defaults until the settings reach the running chain:
// port 8854, one port active, an IPv6 socket that also takes IPv4. Until the output side exists
// it stands in for it: once a second it takes the decoded blocks, moves the write position past
// them, and logs what arrived, what was rebuilt and what was decoded. The tick also completes
// operator messages that real-time threads left pending.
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
    std::unique_ptr<ZozuzoriReceiver> receiver_;
    std::uint64_t decodedBlocks_ = 0;
    std::uint64_t lastAccepted_ = 0;
    std::uint64_t lastRecovered_ = 0;
    std::uint64_t lastDecoded_ = 0;
};

} // namespace app
