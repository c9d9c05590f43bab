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
#include <cstring>
#include <ctime>
#include <limits>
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

// The kernel's side of one recvmmsg call: a group's worth of messages at most.
struct Receiver::ReadBatch {
    static constexpr std::size_t size = handOverCount;
    // Room for the receive stamp, and for what else the system may add.
    union Control {
        cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(timespec)) + 64];
    };
    std::array<mmsghdr, size> messages{};
    std::array<iovec, size> buffers{};
    std::array<sockaddr_storage, size> senders{};
    std::array<Control, size> control{};
};

namespace {

std::int64_t realtimeNanoseconds() noexcept
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What to add to a wall-clock time to put it on `clock`'s time line. The wall clock is read
// between two readings of `clock`: a thread preempted between two plain readings would get an
// offset wrong by the time it lost, and every stamp of that read as much too early, before
// datagrams of other ports that came after them. Of a few tries the closest pair counts (a few
// tens of nanoseconds apart unless the thread lost the processor in between).
template <typename Clock> std::int64_t wallClockOffset(const Clock& clock) noexcept
{
    std::int64_t best = 0;
    std::int64_t bestSpan = -1;
    for (int i = 0; i < 3; ++i) {
        const std::int64_t before = clock();
        const std::int64_t wall = realtimeNanoseconds();
        const std::int64_t after = clock();
        const std::int64_t span = after - before;
        if (bestSpan < 0 || span < bestSpan) {
            best = before + span / 2 - wall;
            bestSpan = span;
        }
        constexpr std::int64_t closeEnoughNs = 20'000;
        if (bestSpan <= closeEnoughNs)
            break;
    }
    return best;
}

// The system's receive stamp of a message (wall-clock nanoseconds), 0 when it gave none.
std::int64_t receiveStamp(msghdr& message) noexcept
{
    if ((message.msg_flags & MSG_CTRUNC) != 0 && message.msg_controllen == 0)
        return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS
            && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        }
    }
    return 0;
}

} // namespace

void Receiver::socketThread()
{
    ReadBatch batch;
    std::array<pollfd, maxSockets + 1> fds{};
    std::array<std::size_t, maxSockets + 1> entryOf{};
    handedOver_ = writeIndex_;
    groupStart_ = 0;
    // The sockets were open before this thread began (and on a busy machine it may begin late):
    // what waits in them now may have come at any time before, so the first pass has no lower
    // bound for a receive stamp.
    lastPassNs_ = std::numeric_limits<std::int64_t>::min();
    spacingNs_ = 0;
    const auto stopped = [this] {
        if (running_.load(std::memory_order_acquire))
            return false;
        config.logger.log(ZozuzoriLogger::LOG_INFO, "Stopped receiving messages - running is false.");
        return true;
    };
    while (running_.load(std::memory_order_acquire)) {
        refreshSocketSnapshot();
        const std::int64_t windowNs = handler_.handOverWindowNs();
        const bool holding = writeIndex_ != handedOver_;
        bool windowOver = false; // a sleep to the held group's window end ran out
        if (holding) {
            // A group is held: what comes meanwhile waits in the sockets until the group is due.
            // Only the wake-up descriptor (stop, destination changes) ends the sleep early; no
            // socket is held meanwhile, so a source can close at once.
            const std::int64_t windowEnd = groupStart_ + std::max<std::int64_t>(windowNs, 0);
            const std::int64_t t = now();
            const std::int64_t due = std::min(windowEnd, fullDue(t));
            const std::int64_t sleepNs = due - t;
            if (sleepNs > 0) {
                pollfd wake{wakeFd_, POLLIN, 0};
                const timespec timeout{static_cast<time_t>(sleepNs / 1'000'000'000), sleepNs % 1'000'000'000};
                const int woken = ::ppoll(&wake, 1, &timeout, nullptr);
                if (woken > 0) {
                    std::uint64_t drained = 0;
                    [[maybe_unused]] const auto r = ::read(wakeFd_, &drained, sizeof drained);
                }
                if (stopped())
                    return;
                if (woken != 0)
                    continue; // the destinations may have changed: look again, then sleep on
                // Goes over even should the clock not say so (an injected one that stands still).
                windowOver = due == windowEnd || now() == t;
            }
        }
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

        // With a group held (and due) the sockets are only looked at; otherwise the thread waits
        // for the next group's first datagram. A socket that the poll did not find readable had
        // nothing when the poll looked at it, so whatever it gives later came after `passStart`;
        // a time taken after the poll would be later than datagrams that came while it returned.
        const std::int64_t passStart = now();
        const int ready = ::poll(fds.data(), n, holding ? 0 : pollTimeoutMs);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t drained = 0;
            [[maybe_unused]] const auto r = ::read(wakeFd_, &drained, sizeof drained);
        }
        if (ready >= 0 && !running_.load(std::memory_order_acquire)) {
            for (std::size_t k = 1; k < n; ++k)
                sockets_[entryOf[k]].source->releaseAfterReading();
            stopped();
            return;
        }
        const std::uint64_t firstOfPass = writeIndex_;
        std::size_t socketsRead = 0;
        bool drainedAll = true;
        if (ready > 0) {
            for (std::size_t k = 1; k < n; ++k) {
                const SocketEntry& entry = sockets_[entryOf[k]];
                if ((fds[k].revents & (POLLIN | POLLERR)) == 0 || entry.source->closing())
                    continue;
                const std::uint64_t before = writeIndex_;
                const bool goOn = drainSocket(batch, fds[k].fd, entry.port);
                socketsRead += writeIndex_ != before ? 1 : 0;
                if (!goOn || writeIndex_ - handedOver_ >= handOverCount) {
                    drainedAll = false; // what is left waits for the next pass
                    break;
                }
            }
        }
        for (std::size_t k = 1; k < n; ++k)
            sockets_[entryOf[k]].source->releaseAfterReading();
        // Datagrams left in a socket may have come before this pass began.
        if (drainedAll)
            lastPassNs_ = passStart;
        if (socketsRead > 1)
            orderHeldSlots(firstOfPass);

        // A group goes over once its window from its first slot has passed or when it holds
        // handOverCount slots; with no window every slot goes over at once. A full group leaves
        // the rest in the sockets, and the next pass begins the next group at once.
        const std::uint64_t held = writeIndex_ - handedOver_;
        if (held == 0)
            continue;
        if (groupStart_ == 0)
            groupStart_ = slots_[handedOver_ % slotCount].arrivalTime;
        const std::int64_t t = now();
        if (held >= handOverCount || windowOver || t - groupStart_ >= windowNs) {
            const std::int64_t last = slots_[(writeIndex_ - 1) % slotCount].arrivalTime;
            // The pace of the next group is guessed from this one's: a lone datagram says only
            // that the stream is slower than one per window.
            spacingNs_ = held > 1 ? std::max<std::int64_t>(last - groupStart_, 0) / static_cast<std::int64_t>(held - 1)
                                  : windowNs;
            filledSlots_.add(static_cast<std::int32_t>(held));
            handedOver_ = writeIndex_;
            groupStart_ = 0;
        }
    }
}

std::int64_t Receiver::fullDue(std::int64_t nowNs) const noexcept
{
    const auto held = static_cast<std::int64_t>(writeIndex_ - handedOver_);
    const std::int64_t open = std::max<std::int64_t>(nowNs - groupStart_, 0);
    // The slower of the last group's spacing and this group's pace so far; a look that found the
    // group still short waits at least as long again as the group has been open, so a stream
    // that went quiet is looked at a few times per window, not once per guessed spacing.
    const std::int64_t spacing = std::max(spacingNs_, open / std::max<std::int64_t>(held, 1));
    const std::int64_t missing = static_cast<std::int64_t>(handOverCount) - held;
    constexpr std::int64_t shortestLookNs = 1'000'000;
    return nowNs + std::max({missing * spacing, open, shortestLookNs});
}

void Receiver::orderHeldSlots(std::uint64_t passStart) noexcept
{
    // Slots of earlier passes arrived before this pass began; only this pass's need sorting, by
    // insertion (a few slots), keeping the order of equal times.
    const std::uint64_t from = std::max(passStart, handedOver_);
    for (std::uint64_t i = from + 1; i < writeIndex_; ++i)
        for (std::uint64_t j = i; j > from; --j) {
            DatagramSlot& earlier = slots_[(j - 1) % slotCount];
            DatagramSlot& later = slots_[j % slotCount];
            if (earlier.arrivalTime <= later.arrivalTime)
                break;
            std::swap(earlier, later);
        }
}

bool Receiver::drainSocket(ReadBatch& batch, int fd, std::int32_t port)
{
    for (;;) {
        const std::uint64_t room = handOverCount - std::min(writeIndex_ - handedOver_, handOverCount);
        if (room == 0)
            return true;
        // One free slot, waiting for it; then as many more as are free now (only this thread
        // takes free slots, so those waits return at once).
        freeSlots_.wait();
        if (!running_.load(std::memory_order_acquire))
            return false; // released by stop: there is no slot to fill
        std::size_t taken = 1;
        const auto more = std::min<std::int64_t>(
            std::max<std::int32_t>(freeSlots_.pendingCount(), 0), static_cast<std::int64_t>(room) - 1);
        for (std::int64_t i = 0; i < more; ++i, ++taken)
            freeSlots_.wait();
        if (!running_.load(std::memory_order_acquire))
            return false;
        std::size_t count = 0;
        while (count < taken && slots_[(writeIndex_ + count) % slotCount].length == 0)
            ++count;
        if (count == 0) {
            counters_.slotOverruns.fetch_add(1, std::memory_order_relaxed);
            freeSlots_.add(static_cast<std::int32_t>(taken));
            config.statusMessages.post(3, "UDP packets not processed in time - buffer full");
            config.logger.log(ZozuzoriLogger::LOG_CRITICAL, "UDP packets not processed in time - buffer full");
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            DatagramSlot& slot = slots_[(writeIndex_ + i) % slotCount];
            batch.buffers[i] = iovec{slot.payload.data(), DatagramSlot::capacity};
            batch.senders[i] = sockaddr_storage{};
            msghdr& m = batch.messages[i].msg_hdr;
            m = msghdr{};
            m.msg_name = &batch.senders[i];
            m.msg_namelen = sizeof batch.senders[i];
            m.msg_iov = &batch.buffers[i];
            m.msg_iovlen = 1;
            m.msg_control = batch.control[i].bytes;
            m.msg_controllen = sizeof batch.control[i].bytes;
            batch.messages[i].msg_len = 0;
        }
        // MSG_TRUNC makes each message's length the datagram's real length, so one longer than a
        // slot is recognised instead of arriving cut short.
        const int got
            = ::recvmmsg(fd, batch.messages.data(), static_cast<unsigned>(count), MSG_TRUNC | MSG_DONTWAIT, nullptr);
        const int error = got < 0 ? errno : 0;
        const std::int64_t t = now();
        // The receive stamps are wall-clock time: moved onto this thread's clock at the read, and
        // kept between the start of the last pass that left no socket unread and now, so that a
        // step of the wall clock cannot put a datagram before that pass or after its read.
        const std::int64_t offset = wallClockOffset([this] { return now(); });
        const std::int64_t earliest = std::min(lastPassNs_, t);
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
            freeSlots_.add(static_cast<std::int32_t>(taken));
            return true;
        }
        const std::size_t used = got < 0 ? 1 : static_cast<std::size_t>(got);
        if (taken > used)
            freeSlots_.add(static_cast<std::int32_t>(taken - used));
        auto sink = config.statusSink();
        for (std::size_t i = 0; i < used; ++i) {
            DatagramSlot& slot = slots_[writeIndex_ % slotCount];
            const std::int64_t n = got < 0 ? -1 : static_cast<std::int64_t>(batch.messages[i].msg_len);
            SenderAddress from;
            if (n >= 0)
                from = SenderAddress::from(batch.senders[i]);
            int slotError = 0;
            std::int32_t length = 0;
            if (n < 0) {
                slotError = error;
                counters_.receiveErrors.fetch_add(1, std::memory_order_relaxed);
            } else if (static_cast<std::size_t>(n) > DatagramSlot::capacity) {
                slotError = EMSGSIZE;
                counters_.oversizeDatagrams.fetch_add(1, std::memory_order_relaxed);
                counters_.receiveErrors.fetch_add(1, std::memory_order_relaxed);
            } else if (n == 0) {
                counters_.emptyDatagrams.fetch_add(1, std::memory_order_relaxed);
            } else {
                length = static_cast<std::int32_t>(n);
                counters_.datagrams.fetch_add(1, std::memory_order_relaxed);
            }
            const std::int64_t stamp = n >= 0 ? receiveStamp(batch.messages[i].msg_hdr) : 0;
            slot.length = length;
            slot.arrivalTime = stamp != 0 ? std::clamp(stamp + offset, earliest, t) : t;
            slot.port = port;
            slot.sender = from;
            ++writeIndex_;
            if (n >= 0 && sink)
                sink->onPacketFrom(batch.senders[i], length);
            if (slotError != 0)
                reportReadError(port, slotError, n, from);
        }
        if (got < 0)
            return true; // a failed read is not tried again before the next pass
        if (used < count)
            return true; // the socket had no more
    }
}

void Receiver::reportReadError(std::int32_t port, int error, std::int64_t length, const SenderAddress& from)
{
    if (!socketLog_.allow(now()))
        return;
    if (error == EMSGSIZE) {
        char sender[80];
        from.format(sender, sizeof sender);
        config.statusMessages.post(1,
            "Dropped a datagram of {} bytes from {} on port {}: a stream packet has at most {} bytes", length, sender,
            statusText::Named{port}, DatagramSlot::capacity);
        config.logger.log(ZozuzoriLogger::LOG_WARNING,
            "Dropped a datagram of {} bytes from {} on port {}: a stream packet has at most {} bytes", length, sender,
            port, DatagramSlot::capacity);
    } else {
        config.statusMessages.post(1, "Error on receiving a datagram on port {}: {} (error {})",
            statusText::Named{port}, ZozuzoriLogger::systemErrorText(error), error);
        config.logger.log(ZozuzoriLogger::LOG_WARNING, "Error on receiving a datagram on port {}: {} (error {})", port,
            ZozuzoriLogger::systemErrorText(error), error);
    }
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
                sender, statusText::Named{slot.port});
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
        // A packet the handler holds goes on when it is due, not only when the next datagram comes
        // or the stream is found idle: the last packets of a stream have no datagram after them.
        // At least a millisecond, so that a packet the handler cannot let go yet never makes the
        // thread spin.
        const std::int64_t dueNs = settings_.idleChecks ? handler_.heldPacketDueNs() : -1;
        const bool dueFirst = dueNs >= 0 && static_cast<double>(dueNs) < idleCheckSeconds * 1e9;
        const double dueSeconds = std::max(static_cast<double>(dueNs) / 1e9, 0.001);
        if (!settings_.idleChecks) {
            filledSlots_.wait();
        } else if (!filledSlots_.waitFor(dueFirst ? dueSeconds : idleCheckSeconds)) {
            if (!running_.load(std::memory_order_acquire)) {
                config.logger.log(ZozuzoriLogger::LOG_DEBUG, "Stopping receiver process loop, not running");
                return;
            }
            if (dueFirst)
                handler_.onHeldPacketDue();
            else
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
