#include "reception/Receiver.h"

#include "foundation/InstanceConfig.h"
#include "foundation/LogSink.h"
#include "foundation/ZozuzoriStatus.h"
#include "platform/Threads.h"
#include "reception/TrpHeader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace Networking {

Receiver::Receiver(
    ZozuzoriInstanceConfig& config, StreamKeyTexts& keyTexts, DatagramHandler& handler, ReceptionSettings settings)
    : config(config)
    , handler_(handler)
    , settings_(std::move(settings))
    , decryptor_(config, keyTexts, counters_)
    , socketLog_(settings_.wireLogLinesPerSecond, counters_.suppressedLogLines)
    , processLog_(settings_.wireLogLinesPerSecond, counters_.suppressedLogLines)
{
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Receiver::~Receiver()
{
    stop();
    std::vector<DestinationNode> dropped;
    {
        std::lock_guard lock(destinationsMutex_);
        dropped.swap(destinations_);
    }
    dropped.clear();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

std::int32_t Receiver::addDestination()
{
    auto source = std::make_shared<UdpSource>(config);
    std::lock_guard lock(destinationsMutex_);
    const std::int32_t id = nextDestinationId_.fetch_add(1);
    destinations_.push_back(DestinationNode{id, std::move(source), 0});
    destinationsVersion_.fetch_add(1, std::memory_order_release);
    return id;
}

DestinationNode* Receiver::findLocked(std::int32_t id)
{
    for (auto& node : destinations_)
        if (node.id == id)
            return &node;
    return nullptr;
}

bool Receiver::eraseDestination(std::int32_t id)
{
    std::shared_ptr<UdpSource> released;
    {
        std::lock_guard lock(destinationsMutex_);
        for (auto it = destinations_.begin(); it != destinations_.end(); ++it) {
            if (it->id == id) {
                released = std::move(it->source);
                destinations_.erase(it);
                destinationsVersion_.fetch_add(1, std::memory_order_release);
                break;
            }
        }
    }
    if (!released) {
        config.logger.log(ZozuzoriLogger::LOG_ERROR, "Attempted to erase non-existent destination {}", id);
        return false;
    }
    wakeSocketThread();
    return true; // the source closes when the socket thread lets go of its copy, or here
}

bool Receiver::setDestinationPort(std::int32_t id, std::int32_t port)
{
    {
        std::lock_guard lock(destinationsMutex_);
        if (DestinationNode* node = findLocked(id)) {
            node->source->setPortText(std::to_string(port));
            node->source->close();
            node->source->open();
            node->port = port;
            destinationsVersion_.fetch_add(1, std::memory_order_release);
        } else {
            id = -1 - id;
        }
    }
    if (id < 0) {
        config.logger.log(
            ZozuzoriLogger::LOG_ERROR, "Attempted to change listening port of non-existing destination {}", -1 - id);
        return false;
    }
    wakeSocketThread();
    return true;
}

bool Receiver::setDestinationPriority(std::int32_t id, std::int32_t priority)
{
    std::lock_guard lock(destinationsMutex_);
    DestinationNode* node = findLocked(id);
    if (node == nullptr)
        return false;
    node->source->priority.store(priority, std::memory_order_release);
    destinationsVersion_.fetch_add(1, std::memory_order_release);
    return true;
}

bool Receiver::subscribeMulticast(std::int32_t id, std::string_view group, std::string_view interfaceAddress)
{
    bool ok = false;
    {
        std::lock_guard lock(destinationsMutex_);
        DestinationNode* node = findLocked(id);
        if (node == nullptr)
            return false;
        ok = node->source->subscribeMulticast(group, interfaceAddress);
        destinationsVersion_.fetch_add(1, std::memory_order_release);
    }
    wakeSocketThread();
    return ok;
}

bool Receiver::hasDestination(std::int32_t id)
{
    std::lock_guard lock(destinationsMutex_);
    return findLocked(id) != nullptr;
}

std::size_t Receiver::destinationCount() const
{
    std::lock_guard lock(destinationsMutex_);
    return destinations_.size();
}

void Receiver::retryFailedSources(std::int64_t nowNs)
{
    std::lock_guard lock(destinationsMutex_);
    for (auto& node : destinations_)
        if (node.source->needsRetry())
            node.source->retryIfDue(nowNs);
}

void Receiver::wakeSocketThread() noexcept
{
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

void Receiver::start()
{
    std::lock_guard lock(threadMutex_);
    if (running_)
        return;
    freeSlots_.reset();
    freeSlots_.add(static_cast<std::int32_t>(slotCount));
    filledSlots_.reset();
    for (auto& slot : slots_)
        slot.length = 0;
    writeIndex_ = 0;
    socketsVersion_ = 0;
    prioritiesVersion_ = 0;
    senders_.clear();
    std::uint64_t drained = 0;
    [[maybe_unused]] const auto n = ::read(wakeFd_, &drained, sizeof drained);
    running_ = true;
    const unsigned long long mask = settings_.affinityMask & 0xffff'ffffull;
    socketWorker_
        = platform::startThread({"zoz-socket", settings_.socketThreadPriority, mask}, [this] { socketThread(); });
    processWorker_
        = platform::startThread({"zoz-process", settings_.processingThreadPriority, mask}, [this] { processThread(); });
}

void Receiver::stop()
{
    std::lock_guard lock(threadMutex_);
    if (!running_)
        return;
    running_ = false;
    freeSlots_.stop();
    wakeSocketThread();
    if (socketWorker_.joinable())
        socketWorker_.join();
    for (std::size_t i = 0; i < socketCount_; ++i)
        sockets_[i] = SocketEntry{};
    socketCount_ = 0;
    std::vector<DestinationNode> dropped;
    {
        std::lock_guard destinationsLock(destinationsMutex_);
        dropped.swap(destinations_);
        destinationsVersion_.fetch_add(1, std::memory_order_release);
    }
    dropped.clear(); // closes the sockets, outside the list's lock
    filledSlots_.stop();
    if (processWorker_.joinable())
        processWorker_.join();
}

void Receiver::refreshSocketSnapshot()
{
    const std::uint64_t version = destinationsVersion_.load(std::memory_order_acquire);
    if (version == socketsVersion_)
        return;
    std::array<SocketEntry, maxSockets> fresh{};
    std::size_t count = 0;
    {
        std::unique_lock lock(destinationsMutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return; // the settings side is busy: keep the last copy for this pass
        for (auto it = destinations_.rbegin(); it != destinations_.rend() && count < maxSockets; ++it)
            fresh[count++] = SocketEntry{it->source, it->port};
    }
    socketsVersion_ = version;
    sockets_.swap(fresh);
    socketCount_ = count;
    // `fresh` now holds the old copy; sources that were erased meanwhile are destroyed here, on
    // the thread that waited on their sockets.
}

void Receiver::socketThread()
{
    std::array<pollfd, maxSockets + 1> fds{};
    std::array<std::size_t, maxSockets + 1> entryOf{};
    std::uint64_t handedOver = writeIndex_; // slots up to here are the processing thread's
    std::int64_t heldSince = 0; // arrival of the oldest slot not handed over yet
    while (running_.load(std::memory_order_acquire)) {
        refreshSocketSnapshot();
        fds[0] = pollfd{wakeFd_, POLLIN, 0};
        std::size_t n = 1;
        for (std::size_t i = 0; i < socketCount_; ++i) {
            int fd = -1;
            if (!sockets_[i].source || !sockets_[i].source->acquireForReading(fd))
                continue;
            bool duplicate = false;
            for (std::size_t j = 1; j < n; ++j)
                duplicate = duplicate || fds[j].fd == fd;
            if (duplicate) {
                sockets_[i].source->releaseAfterReading();
                continue;
            }
            fds[n] = pollfd{fd, POLLIN, 0};
            entryOf[n] = i;
            ++n;
        }

        int timeoutMs = pollTimeoutMs;
        const std::int64_t windowNs = handler_.handOverWindowNs();
        // Held slots go over with the first datagram after the window; should none come (the
        // stream ended), the poll returns by itself when twice the window has passed.
        if (writeIndex_ != handedOver)
            timeoutMs = static_cast<int>(
                std::clamp<std::int64_t>((heldSince + 2 * windowNs - now() + 999'999) / 1'000'000, 0, pollTimeoutMs));
        const int ready = ::poll(fds.data(), n, timeoutMs);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t drained = 0;
            [[maybe_unused]] const auto r = ::read(wakeFd_, &drained, sizeof drained);
        }
        if (ready >= 0 && !running_.load(std::memory_order_acquire)) {
            for (std::size_t k = 1; k < n; ++k)
                sockets_[entryOf[k]].source->releaseAfterReading();
            config.logger.log(ZozuzoriLogger::LOG_INFO, "Stopped receiving messages - running is false.");
            return;
        }
        if (ready > 0) {
            for (std::size_t k = 1; k < n; ++k) {
                const SocketEntry& entry = sockets_[entryOf[k]];
                if ((fds[k].revents & (POLLIN | POLLERR)) == 0 || entry.source->closing())
                    continue;
                int error = 0;
                std::int64_t length = 0;
                SenderAddress from;
                const int result = readDatagram(fds[k].fd, entry.port, error, length, from);
                if (result < 0 && error != 0 && socketLog_.allow(now())) {
                    if (error == EMSGSIZE) {
                        char sender[80];
                        from.format(sender, sizeof sender);
                        config.statusMessages.post(1,
                            "Dropped a datagram of {} bytes from {} on port {}: a stream packet has at most {} bytes",
                            length, sender, entry.port, DatagramSlot::capacity);
                        config.logger.log(ZozuzoriLogger::LOG_WARNING,
                            "Dropped a datagram of {} bytes from {} on port {}: a stream packet has at most {} bytes",
                            length, sender, entry.port, DatagramSlot::capacity);
                    } else {
                        config.statusMessages.post(1, "Error on receiving a datagram on port {}: {} (error {})",
                            entry.port, ZozuzoriLogger::systemErrorText(error), error);
                        config.logger.log(ZozuzoriLogger::LOG_WARNING,
                            "Error on receiving a datagram on port {}: {} (error {})", entry.port,
                            ZozuzoriLogger::systemErrorText(error), error);
                    }
                }
            }
        }
        for (std::size_t k = 1; k < n; ++k)
            sockets_[entryOf[k]].source->releaseAfterReading();
        // A group is handed over once its first slot has waited the window (or the poll timed
        // out), or when it holds handOverCount slots; with no window every slot goes over at once.
        const std::uint64_t held = writeIndex_ - handedOver;
        if (held == 0)
            continue;
        const std::int64_t t = now();
        if (heldSince == 0)
            heldSince = slots_[handedOver % slotCount].arrivalTime;
        if (held >= handOverCount || t - heldSince >= windowNs || ready == 0) {
            filledSlots_.add(static_cast<std::int32_t>(held));
            handedOver = writeIndex_;
            heldSince = 0;
        }
    }
}

int Receiver::readDatagram(int fd, std::int32_t port, int& error, std::int64_t& length, SenderAddress& from)
{
    freeSlots_.wait();
    if (!running_.load(std::memory_order_acquire))
        return 0; // released by stop: there is no slot to fill
    DatagramSlot& slot = slots_[writeIndex_ % slotCount];
    if (slot.length != 0) {
        counters_.slotOverruns.fetch_add(1, std::memory_order_relaxed);
        freeSlots_.add(1);
        config.statusMessages.post(3, "UDP packets not processed in time - buffer full");
        config.logger.log(ZozuzoriLogger::LOG_CRITICAL, "UDP packets not processed in time - buffer full");
        error = 0;
        return -1;
    }
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC makes the call return the datagram's real length, so one longer than a slot is
    // recognised instead of arriving cut short.
    const ssize_t n = ::recvfrom(fd, slot.payload.data(), DatagramSlot::capacity, MSG_TRUNC | MSG_DONTWAIT,
        reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        freeSlots_.add(1);
        return 0;
    }
    int result = 0;
    length = n;
    if (n >= 0)
        from = SenderAddress::from(sender);
    if (n < 0) {
        error = errno;
        result = -1;
        counters_.receiveErrors.fetch_add(1, std::memory_order_relaxed);
    } else if (static_cast<std::size_t>(n) > DatagramSlot::capacity) {
        error = EMSGSIZE;
        result = -1;
        counters_.oversizeDatagrams.fetch_add(1, std::memory_order_relaxed);
        counters_.receiveErrors.fetch_add(1, std::memory_order_relaxed);
    } else if (n == 0) {
        counters_.emptyDatagrams.fetch_add(1, std::memory_order_relaxed);
    } else {
        result = static_cast<int>(n);
        counters_.datagrams.fetch_add(1, std::memory_order_relaxed);
    }
    slot.length = result > 0 ? result : 0;
    slot.arrivalTime = now();
    slot.port = port;
    slot.sender = from;
    ++writeIndex_;
    if (n >= 0) {
        if (auto sink = config.statusSink())
            sink->onPacketFrom(sender, static_cast<std::int32_t>(result > 0 ? result : 0));
    }
    return result;
}

void Receiver::refreshPrioritySnapshot()
{
    const std::uint64_t version = destinationsVersion_.load(std::memory_order_acquire);
    if (version == prioritiesVersion_)
        return;
    std::unique_lock lock(destinationsMutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    std::size_t count = 0;
    for (auto it = destinations_.rbegin(); it != destinations_.rend() && count < maxSockets; ++it)
        priorities_[count++] = PriorityEntry{it->port, it->source->priority.load(std::memory_order_acquire)};
    priorityCount_ = count;
    prioritiesVersion_ = version;
}

bool Receiver::higherPriority(std::int32_t slotPort)
{
    refreshPrioritySnapshot();
    const std::int32_t current = handler_.currentPort();
    std::int32_t currentPriority = -1;
    std::int32_t slotPriority = -1;
    for (std::size_t i = 0; i < priorityCount_; ++i) {
        if (priorities_[i].port == current)
            currentPriority = priorities_[i].priority;
        if (priorities_[i].port == slotPort)
            slotPriority = priorities_[i].priority;
    }
    return slotPriority > currentPriority;
}

bool Receiver::readable(const DatagramSlot& slot, std::size_t length, bool verifying, bool protectionOn)
{
    // Protection on without a key drops everything and has said so once already.
    if (protectionOn && !verifying)
        return false;
    const std::span<const std::uint8_t> bytes(slot.payload.data(), length);
    // Verified datagrams are the sender's own; unverified ones must at least look like packets.
    const bool ok = length != 0 && (verifying || TRP::looksLikeStreamPacket(bytes));
    const bool versionKnown = slot.payload[0] <= TRP::newestVersion;
    const SenderWatch::Change change = senders_.record(slot.sender, ok, verifying || versionKnown);
    if (change != SenderWatch::Change::none) {
        char sender[80];
        slot.sender.format(sender, sizeof sender);
        if (change == SenderWatch::Change::becameReadable) {
            config.logger.log(
                ZozuzoriLogger::LOG_INFO, "Datagrams from {} on port {} can be read again", sender, slot.port);
        } else if (verifying || senders_.looksProtected(slot.sender)) {
            config.statusMessages.post(1,
                "A protected stream arrives from {} on port {} without a valid key here: its packets are dropped",
                sender, slot.port);
            config.logger.log(ZozuzoriLogger::LOG_WARNING,
                "A protected stream arrives from {} on port {} without a valid key here: its packets are dropped",
                sender, slot.port);
        } else {
            config.logger.log(ZozuzoriLogger::LOG_WARNING,
                "Datagrams from {} on port {} are not stream packets: they are dropped", sender, slot.port);
        }
    }
    if (ok && !senders_.unreadable(slot.sender))
        return true;
    counters_.unreadableDatagrams.fetch_add(1, std::memory_order_relaxed);
    if (!ok && !verifying && processLog_.allow(now())) {
        char sender[80];
        slot.sender.format(sender, sizeof sender);
        config.logger.log(ZozuzoriLogger::LOG_TRACE,
            "Dropped a datagram of {} bytes from {} on port {}: not a stream packet", length, sender, slot.port);
    }
    return false;
}

void Receiver::processThread()
{
    std::uint64_t readIndex = 0;
    for (;;) {
        if (!settings_.idleChecks) {
            filledSlots_.wait();
        } else if (!filledSlots_.waitFor(idleCheckSeconds)) {
            if (!running_.load(std::memory_order_acquire)) {
                config.logger.log(ZozuzoriLogger::LOG_DEBUG, "Stopping receiver process loop, not running");
                return;
            }
            handler_.onIdle();
            continue;
        }
        DatagramSlot& slot = slots_[readIndex % slotCount];
        std::size_t length = 0;
        bool pass = false;
        if (slot.length > 0) {
            length = decryptor_.decryptAndVerify(std::span(slot.payload.data(), static_cast<std::size_t>(slot.length)));
            if (length == 0 && decryptor_.verifying() && processLog_.allow(now()))
                config.logger.log(ZozuzoriLogger::LOG_TRACE, "Failed to decrypt packet");
            pass = readable(slot, length, decryptor_.verifying(), decryptor_.protectionOn());
        }
        if (pass) {
            std::int64_t arrival = slot.arrivalTime;
            handler_.onDatagram(std::span<const std::uint8_t>(slot.payload.data(), length), arrival, slot.port,
                higherPriority(slot.port));
        }
        ++readIndex;
        slot.length = 0;
        freeSlots_.add(1);
        // The last slot of what the socket thread handed over: the handler may act on the group
        // as a whole (the output side takes its blocks in one pass).
        if (filledSlots_.pendingCount() == 0)
            handler_.onHandedOverDone();
        if (!running_.load(std::memory_order_acquire)) {
            config.logger.log(ZozuzoriLogger::LOG_DEBUG, "Stopping receiver process loop, not running");
            return;
        }
    }
}

} // namespace Networking
