#include "web/PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace {

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) noexcept
{
    for (int i = 0; i < 10; ++i) {
        if (b[static_cast<std::size_t>(i)] != 0)
            return false;
    }
    return b[10] == 0xFF && b[11] == 0xFF;
}

std::uint64_t bigEndian64(const std::uint8_t* p) noexcept
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

PeerAddress PeerAddress::v4(std::uint32_t address) noexcept
{
    PeerAddress p;
    p.v4_ = address;
    return p;
}

PeerAddress PeerAddress::v6(const std::array<std::uint8_t, 16>& bytes) noexcept
{
    if (isV4Mapped(bytes)) {
        // The last four bytes 192, 0, 2, 1 become 0xC0000201, the host-order number that v4 takes.
        return v4((std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) | (std::uint32_t{bytes[14]} << 8)
            | bytes[15]);
    }
    PeerAddress p;
    p.v6_ = true;
    p.bytes_ = bytes;
    return p;
}

std::optional<PeerAddress> PeerAddress::parse(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
    // copy.
    const std::string zeroEnded(text);
    in_addr four{};
    if (::inet_pton(AF_INET, zeroEnded.c_str(), &four) == 1)
        return v4(ntohl(four.s_addr));
    std::array<std::uint8_t, 16> six{};
    if (::inet_pton(AF_INET6, zeroEnded.c_str(), six.data()) == 1)
        return v6(six);
    return std::nullopt;
}

bool PeerAddress::isLoopback() const noexcept
{
    if (!v6_)
        return (v4_ >> 24) == 127;
    static constexpr std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes_ == one;
}

std::string PeerAddress::text() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!v6_) {
        const in_addr four{htonl(v4_)};
        ::inet_ntop(AF_INET, &four, buffer, sizeof buffer);
    } else {
        ::inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer);
    }
    return buffer;
}

std::string PeerAddress::authority(std::uint16_t port) const
{
    // IPv6 text has colons of its own, so the brackets show where the port begins.
    return (v6_ ? "[" + text() + "]" : text()) + ":" + std::to_string(port);
}

PeerAddress PeerAddress::network() const noexcept
{
    PeerAddress n = *this;
    if (v6_)
        std::fill(n.bytes_.begin() + 8, n.bytes_.end(), std::uint8_t{0});
    return n;
}

PeerAddress::Key PeerAddress::key() const noexcept
{
    if (!v6_)
        return {false, 0, v4_};
    return {true, bigEndian64(bytes_.data()), bigEndian64(bytes_.data() + 8)};
}
