#pragma once

// The ports the end-to-end tests look at: the JACK server's, and UDP and TCP ports on this machine.

#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zoztest {

// The ports of the JACK server named `server` (the default server when empty), from the tests' port
// lister (tests/support/jackports), which prints them as jack_lsp does; empty when none answers
// within 10 s.
inline std::set<std::string> jackPorts(const std::string& server = {})
{
    std::set<std::string> ports;
    const std::string command = (server.empty() ? std::string() : "JACK_DEFAULT_SERVER=" + server + " ")
        + "JACK_NO_START_SERVER=1 timeout 10 " ZOZ_JACK_PORTS_PROGRAM " 2>/dev/null";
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

// Every port of the JACK server named `server` (the default server when empty) with the ports
// connected to it, from one run of the port lister's -c; none when the lister got no answer (a
// server always has ports of its own), as a client of a busy machine's server may not within the
// lister's bound. Tells a look that failed from a port that is not connected.
inline std::optional<std::map<std::string, std::set<std::string>>> jackListing(const std::string& server = {})
{
    const std::string command = (server.empty() ? std::string() : "JACK_DEFAULT_SERVER=" + server + " ")
        + "JACK_NO_START_SERVER=1 timeout 10 " ZOZ_JACK_PORTS_PROGRAM " -c 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::map<std::string, std::set<std::string>> listing;
    std::string under;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty())
            continue;
        if (text.front() != ' ') {
            under = text;
            listing[under];
        } else if (!under.empty()) {
            listing[under].insert(text.substr(text.find_first_not_of(' ')));
        }
    }
    ::pclose(pipe);
    if (listing.empty())
        return std::nullopt;
    return listing;
}

// The ports connected to `port` on the JACK server named `server` (the default server when empty);
// none when the port is not listed or the lister got no answer.
inline std::set<std::string> jackConnections(const std::string& port, const std::string& server = {})
{
    const auto listing = jackListing(server);
    if (!listing)
        return {};
    const auto it = listing->find(port);
    return it == listing->end() ? std::set<std::string>{} : it->second;
}

// The names of the JACK clients that the process `pid` has open. JACK's client library binds one
// socket per client, for the server's notifications, named "jack_<client>_<uid>_<n>" in JACK's
// folder (/dev/shm); the process's socket descriptors lead to those names through /proc/net/unix.
// The ports of the server do not tell whose they are: on a server in use by other programs a
// client of another program can leave while the decoder starts, and the decoder's client then
// takes the name it had ("PortAudio"), so a port name that is new to the server is no sign of the
// decoder's port.
inline std::set<std::string> jackClientsOf(pid_t pid)
{
    std::set<std::string> inodes;
    const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fdFolder, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::string> clients;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the column names
    const std::string uid = "_" + std::to_string(::getuid()) + "_";
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode [Path]
        std::istringstream fields(line);
        std::string column, inode, path;
        for (int i = 0; i < 6; ++i)
            fields >> column;
        fields >> inode >> path;
        const std::size_t name = path.rfind("/jack_");
        if (path.empty() || !inodes.contains(inode) || name == std::string::npos)
            continue;
        std::string client = path.substr(name + 6);
        const std::size_t suffix = client.rfind(uid);
        if (suffix != std::string::npos && suffix > 0
            && client.find_first_not_of("0123456789", suffix + uid.size()) == std::string::npos)
            clients.insert(client.substr(0, suffix));
    }
    return clients;
}

// The ports of the JACK clients of the process `pid` on the server named `server` (the default
// server when empty).
inline std::set<std::string> jackPortsOf(pid_t pid, const std::string& server = {})
{
    const std::set<std::string> clients = jackClientsOf(pid);
    std::set<std::string> ports;
    for (const std::string& port : jackPorts(server))
        if (const std::size_t colon = port.find(':');
            colon != std::string::npos && clients.contains(port.substr(0, colon)))
            ports.insert(port);
    return ports;
}

// The output port ("<client>:out_0", as PortAudio's JACK client registers it when a stream opens
// on the default output) of the process `pid` on the server named `server` (the default server
// when empty); empty while there is none.
inline std::string jackOutputPortOf(pid_t pid, const std::string& server = {})
{
    for (const std::string& port : jackPortsOf(pid, server))
        if (port.ends_with(":out_0"))
            return port;
    return {};
}

// Whether a UDP socket may bind `port` on every address, IPv6 and IPv4, as the decoder does.
inline bool udpPortFree(int port)
{
    return bindableEverywhere(SOCK_DGRAM, port);
}

// The command that records `ports` of the JACK server into `file` for `seconds`, as 32-bit
// samples. jack_rec hands the samples from its process callback to the thread that writes the file
// through a ring, of 16,384 frames (85 ms at 192 kHz) unless told otherwise. When that thread falls
// further behind on a busy machine, the callback puts into the ring what still fits, part of a
// sample, and every sample read after it is misaligned: the rest of the recording is noise up to
// full scale although the decoder played right (at load 15 a backup test found neither the pilot
// nor the backup's tone in it). The ring here holds the whole recording.
inline std::vector<std::string> recorderCommand(
    const std::string& file, int seconds, const std::vector<std::string>& ports)
{
    const long frames = (seconds + 1) * 192'000L;
    std::vector<std::string> command{
        "jack_rec", "-f", file, "-d", std::to_string(seconds), "-b", "32", "-B", std::to_string(frames)};
    command.insert(command.end(), ports.begin(), ports.end());
    return command;
}

} // namespace zoztest
