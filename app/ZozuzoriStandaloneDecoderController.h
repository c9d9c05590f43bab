#pragma once

#include "app/ZozuzoriDecoderController.h"
#include "app/ZozuzoriStandaloneController.h"
#include "gps/StreamGpsInfo.h"
#include "soundcard/PortAudioSoundcardStream.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AudioCallbackProvider;
class MPXSoundcardOutput;
class ZozuzoriPlayer;

// The decoder controller of the standalone decoder: the one controller the program builds. Its
// control thread starts the chain sink first (sound-card stream, MPX output stage, receiver) and
// stops it in the same order. The sink is built by setSoundcardIndex, which the settings transfer
// calls with the output sound card: a stream-locked stage on a one-channel output stream, or,
// while the instance is GPS-locked, a GPS-locked stage on a two-channel duplex stream.
//
// One mutex orders the sink's rebuild (settings thread) against enable and disable (control
// thread); neither runs on a real-time path. The sound-card callback only ever sees a complete
// stage: a stream is started after its stage exists and destroyed before it.
class ZozuzoriStandaloneDecoderController final : public ZozuzoriStandaloneController,
                                                  public ZozuzoriDecoderController {
public:
    // How a sink is made. The default plays through PortAudio; tests hand in their own streams
    // and stages.
    struct SinkFactory {
        // A stream of `channels` channels per direction, `direction` being one of
        // PortAudioSoundcardStream::Direction, on sound card `device`; not started.
        std::function<std::unique_ptr<AudioCallbackProvider>(
            ZozuzoriInstanceConfig& config, int channels, int direction, int device)>
            stream;
        // The MPX output stage bound to `stream` (GPS-locked when `gps`), or null when it cannot
        // be allocated.
        std::function<std::unique_ptr<MPXSoundcardOutput>(AudioCallbackProvider& stream,
            std::shared_ptr<ZozuzoriPlayer> player, ZozuzoriInstanceConfig& config, StreamGpsInfo& gpsStamps, bool gps)>
            stage;

        // PortAudioSoundcardStream and the two output stages.
        static SinkFactory soundcard();
    };

    // The control thread is not started.
    explicit ZozuzoriStandaloneDecoderController(
        ZozuzoriInstanceConfig* config, SinkFactory sinks = SinkFactory::soundcard());
    // Ends the control thread, stops the chain through disable, then destroys stream, stage,
    // receiver and (unless held elsewhere) player in that order.
    ~ZozuzoriStandaloneDecoderController() override;

    void setSoundcardFailureMode(bool mode) override;
    bool enable() override;
    void disable() override;

    // Points the output at sound card `device`. When the sink already has the instance's GPS
    // mode, the stream is told the new device and reopens it ("Changing soundcard to index {}");
    // otherwise the sink is rebuilt for the mode. A new sink is started at once when the chain
    // runs; when the chain is wanted but could not start for want of a sink, the control thread
    // is woken to start it now. A sink that cannot be built is reported and built again at the
    // next call.
    void setSoundcardIndex(int device);

    // The current sink, for status and tests; setSoundcardIndex may replace it on another thread.
    AudioCallbackProvider* sinkStream();
    // The over- and underflow counts of the sink's sound-card stream; none without a PortAudio
    // stream.
    std::optional<PortAudioSoundcardStream::XrunCounts> sinkXrunCounts();
    MPXSoundcardOutput* sinkOutput();
    bool sinkGpsSyncedNow();
    // The GPS stamps the GPS-locked stage reads.
    StreamGpsInfo& gpsStamps() noexcept { return streamGpsStamps; }

private:
    std::mutex sinkMutex; // guards the sink, sinkGpsSynced and chainRunning
    bool sinkGpsSynced = false;
    // True from a successful enable to the next disable: the receiver runs, and a rebuilt sink is
    // started at once.
    bool chainRunning = false;
    SinkFactory sinks;
    StreamGpsInfo streamGpsStamps;
};
