// Fuzzes the intake of a web request as the server runs it: the head parser with the server's
// limits, the method check, the path rules, the numbers of URLs, the file-name checks and the
// whitelist parser, on whatever bytes a network peer may send.
#include "web/IpWhitelist.h"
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

    http::request_parser<http::empty_body> parser;
    parser.header_limit(32768);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < size && !ec && !parser.is_header_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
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
    return 0;
}
