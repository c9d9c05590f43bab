#pragma once

#include "app/DecoderChainControl.h"
#include "app/SettingsTransfer.h"
#include "app/StreamNotifySettings.h"
#include "app/ZozuzoriStandaloneDecoderController.h"
#include "monitor/MonitoringSettings.h"
#include "monitor/TestSignalSettings.h"

#include <memory>
#include <string>

class SettingsPaths;
struct DecoderSettings;
class ZozuzoriInstanceConfig;

// Attaches the instance's log sinks on construction and shuts the instance logger down on
// destruction: the first part of the audio interface built and the last gone, so that everything
// in between logs to the instance's sinks.
class InstanceLogging {
public:
    InstanceLogging(ZozuzoriInstanceConfig* config, const std::string& logFolder);
    ~InstanceLogging();
    InstanceLogging(const InstanceLogging&) = delete;
    InstanceLogging& operator=(const InstanceLogging&) = delete;

private:
    ZozuzoriInstanceConfig* config_;
};

// Owns the running decoder of the instance: attaches the instance's log sinks, builds the decoder
// controller and starts its thread, holds the control blocks of the program's own parts that no
// subsystem below owns (monitoring, test signal, marker files), and carries the decoder settings
// into all of them through the settings transfer.
class AudioInterface : private InstanceLogging {
public:
    // Sets up the log sinks in the log folder of `paths` first, so that everything after it is
    // logged; throws std::bad_alloc (after the logger has been shut down again) when the
    // controller cannot be built. `settings` and `config` outlive the interface.
    AudioInterface(DecoderSettings* settings, const SettingsPaths& paths, ZozuzoriInstanceConfig* config,
        ZozuzoriStandaloneDecoderController::SinkFactory sinks
        = ZozuzoriStandaloneDecoderController::SinkFactory::soundcard());
    // Destroys the controller (which stops the chain) while the logger still runs, then shuts
    // the logger down.
    ~AudioInterface();
    AudioInterface(const AudioInterface&) = delete;
    AudioInterface& operator=(const AudioInterface&) = delete;

    // Passes every setting that changed since the last call on to the running chain (see
    // SettingsTransfer). Runs on the caller's thread, never on a real-time one, with the rows
    // mutex held when the rows exist.
    void applySettings();
    // The transfer's state: whether it switched the decoder on (read by the tray thread), the
    // receiver destinations of the port slots.
    const SettingsTransfer& transfer() const noexcept { return transfer_; }

    ZozuzoriInstanceConfig* const config;
    DecoderSettings* const settings;
    std::shared_ptr<ZozuzoriStandaloneDecoderController> controller;
    MonitoringSettings monitoringSettings;
    TestSignalSettings testSignalSettings;
    StreamNotifySettings notifySettings;

private:
    // After the controller and the blocks: the chain's operations and the transfer's targets are
    // theirs.
    std::unique_ptr<DecoderChainControl> chainControl_;
    SettingsTransfer transfer_;
};
