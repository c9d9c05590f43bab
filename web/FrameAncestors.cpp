/*
 * Splices the two framing headers into a finished reply, held as text or as bytes, through one
 * template that both overloads share.
 */
#include "web/FrameAncestors.h"

#include <algorithm>

namespace FrameAncestors {

namespace {

template <class Bytes> bool addToHead(Bytes& reply)
{
    constexpr std::string_view start = "HTTP/";
    constexpr std::string_view emptyLine = "\r\n\r\n";
    if (reply.size() < start.size() || !std::equal(start.begin(), start.end(), reply.begin()))
        return false;
    const auto end = std::search(reply.begin(), reply.end(), emptyLine.begin(), emptyLine.end());
    if (end == reply.end())
        return false;
    // Two bytes in is past the last field's CRLF; the added lines end with their own, and the
    // remaining CRLF still closes the head.
    reply.insert(end + 2, headLines.begin(), headLines.end());
    return true;
}

} // namespace

bool addTo(std::string& reply)
{
    return addToHead(reply);
}

bool addTo(std::vector<std::uint8_t>& reply)
{
    return addToHead(reply);
}

} // namespace FrameAncestors
