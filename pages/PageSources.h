#pragma once

#include "tables/OptionEntry.h"

#include <atomic>
#include <string>
#include <vector>

class AncillaryText;
class CommonBase;
class Model;
class OldSamples;
class PageActions;
class RdsEncoder;
class ZozuzoriInstanceConfig;
struct DecoderSettings;
struct RdsSettings;
struct StatusTexts;

namespace ZozuzoriLogger {
class Logger;
}

// A network adapter offered for multicast membership: its name and the dotted text of its IPv4
// address (empty when it has none; such an adapter is not offered).
struct NetworkAdapterEntry {
    std::string name;
    std::string ipv4Address;
};

// What the row set is built from and bound to. The required records outlive the row set; the
// optional ones may be null, and what they feed then shows nothing (no display history, no stream
// status) or does nothing (no receiver, no button action).
struct PageSources {
    Model* model = nullptr; // owner of every row; required
    DecoderSettings* decoder = nullptr; // required
    CommonBase* common = nullptr; // required
    RdsEncoder* rds = nullptr; // what it sends now, for the displays; required
    // The RDS settings as the pages edit them; the settings transfer copies them into the
    // encoder. Required.
    RdsSettings* rdsSettings = nullptr;

    ZozuzoriInstanceConfig* instance = nullptr; // stream state and packet timing of the instance
    OldSamples* outputHistory = nullptr; // the output displays' samples
    OldSamples* secondHistory = nullptr; // the de-tilted output's samples
    const std::atomic<float>* measuredLoss = nullptr; // silent share of the dropout window
    PageActions* actions = nullptr; // the buttons' operations
    const StatusTexts* status = nullptr; // the status rows' texts
    const AncillaryText* ancillary = nullptr; // the receiver's latest ancillary bytes
    ZozuzoriLogger::Logger* logger = nullptr; // receives the settings-file reports

    // The host's adapters in the system's order, and the output sound cards in the order the
    // sound-card side sorted them (the option tables of the adapter and device rows).
    std::vector<NetworkAdapterEntry> adapters;
    std::vector<SoundcardEntry> outputDevices;

    std::string versionText; // shown by the software-version row, at most 16 characters kept
};
