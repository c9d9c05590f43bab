// Fuzzes the intake of a web request as the server runs it: the search for the head's end in any
// spelling of the line ends, the head made over with CRLF line ends, the head parser with the
// server's limits, the method check, the path rules, the numbers of URLs, the file-name checks,
// the whitelist parser and the client addresses, on whatever bytes a network peer may send.
#include "web/IpWhitelist.h"
#include "web/PeerAddress.h"
#include "web/RequestHead.h"
#include "web/SafePath.h"
#include "web/UrlNumber.h"
#include "web/WebFiles.h"
#include "web/WebRouter.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The head as the server hands it to the parser: up to its empty line, or all that came when
    // the peer shut its side down; the search resumed from a split point as the reads arrive.
    const std::size_t split = size / 2;
    std::size_t headEnd = RequestHead::end(text.substr(0, split));
    if (headEnd == RequestHead::incomplete)
        headEnd = RequestHead::end(text, split);
    const std::string head
        = RequestHead::normalised(headEnd == RequestHead::incomplete ? text : text.substr(0, headEnd));

    http::request_parser<http::empty_body> parser;
    parser.header_limit(32768);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < head.size() && !ec && !parser.is_header_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(head.data() + used, head.size() - used), ec);
        if (n == 0)
            break;
        used += n;
    }
    if (!ec && parser.is_header_done()) {
        const auto& request = parser.get();
        const std::string_view target(request.target().data(), request.target().size());
        std::string_view path = WebRouter::pathOfTarget(target);
        WebRouter::takeInstancePrefix(path);
        (void)UrlNumber::readAfter(path, '?');
        (void)UrlNumber::readAfter(path, ',');
        (void)SafePath::isAcceptableName(path);
        (void)WebFiles::contentTypeByEnding(path);
        (void)WebFiles::builtinContentType(path);
        (void)(request.find(http::field::sec_websocket_key) != request.end());
    }

    // The same bytes as a path, a number and a whitelist text.
    std::string_view path = text;
    WebRouter::takeInstancePrefix(path);
    (void)UrlNumber::read(text);
    (void)SafePath::isAcceptableName(text);
    const IpWhitelist list(text);
    (void)list.admits(0x0A000001u);
    if (const auto peer = PeerAddress::parse(text.substr(0, 64))) {
        (void)list.admits(*peer);
        (void)peer->text();
        (void)peer->key();
        (void)peer->authority(8080);
    }
    return 0;
}
