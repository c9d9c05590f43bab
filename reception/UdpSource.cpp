#include "reception/UdpSource.h"

#include "foundation/InstanceConfig.h"
#include "foundation/LogSink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace Networking {
namespace {

using ZozuzoriLogger::systemErrorText;

constexpr std::int64_t notStamped = std::numeric_limits<std::int64_t>::min();

// Parses dotted IPv4 text (at most its first 65 characters) into `out`; false keeps `out`.
bool parseIpv4(std::string_view text, in_addr& out) noexcept
{
    char buffer[66] = {};
    const std::size_t n = text.size() < 65 ? text.size() : 65;
    text.copy(buffer, n);
    in_addr parsed{};
    if (inet_pton(AF_INET, buffer, &parsed) != 1)
        return false;
    out = parsed;
    return true;
}

} // namespace

UdpSource::UdpSource(ZozuzoriInstanceConfig& config)
    : config_(config)
{
}

UdpSource::~UdpSource()
{
    std::lock_guard lock(control_);
    if (joined_)
        leaveMulticastLocked();
    if (isOpen_)
        closeLocked();
    config_.logger.log(ZozuzoriLogger::LOG_INFO, "Stopped listening on port {}", portText_);
}

void UdpSource::setPortText(std::string_view text)
{
    std::lock_guard lock(control_);
    portText_.assign(text);
}

std::string UdpSource::portText() const
{
    std::lock_guard lock(control_);
    return portText_;
}

bool UdpSource::open()
{
    std::lock_guard lock(control_);
    return openLocked();
}

void UdpSource::close()
{
    std::lock_guard lock(control_);
    lastOpenError_ = 0;
    inUseToTell_ = false;
    openFailed_ = false;
    joinFailed_ = false;
    retryWanted_ = false;
    closeLocked();
}

bool UdpSource::createSocket(int family)
{
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        const int error = errno;
        config_.statusMessages.post(
            2, "Could not create socket for port {}: {} ({})", portText_, systemErrorText(error), error);
        config_.logger.log(ZozuzoriLogger::LOG_ERROR, "Could not create socket for port {}: {} ({})", portText_,
            systemErrorText(error), error);
        return false;
    }
    if (family == AF_INET6) {
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            const int error = errno;
            config_.statusMessages.post(1, "IPV6_V6ONLY cannot be turned off, switching to IPV4 only. Error {} ({})",
                systemErrorText(error), error);
            config_.logger.log(ZozuzoriLogger::LOG_WARNING,
                "IPV6_V6ONLY cannot be turned off, switching to IPV4 only. Error {} ({})", systemErrorText(error),
                error);
            ::close(fd);
            return false;
        }
    }
    // The receiver reads a group's datagrams together, some while after they came; the system's
    // receive stamp keeps each one's true arrival time. Without it the receiver takes the time of
    // the read, so a refusal is no reason to give up the socket.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    std::unique_lock use(socketUse_);
    socketHandle_.store(fd, std::memory_order_release);
    isOpen_.store(true, std::memory_order_release);
    return true;
}

bool UdpSource::openLocked()
{
    openFailed_ = true; // until the socket is bound
    retryWanted_ = true;
    lastAttemptNs_ = notStamped;

    // Look up IPv6 first when the mode is still open: a dual-stack socket takes both families,
    // while the system's lookup order would often put the IPv4 wildcard first.
    int family = addressMode_ == ipv4Only ? AF_INET : AF_INET6;
    addrinfo* results = nullptr;
    for (;;) {
        addrinfo hints{};
        hints.ai_flags = AI_PASSIVE;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_family = family;
        const int rc = ::getaddrinfo(nullptr, portText_.c_str(), &hints, &results);
        if (rc == 0 && results != nullptr) {
            if (addressMode_ == automatic)
                addressMode_ = family == AF_INET6 ? dualStack : ipv4Only;
            if (createSocket(family))
                break;
            ::freeaddrinfo(results);
            results = nullptr;
            if (family == AF_INET)
                return false;
        } else if (family == AF_INET || addressMode_ == dualStack) {
            const char* text = rc == EAI_SYSTEM ? systemErrorText(errno) : ::gai_strerror(rc);
            config_.statusMessages.post(2, "Failed getting address info: {}", text);
            config_.logger.log(ZozuzoriLogger::LOG_ERROR, "Failed getting address info: {}", text);
            return false;
        }
        // No usable IPv6 here: fall back to IPv4 for good, with a lookup of IPv4 addresses so
        // that the IPv4 socket has something it can bind to.
        addressMode_ = ipv4Only;
        family = AF_INET;
    }

    const int fd = socketHandle_.load();
    const int on = 1;
    // Reuse only where sharing is meant: several members of one multicast group.
    boundWithReuse_ = multicastRequested_;
    if (boundWithReuse_ && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        const int error = errno;
        config_.statusMessages.post(2, "Failed to enable SO_REUSEADDR {} ({})", systemErrorText(error), error);
        config_.logger.log(
            ZozuzoriLogger::LOG_ERROR, "Failed to enable SO_REUSEADDR {} ({})", systemErrorText(error), error);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        const int error = errno;
        config_.statusMessages.post(2, "Failed to enable SO_BROADCAST {} ({})", systemErrorText(error), error);
        config_.logger.log(
            ZozuzoriLogger::LOG_ERROR, "Failed to enable SO_BROADCAST {} ({})", systemErrorText(error), error);
    }
    // The system caps SO_RCVBUF at its configured maximum without an error; the forced form
    // passes the cap when the process may.
    const int wanted = receiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0
        && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
        const int error = errno;
        config_.statusMessages.post(
            2, "Failed to set socket receive buffer size to {} bytes: {} ({})", wanted, systemErrorText(error), error);
        config_.logger.log(ZozuzoriLogger::LOG_ERROR, "Failed to set socket receive buffer size to {} bytes: {} ({})",
            wanted, systemErrorText(error), error);
    }
    int granted = 0;
    socklen_t grantedLength = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength) == 0)
        config_.logger.log(lastOpenError_ == 0 ? ZozuzoriLogger::LOG_INFO : ZozuzoriLogger::LOG_DEBUG,
            "Socket receive buffer for port {}: {} bytes", portText_, granted);

    int bindError = 0;
    bool bound = false;
    for (addrinfo* r = results; r != nullptr && !bound; r = r->ai_next) {
        bound = ::bind(fd, r->ai_addr, r->ai_addrlen) == 0;
        if (!bound)
            bindError = errno;
    }
    ::freeaddrinfo(results);
    if (!bound) {
        // Told once; the retries every 5 seconds that fail alike go to the debug level.
        const bool repeated = bindError == lastOpenError_;
        lastOpenError_ = bindError;
        if (bindError == EADDRINUSE) {
            // Told at the next tick of the retry, if the port is still not ours then: a source
            // that joins a multicast group right after it was given its port binds again with
            // address reuse, and may share the port after all.
            if (!repeated)
                inUseToTell_ = true;
            config_.logger.log(ZozuzoriLogger::LOG_DEBUG, "UDP port {} is still in use", portText_);
            return false;
        }
        if (!repeated)
            config_.statusMessages.post(
                2, "Could not bind socket for port {}: {} ({})", portText_, systemErrorText(bindError), bindError);
        config_.logger.log(repeated ? ZozuzoriLogger::LOG_DEBUG : ZozuzoriLogger::LOG_ERROR,
            "Could not bind socket for port {}: {} ({})", portText_, systemErrorText(bindError), bindError);
        return false;
    }
    lastOpenError_ = 0;
    inUseToTell_ = false;
    openFailed_ = false;
    config_.logger.log(ZozuzoriLogger::LOG_INFO, "Now listening on port {}", portText_);
    const bool joinedOk = !multicastRequested_ || joinMulticastLocked();
    retryWanted_ = joinFailed_;
    return joinedOk;
}

void UdpSource::closeLocked()
{
    if (!isOpen_)
        return;
    const int fd = socketHandle_.load();
    closing_.store(true, std::memory_order_release);
    // Wakes a poll of the socket thread on this socket; it then lets go at once.
    ::shutdown(fd, SHUT_RDWR);
    std::unique_lock use(socketUse_);
    if (joined_)
        leaveMulticastLocked();
    ::close(fd);
    isOpen_.store(false, std::memory_order_release);
    closing_.store(false, std::memory_order_release);
}

bool UdpSource::subscribeMulticast(std::string_view address, std::string_view interfaceAddress)
{
    std::lock_guard lock(control_);
    multicastRequested_ = !address.empty();
    config_.logger.log(
        ZozuzoriLogger::LOG_INFO, "Subscribing to multicast address {} at interface {}", address, interfaceAddress);
    if (joined_)
        leaveMulticastLocked();
    if (!multicastRequested_) {
        joinFailed_ = false;
        // Bound with address reuse for the group, the socket would let another program bind the
        // port as well and take its unicast datagrams: the port becomes this program's alone again.
        // A reopen that fails is reported and tried again as any open is.
        if (isOpen_ && boundWithReuse_) {
            closeLocked();
            openLocked();
        }
        retryWanted_ = openFailed_;
        return true;
    }
    parseIpv4(address, membership_.imr_multiaddr);
    bool reopen = false;
    if (addressMode_ != ipv4Only) {
        config_.logger.log(ZozuzoriLogger::LOG_INFO, "Switching to IPV4...");
        addressMode_ = ipv4Only;
        reopen = true;
    }
    if (interfaceAddress.empty())
        membership_.imr_interface.s_addr = htonl(INADDR_ANY);
    else
        parseIpv4(interfaceAddress, membership_.imr_interface);
    if (!isOpen_)
        return true;
    // A socket bound for unicast is the port's alone; sharing the group needs a socket bound
    // with reuse.
    reopen = reopen || !boundWithReuse_;
    if (reopen) {
        closeLocked();
        if (!openLocked())
            return false;
    } else if (!joinMulticastLocked()) {
        retryWanted_ = true;
        return false;
    }
    config_.logger.log(
        ZozuzoriLogger::LOG_INFO, "Subscribed to multicast address {} on nic {}", address, interfaceAddress);
    return true;
}

bool UdpSource::joinMulticastLocked()
{
    if (!multicastRequested_)
        return false;
    const int fd = socketHandle_.load();
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership_, sizeof membership_) != 0) {
        const int error = errno;
        joinFailed_ = true;
        lastAttemptNs_ = notStamped;
        config_.statusMessages.post(
            2, "Could not subscribe to multicast address: {} ({})", systemErrorText(error), error);
        config_.logger.log(ZozuzoriLogger::LOG_ERROR, "Could not subscribe to multicast address: {} ({})",
            systemErrorText(error), error);
        return false;
    }
    // A socket bound to the wildcard address would otherwise also get the datagrams of every
    // other group joined anywhere on this host for the same port.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    joined_ = true;
    joinFailed_ = false;
    return true;
}

void UdpSource::leaveMulticastLocked()
{
    config_.logger.log(ZozuzoriLogger::LOG_INFO, "Unsubscribing multicast");
    const int fd = socketHandle_.load();
    if (::setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership_, sizeof membership_) != 0) {
        const int error = errno;
        config_.statusMessages.post(2, "Could not leave multicast group: {} ({})", systemErrorText(error), error);
        config_.logger.log(
            ZozuzoriLogger::LOG_ERROR, "Could not leave multicast group: {} ({})", systemErrorText(error), error);
        return;
    }
    joined_ = false;
}

bool UdpSource::needsRetry() const noexcept
{
    return retryWanted_.load(std::memory_order_acquire);
}

void UdpSource::retryIfDue(std::int64_t nowNs)
{
    std::unique_lock lock(control_, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (inUseToTell_) {
        inUseToTell_ = false;
        if (openFailed_) {
            config_.statusMessages.post(1,
                "UDP port {} is already in use by another program: nothing is received on it until that program "
                "lets it go",
                portText_);
            config_.logger.log(ZozuzoriLogger::LOG_WARNING,
                "UDP port {} is already in use by another program: nothing is received on it until that program "
                "lets it go",
                portText_);
        }
    }
    if (!retryWanted_)
        return;
    if (lastAttemptNs_ == notStamped) {
        lastAttemptNs_ = nowNs; // the failure's own tick; the retry comes one interval later
        return;
    }
    if (nowNs - lastAttemptNs_ < retryIntervalNs)
        return;
    if (openFailed_) {
        closeLocked();
        openLocked();
    } else if (joinFailed_ && isOpen_) {
        if (joinMulticastLocked())
            retryWanted_ = false;
    } else {
        retryWanted_ = false;
        return;
    }
    if (retryWanted_ && lastAttemptNs_ == notStamped)
        lastAttemptNs_ = nowNs;
}

bool UdpSource::acquireForReading(int& fd) noexcept
{
    if (!isOpen_.load(std::memory_order_acquire) || closing_.load(std::memory_order_acquire))
        return false;
    if (!socketUse_.try_lock_shared())
        return false;
    if (!isOpen_.load(std::memory_order_acquire) || closing_.load(std::memory_order_acquire)) {
        socketUse_.unlock_shared();
        return false;
    }
    fd = socketHandle_.load(std::memory_order_acquire);
    return true;
}

void UdpSource::releaseAfterReading() noexcept
{
    socketUse_.unlock_shared();
}

} // namespace Networking
