#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// No page of the decoder may be drawn inside a page of another site: a page that lays the decoder's
// page invisibly over a decoy of its own makes the operator's click press a button there. Every
// reply head the server sends carries both forms of the refusal (the older header and the one
// that replaces it); the classic frameset still frames its own pages, which come from its origin.
namespace FrameAncestors {

inline constexpr std::string_view headLines
    = "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";

// Adds the lines at the end of the head that `reply` begins with ("HTTP/" up to the first empty
// line); false, and nothing changed, when the bytes begin with no whole head.
bool addTo(std::string& reply);
bool addTo(std::vector<std::uint8_t>& reply);

} // namespace FrameAncestors
