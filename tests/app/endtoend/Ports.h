#pragma once

// The ports the end-to-end tests look at: the JACK server's, and UDP and TCP ports on this machine.

#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

namespace zoztest {

// The ports of the JACK server named `server` (the default server when empty), from jack_lsp;
// empty when none answers within 10 s.
inline std::set<std::string> jackPorts(const std::string& server = {})
{
    std::set<std::string> ports;
    const std::string command = (server.empty() ? std::string() : "JACK_DEFAULT_SERVER=" + server + " ")
        + "JACK_NO_START_SERVER=1 timeout 10 jack_lsp 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return ports;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string port(line);
        while (!port.empty() && (port.back() == '\n' || port.back() == '\r'))
            port.pop_back();
        if (!port.empty())
            ports.insert(port);
    }
    ::pclose(pipe);
    return ports;
}

// The ports connected to `port` on the JACK server named `server` (the default server when empty),
// from jack_lsp -c, which lists each port and, indented below it, the ports connected to it.
inline std::set<std::string> jackConnections(const std::string& port, const std::string& server = {})
{
    std::set<std::string> connected;
    const std::string command = (server.empty() ? std::string() : "JACK_DEFAULT_SERVER=" + server + " ")
        + "JACK_NO_START_SERVER=1 timeout 10 jack_lsp -c 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return connected;
    char line[512];
    bool under = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty())
            continue;
        if (text.front() != ' ')
            under = text == port;
        else if (under)
            connected.insert(text.substr(text.find_first_not_of(' ')));
    }
    ::pclose(pipe);
    return connected;
}

// Whether a UDP socket may bind `port` on every address, IPv6 and IPv4, as the decoder does.
inline bool udpPortFree(int port)
{
    return bindableEverywhere(SOCK_DGRAM, port);
}

} // namespace zoztest
