#pragma once

#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <functional>

// The per-block function of a sound-card stream: (input, output, frame count). Samples are
// interleaved 32-bit floats, channelCount() per frame; `input` is null for an output-only stream
// and `output` null for an input-only stream. The stream ignores the returned value.
using AudioCallback = std::function<std::int64_t(const float* input, float* output, std::uint32_t frames)>;

// What a callback promises about the output block. `partial`: it may leave samples unwritten, so
// the stream zeroes the block first. `whole`: it writes every sample of every non-empty output
// block itself, so the zeroing (8 KiB per 1,024 stereo frames, every block) is skipped.
enum class CallbackOutput { partial, whole };

// The interface every output stage and player talks to: a source of audio blocks that calls one
// callback per block at the pace of its sample rate. The base class keeps the state the callback
// path shares with the stages (time of the latest block, first-block and hiccup flags) and runs
// the per-block step; PortAudioSoundcardStream drives it from a sound card, FakeSoundcardStream
// from a sleeping thread, and test drivers may construct a bare provider and call runCallback.
class AudioCallbackProvider {
public:
    // Steady-clock nanoseconds; tests inject their own.
    using NanosecondClock = std::int64_t (*)() noexcept;

    // `channelCount`: channels per direction (1 or 2); `sampleRate_hz`: the stream's rate.
    AudioCallbackProvider(
        int channelCount, std::uint32_t sampleRate_hz, NanosecondClock clock = platform::monotonicNanoseconds) noexcept;
    virtual ~AudioCallbackProvider();
    AudioCallbackProvider(const AudioCallbackProvider&) = delete;
    AudioCallbackProvider& operator=(const AudioCallbackProvider&) = delete;

    // The base forms only set or clear started().
    virtual void start();
    virtual void stop();
    // Asks the stream to reopen its device (after a change of deviceIndex). A stream without a
    // device has nothing to reopen: the base form does nothing.
    virtual void restart();

    // Replaces the callback with a copy of `cb`. Not synchronised with a running callback
    // thread: owners install the callback before start().
    void setCallback(AudioCallback cb, CallbackOutput output = CallbackOutput::partial);
    bool hasCallback() const noexcept { return static_cast<bool>(callback_); }

    // The per-block step shared by all streams: stamps lastCallbackTime(), runs the callback when
    // one is set, then clears the hiccup and first-block flags. The output block is zeroed before
    // the callback (unless it is also the input block, or the callback was installed as writing
    // the whole block), so that without a callback, or with one that leaves part of it unwritten,
    // the device plays silence rather than stale memory; a callback that throws leaves a silent
    // block. Never locks or allocates.
    void runCallback(const float* input, float* output, std::uint32_t frames) noexcept;

    // Steady-clock nanoseconds at which the latest block began; the construction time before
    // the first block. Read by the watchdog on another thread.
    std::int64_t lastCallbackTime() const noexcept { return lastCallbackTime_.load(std::memory_order_acquire); }
    // True from the moment the device was opened until the first block has run; the stages read
    // it from inside the callback.
    bool isFirstCallback() const noexcept { return isFirstCallback_.load(std::memory_order_relaxed); }
    // True during the block that follows one whose device status reported an over- or underflow.
    bool hasHadHickup() const noexcept { return hasHadHickup_.load(std::memory_order_relaxed); }
    bool started() const noexcept { return started_.load(std::memory_order_acquire); }
    // True while the stream keeps its device closed because another stream of the program, one that
    // carries the MPX to the transmitter, has that device (see SoundcardClaims); cleared when it
    // opens a device or stops.
    bool deviceRefused() const noexcept { return deviceRefused_.load(std::memory_order_acquire); }

    int channelCount() const noexcept { return channelCount_; }
    std::uint32_t sampleRate() const noexcept { return sampleRate_hz_; }

    // The library's number of the device the stream opens (-1 until set). An owner that changes
    // the device writes the new number, then calls restart(); the stream reads it at its next open.
    int deviceIndex() const noexcept { return deviceIndex_.load(std::memory_order_acquire); }
    void setDeviceIndex(int index) noexcept { deviceIndex_.store(index, std::memory_order_release); }

protected:
    void setStarted(bool value) noexcept { started_.store(value, std::memory_order_release); }
    void setDeviceRefused(bool value) noexcept { deviceRefused_.store(value, std::memory_order_release); }
    void setFirstCallback(bool value) noexcept { isFirstCallback_.store(value, std::memory_order_relaxed); }
    void setHadHickup(bool value) noexcept { hasHadHickup_.store(value, std::memory_order_relaxed); }
    // The device of number `from` has number `to` on a new listing: the stream's number follows,
    // unless the owner chose another device meanwhile. False when it did.
    bool renumberDevice(int from, int to) noexcept
    {
        return deviceIndex_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
    }
    void setLastCallbackTime(std::int64_t nanoseconds) noexcept
    {
        lastCallbackTime_.store(nanoseconds, std::memory_order_release);
    }
    // The steady clock that stamps blocks.
    std::int64_t now() const noexcept { return clock_(); }
    NanosecondClock clock() const noexcept { return clock_; }

private:
    const NanosecondClock clock_;
    std::atomic<std::int64_t> lastCallbackTime_;
    std::atomic<bool> isFirstCallback_{false};
    std::atomic<bool> hasHadHickup_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> deviceRefused_{false};
    std::atomic<int> deviceIndex_{-1};
    const int channelCount_;
    const std::uint32_t sampleRate_hz_;
    AudioCallback callback_;
    CallbackOutput callbackOutput_ = CallbackOutput::partial;
};
