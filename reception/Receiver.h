#pragma once

#include "foundation/CountingSignal.h"
#include "reception/DatagramHandler.h"
#include "reception/LogRateLimiter.h"
#include "reception/ReceptionCounters.h"
#include "reception/ReceptionSettings.h"
#include "reception/SenderWatch.h"
#include "reception/StreamDecryptor.h"
#include "reception/UdpSource.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

class ZozuzoriInstanceConfig;
class StreamKeyTexts;

namespace Networking {

// One entry of the datagram ring.
struct DatagramSlot {
    static constexpr std::size_t capacity = 2048;
    std::array<std::uint8_t, capacity> payload{};
    std::int32_t length = 0; // 0: free (or a failed, oversize or empty read)
    std::int64_t arrivalTime = 0; // monotonic nanoseconds
    std::int32_t port = 0; // port of the destination it came from
    SenderAddress sender; // where it came from
};

// One listening port: an id that the settings side keeps, the source, and its port number.
struct DestinationNode {
    std::int32_t id = 0;
    std::shared_ptr<UdpSource> source;
    std::int32_t port = 0;
};

// The socket end of stream reception. The socket thread waits on every open source and copies
// each datagram into the next free slot of a ring of 1,024; the processing thread takes the
// slots in the same order, checks and decrypts them and hands each to the datagram handler given
// at construction (the transport receiver, which owns this one). The two threads meet
// only through the ring and two counting signals: a slow pass on the processing thread holds
// the socket thread back (the datagrams wait in the socket's buffer) instead of overwriting a
// slot. While the stream flows, the socket thread hands the filled slots over in groups, as many
// as arrive within the handler's hand-over window from the group's first datagram (at most
// handOverCount), so that the processing thread wakes once per group; once the processing thread
// has handled the last slot handed over, it tells the handler (onHandedOverDone).
//
// The socket thread wakes about as seldom: the first datagram of a group wakes it, then it
// sleeps until the group is due (its window's end, or sooner when the stream's pace says the
// group fills up before that) and reads everything that came meanwhile in one go. Each slot keeps
// the datagram's true arrival time, from the system's receive stamp, so a datagram read late is
// not taken for a late one. Stop and destination changes wake the thread at once.
//
// Neither receiver thread ever waits for a settings thread: they take the destination list with
// a try-lock and keep using their last copy of it while the settings side is changing it.
class Receiver {
public:
    static constexpr std::size_t slotCount = 1024;
    static constexpr std::size_t maxSockets = 64;
    static constexpr int pollTimeoutMs = 1000;
    // The most filled slots the socket thread holds back from the processing thread (below).
    static constexpr std::uint64_t handOverCount = 8;
    // After this long without a datagram the processing thread calls the handler's onIdle (or,
    // sooner, onHeldPacketDue when the handler holds a packet that is due earlier).
    static constexpr double idleCheckSeconds = 0.1;

    // `handler` outlives the receiver's threads: stop (or destroy) the receiver first.
    Receiver(ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, DatagramHandler& handler,
        ReceptionSettings settings = {});
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Destination list, for the settings side. Ids count up from 0 and are never reused.
    std::int32_t addDestination();
    bool eraseDestination(std::int32_t id);
    // Gives the destination its port: reopens its socket on the port and files its datagrams
    // under that port. False for an unknown id.
    bool setDestinationPort(std::int32_t id, std::int32_t port);
    bool setDestinationPriority(std::int32_t id, std::int32_t priority);
    // Sets the destination's multicast group and adapter; false for an unknown id or a failed
    // join.
    bool subscribeMulticast(std::int32_t id, std::string_view group, std::string_view interfaceAddress);
    std::size_t destinationCount() const;
    // Whether the destination exists (a stop drops every destination).
    bool hasDestination(std::int32_t id);

    // Starts the socket and processing threads on an empty ring. Stop ends both, and drops every
    // destination (their sockets close); safe to call when not running.
    void start();
    void stop();
    bool running() const noexcept { return running_.load(std::memory_order_acquire); }

    // Tries failed socket opens and joins again, each at most every 5 seconds; the watchdog's
    // timer thread calls it once a tick.
    void retryFailedSources(std::int64_t nowNs);

    ReceptionCounters& counters() noexcept { return counters_; }
    const ReceptionCounters& counters() const noexcept { return counters_; }
    StreamDecryptor& decryptor() noexcept { return decryptor_; }

private:
    std::int64_t now() const { return settings_.clock(); }

    struct SocketEntry {
        std::shared_ptr<UdpSource> source;
        std::int32_t port = 0;
    };
    struct PriorityEntry {
        std::int32_t port = 0;
        std::int32_t priority = 0;
    };

    struct ReadBatch;

    void socketThread();
    void processThread();
    // Reads the datagrams waiting on a readable socket into the next slots, several per call of
    // the system, until the socket has no more (or failed), the held group is full or the thread
    // stops. False when no socket is to be read further in this pass (stopping, ring overrun).
    bool drainSocket(ReadBatch& batch, int fd, std::int32_t port);
    // Socket thread: posts the error of a failed read to the operator (rate-limited).
    void reportReadError(std::int32_t port, int error, std::int64_t length, const SenderAddress& from);
    // When the held group may be full, at the stream's pace: the socket thread looks then, should
    // that come before the group's window ends.
    std::int64_t fullDue(std::int64_t nowNs) const noexcept;
    // Brings the slots held since `passStart` into arrival order, when more than one socket gave some.
    void orderHeldSlots(std::uint64_t passStart) noexcept;
    // Whether the datagram in `slot` (of `length` bytes after the protection check) may go on to
    // the handler; reports a sender whose datagrams cannot be read, once. Processing thread.
    bool readable(const DatagramSlot& slot, std::size_t length, bool verifying, bool protectionOn);
    void refreshSocketSnapshot();
    void refreshPrioritySnapshot();
    bool higherPriority(std::int32_t slotPort);
    void wakeSocketThread() noexcept;
    DestinationNode* findLocked(std::int32_t id);

    ZozuzoriInstanceConfig& config;
    DatagramHandler& handler_;
    ReceptionSettings settings_;
    ReceptionCounters counters_;

    std::atomic<std::int32_t> nextDestinationId_{0};
    std::vector<DestinationNode> destinations_; // oldest first; walked newest first
    mutable std::mutex destinationsMutex_;
    std::atomic<std::uint64_t> destinationsVersion_{1};

    std::uint64_t writeIndex_ = 0; // socket thread only
    // Socket thread only: slots up to handedOver_ are the processing thread's; the held group's
    // first arrival (0: none held); the start of the last read pass (no datagram read later can
    // have arrived before it); the spacing of the datagrams of the last group (0: not known).
    std::uint64_t handedOver_ = 0;
    std::int64_t groupStart_ = 0;
    std::int64_t lastPassNs_ = 0;
    std::int64_t spacingNs_ = 0;
    std::atomic<bool> running_{false};
    std::mutex threadMutex_;
    std::thread socketWorker_;
    std::thread processWorker_;
    int wakeFd_ = -1; // eventfd in every poll, so stop and list changes take effect at once

    StreamDecryptor decryptor_;
    std::array<DatagramSlot, slotCount> slots_{};
    CountingSignal freeSlots_;
    CountingSignal filledSlots_;

    // Socket thread's copy of the destination list, newest first.
    std::array<SocketEntry, maxSockets> sockets_{};
    std::size_t socketCount_ = 0;
    std::uint64_t socketsVersion_ = 0;
    LogRateLimiter socketLog_;

    // Processing thread's copy of the ports and priorities, newest first.
    std::array<PriorityEntry, maxSockets> priorities_{};
    std::size_t priorityCount_ = 0;
    std::uint64_t prioritiesVersion_ = 0;
    LogRateLimiter processLog_;
    SenderWatch senders_; // processing thread only
};

} // namespace Networking
