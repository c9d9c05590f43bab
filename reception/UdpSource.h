#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

class ZozuzoriInstanceConfig;

namespace Networking {

// One local UDP port the receiver listens on: a socket bound to the port's wildcard addresses,
// optionally a member of one IPv4 multicast group on a chosen adapter. A dual-stack IPv6 socket
// (which also takes IPv4) is used unless the host has no IPv6 or a multicast group is set.
//
// A unicast port is this program's alone: the socket is bound without address reuse, so that a
// second program (a second decoder started by mistake) cannot bind it as well and silently take
// the stream away; the one that comes second is told that the port is in use (at the retry tick
// after the failure) and tries again every 5 seconds. A multicast port is bound with address reuse, so that several
// receivers on the host can share the group; once its group is cleared it is opened again without.
//
// open, close and subscribeMulticast run on settings-side threads (and the watchdog's retry
// tick) and are serialised by the source itself. The receiver's socket thread polls and reads
// the socket between acquireForReading and releaseAfterReading; close marks the source as
// closing, shuts the socket down (which wakes a poll on it) and closes the descriptor only after
// the socket thread let go of it, so the thread never waits on or reads a descriptor number that
// has been closed and perhaps reused.
class UdpSource {
public:
    enum AddressMode : std::int32_t { automatic = 0, ipv4Only = 1, dualStack = 2 };

    static constexpr int receiveBufferBytes = 4'000'000;
    // A failed open or join is tried again no sooner than this (nanoseconds).
    static constexpr std::int64_t retryIntervalNs = 5'000'000'000;

    explicit UdpSource(ZozuzoriInstanceConfig& config);
    ~UdpSource();
    UdpSource(const UdpSource&) = delete;
    UdpSource& operator=(const UdpSource&) = delete;

    // The port as decimal text: the service name for the address lookup, shown in messages.
    void setPortText(std::string_view text);
    std::string portText() const;

    // Creates, configures and binds the socket and joins the group when one is requested.
    // Callers close the source first. True when the socket is bound and, with a group, joined;
    // every failure is posted to the operator and logged, and is tried again by retry().
    bool open();
    void close();

    // Sets the multicast group (dotted IPv4 text; empty for none) and the adapter's IPv4 address
    // (empty: the system chooses). False when the source is open and the group could not be
    // joined, also after a reopen.
    bool subscribeMulticast(std::string_view address, std::string_view interfaceAddress);

    // True while an open or a join failed and has not been tried again successfully.
    bool needsRetry() const noexcept;
    // Tries a failed open or join again when the last attempt is at least retryIntervalNs old.
    void retryIfDue(std::int64_t nowNs);

    // Socket thread: takes the descriptor for one poll-and-read pass, without waiting; false when
    // the source is closed, closing or being changed.
    bool acquireForReading(int& fd) noexcept;
    void releaseAfterReading() noexcept;
    bool closing() const noexcept { return closing_.load(std::memory_order_acquire); }

    bool isOpen() const noexcept { return isOpen_.load(std::memory_order_acquire); }
    bool joined() const noexcept { return joined_.load(std::memory_order_acquire); }

    // The stream input's priority: a reset packet from a port of higher priority takes over at
    // once.
    std::atomic<std::int32_t> priority{0};

private:
    bool openLocked();
    void closeLocked();
    bool joinMulticastLocked();
    void leaveMulticastLocked();
    // Creates the socket for the current mode; falls back to IPv4 when IPv6 cannot be used.
    bool createSocket(int family);

    ZozuzoriInstanceConfig& config_;
    mutable std::mutex control_; // serialises the settings-side operations
    std::shared_mutex socketUse_; // held shared by the socket thread while it uses the fd
    std::atomic<bool> isOpen_{false};
    std::atomic<bool> closing_{false};
    std::atomic<int> socketHandle_{-1};
    std::atomic<std::int32_t> addressMode_{automatic};
    std::atomic<bool> joined_{false};

    std::string portText_;
    bool multicastRequested_ = false;
    ip_mreq membership_{};
    bool openFailed_ = false;
    bool joinFailed_ = false;
    std::atomic<bool> retryWanted_{false};
    std::int64_t lastAttemptNs_ = 0;
    bool boundWithReuse_ = false; // the open socket was bound with SO_REUSEADDR
    int lastOpenError_ = 0; // errno of the last failed open, so that a retry failing alike is quiet
    bool inUseToTell_ = false; // the port was found in use; told at the next retry tick
};

} // namespace Networking
