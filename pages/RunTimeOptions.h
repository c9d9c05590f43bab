#pragma once

#include "pages/PageSources.h"
#include "tables/OptionEntry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The option tables of the rows whose choices the host decides when the program starts: the
// network adapters for multicast membership and the output sound cards. The adapters' entries
// point into the list they were built from, which outlives them; the sound cards' into a copy
// kept here.
class RunTimeOptions {
public:
    // The choice of no card, first in both sound-card tables: value -1, saved as "-1". The FM
    // output then plays the system's default output, the monitor plays nothing.
    static constexpr std::int32_t noCard = -1;
    static constexpr const char* noCardName = "-1";
    // What that choice shows while the library lists no card at all.
    static constexpr const char* noSoundcards = "No sound cards found";
    // What it shows on the monitor while cards are listed.
    static constexpr const char* noMonitorCard = "No sound card chosen";

    // "Automatic" first, then every adapter with an IPv4 address, valued by the address as a
    // number with the first octet most significant; the sound cards in the sound-card side's
    // order, after the choice of no card.
    RunTimeOptions(const std::vector<NetworkAdapterEntry>& adapters, const std::vector<SoundcardEntry>& devices);
    RunTimeOptions(const RunTimeOptions&) = delete;
    RunTimeOptions& operator=(const RunTimeOptions&) = delete;

    OptionTable adapterOptions() const noexcept { return adapterEntries_; }
    // The FM output's cards: no card shows the default output it plays ("Default output: <card>").
    OptionTable outputDeviceOptions() const noexcept { return outputEntries_; }
    // The monitor's cards: no card shows "No sound card chosen".
    OptionTable monitorDeviceOptions() const noexcept { return monitorEntries_; }
    // The sound cards anew, after the library looked for them again; the tables move (their old
    // entries are gone), so that rows given the new ones see the change.
    void setOutputDevices(const std::vector<SoundcardEntry>& devices);
    // The card the system's default output is (a device number of the list, -1 for none known):
    // the FM output's choice of no card names it. True when the device tables moved (a new name),
    // so that their rows must take them anew.
    bool setDefaultOutput(std::int32_t card);
    // The GPS time sources with the same values as their option table (what the settings file
    // stores), each serial port labelled with the system device it opens ("COM1 (/dev/ttyS0)").
    OptionTable serialDeviceOptions() const noexcept { return serialEntries_; }

    // The IPv4 address (dotted text) of the adapter an adapter row's choice names: empty for
    // "Automatic" and for an adapter that has gone.
    std::string adapterAddress(std::int32_t value, std::string_view name) const;

private:
    void labelSerialDevices();

    static std::string defaultLabelFor(const std::vector<SoundcardEntry>& devices, std::int32_t card);
    void buildDeviceTables(const std::vector<SoundcardEntry>& devices);

    const std::vector<NetworkAdapterEntry>& adapters_;
    std::vector<OptionEntry> adapterEntries_;
    std::vector<SoundcardEntry> devices_; // the texts the device tables point into
    std::int32_t defaultOutput_ = noCard;
    // The label of the FM output's choice of no card, on the heap so that the table's pointer to
    // it stays put while a new table is built beside the old one.
    std::unique_ptr<const std::string> defaultLabel_;
    std::vector<OptionEntry> outputEntries_;
    std::vector<OptionEntry> monitorEntries_;
    std::vector<std::string> serialLabels_; // the texts serialEntries_ point into
    std::vector<OptionEntry> serialEntries_;
};
