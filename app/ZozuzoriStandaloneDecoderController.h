#pragma once

#include "codec/DecodedAudioRing.h"
#include "decoding/ReceiverOutput.h"
#include "decoding/ZozuzoriReceiver.h"
#include "foundation/AlignedNew.h"
#include "foundation/CountingSignal.h"
#include "gps/StreamGpsInfo.h"
#include "reception/StreamKeyTexts.h"
#include "reception/TRPReceiver.h"
#include "soundcard/PortAudioSoundcardStream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class AudioCallbackProvider;
class MPXSoundcardOutput;
class ZozuzoriInstanceConfig;
class ZozuzoriPlayer;

// The decoder controller: the one controller the program builds. It holds the decoder chain of
// the instance, built in road order at construction: the player (the MPX rebuilding and its
// output buffer), the decoded-audio ring, the receiver's output side playing the ring into the
// player's chain, the decoding receiver writing the ring, and the transport receiver in front of
// it, which hands its accepted packets to the decoding receiver and measures them against the
// output side's positions. The sink that plays the chain (the sound-card stream and the MPX
// output stage that the stream calls) is built and replaced later, by the sound-card setting:
// a stream-locked stage on a one-channel output stream, or, while the instance is GPS-locked, a
// GPS-locked stage on a two-channel duplex stream.
//
// The chain runs from a control thread of its own. Whoever decides whether the decoder runs (the
// settings transfer) only states the wish: it writes enableRequested and raises controlSignal
// (requestEnabled does both). The control thread wakes once per count, reads the latest wish and
// calls enable or disable when it differs from the state the chain is in, so several requests
// that arrive before it wakes collapse into one, and the requesting thread never waits for a
// sound card to open or a receiver to stop. enable starts sound-card stream, output stage and
// receiver in that order; disable stops them in the same order.
//
// The sink is changed on the control thread too: setSoundcardIndex hands the wish over and waits
// until it is made, but not for a sound server that stalls (a stream's stop or reopen waits for the
// server to run again or to go, see PortAudioSoundcardStream), so that the web interface and the
// main loop that ask for it never wait for the sound server; the latest wish is made once the
// server answers. One mutex orders the sink's changes against enable and disable, and a short one
// guards what the accessors read; neither is taken on a real-time path. The sound-card callback
// only ever sees a complete stage: a stream is started after its stage exists and destroyed
// before it.
//
// Build it with new (64-byte aligned; a new-expression yields null when memory runs out).
class ZozuzoriStandaloneDecoderController final : public AlignedNew<ZozuzoriStandaloneDecoderController> {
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

        // Why GPS mode cannot play on the device the FM output plays on for `device` (the pulse
        // needs an input there), or empty when it can; the mode is then not switched. Unset: it
        // always can.
        std::function<std::string(ZozuzoriInstanceConfig& config, int device)> gpsRefusal;

        // Whether the sound-card library waits now for a sound server that is there but does not
        // answer (PortaudioWrapper::waitsForServer). Unset: it never does.
        std::function<bool()> serverStalls;

        // PortAudioSoundcardStream and the two output stages.
        static SinkFactory soundcard();
    };

    // Logs the start-up line, builds the chain in road order and makes the output side the
    // player's read-position listener. The control thread is not started. Throws
    // std::bad_alloc when a part of the chain cannot be built.
    explicit ZozuzoriStandaloneDecoderController(
        ZozuzoriInstanceConfig* config, SinkFactory sinks = SinkFactory::soundcard());
    // Ends the control thread, stops the chain through disable, then destroys stream, stage,
    // receivers and (unless held elsewhere) player in that order.
    ~ZozuzoriStandaloneDecoderController();
    ZozuzoriStandaloneDecoderController(const ZozuzoriStandaloneDecoderController&) = delete;
    ZozuzoriStandaloneDecoderController& operator=(const ZozuzoriStandaloneDecoderController&) = delete;

    // Whether a sound card that fails to open ends the control thread (true) or is re-initialised
    // and tried again for as long as it takes (false, the default of every new stream).
    void setSoundcardFailureMode(bool mode);
    // Starts the chain; false when it could not (it then stays stopped and a later request or a
    // new sink tries again).
    bool enable();
    void disable();

    // Starts the control thread (once, right after construction) at normal priority on the
    // instance's processors.
    void startControlThread();
    // Asks the control thread to end; a request still pending is not applied. Does nothing when
    // the thread was already told to end (also by the sound card's failure path).
    void stopControlThread();
    // The request protocol: the wish first, then one count of the signal.
    void requestEnabled(bool enabled);

    // Points the output at sound card `device`. When the sink already has the instance's GPS
    // mode, the stream is told the new device and reopens it ("Changing soundcard to index {}"),
    // unless it plays that device already; otherwise the sink is rebuilt for the mode. GPS mode
    // that cannot play on the card (gpsRefusal) is refused with a message, and the sink follows
    // the stream. A new sink is started at once when the chain runs; when the chain is wanted but
    // could not start for want of a sink, the control thread is woken to start it now. A sink that
    // cannot be built is reported and built again at the next call.
    // Made on the control thread while it runs: this returns once it is made, or once GPS mode is
    // judged while the sound-card library waits for a sound server that does not answer (the
    // change is made once it answers, see sinkWaitsForServer), or after sinkWishWait at most.
    void setSoundcardIndex(int device);
    // Returns once every change asked for so far is made, however long that takes.
    void waitForSinkChanges();
    // Whether a change of the sink asked for is not made yet, or the sound-card library waits for
    // a sound server that does not answer (the sink's streams with it).
    bool sinkWaitsForServer();
    // Why the latest setSoundcardIndex or judgeGpsModeAgain refused GPS mode; empty when GPS mode
    // was not asked for or was taken.
    std::string gpsRefusal();
    // The sound-card library lists other cards: GPS mode in force is judged again on the card it
    // plays (a sound server that came after the start may offer too few inputs) and, refused,
    // gives way to the mode that follows the stream. Waits as setSoundcardIndex does.
    void judgeGpsModeAgain();

    // The longest setSoundcardIndex waits for its change to be made.
    static constexpr std::chrono::milliseconds sinkWishWait{2'000};

    // The current sink, for status and tests; setSoundcardIndex may replace it on another thread.
    AudioCallbackProvider* sinkStream();
    // The over- and underflow counts of the sink's sound-card stream; none without a PortAudio
    // stream.
    std::optional<PortAudioSoundcardStream::XrunCounts> sinkXrunCounts();
    MPXSoundcardOutput* sinkOutput();
    bool sinkGpsSyncedNow();
    // The GPS stamps the GPS-locked stage reads.
    StreamGpsInfo& gpsStamps() noexcept { return streamGpsStamps; }

    ZozuzoriInstanceConfig* const config; // not owned; outlives the controller; every log line goes here

    // The stream-protection key texts the receiver checks datagrams with.
    StreamKeyTexts streamKeys;

    // The chain, in road order. The player is shared with every output stage; the rest are
    // megabytes of fixed pools, kept apart from the controller object.
    std::shared_ptr<ZozuzoriPlayer> player;
    const std::unique_ptr<DecodedAudioRing> decodedAudio;
    const std::unique_ptr<ReceiverOutput> receiverOutput;
    const std::unique_ptr<ZozuzoriReceiver> decoding;
    const std::unique_ptr<TRPReceiver> receiver;

    // Read by the control thread after it took a count; the signal's mutex orders the two.
    std::atomic<bool> enableRequested{false};
    CountingSignal controlSignal;
    // True while the control thread is meant to run. Shared with the sound-card stream, whose
    // failure path clears it and raises controlSignal.
    std::atomic<bool> controlThreadRunning{false};

private:
    // The start-up line and the player, before the receivers are built on the player's chain.
    static std::shared_ptr<ZozuzoriPlayer> announceAndBuildPlayer(ZozuzoriInstanceConfig& config);
    // The receiver's threads, then the output thread; stopped in the same order, after which the
    // packet buffers are emptied for the next start.
    void startReceiving();
    void stopReceiving();

    // Waits for the control thread to end. Called from that thread itself (the join cannot
    // succeed), it logs "Failed to join thread: {}" and lets the thread go.
    void joinControlThread();
    void runControlThread();
    // Waits for wish number `wish` as setSoundcardIndex does.
    void waitForSinkWish(std::uint64_t wish);
    // Makes the latest wish, if any; on the control thread, or on the caller's without it.
    void applySinkWish();
    // The change itself, with sinkChangeMutex held; `wish` is judged once GPS mode is.
    void pointSinkAt(int device, std::uint64_t wish);

    // Held for every change of the sink (pointSinkAt, enable, disable), which may wait for the
    // sound-card library; the sink's members are written under it and sinkMutex both.
    std::mutex sinkChangeMutex;
    std::mutex sinkMutex; // guards the sink, sinkGpsSynced and gpsRefused for the accessors
    bool sinkGpsSynced = false;
    std::string gpsRefused; // see gpsRefusal
    // True from a successful enable to the next disable: the receiver runs, and a rebuilt sink is
    // started at once. Guarded by sinkChangeMutex.
    bool chainRunning = false;
    // The sink asked for by setSoundcardIndex (its device; the GPS mode is the instance's when it
    // is made), and the numbers of the wishes asked for, judged and made; guarded by wishMutex.
    std::mutex wishMutex;
    std::condition_variable wishChanged;
    std::optional<int> wishedDevice;
    std::uint64_t wishes = 0;
    std::uint64_t judgedWishes = 0;
    std::uint64_t appliedWishes = 0;
    std::uint64_t applyingWish = 0; // the wish being made now; 0 while none is
    SinkFactory sinks;
    StreamGpsInfo streamGpsStamps;
    // The sink; set only when both are. The stream calls the stage: stop and destroy the stream
    // first.
    std::unique_ptr<MPXSoundcardOutput> soundcardOutput;
    std::unique_ptr<AudioCallbackProvider> soundcardStream;

    std::unique_ptr<std::thread> controlThread;
};
