#include "app/SettingsTransfer.h"

#include "app/DecoderChainControl.h"
#include "app/StreamNotifySettings.h"
#include "foundation/InstanceConfig.h"
#include "foundation/Logger.h"
#include "monitor/MonitoringSettings.h"
#include "monitor/TestSignalSettings.h"
#include "mpx/MpxSettings.h"
#include "playout/BackupSettings.h"
#include "playout/SoundcardOutputSettings.h"
#include "rds/RdsAfText.h"
#include "rds/RdsEncoder.h"
#include "reception/StreamKeyTexts.h"
#include "settings/DecoderSettingTable.h"
#include "tables/ParamIds.h"
#include "web/WebServerControl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

using ZozuzoriLogger::LOG_ERROR;
using ZozuzoriLogger::LOG_WARNING;

namespace {

using S = DecoderSettings;
using Target = SettingsTransfer::Target;

// What a binding does with a changed value (the number at the edge, or the text).
using Pass = void (*)(const TransferTargets&, int slot, double value, std::string_view text);

struct Entry {
    const DecoderSettingDecl* decl;
    Target target;
    Pass pass; // null: passed on by a later step (ports, computed values, the decoder switch)
    const char* none;
};

const void* fieldAddress(const DecoderSettingDecl& decl, S& record)
{
    if (decl.field.boolean != nullptr)
        return decl.field.boolean(record, 0);
    if (decl.field.integer != nullptr)
        return decl.field.integer(record, 0);
    if (decl.field.real != nullptr)
        return decl.field.real(record, 0);
    if (decl.field.text != nullptr)
        return decl.field.text(record, 0).data();
    return nullptr;
}

// The declaration of a record member, found through the declarations' own accessors, so that the
// table below names members and restates nothing of their declarations.
template <typename T> const DecoderSettingDecl* declOf(T S::*member)
{
    static S probe;
    const void* wanted = &(probe.*member);
    for (const DecoderSettingDecl& decl : DecoderSettingTable::all()) {
        if (fieldAddress(decl, probe) == wanted)
            return &decl;
    }
    throw std::logic_error("a transfer binding names a member without a declaration");
}

template <typename T> Entry binding(T S::*member, Target target, Pass pass)
{
    return {declOf(member), target, pass, ""};
}
template <typename T> Entry later(T S::*member, Target target)
{
    return {declOf(member), target, nullptr, ""};
}
template <typename T> Entry none(T S::*member, const char* why)
{
    return {declOf(member), Target::None, nullptr, why};
}

float f(double v)
{
    return static_cast<float>(v);
}
std::int32_t i32(double v)
{
    return static_cast<std::int32_t>(v);
}

// In transfer order: what the monitoring, the backup player and the GPS mode read first, then the
// sound card (after the GPS mode, so that a sink built for it is built in the right mode), the
// output, the RDS override and the test tone; ports, computed values and the switch follow.
const std::vector<Entry>& entries()
{
    static const std::vector<Entry> table = {
        binding(&S::demodOn, Target::Monitoring,
            [](const TransferTargets& t, int, double v, std::string_view) { t.monitoring->demodulateOutput = v != 0; }),
        binding(&S::deemphasis, Target::Monitoring,
            [](const TransferTargets& t, int, double v, std::string_view) { t.monitoring->deemphasis = i32(v); }),
        binding(&S::demodDevice, Target::Monitoring,
            [](const TransferTargets& t, int, double v, std::string_view) { t.monitoring->device = i32(v); }),
        binding(&S::demodVolume, Target::Monitoring,
            [](const TransferTargets& t, int, double v, std::string_view) { t.monitoring->volume = f(v); }),
        binding(&S::backupRewindHours, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) {
                // Whole seconds, rounded in single precision as the player's clock counts them.
                t.backup->rewindSeconds = static_cast<std::int32_t>(f(v) * 3600.0f + 0.5f);
            }),
        binding(&S::notifyNoStream, Target::Notify,
            [](const TransferTargets& t, int, double v, std::string_view) { t.notify->noStream = v != 0; }),
        binding(&S::notifyStreamOk, Target::Notify,
            [](const TransferTargets& t, int, double v, std::string_view) { t.notify->streamOk = v != 0; }),
        binding(&S::gpsEnabled, Target::Gps,
            [](const TransferTargets& t, int, double v, std::string_view) { t.config->gpsEnabled = v != 0; }),
        binding(&S::gpsDeviceName, Target::Gps,
            [](const TransferTargets& t, int, double, std::string_view text) { t.config->setGpsDeviceName(text); }),
        binding(&S::gpsDeviceSelection, Target::Gps,
            [](const TransferTargets& t, int, double v, std::string_view) { t.config->gpsSourceSelection = i32(v); }),
        binding(&S::gpsBaudrate, Target::Gps,
            [](const TransferTargets& t, int, double v, std::string_view) { t.config->gpsBaudRate = i32(v); }),
        binding(&S::measureLoopbackDelay, Target::Gps,
            [](const TransferTargets& t, int, double v, std::string_view) {
                const std::int32_t channel = v != 0 ? 1 : -1;
                t.config->loopbackInputChannel = channel;
                t.config->loopbackReferenceOutput = channel;
            }),
        binding(&S::gpsClockOffset, Target::Gps,
            [](const TransferTargets& t, int, double v, std::string_view) { t.config->gpsClockOffset = f(v); }),
        binding(&S::soundcardIndex, Target::Soundcard,
            [](const TransferTargets& t, int, double v, std::string_view) { t.chain->setSoundcardIndex(i32(v)); }),
        binding(&S::delay, Target::Delay,
            [](const TransferTargets& t, int, double v, std::string_view) { t.mpx->bufferSeconds = f(v); }),
        binding(&S::gpsPreciseDelay, Target::Gps,
            [](const TransferTargets& t, int, double v, std::string_view) { t.config->gpsPreciseDelay = f(v); }),
        binding(&S::tiltOn, Target::Output,
            [](const TransferTargets& t, int, double v, std::string_view) { t.output->outputTiltOn = v != 0; }),
        binding(&S::tiltRc, Target::Output,
            [](const TransferTargets& t, int, double v, std::string_view) { t.output->outputTiltRc = f(v); }),
        binding(&S::highTiltOn, Target::Mpx,
            [](const TransferTargets& t, int, double v, std::string_view) { t.mpx->highTiltOn = v != 0; }),
        binding(&S::highTiltRc, Target::Mpx,
            [](const TransferTargets& t, int, double v, std::string_view) { t.mpx->highTiltRc = f(v); }),
        binding(&S::outputVolume, Target::Output,
            [](const TransferTargets& t, int, double v, std::string_view) { t.output->outputVolume = f(v); }),
        binding(&S::backupTimeout, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) {
                t.backup->timeoutSeconds = static_cast<std::int32_t>(f(v)); // whole seconds, truncated
            }),
        binding(&S::backupFile, Target::Backup,
            [](const TransferTargets& t, int, double, std::string_view text) { t.backup->setPath(text); }),
        later(&S::rdsOverrideOn, Target::RdsOverride),
        later(&S::rdsOverrideMode, Target::RdsOverride),
        binding(&S::rdsLevel, Target::RdsOverride,
            [](const TransferTargets& t, int, double v, std::string_view) { t.mpx->rdsOverrideLevel = f(v) / 100.0f; }),
        later(&S::backupOn, Target::Backup),
        binding(&S::backupForced, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) { t.backup->force = v != 0; }),
        binding(&S::backupShortDrops, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) { t.backup->dropoutRuleOn = v != 0; }),
        binding(&S::dropoutMeasureTime, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) { t.backup->measureSeconds = f(v); }),
        binding(&S::dropoutOnAbove, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) { t.backup->onFraction = f(v); }),
        binding(&S::dropoutOffBelow, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) { t.backup->offFraction = f(v); }),
        binding(&S::dropoutMinimumSeconds, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) { t.backup->minimumDropoutSeconds = f(v); }),
        binding(&S::dropoutMinimumCount, Target::Backup,
            [](const TransferTargets& t, int, double v, std::string_view) { t.backup->minimumDropouts = f(v); }),
        later(&S::portCount, Target::Ports),
        later(&S::port, Target::Ports),
        later(&S::portPriority, Target::Ports),
        later(&S::multicastAddress, Target::Ports),
        later(&S::multicastInterface, Target::Ports),
        none(&S::multicastNic, "the pages turn the adapter choice into the adapter address"),
        binding(&S::testToneOn, Target::Output,
            [](const TransferTargets& t, int, double v, std::string_view) { t.output->testToneOn = v != 0; }),
        binding(&S::testSignal, Target::TestSignal,
            [](const TransferTargets& t, int, double v, std::string_view) { t.testSignal->signal = i32(v); }),
        binding(&S::testToneFrequency, Target::TestSignal,
            [](const TransferTargets& t, int, double v, std::string_view) { t.testSignal->frequency_hz = f(v); }),
        later(&S::protectStream, Target::StreamKeys),
        binding(&S::activeKey, Target::StreamKeys,
            [](const TransferTargets& t, int, double, std::string_view text) {
                // Every key the operator or the settings set becomes the second key: the receiver
                // makes it the key in use once the sender's datagrams verify with it, so a key
                // change never drops the stream that is playing.
                t.keys->setKeyText(2, text);
            }),
        later(&S::keyAvailable, Target::StreamKeys),
        none(&S::newPassword, "entry only: the password button derives the active key from it"),
        none(&S::newKey, "entry only: the activate button checks it and makes it the active key"),
        none(&S::description, "shown by the pages only"),
        later(&S::enabled, Target::Decoder),
    };
    return table;
}

template <typename R> std::string keyName(const SettingDecl<R>& decl, int slot)
{
    std::string name = Settings::longNameOf(decl, slot);
    if (name.empty())
        name = Settings::shortKeyOf(decl, slot);
    if (name.empty())
        name = "setting " + std::to_string(Settings::idOf(decl, slot));
    return name;
}

bool isText(const DecoderSettingDecl& decl)
{
    return decl.type == SettingType::Text;
}

// The clamped value of a number that is a value of the setting's type but out of its range.
template <typename R> double clampToRange(const SettingDecl<R>& decl, double value)
{
    if (decl.type == SettingType::Bool)
        return value != 0 ? 1.0 : 0.0;
    if (decl.type == SettingType::Choice && !decl.acceptUnlisted)
        return value; // a strict list has no range: checked by inRange
    return std::clamp(value, decl.minimum, decl.maximum);
}

// The setting's number at the edge: clamped into its range, or the declared default for what is
// no value of the setting. Logged once per value: the same out-of-range value at every later call
// (`reported`) says nothing new.
template <typename R>
double edgeValue(const SettingDecl<R>& decl, int slot, double raw, bool reported, ZozuzoriLogger::Logger* logger)
{
    double value = raw;
    const char* problem = nullptr;
    if (!std::isfinite(raw)) {
        value = Settings::defaultNumber(decl);
        problem = "is not a number";
    } else if (!Settings::inRange(decl, raw)) {
        value = clampToRange(decl, raw);
        if (!Settings::inRange(decl, value)) {
            value = Settings::defaultNumber(decl);
            problem = "is not an option";
        } else {
            problem = "is out of range";
        }
    }
    if (problem != nullptr && !reported && logger != nullptr) {
        logger->log(LOG_WARNING, "Setting \"{}\" value {} {}: {} is applied", keyName(decl, slot), raw, problem, value);
    }
    return value;
}

// The same number as before, a not-a-number included.
bool sameNumber(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// A test tone setting waits while the tone is off, so that switching it on passes both at once.
bool waitsForTestTone(const DecoderSettingDecl& decl)
{
    static const DecoderSettingDecl* signal = declOf(&S::testSignal);
    static const DecoderSettingDecl* frequency = declOf(&S::testToneFrequency);
    return &decl == signal || &decl == frequency;
}

} // namespace

struct SettingsTransfer::Context { };

SettingsTransfer::SettingsTransfer(DecoderSettings& settings, TransferTargets targets, ZozuzoriLogger::Logger* logger)
    : settings_(settings)
    , targets_(targets)
    , logger_(logger)
{
    std::size_t count = 0;
    for (const DecoderSettingDecl& decl : DecoderSettingTable::all()) {
        firstSlot_.push_back(count);
        count += static_cast<std::size_t>(decl.slots);
    }
    applied_.resize(count);
    bindings(); // every member resolves, or the program stops here rather than at the first change
}

std::span<const SettingsTransfer::Binding> SettingsTransfer::bindings()
{
    static const std::vector<Binding> list = [] {
        std::vector<Binding> out;
        for (const Entry& e : entries())
            out.push_back({e.decl, e.target, e.none});
        return out;
    }();
    return list;
}

SettingsTransfer::Applied& SettingsTransfer::appliedOf(const DecoderSettingDecl& decl, int slot)
{
    const auto all = DecoderSettingTable::all();
    const auto index = static_cast<std::size_t>(&decl - all.data());
    return applied_.at(firstSlot_.at(index) + static_cast<std::size_t>(slot));
}

void SettingsTransfer::forget()
{
    for (Applied& a : applied_)
        a = Applied{};
    cardPassed_ = false;
    backupActive_ = -1;
    rdsMode_ = -1;
    protection_ = -1;
}

double SettingsTransfer::edgeNumber(const DecoderSettingDecl& decl, int slot, Applied& applied)
{
    const double raw = Settings::number(decl, settings_, slot);
    const bool sameRaw = applied.valid && sameNumber(raw, applied.raw);
    return edgeValue(decl, slot, raw, sameRaw, logger_);
}

double SettingsTransfer::currentNumber(const DecoderSettingDecl& decl, int slot)
{
    Applied& a = appliedOf(decl, slot);
    const double raw = Settings::number(decl, settings_, slot);
    if (a.valid && sameNumber(raw, a.raw))
        return a.value;
    const double value = edgeNumber(decl, slot, a);
    a.valid = true;
    a.raw = raw;
    a.value = value;
    return value;
}

void SettingsTransfer::passBinding(const Binding& binding)
{
    const Entry& entry = entries()[static_cast<std::size_t>(&binding - bindings().data())];
    if (entry.pass == nullptr)
        return;
    const DecoderSettingDecl& decl = *binding.decl;
    if (waitsForTestTone(decl) && !settings_.testToneOn)
        return;
    for (int slot = 0; slot < decl.slots; ++slot) {
        Applied& a = appliedOf(decl, slot);
        if (isText(decl)) {
            const std::string text = Settings::text(decl, settings_, slot);
            if (a.valid && text == a.text)
                continue;
            a.valid = true;
            a.text = text;
            entry.pass(targets_, slot, 0.0, a.text);
            continue;
        }
        const double raw = Settings::number(decl, settings_, slot);
        if (a.valid && sameNumber(raw, a.raw))
            continue;
        const double value = edgeNumber(decl, slot, a);
        a.valid = true;
        a.raw = raw;
        a.value = value;
        entry.pass(targets_, slot, value, {});
        if (binding.target == Target::Soundcard) {
            cardPassed_ = true;
            cardApplied_ = static_cast<std::int32_t>(value);
        }
        // A new GPS mode needs a sink of its kind: rebuilt on the card passed on last. Before any
        // card was passed on, the sound-card binding builds the sink in the new mode anyway, and so
        // it does when the card changes in this same transfer: judged on the card that goes, GPS
        // mode would be built there, or refused there, for nothing.
        static const DecoderSettingDecl* gpsMode = declOf(&S::gpsEnabled);
        static const DecoderSettingDecl* card = declOf(&S::soundcardIndex);
        if (&decl == gpsMode && cardPassed_) {
            const Applied& cardApplied = appliedOf(*card, 0);
            const bool cardChanges
                = !cardApplied.valid || !sameNumber(Settings::number(*card, settings_, 0), cardApplied.raw);
            if (!cardChanges)
                targets_.chain->setSoundcardIndex(cardApplied_);
        }
    }
}

void SettingsTransfer::dropDestination(PortSlot& slot)
{
    if (slot.destination >= 0)
        targets_.chain->eraseDestination(slot.destination);
    slot = PortSlot{};
}

void SettingsTransfer::followMovedPorts(int count)
{
    static const DecoderSettingDecl* portDecl = declOf(&S::port);
    // A destination a receiver stop dropped is forgotten; it is made again below.
    for (PortSlot& slot : ports_) {
        if (slot.destination >= 0 && !targets_.chain->hasDestination(slot.destination))
            slot = PortSlot{};
    }
    const PortSlots before = ports_;
    std::array<bool, DecoderSettings::portSlots> taken{};
    std::array<bool, DecoderSettings::portSlots> placed{};
    auto place = [&](int n, int from) {
        ports_[static_cast<std::size_t>(n)] = before[static_cast<std::size_t>(from)];
        taken[static_cast<std::size_t>(from)] = true;
        placed[static_cast<std::size_t>(n)] = true;
    };
    // A slot keeps the destination that listens on its port, its own first, else another slot's.
    for (int pass = 0; pass < 2; ++pass) {
        for (int n = 0; n < count; ++n) {
            if (placed[static_cast<std::size_t>(n)])
                continue;
            const auto port = static_cast<std::int32_t>(currentNumber(*portDecl, n));
            for (int m = 0; m < DecoderSettings::portSlots; ++m) {
                const PortSlot& old = before[static_cast<std::size_t>(m)];
                if ((pass == 0) == (m == n) && !taken[static_cast<std::size_t>(m)] && old.destination >= 0
                    && old.appliedPort == port) {
                    place(n, m);
                    break;
                }
            }
        }
    }
    // The rest stay in their slots below the count, to be given their new port; the others close
    // now, before any of them is given a port another one may still hold.
    for (int m = 0; m < DecoderSettings::portSlots; ++m) {
        const auto k = static_cast<std::size_t>(m);
        if (taken[k] || before[k].destination < 0)
            continue;
        if (m < count && !placed[k]) {
            place(m, m);
        } else {
            PortSlot gone = before[k];
            dropDestination(gone);
        }
    }
    for (int n = 0; n < DecoderSettings::portSlots; ++n) {
        if (!placed[static_cast<std::size_t>(n)])
            ports_[static_cast<std::size_t>(n)] = PortSlot{};
    }
}

void SettingsTransfer::passPorts()
{
    static const DecoderSettingDecl* countDecl = declOf(&S::portCount);
    static const DecoderSettingDecl* portDecl = declOf(&S::port);
    static const DecoderSettingDecl* priorityDecl = declOf(&S::portPriority);
    static const DecoderSettingDecl* addressDecl = declOf(&S::multicastAddress);
    static const DecoderSettingDecl* adapterDecl = declOf(&S::multicastInterface);

    const auto count = static_cast<int>(currentNumber(*countDecl, 0));

    followMovedPorts(count);
    PortSlots& slots = ports_;
    for (int n = 0; n < DecoderSettings::portSlots; ++n) {
        PortSlot& slot = slots[static_cast<std::size_t>(n)];
        if (n >= count) {
            dropDestination(slot); // the port list shrank
            continue;
        }
        // A destination a receiver stop dropped (the controller's thread stops the receiver some
        // time after a switch-off) is made again, as is the one of a port that had none.
        if (slot.destination >= 0 && !targets_.chain->hasDestination(slot.destination))
            slot = PortSlot{};
        if (settings_.enabled && slot.destination < 0) {
            slot = PortSlot{};
            slot.destination = targets_.chain->addDestination();
            slot.appliedPriority = 0;
            // A new destination listens on its port at once; its group and priority follow.
            const auto port = static_cast<std::int32_t>(currentNumber(*portDecl, n));
            if (slot.destination >= 0 && targets_.chain->setDestinationPort(slot.destination, port))
                slot.appliedPort = port;
        }
        if (slot.destination < 0)
            continue; // passed on once the port has a destination

        const std::string address = Settings::text(*addressDecl, settings_, n);
        const std::string adapter = Settings::text(*adapterDecl, settings_, n);
        if (address != slot.appliedAddress || adapter != slot.appliedAdapter) {
            slot.appliedAddress = address;
            slot.appliedAdapter = adapter;
            if (!targets_.chain->subscribeMulticast(slot.destination, address, adapter) && logger_ != nullptr)
                logger_->log(LOG_ERROR, "Port {} could not join the multicast group \"{}\" on adapter \"{}\"", n + 1,
                    address, adapter.empty() ? "any" : adapter);
        }
        const auto port = static_cast<std::int32_t>(currentNumber(*portDecl, n));
        if (port != slot.appliedPort) {
            slot.appliedPort = port;
            if (!targets_.chain->setDestinationPort(slot.destination, port) && logger_ != nullptr)
                logger_->log(
                    LOG_ERROR, "Attempted to change listening port of non-existing destination {}", slot.destination);
        }
        const auto priority = static_cast<std::int32_t>(currentNumber(*priorityDecl, n));
        if (priority != slot.appliedPriority) {
            slot.appliedPriority = priority;
            if (!targets_.chain->setDestinationPriority(slot.destination, priority) && logger_ != nullptr)
                logger_->log(
                    LOG_ERROR, "Attempted to change listening port of non-existing destination {}", slot.destination);
        }
    }
}

void SettingsTransfer::passComputed()
{
    // The backup player counts as on only with a timeout above 0 and a file to play.
    const DecoderSettingDecl& timeout = *declOf(&S::backupTimeout);
    const Applied& timeoutApplied = appliedOf(timeout, 0);
    const Applied& fileApplied = appliedOf(*declOf(&S::backupFile), 0);
    const bool backupActive = settings_.backupOn && timeoutApplied.valid && timeoutApplied.value > 0.0
        && fileApplied.valid && !fileApplied.text.empty();
    if (static_cast<int>(backupActive) != backupActive_) {
        backupActive_ = backupActive;
        targets_.backup->enabled = backupActive;
    }

    const std::int32_t mode
        = settings_.rdsOverrideOn ? static_cast<std::int32_t>(currentNumber(*declOf(&S::rdsOverrideMode), 0)) : 0;
    if (mode != rdsMode_) {
        rdsMode_ = mode;
        targets_.mpx->rdsOverrideMode = mode;
    }

    // Whether a key is present is rewritten at every call: the receiver may have promoted the
    // second key, and the pages show the flag.
    const StreamKeyTexts::Snapshot keys = targets_.keys->snapshot();
    settings_.keyAvailable = !keys.first.empty() || !keys.second.empty();
    // Protection follows its switch alone: with the switch on and no key the receiver drops every
    // datagram and says so, rather than playing whatever arrives unprotected.
    const bool protection = settings_.protectStream;
    if (static_cast<int>(protection) != protection_) {
        protection_ = protection;
        targets_.keys->protectionEnabled = protection;
    }
}

void SettingsTransfer::passDecoderSwitch()
{
    const bool enabled = settings_.enabled;
    Applied& a = appliedOf(*declOf(&S::enabled), 0);
    if (a.valid && (a.value != 0) == enabled)
        return;
    a.valid = true;
    a.raw = a.value = enabled ? 1.0 : 0.0;
    decoderOn_ = enabled;
    targets_.chain->requestEnabled(enabled);
    if (enabled)
        return;
    // Off: the ports are given up here rather than left to the receiver's stop, which runs later
    // on the controller's thread (or never, when an on follows before it wakes). The control
    // blocks keep their values through a stop, so nothing else needs passing on again; the next
    // switch-on opens every port afresh.
    for (PortSlot& slot : ports_)
        dropDestination(slot);
}

void SettingsTransfer::apply()
{
    for (const Binding& binding : bindings())
        passBinding(binding);
    passPorts();
    passComputed();
    passDecoderSwitch();
}

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
using Engine = RdsGroupEngine;
using Rds = RdsSettings;

// A slow labelling code goes to the encoder as its value while its switch is on, else as -1.
std::int32_t codeWhileOn(bool on, std::int32_t value)
{
    return on ? value : -1;
}

// The programme item number: day in bits 15 to 11, hour in 10 to 6, minute in 5 to 0 (IEC 62106),
// -1 while its switch is off.
void passPin(Engine& e, int, const Rds& r)
{
    RdsEngineSteps::setProgrammeItemNumber(e, r.pinOn ? r.pinDay * 2048 + r.pinHour * 64 + r.pinMinute : -1);
}

// What each RDS setting's slot does in the running encoder once the record holds it, by the
// declaration's identifier, in table order.
const std::vector<RdsSettingsTransfer::Binding>& rdsBindings()
{
    static const std::vector<RdsSettingsTransfer::Binding> list = [] {
        using Copy = RdsEncoder::Copy;
        const auto table = RdsSettingTable::all();
        auto declOf = [&](std::int32_t id) {
            const SettingRef<RdsSettings> ref = RdsSettingTable::byId(id);
            if (!ref || ref.slot != 0)
                throw std::logic_error("RDS settings transfer: no declaration " + std::to_string(id));
            return ref.decl;
        };
        constexpr int ps = RdsGroupBuilder::programmeServiceName;
        constexpr int rt = RdsGroupBuilder::radioText;
        constexpr int ptyn = RdsGroupBuilder::programmeTypeName;
        std::vector<RdsSettingsTransfer::Binding> out{
            {declOf(PARAM_FM_RDS_PI), Copy{[](Engine& e, int, const Rds& r) { e.settings.pi.store(r.pi, relaxed); }}},
            {declOf(NOSAVEPARAM_RdsPS),
                Copy{[](Engine& e, int, const Rds& r) { RdsEngineSteps::handOverTemplate(e, ps, r.psTemplate); }}},
            {declOf(PARAM_FM_RDS_DecodeLatin), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.convertCharacters.store(r.windows1252Input, relaxed);
             }}},
            {declOf(PARAM_FM_RDS_RadioTextEnabled),
                Copy{[](Engine& e, int, const Rds& r) { e.radioTextEnabled.store(r.radioTextOn, relaxed); }}},
            {declOf(NOSAVEPARAM_RdsRadioText), Copy{[](Engine& e, int, const Rds& r) {
                 RdsEngineSteps::handOverTemplate(e, rt, r.radioTextTemplate);
             }}},
            {declOf(PARAM_FM_RDS_PTY),
                Copy{[](Engine& e, int, const Rds& r) { e.settings.pty.store(r.pty, relaxed); }}},
            {declOf(PARAM_FM_RDS_DynamicPTY),
                Copy{[](Engine& e, int, const Rds& r) { e.settings.diDynamicPty.store(r.dynamicPty, relaxed); }}},
            {declOf(PARAM_FM_RDS_PTYNEnabled),
                Copy{[](Engine& e, int, const Rds& r) { e.ptyNameEnabled.store(r.ptynOn, relaxed); }}},
            {declOf(NOSAVEPARAM_RdsPtynText),
                Copy{[](Engine& e, int, const Rds& r) { RdsEngineSteps::handOverTemplate(e, ptyn, r.ptynTemplate); }}},
            {declOf(PARAM_FM_RDS_TP), Copy{[](Engine& e, int, const Rds& r) { e.settings.tp.store(r.tp, relaxed); }}},
            {declOf(PARAM_FM_RDS_TA),
                Copy{[](Engine& e, int, const Rds& r) { RdsEngineSteps::switchTrafficAnnouncement(e, r.ta); }}},
            // Stored for the pages: the count-down runs whenever TA is switched on.
            {declOf(PARAM_FM_RDS_TA_TIMEOUT_ON),
                Copy{[](Engine& e, int, const Rds& r) { e.taTimeoutOn.store(r.taTimeoutOn, relaxed); }}},
            {declOf(PARAM_FM_RDS_TA_TIMEOUT_VALUE),
                Copy{[](Engine& e, int, const Rds& r) { e.taTimeoutSeconds.store(r.taTimeout, relaxed); }}},
            {declOf(PARAM_FM_RDS_Music),
                Copy{[](Engine& e, int, const Rds& r) { e.settings.music.store(r.music, relaxed); }}},
            {declOf(PARAM_FM_RDS_ArtificialHead), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.diArtificialHead.store(r.artificialHead, relaxed);
             }}},
            {declOf(PARAM_FM_RDS_Compressed),
                Copy{[](Engine& e, int, const Rds& r) { e.settings.diCompressed.store(r.compressed, relaxed); }}},
            {declOf(PARAM_FM_RDS_ClockTimeEnabled),
                Copy{[](Engine& e, int, const Rds& r) { e.clockTimeEnabled.store(r.clockTimeOn, relaxed); }}},
            // The slow labelling codes in their 1A variants: 0 ECC, 3 language, 7 EWS.
            {declOf(PARAM_FM_RDS_ECC_ON), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.slowLabels[0].store(codeWhileOn(r.eccOn, r.ecc), relaxed);
             }}},
            {declOf(PARAM_FM_RDS_ECC), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.slowLabels[0].store(codeWhileOn(r.eccOn, r.ecc), relaxed);
             }}},
            {declOf(PARAM_FM_RDS_LAN_ON), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.slowLabels[3].store(codeWhileOn(r.languageOn, r.language), relaxed);
             }}},
            {declOf(PARAM_FM_RDS_LAN), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.slowLabels[3].store(codeWhileOn(r.languageOn, r.language), relaxed);
             }}},
            {declOf(PARAM_FM_RDS_EWS_ON), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.slowLabels[7].store(codeWhileOn(r.ewsOn, r.ews), relaxed);
             }}},
            {declOf(PARAM_FM_RDS_EWS), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.slowLabels[7].store(codeWhileOn(r.ewsOn, r.ews), relaxed);
             }}},
            {declOf(PARAM_FM_RDS_PIN_ON), Copy{passPin}},
            {declOf(PARAM_FM_RDS_PIN_DAY), Copy{passPin}},
            {declOf(PARAM_FM_RDS_PIN_HOUR), Copy{passPin}},
            {declOf(PARAM_FM_RDS_PIN_MINUTE), Copy{passPin}},
            {declOf(PARAM_FM_RDS_GS_ON),
                Copy{[](Engine& e, int, const Rds& r) { e.sequenceEnabled.store(r.groupSequenceOn, relaxed); }}},
            {declOf(PARAM_FM_RDS_GS), Copy{[](Engine& e, int, const Rds& r) { e.setGroupSequence(r.groupSequence); }}},
            {declOf(PARAM_FM_RDS_EXGS),
                Copy{[](Engine& e, int, const Rds& r) { e.setExtendedGroupSequence(r.extendedGroupSequence); }}},
            {declOf(PARAM_FM_RDS_AFAB),
                Copy{[](Engine& e, int, const Rds& r) { e.settings.afMethod.store(r.afMethod, relaxed); }}},
            {declOf(PARAM_FM_RDS_AltFreq1),
                Copy{[](Engine& e, int i, const Rds& r) { e.settings.afCodes[i].store(r.afListA[i], relaxed); }}},
            {declOf(PARAM_FM_RDS_AFB_TUNINGFREQ), Copy{[](Engine& e, int, const Rds& r) {
                 e.settings.afTuning[0].store(r.afBTuningFrequency, relaxed);
             }}},
            {declOf(PARAM_RDS_AFB_SAME_875), Copy{[](Engine& e, int k, const Rds& r) {
                 e.settings.afSame[0][k].store(r.afBFlags[0][k] ? 1 : 0, relaxed);
             }}},
            {declOf(PARAM_RDS_AFB_LOCAL_875), Copy{[](Engine& e, int k, const Rds& r) {
                 e.settings.afRegional[0][k].store(r.afBFlags[1][k] ? 1 : 0, relaxed);
             }}},
            {declOf(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0),
                Copy{[](Engine& e, int n, const Rds& r) { RdsEngineSteps::readAfBText(e, n, 0, r.afBTexts[n][0]); }}},
            {declOf(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0),
                Copy{[](Engine& e, int n, const Rds& r) { RdsEngineSteps::readAfBText(e, n, 1, r.afBTexts[n][1]); }}},
            {declOf(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0),
                Copy{[](Engine& e, int n, const Rds& r) { RdsEngineSteps::readAfBText(e, n, 2, r.afBTexts[n][2]); }}},
            {declOf(PARAM_UECP_EonPsnSelection_on),
                Copy{[](Engine& e, int, const Rds& r) { e.settings.eonEnabled.store(r.eonOn, relaxed); }}},
            {declOf(PARAM_UECP_EonFilterOnPSN),
                Copy{[](Engine& e, int, const Rds& r) { e.slotTable().setFilterByPsn(r.eonFilterPsn); }}},
            {declOf(PARAM_LISTMANAGER_EON), nullptr, "the count of the pages' EON list"},
            {declOf(PARAM_UECP_EonOn_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setEntryEnabled(n, r.eon[n].enabled); }}},
            // Before the entry's other settings: a move rewrites both slots from the record.
            {declOf(PARAM_UECP_EonPsnSelection_S000),
                Copy{[](Engine& e, int n, const Rds& r) { RdsEngineSteps::moveEonEntry(e, r, n); }}},
            {declOf(PARAM_UECP_EonPsnPi_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setPi(0, n, r.eon[n].pi); }}},
            {declOf(PARAM_UECP_EonPsnPs_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setName(0, n, r.eon[n].ps); }}},
            {declOf(PARAM_UECP_EonPsnPty_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setPty(0, n, r.eon[n].pty); }}},
            {declOf(PARAM_PSN_SendPIN_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setPinOn(n, r.eon[n].sendPin); }}},
            {declOf(PARAM_UECP_EonPsnPin_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setPin(0, n, r.eon[n].pin); }}},
            {declOf(PARAM_UECP_EonPsnTp_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setTp(0, n, r.eon[n].tp); }}},
            {declOf(PARAM_UECP_EonPsnTa_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setTa(0, n, r.eon[n].ta); }}},
            {declOf(PARAM_PSN_SendLinkage_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setSendLinkage(n, r.eon[n].sendLinkage); }}},
            {declOf(PARAM_UECP_EonPsnLink_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setLinkage(0, n, r.eon[n].linkage); }}},
            {declOf(PARAM_UECP_EonPsnAf_S000), Copy{[](Engine& e, int n, const Rds& r) {
                 RdsAfText::parseEonList(r.eon[n].afText, e.slotTable(), n);
             }}},
            {declOf(PARAM_PSN_SendBurst14B_S000),
                Copy{[](Engine& e, int n, const Rds& r) { e.slotTable().setBurstOn(n, r.eon[n].burst14B); }}},
        };
        if (out.size() != table.size())
            throw std::logic_error("RDS settings transfer: a declaration without its binding");
        return out;
    }();
    return list;
}

} // namespace

RdsSettingsTransfer::RdsSettingsTransfer(const RdsSettings& settings, RdsEncoder& encoder)
    : settings_(settings)
    , encoder_(encoder)
{
    std::size_t count = 0;
    for (const Binding& b : bindings())
        count += static_cast<std::size_t>(b.decl->slots);
    applied_.resize(count);
}

std::span<const RdsSettingsTransfer::Binding> RdsSettingsTransfer::bindings()
{
    return rdsBindings();
}

void RdsSettingsTransfer::apply()
{
    // Nothing was passed on yet while the texts are empty: no setting's file text is.
    std::size_t i = 0;
    for (const Binding& b : bindings()) {
        for (int slot = 0; slot < b.decl->slots; ++slot, ++i) {
            std::string now = Settings::formatText(*b.decl, settings_, slot);
            if (now == applied_[i])
                continue;
            encoder_.take(*b.decl, slot, settings_, b.copy);
            applied_[i] = std::move(now);
        }
    }
}

namespace {

// What each web setting does in the web server's control, by the declaration's identifier, in
// table order.
const std::vector<WebSettingsTransfer::Binding>& webBindings()
{
    static const std::vector<WebSettingsTransfer::Binding> list = [] {
        using Binding = WebSettingsTransfer::Binding;
        auto declOf = [](std::int32_t id) {
            const SettingRef<WebSettings> ref = WebSettingTable::byId(id);
            if (!ref || ref.slot != 0)
                throw std::logic_error("Web settings transfer: no declaration " + std::to_string(id));
            return ref.decl;
        };
        std::vector<Binding> out{
            {declOf(PARAM_WebserverEnable),
                [](WebServerControl& c, double on, const std::string&) { c.enabled.store(on != 0.0); }},
            // A TCP port, within its declared range at the edge.
            {declOf(PARAM_WebserverPort),
                [](WebServerControl& c, double port, const std::string&) {
                    c.port.store(static_cast<std::uint16_t>(port));
                }},
            {declOf(PARAM_WebServer_Whitelist),
                [](WebServerControl& c, double, const std::string& text) { c.setWhitelist(text); }},
            {declOf(PARAM_WebServer_Whitelist2),
                [](WebServerControl& c, double, const std::string& text) { c.setHostNames(text); }},
            {declOf(PARAM_WebServer_LowBandwidth), nullptr,
                "read by the pages: the display rows are inactive while it is on"},
        };
        if (out.size() != WebSettingTable::all().size())
            throw std::logic_error("Web settings transfer: a declaration without its binding");
        return out;
    }();
    return list;
}

} // namespace

WebSettingsTransfer::WebSettingsTransfer(
    const WebSettings& settings, WebServerControl& control, ZozuzoriLogger::Logger* logger)
    : settings_(settings)
    , control_(control)
    , logger_(logger)
    , applied_(bindings().size())
{
}

std::span<const WebSettingsTransfer::Binding> WebSettingsTransfer::bindings()
{
    return webBindings();
}

void WebSettingsTransfer::apply()
{
    std::size_t i = 0;
    for (const Binding& b : bindings()) {
        Applied& a = applied_[i++];
        if (b.pass == nullptr)
            continue;
        const SettingDecl<WebSettings>& decl = *b.decl;
        if (decl.type == SettingType::Text) {
            std::string text = Settings::text(decl, settings_, 0);
            if (a.valid && text == a.text)
                continue;
            a.valid = true;
            a.text = std::move(text);
            b.pass(control_, 0.0, a.text);
            continue;
        }
        const double raw = Settings::number(decl, settings_, 0);
        if (a.valid && sameNumber(raw, a.raw))
            continue;
        const double value = edgeValue(decl, 0, raw, false, logger_);
        a.valid = true;
        a.raw = raw;
        b.pass(control_, value, {});
    }
}
