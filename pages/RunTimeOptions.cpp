#include "pages/RunTimeOptions.h"

#include "tables/OptionTables.h"

#include <arpa/inet.h>

namespace {

// The address as a number, first octet most significant; 0 for a text that is no IPv4 address.
std::uint32_t addressNumber(const std::string& text)
{
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 ? ntohl(address.s_addr) : 0;
}

} // namespace

RunTimeOptions::RunTimeOptions(
    const std::vector<NetworkAdapterEntry>& adapters, const std::vector<SoundcardEntry>& devices)
    : adapters_(adapters)
{
    adapterEntries_.push_back({0, "Automatic", "Automatic"});
    for (const NetworkAdapterEntry& adapter : adapters_) {
        if (adapter.ipv4Address.empty()) {
            continue;
        }
        const std::uint32_t number = addressNumber(adapter.ipv4Address.substr(0, 66));
        adapterEntries_.push_back({static_cast<std::int32_t>(number), adapter.name.c_str(), adapter.name.c_str()});
    }
    setOutputDevices(devices);
    labelSerialDevices();
}

void RunTimeOptions::setOutputDevices(const std::vector<SoundcardEntry>& devices)
{
    // A copy of its own, which the tables point into whatever becomes of the caller's list; the
    // old copy goes only once the new tables are in place.
    std::vector<SoundcardEntry> copy = devices;
    buildDeviceTables(copy);
    devices_.swap(copy);
}

bool RunTimeOptions::setDefaultOutput(std::int32_t card)
{
    const bool renamed = defaultLabelFor(devices_, card) != *defaultLabel_;
    defaultOutput_ = card;
    if (renamed)
        buildDeviceTables(devices_);
    return renamed;
}

std::string RunTimeOptions::defaultLabelFor(const std::vector<SoundcardEntry>& devices, std::int32_t card)
{
    for (const SoundcardEntry& device : devices) {
        if (device.value == card)
            return "Default output: " + device.label;
    }
    // Cards listed, the default not (yet) known among them: what no card plays all the same.
    return "Default output";
}

void RunTimeOptions::buildDeviceTables(const std::vector<SoundcardEntry>& devices)
{
    // Built beside the old tables, so that a new table never has an old one's address.
    std::vector<OptionEntry> output;
    std::vector<OptionEntry> monitor;
    auto label = std::make_unique<const std::string>(defaultLabelFor(devices, defaultOutput_));
    if (devices.empty()) {
        output.push_back({noCard, noCardName, noSoundcards});
        monitor.push_back({noCard, noCardName, noSoundcards});
    } else {
        output.push_back({noCard, noCardName, label->c_str()});
        monitor.push_back({noCard, noCardName, noMonitorCard});
        for (const SoundcardEntry& device : devices) {
            output.push_back(toOptionEntry(device));
            monitor.push_back(toOptionEntry(device));
        }
    }
    outputEntries_.swap(output);
    monitorEntries_.swap(monitor);
    defaultLabel_.swap(label);
}

void RunTimeOptions::labelSerialDevices()
{
    // A numbered port n is the n-th serial port of the machine, /dev/ttyS<n-1>; any other device
    // (a USB receiver, a by-id name) is chosen by its path in the name row below the choice.
    serialLabels_.reserve(gpsTimeSourceOptions.size());
    for (const OptionEntry& entry : gpsTimeSourceOptions) {
        if (entry.value >= 1) {
            serialLabels_.push_back(std::string(entry.label) + " (/dev/ttyS" + std::to_string(entry.value - 1) + ")");
        } else if (entry.value == -1) {
            serialLabels_.emplace_back("Device given by its path");
        } else {
            serialLabels_.emplace_back(entry.label);
        }
    }
    for (std::size_t i = 0; i < gpsTimeSourceOptions.size(); ++i) {
        OptionEntry entry = gpsTimeSourceOptions[i];
        entry.label = serialLabels_[i].c_str();
        serialEntries_.push_back(entry);
    }
}

std::string RunTimeOptions::adapterAddress(std::int32_t value, std::string_view name) const
{
    if (value == 0 || name.empty() || name == "Automatic") {
        return {};
    }
    // The choice's value is the adapter's IPv4 address as a number: an adapter is found by its
    // address first, so that two addresses of one interface (one name) stay apart; by its whole
    // name only when the address has gone. Adapters without an IPv4 address never match.
    for (const NetworkAdapterEntry& adapter : adapters_) {
        in_addr number{};
        if (!adapter.ipv4Address.empty() && ::inet_pton(AF_INET, adapter.ipv4Address.c_str(), &number) == 1
            && static_cast<std::int32_t>(ntohl(number.s_addr)) == value) {
            return adapter.ipv4Address;
        }
    }
    for (const NetworkAdapterEntry& adapter : adapters_) {
        if (!adapter.ipv4Address.empty() && adapter.name == name) {
            return adapter.ipv4Address;
        }
    }
    return {};
}
