#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zoztools {

// Records what a JACK server's playback port carries, as the transmitter behind it hears it: a
// client of its own with one input port, to which it connects every port that feeds the watched
// port, within milliseconds of the server connecting it, and from which it disconnects every
// port that stops feeding it. JACK mixes the recorder's input as it mixes the playback port, so
// the recording is the playback port's signal; each connection and disconnection is noted with
// the recording's sample at which the recorder saw it. Test tooling, not part of the product.
class FeedRecorder {
public:
    struct Event {
        std::uint64_t sample = 0; // in the recording
        std::string port; // the feeding port
        bool connected = false;
    };

    FeedRecorder() = default;
    ~FeedRecorder();
    FeedRecorder(const FeedRecorder&) = delete;
    FeedRecorder& operator=(const FeedRecorder&) = delete;

    // Opens a client on the JACK server `server` (never starting one), waiting up to
    // `openSeconds` for it to answer, and records up to `seconds` of `watched`. False with the
    // reason in `error` when the server did not answer or the client could not be set up.
    bool start(
        const std::string& server, const std::string& watched, double seconds, double openSeconds, std::string& error);
    // Ends the recording (and the client). Safe to call twice.
    void stop();

    std::uint32_t sampleRate_hz() const noexcept { return rate_; }
    std::vector<float> samples() const; // what was recorded so far
    std::vector<Event> events() const;
    // The recording's samples at which the server reported an xrun (a client, this one included,
    // missed its period): the recording or a feed may have lost a block there.
    std::vector<std::uint64_t> xruns() const;
    // The recording's samples at which this client itself met a cycle late: one that did not
    // follow the last it ran, or one it began after the cycle's end. Found in the period itself,
    // so they lie where the recording or the feed it follows splices; the server's notice of an
    // xrun (xruns()) comes from another thread, which a busy machine may hold up for longer
    // than a window.
    std::vector<std::uint64_t> lateCycles() const;
    // Samples recorded so far.
    std::uint64_t recordedSamples() const noexcept { return written_.load(); }

private:
    static int process(std::uint32_t frames, void* self);
    static void portConnect(std::uint32_t a, std::uint32_t b, int connect, void* self);
    static int xrun(void* self);
    void watch();
    void follow();

    void* client_ = nullptr; // jack_client_t
    void* input_ = nullptr; // jack_port_t
    void* watched_ = nullptr; // jack_port_t
    std::string inputName_;
    std::uint32_t rate_ = 0;
    std::vector<float> buffer_;
    std::atomic<std::uint64_t> written_{0};
    // The process thread's own: the cycle it ran last (its first frame) and its length.
    bool ranACycle_ = false;
    std::uint32_t lastCycle_ = 0;
    std::uint32_t lastFrames_ = 0;
    std::vector<std::uint64_t> late_; // filled by the process thread up to lateCount_, never grown
    std::atomic<std::size_t> lateCount_{0};

    std::atomic<bool> running_{false};
    std::thread watcher_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = true;
    std::set<std::string> following_; // the watcher's own
    std::vector<Event> events_;
    std::vector<std::uint64_t> xruns_;
};

} // namespace zoztools
