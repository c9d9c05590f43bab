// Fuzzes the WebSocket frame reader the server uses: a server-side stream that completed the
// handshake reads whatever bytes follow, with the server's message limit, until it fails or the
// input ends. Masking, lengths, fragmentation and control frames all come from the input.
#include "web/WebSocketAccept.h"

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace beast = boost::beast;
namespace websocket = beast::websocket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    boost::asio::io_context io;
    beast::test::stream client(io);
    beast::test::stream server(io);
    client.connect(server);
    websocket::stream<beast::test::stream&> ws(server);
    ws.read_message_max(32768);
    ws.auto_fragment(false);

    server.append("GET /websocket/ HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    beast::error_code ec;
    ws.accept(ec);
    if (ec)
        return 0;
    (void)WebSocketAccept::key(std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64)));
    server.append(beast::string_view(reinterpret_cast<const char*>(data), size));
    server.close_remote();
    for (int messages = 0; messages < 64 && !ec; ++messages) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
    }
    return 0;
}
