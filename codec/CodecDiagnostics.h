#pragma once

#include "foundation/InstanceConfig.h"
#include "foundation/LogRepeatLimiter.h"
#include "foundation/Logger.h"
#include "platform/Clock.h"

#include <cstdint>
#include <utility>

// Where the codec's kernels report a broken bitstream: the instance's logger and operator
// messages. One object per block decoder; its kernels (entropy decoder, RDS reader, back-ends)
// keep a pointer to it. Kernels used without an instance (tests, a test-side encoder) point to
// silent(), which reports nothing. Posting and logging are wait-free, so decoding threads may
// call them. A damaged stream fails packet after packet: each kind of line is logged at most once
// a second, with a count of those left out. While a packet is only being checked (Quiet), nothing
// is reported: the caller says what the check found.
class CodecDiagnostics {
public:
    static constexpr std::int32_t statusKind = 2;

    explicit CodecDiagnostics(ZozuzoriInstanceConfig* config = nullptr) noexcept
        : config_(config)
    {
    }
    CodecDiagnostics(const CodecDiagnostics&) = delete;
    CodecDiagnostics& operator=(const CodecDiagnostics&) = delete;

    static const CodecDiagnostics& silent() noexcept
    {
        static const CodecDiagnostics none;
        return none;
    }

    // The operator message of a decode failure, posted once per condition: a broken stream fails
    // every packet (and a stream that is joined again fails every reset packet), which would fill
    // the operator's message list within a minute. The log keeps every detail; the message is
    // posted again once a packet has decoded (rearm).
    void postBitstreamError() const noexcept
    {
        if (config_ == nullptr || posted_ || quiet_)
            return;
        posted_ = true;
        postOperatorMessage();
    }

    // The same message, whatever was posted before (for conditions that keep their own count).
    void postOperatorMessage() const noexcept
    {
        if (config_ != nullptr && !quiet_)
            config_->statusMessages.post(statusKind, "Bitstream error - decoding failed. Check the log for details");
    }

    // A packet decoded: the next failure is a new condition.
    void rearm() const noexcept
    {
        if (config_ != nullptr)
            posted_ = false;
    }

    template <typename... Args>
    void log(std::int32_t level, fmt::format_string<Args...> format, Args&&... args) const noexcept
    {
        if (config_ != nullptr && !quiet_)
            repeats_.log(config_->logger, clock_(), level, format, std::forward<Args>(args)...);
    }

    // The clock of the once-a-second rule (monotonic nanoseconds); tests set their own.
    using Clock = std::int64_t (*)() noexcept;
    void setClock(Clock clock) noexcept { clock_ = clock; }

    // Reports nothing while it lives (a check of a packet that is not being decoded).
    class Quiet {
    public:
        // The shared silent() object is never written.
        explicit Quiet(const CodecDiagnostics& d) noexcept
            : d_(d)
            , was_(d.quiet_)
        {
            if (d_.config_ != nullptr)
                d_.quiet_ = true;
        }
        ~Quiet()
        {
            if (d_.config_ != nullptr)
                d_.quiet_ = was_;
        }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;

    private:
        const CodecDiagnostics& d_;
        bool was_;
    };

    ZozuzoriInstanceConfig* config() const noexcept { return config_; }

private:
    ZozuzoriInstanceConfig* config_;
    // Touched only by the thread that decodes packets (never when config_ is null, so the shared
    // silent() object is never written).
    mutable bool posted_ = false;
    mutable bool quiet_ = false;
    Clock clock_ = platform::monotonicNanoseconds;
    mutable ZozuzoriLogger::LogRepeatLimiter repeats_;
};
