#pragma once

#include <string_view>

// The request headers by which a browser tells on whose behalf it sends a request.
struct OriginHeaders {
    std::string_view secFetchSite; // "same-origin", "same-site", "cross-site", "none" or empty
    std::string_view secFetchMode; // "navigate" for a page opened in a window or frame
    std::string_view origin;
    std::string_view referer;
    std::string_view host; // the address the browser reached the server by ("name[:port]")
};

// Judges whether a browser sent a request for a page of another origin: a Sec-Fetch-Site other
// than "same-origin" or "none", or an Origin or Referer whose scheme, host and port differ from
// the Host the request was sent to. A page on another port of the same machine is another
// origin. A request without any of these headers (scripts, remote-control software) is not
// foreign. `reachedAt` stands in for a missing Host header ("address:port" of the listener).
namespace RequestOrigin {

bool isForeign(const OriginHeaders& headers, std::string_view reachedAt) noexcept;

// Whether the request opens a page in a window or frame (rather than a script's fetch, an image
// or a form sent in the background).
bool isNavigation(const OriginHeaders& headers) noexcept;

} // namespace RequestOrigin
