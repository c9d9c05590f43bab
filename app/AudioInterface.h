#pragma once

#include "app/AppliedDecoderState.h"
#include "app/ZozuzoriStandaloneDecoderController.h"

#include <memory>
#include <string>

class SettingsPaths;
struct DecoderSettings;
class ZozuzoriInstanceConfig;

// Owns the running decoder of the instance: attaches the instance's log sinks, builds the decoder
// controller and starts its thread, and keeps the copy of every setting it has handed to the
// running chain (applied). applySettings passes each difference between the decoder settings and
// that copy on.
//
// Settings passed on so far: decoder on/off, the listening ports, the output sound card, the GPS
// mode, the output delay, the GPS fine delay, the output volume and both tilt corrections.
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

    // Passes every setting that differs from its applied copy on to the running chain, in a fixed
    // order: GPS mode, sound card, delays, tilt, volume, ports, decoder on/off. Runs on the caller's
    // thread, never on a real-time one; a call without a change touches nothing.
    void applySettings();

    ZozuzoriInstanceConfig* const config;
    AppliedDecoderState applied;
    std::shared_ptr<ZozuzoriStandaloneDecoderController> controller;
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

    void applyPorts();
    void applyEnabled();

    LoggerGuard loggerGuard;
};
