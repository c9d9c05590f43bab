#pragma once

#include <string_view>

// The request headers by which a browser tells on whose behalf it sends a request.
struct OriginHeaders {
    std::string_view secFetchSite; // "same-origin", "same-site", "cross-site", "none" or empty
    std::string_view secFetchMode; // "navigate" for a page opened in a window or frame
    std::string_view origin;
    std::string_view referer;
    std::string_view host; // the address the browser reached the server by ("name[:port]")
    std::string_view userAgent;
    std::string_view upgradeInsecureRequests; // sent by browsers with every page they open
    std::string_view control; // the decoder's own header (controlHeader)
};

// Judges whether a browser sent a request for a page of another origin: a Sec-Fetch-Site other
// than "same-origin" or "none", or an Origin or Referer whose scheme, host and port differ from
// the Host the request was sent to. A page on another port of the same machine is another
// origin. A request without any of these headers (scripts, remote-control software) is not
// foreign. `reachedAt` stands in for a missing Host header ("address:port" of the listener).
namespace RequestOrigin {

// The header by which scripts and remote-control software that present themselves as a browser
// show that they are no page's doing: a page of another site cannot add a header of its own to a
// request without the browser asking the server first (a preflight, which the server refuses).
inline constexpr std::string_view controlHeader = "X-Zozuzori-Control";

bool isForeign(const OriginHeaders& headers, std::string_view reachedAt) noexcept;

// A request with a browser's marks (its User-Agent, or Upgrade-Insecure-Requests) but none of
// Sec-Fetch-Site, Origin and Referer, nor the decoder's own header: a browser over plain HTTP
// sends no Sec-Fetch-* to a LAN address or name, and a page can suppress the Referer, so nothing
// shows that it came from the decoder's own pages. It may open a page, but not drive the control
// APIs.
bool isUnproven(const OriginHeaders& headers) noexcept;

// Whether the request opens a page in a window or frame (rather than a script's fetch, an image
// or a form sent in the background): Sec-Fetch-Mode "navigate", or, from a browser that sends no
// Sec-Fetch-* (plain HTTP to a LAN address or name), Upgrade-Insecure-Requests.
bool isNavigation(const OriginHeaders& headers) noexcept;

} // namespace RequestOrigin
