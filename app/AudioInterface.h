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

// Owns the running decoder of the instance: attaches the instance's log sinks, builds the decoder
// controller and starts its thread, holds the control blocks of the program's own parts that no
// subsystem below owns (monitoring, test signal, marker files), and carries the decoder settings
// into all of them through the settings transfer.
class AudioInterface {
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

    // The receiver's destinations and the chain's operations, as the transfer reaches them.
    DecoderChainControl& chainControl() noexcept { return *chainControl_; }

    ZozuzoriInstanceConfig* const config;
    DecoderSettings* const settings;

private:
    // Attaches the log sinks on construction and shuts the instance logger down on destruction.
    class LoggerGuard {
    public:
        LoggerGuard(ZozuzoriInstanceConfig* config, const std::string& logFolder);
        ~LoggerGuard();
        LoggerGuard(const LoggerGuard&) = delete;
        LoggerGuard& operator=(const LoggerGuard&) = delete;

    private:
        ZozuzoriInstanceConfig* config_;
    };

    // First: everything after it logs to the instance's sinks.
    LoggerGuard loggerGuard;

public:
    std::shared_ptr<ZozuzoriStandaloneDecoderController> controller;
    MonitoringSettings monitoringSettings;
    TestSignalSettings testSignalSettings;
    StreamNotifySettings notifySettings;

private:
    std::unique_ptr<DecoderChainControl> chainControl_;

public:
    // After the controller: its targets are the controller's blocks.
    SettingsTransfer transfer;
};
