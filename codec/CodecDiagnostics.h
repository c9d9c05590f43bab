#pragma once

#include "foundation/InstanceConfig.h"
#include "foundation/Logger.h"

#include <cstdint>

// Where the codec's kernels report a broken bitstream: the instance's logger and operator
// messages. Null for kernels used without an instance (tests, the test-side encoder), in which
// case nothing is reported. Posting and logging are wait-free, so decoding threads may call them.
class CodecDiagnostics {
public:
    explicit CodecDiagnostics(ZozuzoriInstanceConfig* config = nullptr) noexcept : config_(config) {}

    // The operator message of a decode failure. One failed packet can trip several checks in a
    // row (histogram, count, consumed bytes); the operator sees one message per packet and the
    // log keeps every detail.
    void postBitstreamError() const noexcept
    {
        if (posted_) return;
        posted_ = true;
        if (config_) config_->statusMessages.post(statusKind, "Bitstream error - decoding failed. Check the log for details");
    }

    // Starts a new packet: its first failure is posted again.
    void beginPacket() const noexcept { posted_ = false; }

    template <typename... Args>
    void log(std::int32_t level, fmt::format_string<Args...> format, Args&&... args) const noexcept
    {
        if (config_) config_->logger.log(level, format, std::forward<Args>(args)...);
    }

    ZozuzoriInstanceConfig* config() const noexcept { return config_; }

    static constexpr std::int32_t statusKind = 2;

private:
    ZozuzoriInstanceConfig* config_;
    mutable bool posted_ = false;
};
