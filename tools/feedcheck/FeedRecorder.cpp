/*
 * Keeps a copy of one JACK port's signal in memory and logs what could have disturbed it. Three
 * threads share the object: JACK's process thread fills buffer_ and late_ and publishes how far it
 * got through written_ and lateCount_, without taking a lock; JACK's notifications set pending_ or
 * add xruns; the watcher thread makes the connection calls. The mutex guards pending_, events_ and
 * xruns_. The callbacks start with activation, so start() has everything they touch in place
 * before it, and stop() ends the watcher before it closes the client.
 */
#include "tools/feedcheck/FeedRecorder.h"

#include <jack/jack.h>

#include <chrono>
#include <cstring>

namespace zoztools {

namespace {

jack_client_t* clientOf(void* c)
{
    return static_cast<jack_client_t*>(c);
}

jack_port_t* portOf(void* p)
{
    return static_cast<jack_port_t*>(p);
}

// More than a recording of a minute has on a machine that keeps time at all.
constexpr std::size_t maxLateCycles = 1 << 16;

// JACK prints to standard error by itself when a server is not there yet.
void quiet(const char*)
{
}

} // namespace

FeedRecorder::~FeedRecorder()
{
    // A std::thread destroyed while joinable ends the program, and JACK's callbacks hold a pointer
    // to this object, so both must be over first.
    stop();
}

bool FeedRecorder::start(
    const std::string& server, const std::string& watched, double seconds, double openSeconds, std::string& error)
{
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(openSeconds);
    jack_status_t status{};
    // Tried at least once, even with openSeconds at 0, then about every 20 ms until the deadline.
    for (;;) {
        client_ = jack_client_open(
            "zoz-feedrec", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server.c_str());
        if (client_ != nullptr || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (client_ == nullptr) {
        error = "the JACK server " + server + " did not answer";
        return false;
    }
    rate_ = jack_get_sample_rate(clientOf(client_));
    // Full size at once, since the process thread must not allocate: 60 s at 192,000 Hz make
    // 11,520,000 samples.
    buffer_.assign(static_cast<std::size_t>(seconds * rate_), 0.0f);
    late_.assign(maxLateCycles, 0);
    lateCount_ = 0;
    ranACycle_ = false;
    input_ = jack_port_register(clientOf(client_), "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    watched_ = jack_port_by_name(clientOf(client_), watched.c_str());
    if (input_ == nullptr || watched_ == nullptr) {
        error = input_ == nullptr ? "no input port" : "no port " + watched;
        stop();
        return false;
    }
    // jack_connect() takes full port names, and JACK may have given the client another name than
    // the one asked for.
    inputName_ = jack_port_name(portOf(input_));
    jack_set_process_callback(clientOf(client_), &FeedRecorder::process, this);
    jack_set_port_connect_callback(clientOf(client_), &FeedRecorder::portConnect, this);
    jack_set_xrun_callback(clientOf(client_), &FeedRecorder::xrun, this);
    if (jack_activate(clientOf(client_)) != 0) {
        error = "the recorder's client could not be activated";
        stop();
        return false;
    }
    // Set before the thread exists, or watch() could find it false and return at once.
    running_ = true;
    watcher_ = std::thread([this] { watch(); });
    return true;
}

void FeedRecorder::stop()
{
    // The exchange lets one call alone join the watcher; after a failed start() there is none to
    // join and only the client is closed.
    if (running_.exchange(false)) {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        changed_.notify_all();
        // follow() uses client_, so the watcher has to be gone before the client is closed.
        watcher_.join();
    }
    if (client_ != nullptr) {
        jack_client_close(clientOf(client_));
        client_ = nullptr;
    }
}

int FeedRecorder::process(std::uint32_t frames, void* self)
{
    auto& r = *static_cast<FeedRecorder*>(self);
    jack_client_t* client = clientOf(r.client_);
    const jack_nframes_t cycle = jack_last_frame_time(client);
    const jack_nframes_t now = jack_frame_time(client);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(portOf(r.input_), frames));
    const std::uint64_t at = r.written_.load(std::memory_order_relaxed);
    // Frame times wrap: their differences are taken in their own width, signed where the clock's
    // estimate may lag the cycle's start.
    const bool skipped = r.ranACycle_ && cycle - r.lastCycle_ != r.lastFrames_;
    // With now 100 frames behind cycle the unsigned difference would be near 2^32 and pass for an
    // overrun; signed it is -100.
    const bool overran = static_cast<std::int32_t>(now - cycle) >= static_cast<std::int32_t>(frames);
    r.ranACycle_ = true;
    r.lastCycle_ = cycle;
    r.lastFrames_ = frames;
    const std::size_t noted = r.lateCount_.load(std::memory_order_relaxed);
    if ((skipped || overran) && noted < r.late_.size()) {
        // The entry is written before the count that covers it is released, so lateCycles() never
        // reads an unfilled one.
        r.late_[noted] = at;
        r.lateCount_.store(noted + 1, std::memory_order_release);
    }
    const std::uint64_t room = r.buffer_.size() - at;
    // The last block is cut to fit: with 400 samples of room, 400 of 1,024 frames are kept. From
    // then on n is 0 and written_ stays at the buffer's size.
    const std::uint64_t n = frames < room ? frames : room;
    std::memcpy(r.buffer_.data() + at, in, n * sizeof(float));
    r.written_.store(at + n, std::memory_order_release);
    return 0;
}

void FeedRecorder::portConnect(std::uint32_t, std::uint32_t, int, void* self)
{
    // No server call may be made here: the watcher follows.
    auto& r = *static_cast<FeedRecorder*>(self);
    {
        std::lock_guard lock(r.mutex_);
        r.pending_ = true;
    }
    r.changed_.notify_all();
}

int FeedRecorder::xrun(void* self)
{
    auto& r = *static_cast<FeedRecorder*>(self);
    std::lock_guard lock(r.mutex_);
    r.xruns_.push_back(r.written_.load(std::memory_order_acquire));
    return 0;
}

void FeedRecorder::watch()
{
    while (running_) {
        {
            std::unique_lock lock(mutex_);
            // A notification can be lost while the server is busy: look anyway now and then.
            changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return pending_; });
            pending_ = false;
        }
        if (running_)
            follow();
    }
}

void FeedRecorder::follow()
{
    std::set<std::string> feeding;
    // Asks the server, as the watched port need not be this client's own; the result is null
    // without connections, which leaves feeding empty and drops every port followed.
    if (const char** ports = jack_port_get_all_connections(clientOf(client_), portOf(watched_))) {
        for (const char** p = ports; *p != nullptr; ++p)
            feeding.insert(*p);
        jack_free(ports);
    }
    // Read before the calls below, so a change they make reaches the recording at this sample or
    // later. All events of one pass share it.
    const std::uint64_t at = written_.load(std::memory_order_acquire);
    // The server calls are made without the lock, which JACK's notification thread takes (see
    // portConnect): a server that tells this client of the connection before it answers would
    // otherwise wait for it. Only this thread touches following_.
    std::vector<Event> seen;
    for (const std::string& port : feeding) {
        if (following_.contains(port))
            continue;
        jack_connect(clientOf(client_), port.c_str(), inputName_.c_str());
        following_.insert(port);
        seen.push_back({at, port, true});
    }
    for (auto it = following_.begin(); it != following_.end();) {
        if (feeding.contains(*it)) {
            ++it;
            continue;
        }
        jack_disconnect(clientOf(client_), it->c_str(), inputName_.c_str());
        // Copied before the erase, which destroys the name.
        seen.push_back({at, *it, false});
        it = following_.erase(it);
    }
    std::lock_guard lock(mutex_);
    events_.insert(events_.end(), seen.begin(), seen.end());
}

std::vector<std::uint64_t> FeedRecorder::xruns() const
{
    std::lock_guard lock(mutex_);
    return xruns_;
}

std::vector<std::uint64_t> FeedRecorder::lateCycles() const
{
    const std::size_t n = lateCount_.load(std::memory_order_acquire);
    return std::vector<std::uint64_t>(late_.begin(), late_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<float> FeedRecorder::samples() const
{
    const std::uint64_t n = written_.load(std::memory_order_acquire);
    return std::vector<float>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<FeedRecorder::Event> FeedRecorder::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

} // namespace zoztools
