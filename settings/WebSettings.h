#pragma once

#include <array>
#include <cstdint>

// The web interface's settings as the pages edit them: the server switch, its TCP port, the
// whitelist of addresses it serves, the host names it answers to and the low-bandwidth mode of the displays. Declared
// once, with keys, range and default, in settings/WebSettingTable.cpp; the constructor takes the defaults from there.
// The web settings transfer passes a change on to the running server, by no other road.
//
// Written and read under the row set's rows mutex.
struct WebSettings {
    template <std::size_t N> using Text = std::array<char, N + 1>;

    // Every member at its declared default.
    WebSettings() noexcept;

    bool enabled;
    std::int32_t port; // TCP port, 1 to 65,535
    Text<1024> whitelist; // addresses and networks served, blank-separated
    Text<1024> hostNames; // names the server answers to besides this machine's own, blank-separated
    bool lowBandwidth; // the displays send less
};
