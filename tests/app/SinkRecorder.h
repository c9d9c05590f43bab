#pragma once

#include "app/ZozuzoriStandaloneDecoderController.h"
#include "playout/MPXSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "soundcard/AudioCallbackProvider.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zoztest {

// What happened to the sinks a controller built, in order, each event with whether the receiver
// ran at that moment: the order of stream, stage and receiver is what the controller promises.
class SinkRecorder {
public:
    using Factory = ZozuzoriStandaloneDecoderController::SinkFactory;

    // Whether the receiver runs right now; set once the controller exists.
    std::function<bool()> receiverRunning = [] { return false; };
    // The stage factory fails while this is set.
    std::atomic<bool> failStages{false};
    // While this is set, a stream's stop does not return before releaseStops(), as a stream's
    // thread waits for a sound server that stalls.
    std::atomic<bool> stopsWait{false};
    void releaseStops()
    {
        {
            std::lock_guard lock(mutex_);
            stopsWait = false;
        }
        stopReleased_.notify_all();
    }
    void waitIfStopsWait()
    {
        std::unique_lock lock(mutex_);
        stopReleased_.wait(lock, [this] { return !stopsWait.load(); });
    }

    void add(const std::string& event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::string receiverState() const { return receiverRunning() ? " (receiver on)" : " (receiver off)"; }

    // Recording streams and stages.
    Factory factory();

private:
    mutable std::mutex mutex_;
    std::condition_variable stopReleased_;
    std::vector<std::string> events_;
};

// A stream without a device that records what its owner does to it.
class RecordingStream final : public AudioCallbackProvider {
public:
    RecordingStream(SinkRecorder& recorder, int channels, std::uint32_t rate_hz)
        : AudioCallbackProvider(channels, rate_hz)
        , recorder_(recorder)
    {
    }
    ~RecordingStream() override { recorder_.add("stream destroyed" + recorder_.receiverState()); }

    void start() override
    {
        recorder_.add("stream start" + recorder_.receiverState());
        AudioCallbackProvider::start();
    }
    void stop() override
    {
        recorder_.add("stream stop" + recorder_.receiverState());
        recorder_.waitIfStopsWait();
        AudioCallbackProvider::stop();
    }
    void restart() override { recorder_.add("stream restart on " + std::to_string(deviceIndex())); }

private:
    SinkRecorder& recorder_;
};

// An output stage that plays silence and records its start, stop and end.
class RecordingStage final : public MPXSoundcardOutput {
public:
    RecordingStage(AudioCallbackProvider* stream, ZozuzoriInstanceConfig* config, SoundcardOutputSettings* settings,
        SinkRecorder& recorder)
        : MPXSoundcardOutput(stream, config, settings)
        , recorder_(recorder)
    {
    }
    ~RecordingStage() override { recorder_.add("stage destroyed"); }

    void start() override
    {
        recorder_.add("stage start" + recorder_.receiverState());
        MPXSoundcardOutput::start();
    }
    void stop() override
    {
        recorder_.add("stage stop" + recorder_.receiverState());
        MPXSoundcardOutput::stop();
    }
    std::int64_t process(const float*, float* output, std::uint32_t frames) noexcept override
    {
        std::fill_n(output, frames * static_cast<std::uint32_t>(stream()->channelCount()), 0.0f);
        return -1;
    }

private:
    SinkRecorder& recorder_;
};

inline SinkRecorder::Factory SinkRecorder::factory()
{
    Factory f;
    f.stream = [this](ZozuzoriInstanceConfig& config, int channels, int direction,
                   int device) -> std::unique_ptr<AudioCallbackProvider> {
        add("stream built: " + std::to_string(channels) + " channel(s), direction " + std::to_string(direction)
            + ", card " + std::to_string(device));
        auto stream = std::make_unique<RecordingStream>(*this, channels, config.sampleRate);
        stream->setDeviceIndex(device);
        return stream;
    };
    f.stage = [this](AudioCallbackProvider& stream, std::shared_ptr<ZozuzoriPlayer> player,
                  ZozuzoriInstanceConfig& config, StreamGpsInfo&, bool gps) -> std::unique_ptr<MPXSoundcardOutput> {
        if (failStages.load())
            return nullptr;
        add(gps ? "GPS-locked stage built" : "stream-locked stage built");
        return std::unique_ptr<MPXSoundcardOutput>(
            new RecordingStage(&stream, &config, &player->outputSettings(), *this));
    };
    return f;
}

} // namespace zoztest
