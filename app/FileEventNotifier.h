#pragma once

#include "reception/StreamMarkerEvents.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace ZozuzoriLogger {
class Logger;
}

namespace app {

// Tells other software whether a stream is received, through two empty marker files in the
// user's folder: "zozuzori_receiving_no_stream.notify" while the stream is lost and
// "zozuzori_receiving_stream_ok.notify" when it comes back, each when its own switch is on. A
// marker file is never deleted: other software may hold it or watch it, and both files may exist
// at once, their modification times telling which state came last (each event writes its file
// anew).
//
// The receiver's threads post the events; posting never waits, locks or allocates (one atomic
// word holds the queue), and all file work happens on the notifier's own thread. Each file is
// written under a temporary name and renamed into place, so a reader never sees a half-made file
// and a link of that name is replaced rather than followed.
class FileEventNotifier final : public StreamMarkerEvents {
public:
    static constexpr std::string_view noStreamFileName = "zozuzori_receiving_no_stream.notify";
    static constexpr std::string_view streamOkFileName = "zozuzori_receiving_stream_ok.notify";
    // Events that can wait; one more post without the thread taking any loses them all.
    static constexpr int capacity = 15;

    // `userFolder` is the folder of the marker files; when it is empty, $HOME, and without that
    // the working folder. With `start` false the thread starts at start() (tests fill the queue).
    FileEventNotifier(ZozuzoriLogger::Logger& logger, std::string userFolder, bool start = true);
    ~FileEventNotifier() override;
    FileEventNotifier(const FileEventNotifier&) = delete;
    FileEventNotifier& operator=(const FileEventNotifier&) = delete;

    // The two switches, both off at first; written by the settings transfer.
    void setSwitches(bool noStreamFile, bool streamOkFile) noexcept;

    // A change of state is worth posting while the file of the new state is switched on.
    bool enabled(Code code) const noexcept override;
    // Queues the event; false when `capacity` events were waiting already, in which case those
    // and this one are dropped (the caller reports it).
    bool post(Code code) noexcept override;

    void start();
    // Ends the thread; events still queued are not written. Safe to call more than once.
    void stop() noexcept;

    const std::string& folder() const noexcept { return folder_; }
    // Events the thread has taken from the queue so far.
    std::uint64_t eventsHandled() const noexcept { return handled_.load(); }

private:
    void run() noexcept;
    void handle(Code code) noexcept;
    void writeMarker(std::string_view name) noexcept;
    bool pathFor(std::string_view name, std::string& path) noexcept;

    // Bits 0-3: the number of queued events; bit 4 + i: the code of the i-th; bit 31: stop.
    static constexpr std::uint32_t countMask = 0xF;
    static constexpr int codeShift = 4;
    static constexpr std::uint32_t stopBit = 1u << 31;
    std::atomic<std::uint32_t> queue_{0};

    ZozuzoriLogger::Logger& logger_;
    const std::string folder_;
    std::atomic<bool> noStreamSwitch_{false};
    std::atomic<bool> streamOkSwitch_{false};
    std::atomic<std::uint64_t> handled_{0};
    bool pathWarningGiven_ = false; // notifier thread only
    std::thread thread_;
};

} // namespace app
