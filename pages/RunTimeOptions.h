#pragma once

#include "pages/PageSources.h"
#include "tables/OptionEntry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The option tables of the rows whose choices the host decides when the program starts: the
// network adapters for multicast membership and the output sound cards. Their entries point into
// the lists they were built from, which outlive them.
class RunTimeOptions {
public:
    // The single choice of a sound-card row while the library lists no card (its value is -1).
    static constexpr const char* noSoundcards = "No sound cards found";

    // "Automatic" first, then every adapter with an IPv4 address, valued by the address as a
    // number with the first octet most significant; the sound cards in the sound-card side's
    // order, or a single "none" entry without any.
    RunTimeOptions(const std::vector<NetworkAdapterEntry>& adapters, const std::vector<SoundcardEntry>& devices);
    RunTimeOptions(const RunTimeOptions&) = delete;
    RunTimeOptions& operator=(const RunTimeOptions&) = delete;

    OptionTable adapterOptions() const noexcept { return adapterEntries_; }
    OptionTable outputDeviceOptions() const noexcept { return deviceEntries_; }
    // The sound cards anew, after the library looked for them again; the table moves (its old
    // entries are gone), so that rows given the new one see the change.
    void setOutputDevices(const std::vector<SoundcardEntry>& devices);
    // The GPS time sources with the same values as their option table (what the settings file
    // stores), each serial port labelled with the system device it opens ("COM1 (/dev/ttyS0)").
    OptionTable serialDeviceOptions() const noexcept { return serialEntries_; }

    // The IPv4 address (dotted text) of the adapter an adapter row's choice names: empty for
    // "Automatic" and for an adapter that has gone.
    std::string adapterAddress(std::int32_t value, std::string_view name) const;

private:
    void labelSerialDevices();

    const std::vector<NetworkAdapterEntry>& adapters_;
    std::vector<OptionEntry> adapterEntries_;
    std::vector<OptionEntry> deviceEntries_;
    std::vector<std::string> serialLabels_; // the texts serialEntries_ point into
    std::vector<OptionEntry> serialEntries_;
};
