#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The head of a request as clients send it, read before the HTTP parser sees it. Scripts and old
// tools end their lines with a bare LF (printf 'GET /log HTTP/1.0\n\n' | nc) or a bare CR, put
// tabs or several blanks between the method and the path, leave out the version, or send a request
// line and then shut their sending side down without the empty line. Every one of these is a
// request and gets its reply; the parser is given the same head with CRLF line ends.
namespace RequestHead {

inline constexpr std::size_t incomplete = std::string_view::npos;

// The length of the head, up to and including the empty line that ends it ("\r\n\r\n", "\n\n",
// "\r\n\n", "\n\r\n", or "\r\r"), in the bytes received so far; `incomplete` while there is none.
// `from` is where the previous look stopped (the received length then): only the last bytes
// before it are looked at again, so a head arriving in many pieces is not scanned from its start
// each time.
std::size_t end(std::string_view received, std::size_t from = 0) noexcept;

// The head as the parser reads it: every line ending CRLF and the head ending in an empty line
// (so a head cut short by the client's shutdown is complete), the method and the path of the
// request line separated by one blank, and "HTTP/1.0" where the request line names no version.
// Empty when the first line holds no method and path.
std::string normalised(std::string_view head);

} // namespace RequestHead
