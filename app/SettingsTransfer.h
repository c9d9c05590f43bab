#pragma once

#include "rds/RdsSettingTable.h"
#include "settings/DecoderSettingTable.h"
#include "settings/DecoderSettings.h"
#include "settings/WebSettingTable.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class DecoderChainControl;
class RdsEncoder;
class RdsGroupEngine;
class StreamKeyTexts;
class WebServerControl;
class ZozuzoriInstanceConfig;
struct BackupSettings;
struct MonitoringSettings;
struct MpxSettings;
struct SoundcardOutputSettings;
struct StreamNotifySettings;
struct TestSignalSettings;

namespace ZozuzoriLogger {
class Logger;
}

// The control blocks and operations the decoder settings are carried into. Every pointer outlives
// the transfer; the subsystems own their blocks and know nothing of settings.
struct TransferTargets {
    ZozuzoriInstanceConfig* config = nullptr; // GPS mode, time source, serial and pulse values
    MpxSettings* mpx = nullptr; // delay, high tilt, RDS override
    SoundcardOutputSettings* output = nullptr; // volume, tilt, test tone switch
    BackupSettings* backup = nullptr;
    MonitoringSettings* monitoring = nullptr;
    TestSignalSettings* testSignal = nullptr;
    StreamKeyTexts* keys = nullptr;
    StreamNotifySettings* notify = nullptr;
    DecoderChainControl* chain = nullptr; // sound card, on/off, destinations
};

// The settings transfer: makes the running decoder follow DecoderSettings. It is a table with one
// binding per declared decoder setting (DecoderSettingTable), in transfer order; each binding names
// the control block its setting reaches. apply() compares every setting with the value last passed
// on and passes on only what changed, so a call without a change touches nothing but the
// key-present flag.
//
// The edge: a number outside its declared range (the record was written around the rows, or by an
// older program) is clamped to the range before it is passed on, a value of a strict option list
// that the list does not hold, or a number that is not finite, is replaced by the declared default;
// either gets one log line naming the key and the value, once per value.
//
// Ports: each port slot below the port count gets a receiver destination while the decoder is on,
// also after a switch-off and on (the same call that switches on opens the ports again) and after
// a receiver stop dropped them; slots above the count give theirs up. The transfer alone opens,
// moves and closes destinations: when the entries of the port list moved (one inserted or removed),
// a slot whose port another slot's destination listens on takes that destination over, and the
// destinations no slot keeps are closed before any socket is opened, so that no port is ever asked
// of two sockets at once. A switch-off gives up every destination and forgets everything passed on,
// so that the next switch-on passes it all again.
//
// Not thread-safe: the caller holds the rows mutex (the records and the port slots are the rows').
class SettingsTransfer {
public:
    // The receiver destination behind each port slot and what was last handed to it.
    struct PortSlot {
        std::int32_t destination = -1; // -1: none
        std::int32_t appliedPort = -1; // -1: none yet
        std::int32_t appliedPriority = 0;
        std::string appliedAddress; // multicast group, at most 64 characters
        std::string appliedAdapter; // adapter address, at most 64 characters
    };
    using PortSlots = std::array<PortSlot, DecoderSettings::portSlots>;

    // Which control block a binding reaches.
    enum class Target : std::uint8_t {
        None, // read by the pages only (the binding says why)
        Monitoring,
        Backup,
        Gps,
        Soundcard,
        Delay,
        Output,
        Mpx,
        TestSignal,
        RdsOverride,
        Ports,
        StreamKeys,
        Notify,
        Decoder,
    };

    struct Binding {
        const DecoderSettingDecl* decl = nullptr;
        Target target = Target::None;
        const char* none = ""; // Target::None: why the setting reaches no control block
    };

    SettingsTransfer(DecoderSettings& settings, TransferTargets targets, ZozuzoriLogger::Logger* logger);

    // Every binding in transfer order; each declaration appears exactly once.
    static std::span<const Binding> bindings();

    // Passes every change on, in the bindings' order; the ports, the computed values (backup
    // player on, RDS override mode, stream protection) and the decoder switch come last.
    void apply();

    // Forgets what was passed on: the next apply passes every setting again.
    void forget();

    const PortSlots& ports() const noexcept { return ports_; }
    // Read by the tray thread while a transfer may run on another.
    bool decoderOn() const noexcept { return decoderOn_.load(); }

private:
    struct Applied {
        bool valid = false;
        double raw = 0.0; // the setting as read, to recognise a change
        double value = 0.0; // what was passed on
        std::string text;
    };

    struct Context;
    Applied& appliedOf(const DecoderSettingDecl& decl, int slot);
    // The setting's number at the edge: clamped, or the default for what is not a value; logs a
    // clamp once per raw value.
    double edgeNumber(const DecoderSettingDecl& decl, int slot, Applied& applied);
    double currentNumber(const DecoderSettingDecl& decl, int slot);
    void passBinding(const Binding& binding);
    void passPorts();
    void followMovedPorts(int count);
    void passComputed();
    void passDecoderSwitch();
    void dropDestination(PortSlot& slot);

    DecoderSettings& settings_;
    TransferTargets targets_;
    ZozuzoriLogger::Logger* logger_;
    PortSlots ports_{};
    std::vector<Applied> applied_; // per declaration and slot, in table order
    std::vector<std::size_t> firstSlot_; // index into applied_ of each declaration's slot 0

    std::atomic<bool> decoderOn_{false};
    bool cardPassed_ = false;
    std::int32_t cardApplied_ = -1;
    // Computed values as last passed on; -1 / unset while nothing was.
    int backupActive_ = -1;
    std::int32_t rdsMode_ = -1;
    int protection_ = -1;
};

// The RDS settings transfer: makes the running encoder follow the RDS settings the pages edit, and
// is their only road into it. One binding per declared RDS setting (RdsSettingTable), in table
// order; apply() hands each slot that changed since the call before (every slot at the first call)
// to the encoder, which stores it into its record of the settings in force and then copies it into
// its running parts as the binding says.
//
class RdsSettingsTransfer {
public:
    struct Binding {
        const SettingDecl<RdsSettings>* decl = nullptr;
        // What a changed slot does in the running encoder; null for a setting only the pages read.
        void (*copy)(RdsGroupEngine& engine, int slot, const RdsSettings& record) = nullptr;
        const char* none = ""; // no copy: why the setting reaches no running part
    };

    RdsSettingsTransfer(const RdsSettings& settings, RdsEncoder& encoder);

    // Every binding in table order; each declaration appears exactly once.
    static std::span<const Binding> bindings();

    void apply();

private:
    const RdsSettings& settings_;
    RdsEncoder& encoder_;
    std::vector<std::string> applied_; // per declaration and slot, as the settings file holds it
};

// The web settings transfer: makes the running web server follow the web interface's settings the
// pages edit (WebSettings), and is their only road to it. One binding per declared web setting
// (WebSettingTable), in table order, naming what it passes to the server's control or why nothing;
// apply() passes on only what changed since the call before (everything at the first call). A
// number outside its declared range is clamped at this edge, with one log line per value, as the
// decoder settings' are.
//
// Not thread-safe: the caller holds the rows mutex (the record is the rows').
class WebSettingsTransfer {
public:
    struct Binding {
        const SettingDecl<WebSettings>* decl = nullptr;
        // What a changed value does in the control (the number at the edge, or the text); null
        // for a setting only the pages read.
        void (*pass)(WebServerControl& control, double value, const std::string& text) = nullptr;
        const char* none = ""; // no pass: why the setting reaches nothing
    };

    WebSettingsTransfer(const WebSettings& settings, WebServerControl& control, ZozuzoriLogger::Logger* logger);

    // Every binding in table order; each declaration appears exactly once.
    static std::span<const Binding> bindings();

    void apply();

private:
    struct Applied {
        bool valid = false;
        double raw = 0.0;
        std::string text;
    };

    const WebSettings& settings_;
    WebServerControl& control_;
    ZozuzoriLogger::Logger* logger_;
    std::vector<Applied> applied_; // per declaration, in table order
};
