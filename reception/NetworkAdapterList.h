#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One network adapter offered for multicast membership: its interface name and the dotted text
// of its first IPv4 address (empty when it has none).
struct NetworkAdapter {
    std::string name;
    std::string ipv4Address;
};

// The host's adapters, read once per run at the first request and not refreshed afterwards.
// Used by the settings pages only; it has no lock of its own.
class NetworkAdapterList {
public:
    bool loaded() const noexcept { return loaded_; }
    std::size_t size() const noexcept { return adapters_.size(); }

    // Reads the adapters and marks the list loaded, also when none could be read.
    void refresh();
    // A copy of entry `position`, or {"Invalid index", "0.0.0.0"} when there is none.
    NetworkAdapter at(std::size_t position) const;

    // The system's adapters in the order it reports them, one entry per interface.
    static std::vector<NetworkAdapter> enumerateAdapters();

private:
    bool loaded_ = false;
    std::vector<NetworkAdapter> adapters_;
};
