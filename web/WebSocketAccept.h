#pragma once

#include <string>
#include <string_view>

// The Sec-WebSocket-Accept value of the handshake reply: the Base64 text (28 characters, no line
// break) of the SHA-1 digest of the client's key followed by the protocol's fixed GUID, the joined
// text cut at 127 characters.
namespace WebSocketAccept {

std::string key(std::string_view clientKey);

} // namespace WebSocketAccept
