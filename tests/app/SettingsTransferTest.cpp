// The settings transfers as tables over every declared decoder, RDS and web setting: each has a
// default within its range, survives the settings file, has exactly one binding, and a changed
// value reaches the control block its binding names (clamped at the edge, with one log line naming
// key and value).

#include "app/SettingsTransfer.h"
#include "app/DecoderChainControl.h"
#include "app/StreamNotifySettings.h"
#include "foundation/InstanceConfig.h"
#include "monitor/MonitoringSettings.h"
#include "monitor/TestSignalSettings.h"
#include "mpx/MpxSettings.h"
#include "playout/BackupSettings.h"
#include "playout/SoundcardOutputSettings.h"
#include "rds/RdsEncoder.h"
#include "rds/RdsSettingTable.h"
#include "reception/StreamKeyTexts.h"
#include "settings/DecoderSettingTable.h"
#include "tables/ParamIds.h"
#include "tests/support/CapturingLogSink.h"
#include "web/WebServerControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

using S = DecoderSettings;

// The chain's operations, recorded: destinations with what they were given.
class FakeChain final : public DecoderChainControl {
public:
    // The port starts at -1 so that a destination that was added but never given a port can be
    // told from one listening somewhere. reopens counts the accepted port calls, the first opening
    // included.
    struct Destination {
        std::int32_t port = -1;
        std::int32_t priority = 0;
        std::string group;
        std::string adapter;
        int reopens = 0;
    };

    // Keeps the last card and logs the call. The suffix " gps" is read from the config at the
    // moment of the call, so "card 3 gps" proves that the GPS flag was already written when the
    // card was passed on.
    void setSoundcardIndex(std::int32_t device) override
    {
        card = device;
        calls.push_back("card " + std::to_string(device) + (config != nullptr && config->gpsEnabled ? " gps" : ""));
    }
    void requestEnabled(bool on) override
    {
        enabled = on;
        calls.push_back(on ? "on" : "off");
    }
    // Ids count up from 0 and are not reused, not even after dropAll. A test can therefore tell a
    // destination that was kept from one that was closed and made again.
    std::int32_t addDestination() override
    {
        destinations[next] = Destination{};
        calls.push_back("add " + std::to_string(next));
        return next++;
    }
    // The call is logged even for an id that is not in the map; the result says whether something
    // was removed.
    bool eraseDestination(std::int32_t id) override
    {
        calls.push_back("erase " + std::to_string(id));
        return destinations.erase(id) != 0;
    }
    // Logs the request before the lookup, so a call with a stale id still shows in the list. Each
    // accepted call counts as a reopening, even with the port it already had, which is how
    // needless reopenings become visible.
    bool setDestinationPort(std::int32_t id, std::int32_t port) override
    {
        calls.push_back("port " + std::to_string(id) + " " + std::to_string(port));
        auto it = destinations.find(id);
        if (it == destinations.end())
            return false;
        it->second.port = port;
        ++it->second.reopens;
        return true;
    }
    // Priorities leave no entry in the call list, so tests that compare the exact list do not see
    // them. They are read from the destination instead.
    bool setDestinationPriority(std::int32_t id, std::int32_t priority) override
    {
        auto it = destinations.find(id);
        if (it == destinations.end())
            return false;
        it->second.priority = priority;
        return true;
    }
    // Only the id and the group go into the call list; the adapter is found in the destination
    // alone.
    bool subscribeMulticast(std::int32_t id, std::string_view group, std::string_view adapter) override
    {
        calls.push_back("join " + std::to_string(id) + " " + std::string(group));
        auto it = destinations.find(id);
        if (it == destinations.end())
            return false;
        it->second.group = group;
        it->second.adapter = adapter;
        return true;
    }
    // Answers from the map, so after dropAll it denies ids that the transfer still keeps in its
    // port slots.
    bool hasDestination(std::int32_t id) override { return destinations.count(id) != 0; }

    // The receiver's stop: every destination goes.
    void dropAll() { destinations.clear(); }

    // Hands out the calls made since the last take and leaves the list empty, so each comparison
    // covers just the step before it.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    // Null until Rig sets it; setSoundcardIndex checks for that before it reads the GPS flag.
    const ZozuzoriInstanceConfig* config = nullptr;
    std::map<std::int32_t, Destination> destinations;
    std::int32_t next = 0;
    std::int32_t card = -100;
    bool enabled = false;
    std::vector<std::string> calls;
};

// An instance whose log lines a test reads back.
struct LoggedInstance {
    // The capture is attached in the base's constructor, before the members of a derived rig
    // exist, so lines written while a transfer is being built are caught too.
    LoggedInstance() { capture = zoztest::attachCapture(config.logger); }
    // Runs after the members of a derived rig are gone. After a call to logged this is a second
    // shutdown of the same logger.
    ~LoggedInstance() { config.logger.shutdown(); }
    // A rig hands out pointers to its own members; a copy would go on pointing into the first
    // object.
    LoggedInstance(const LoggedInstance&) = delete;
    LoggedInstance& operator=(const LoggedInstance&) = delete;

    // Returns the captured messages that contain the given part. It shuts the logger down to get
    // them, so call it once, after the last transfer whose lines matter; further searches go
    // straight to the capture.
    std::vector<std::string> logged(const std::string& part)
    {
        config.logger.shutdown(); // drains the queue into the capture
        return capture->messagesContaining(part);
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
};

// One settings record, every block the transfer writes to and the fake chain, all with their start
// values. Tests change the record, call apply and then look at the blocks.
struct Rig : LoggedInstance {
    Rig()
    {
        // Without this the chain could not add " gps" to its card entries, and the GPS tests would
        // compare against the wrong text.
        chain.config = &config;
        TransferTargets t;
        t.config = &config;
        t.mpx = &mpx;
        t.output = &output;
        t.backup = &backup;
        t.monitoring = &monitoring;
        t.testSignal = &testSignal;
        t.keys = &keys;
        t.notify = &notify;
        t.chain = &chain;
        // Built in the constructor's body, when all the members it points to exist. Tests may
        // still change the settings before their first apply.
        transfer = std::make_unique<SettingsTransfer>(settings, t, &config.logger);
    }

    // The destination of port slot n, or null.
    const FakeChain::Destination* destinationOf(int n)
    {
        // A slot without a destination holds -1. The fake's ids start at 0, so the lookup misses
        // and the result is null, the same as for an id the chain has dropped.
        const std::int32_t id = transfer->ports()[static_cast<std::size_t>(n)].destination;
        auto it = chain.destinations.find(id);
        return it == chain.destinations.end() ? nullptr : &it->second;
    }

    DecoderSettings settings;
    MpxSettings mpx;
    SoundcardOutputSettings output;
    BackupSettings backup;
    MonitoringSettings monitoring;
    TestSignalSettings testSignal;
    StreamKeyTexts keys;
    StreamNotifySettings notify;
    FakeChain chain;
    // Declared last so that it is destroyed first, while the settings, the blocks and the chain it
    // points to are still alive.
    std::unique_ptr<SettingsTransfer> transfer;
};

using Observed = std::variant<double, std::string>;

// Where each setting must arrive, stated here apart from the transfer: the control block's value
// in the setting's own unit, with what else must hold for it to be passed on at all.
struct Arrival {
    // Sets the other settings that this one depends on, before the first apply. Without it a gated
    // value would be held back and the test would fail for the wrong reason.
    std::function<void(Rig&, int slot)> prepare; // may be empty
    // Reads the value back from the control block, converted to the setting's unit, so that it can
    // be compared directly with what was written to the record.
    std::function<Observed(Rig&, int slot)> observe;
    // The default 0 demands equality. Fractional settings need some room, because the record holds
    // them as float while the expected value is computed as double.
    double tolerance = 0.0;
};

// Finds the declaration of a member by address: the member's place in a probe record is compared
// with the place each declaration's accessor returns for slot 0. For an array member the address
// of the array is that of its first element, so slotted settings are found as well.
template <typename T> const DecoderSettingDecl* declOf(T S::*member)
{
    // Both addresses must come from the same object, hence one probe for the member and for the
    // accessors.
    static S probe;
    const void* wanted = &(probe.*member);
    for (const DecoderSettingDecl& d : DecoderSettingTable::all()) {
        // A declaration fills in the accessor for its own kind of field, so the first one that is
        // not null is the one to call; text is what remains. Everything becomes a plain pointer so
        // that fields of different types can be compared.
        const void* at = d.field.boolean ? static_cast<const void*>(d.field.boolean(probe, 0))
            : d.field.integer            ? static_cast<const void*>(d.field.integer(probe, 0))
            : d.field.real               ? static_cast<const void*>(d.field.real(probe, 0))
                                         : static_cast<const void*>(d.field.text(probe, 0).data());
        if (at == wanted)
            return &d;
    }
    // A member without a declaration gives null. Its arrival would then be filed under a null key,
    // and no binding's lookup would find it.
    return nullptr;
}

// The double parameter turns switches, integers, floats and atomics into the number alternative of
// Observed, so the comparison does not depend on how a block stores its value.
Observed num(double v)
{
    return v;
}

// Builds the table of arrivals, keyed by declaration. A new decoder setting with a binding that
// reaches something needs a row here, or EveryBindingReachesItsControlBlock stops at it.
std::map<const DecoderSettingDecl*, Arrival> arrivals()
{
    std::map<const DecoderSettingDecl*, Arrival> a;
    a[declOf(&S::demodOn)] = {{}, [](Rig& r, int) { return num(r.monitoring.demodulateOutput); }};
    a[declOf(&S::deemphasis)] = {{}, [](Rig& r, int) { return num(r.monitoring.deemphasis); }};
    a[declOf(&S::demodDevice)] = {{}, [](Rig& r, int) { return num(r.monitoring.device); }};
    a[declOf(&S::demodVolume)] = {{}, [](Rig& r, int) { return num(r.monitoring.volume); }, 1e-6};
    // Whole seconds: within half a second of the hours.
    a[declOf(&S::backupRewindHours)]
        = {{}, [](Rig& r, int) { return num(r.backup.rewindSeconds / 3600.0); }, 0.5 / 3600};
    a[declOf(&S::notifyNoStream)] = {{}, [](Rig& r, int) { return num(r.notify.noStream); }};
    a[declOf(&S::notifyStreamOk)] = {{}, [](Rig& r, int) { return num(r.notify.streamOk); }};
    a[declOf(&S::gpsEnabled)] = {{}, [](Rig& r, int) { return num(r.config.gpsEnabled); }};
    a[declOf(&S::gpsDeviceName)] = {{}, [](Rig& r, int) { return Observed(r.config.gpsDeviceName()); }};
    a[declOf(&S::gpsDeviceSelection)] = {{}, [](Rig& r, int) { return num(r.config.gpsSourceSelection); }};
    a[declOf(&S::gpsBaudrate)] = {{}, [](Rig& r, int) { return num(r.config.gpsBaudRate); }};
    // One switch becomes two channel numbers. It counts as on only when both are 1, so a transfer
    // that wrote just one of them would be seen as off.
    a[declOf(&S::measureLoopbackDelay)] = {{},
        [](Rig& r, int) { return num(r.config.loopbackInputChannel == 1 && r.config.loopbackReferenceOutput == 1); }};
    a[declOf(&S::gpsClockOffset)] = {{}, [](Rig& r, int) { return num(r.config.gpsClockOffset); }, 1e-6};
    a[declOf(&S::soundcardIndex)] = {{}, [](Rig& r, int) { return num(r.chain.card); }};
    a[declOf(&S::delay)] = {{}, [](Rig& r, int) { return num(r.mpx.bufferSeconds); }, 1e-6};
    a[declOf(&S::gpsPreciseDelay)] = {{}, [](Rig& r, int) { return num(r.config.gpsPreciseDelay); }, 1e-9};
    // The two tilt corrections go to different blocks: this one to the sound card output, the high
    // one below to the MPX settings.
    a[declOf(&S::tiltOn)] = {{}, [](Rig& r, int) { return num(r.output.outputTiltOn); }};
    a[declOf(&S::tiltRc)] = {{}, [](Rig& r, int) { return num(r.output.outputTiltRc); }, 1e-6};
    a[declOf(&S::highTiltOn)] = {{}, [](Rig& r, int) { return num(r.mpx.highTiltOn); }};
    a[declOf(&S::highTiltRc)] = {{}, [](Rig& r, int) { return num(r.mpx.highTiltRc); }, 1e-6};
    a[declOf(&S::outputVolume)] = {{}, [](Rig& r, int) { return num(r.output.outputVolume); }, 1e-6};
    // Whole seconds, truncated.
    a[declOf(&S::backupTimeout)] = {{}, [](Rig& r, int) { return num(r.backup.timeoutSeconds); }, 1.0};
    a[declOf(&S::backupFile)] = {{}, [](Rig& r, int) { return Observed(r.backup.path()); }};
    // The switch has no field of its own in the block; it shows only as a mode other than 0. Mode
    // 4 is prepared so that switching on gives something to see.
    a[declOf(&S::rdsOverrideOn)] = {[](Rig& r, int) { r.settings.rdsOverrideMode = 4; },
        [](Rig& r, int) { return num(r.mpx.rdsOverrideMode != 0); }};
    // With the switch off the block holds 0 whatever the mode is, so the switch has to be on for
    // the mode to arrive.
    a[declOf(&S::rdsOverrideMode)] = {
        [](Rig& r, int) { r.settings.rdsOverrideOn = true; }, [](Rig& r, int) { return num(r.mpx.rdsOverrideMode); }};
    // The setting is a percentage and the block holds a fraction: 0.375 in the block is read back
    // as 37.5.
    a[declOf(&S::rdsLevel)] = {{}, [](Rig& r, int) { return num(r.mpx.rdsOverrideLevel * 100.0); }, 1e-4};
    // The player is passed on as enabled only if a file is named. The text needs 12 bytes with its
    // terminator and so fits the limit of 16.
    a[declOf(&S::backupOn)] = {[](Rig& r, int) { std::snprintf(r.settings.backupFile.data(), 16, "/backup.wav"); },
        [](Rig& r, int) { return num(r.backup.enabled); }};
    a[declOf(&S::backupForced)] = {{}, [](Rig& r, int) { return num(r.backup.force); }};
    a[declOf(&S::backupShortDrops)] = {{}, [](Rig& r, int) { return num(r.backup.dropoutRuleOn); }};
    a[declOf(&S::dropoutMeasureTime)] = {{}, [](Rig& r, int) { return num(r.backup.measureSeconds); }, 1e-3};
    a[declOf(&S::dropoutOnAbove)] = {{}, [](Rig& r, int) { return num(r.backup.onFraction); }, 1e-6};
    a[declOf(&S::dropoutOffBelow)] = {{}, [](Rig& r, int) { return num(r.backup.offFraction); }, 1e-6};
    a[declOf(&S::dropoutMinimumSeconds)] = {{}, [](Rig& r, int) { return num(r.backup.minimumDropoutSeconds); }, 1e-5};
    a[declOf(&S::dropoutMinimumCount)] = {{}, [](Rig& r, int) { return num(r.backup.minimumDropouts); }, 1e-5};
    // The count is not stored in a block; what can be seen is how many destinations the chain has
    // open.
    a[declOf(&S::portCount)] = {{}, [](Rig& r, int) { return num(static_cast<double>(r.chain.destinations.size())); }};
    // Slots beyond the port count get no destination. All slots are counted in, so that the last
    // one can be observed like the first.
    const auto allPorts = [](Rig& r, int) { r.settings.portCount = DecoderSettings::portSlots; };
    a[declOf(&S::port)] = {allPorts, [](Rig& r, int n) {
                               const auto* d = r.destinationOf(n);
                               // A missing destination is reported as -1, so the test fails with a
                               // readable value instead of following a null pointer. The three
                               // rows below do the same, the texts with "(no destination)".
                               return num(d != nullptr ? d->port : -1);
                           }};
    a[declOf(&S::portPriority)] = {allPorts, [](Rig& r, int n) {
                                       const auto* d = r.destinationOf(n);
                                       return num(d != nullptr ? d->priority : -1);
                                   }};
    a[declOf(&S::multicastAddress)] = {allPorts, [](Rig& r, int n) {
                                           const auto* d = r.destinationOf(n);
                                           return Observed(d != nullptr ? d->group : "(no destination)");
                                       }};
    a[declOf(&S::multicastInterface)] = {allPorts, [](Rig& r, int n) {
                                             const auto* d = r.destinationOf(n);
                                             return Observed(d != nullptr ? d->adapter : "(no destination)");
                                         }};
    a[declOf(&S::testToneOn)] = {{}, [](Rig& r, int) { return num(r.output.testToneOn); }};
    // Signal and frequency are held back while the tone is off, so both rows start with the tone
    // on.
    const auto toneOn = [](Rig& r, int) { r.settings.testToneOn = true; };
    a[declOf(&S::testSignal)] = {toneOn, [](Rig& r, int) { return num(r.testSignal.signal); }};
    // The wider tolerance suits values in hertz: near 10000 neighbouring floats are already about
    // 0.001 apart.
    a[declOf(&S::testToneFrequency)] = {toneOn, [](Rig& r, int) { return num(r.testSignal.frequency_hz); }, 1e-2};
    a[declOf(&S::protectStream)] = {{}, [](Rig& r, int) { return num(r.keys.protectionEnabled); }};
    // Every key set lands in the second key text (the receiver promotes it once it verifies).
    a[declOf(&S::activeKey)] = {{}, [](Rig& r, int) { return Observed(std::string(r.keys.snapshot().second.view())); }};
    a[declOf(&S::enabled)] = {{}, [](Rig& r, int) { return num(r.chain.enabled); }};
    return a;
}

// An in-range value other than the default, or the edited text.
Observed editedValue(const DecoderSettingDecl& d, int slot)
{
    switch (d.type) {
    // The opposite of the default, whichever that is, so the second transfer always has a change
    // to find.
    case SettingType::Bool: return Settings::defaultNumber(d) != 0 ? 0.0 : 1.0;
    // The long text has 31 fixed characters and one digit taken from the slot, which keeps the
    // length at 32 for any slot number while neighbouring slots still differ.
    case SettingType::Text:
        // 32 hexadecimal characters where they fit (the key), a short text elsewhere.
        return d.capacity >= 32 ? "0123456789abcdef0123456789abcde" + std::to_string(slot % 10)
                                : "t" + std::to_string(slot);
    case SettingType::Choice:
        if (!d.acceptUnlisted) {
            // Walks from the last option to the first and takes the first value that is not the
            // default: options 0, 1 and 2 with default 1 give 2. The test before the decrement
            // lets the unsigned index reach 0 without wrapping round.
            for (std::size_t i = d.options.size(); i-- > 0;)
                if (d.options[i].value != Settings::defaultNumber(d))
                    return static_cast<double>(d.options[i].value);
        }
        // For rows that take values outside their list; the slot number keeps the slots apart.
        return 3.0 + slot;
    // Three eighths into the range, plus the slot: 0 to 100 gives 38 for slot 0 (37.5 rounded up)
    // and 39 for slot 1. The range must leave room for the highest slot number.
    case SettingType::Int: return std::round(d.minimum + 0.375 * (d.maximum - d.minimum)) + slot;
    // The slot moves the value by a hundredth of the range, so it stays inside for any span: 0 to
    // 100 gives 37.5 for slot 0 and 38.5 for slot 1.
    case SettingType::Float: return d.minimum + (0.375 + 0.01 * slot) * (d.maximum - d.minimum);
    }
    // Reached only by a type that has no case above.
    return 0.0;
}

void set(const DecoderSettingDecl& d, DecoderSettings& s, int slot, const Observed& v)
{
    // Writes through the setters of the settings layer, the way an edit does. A number has to come
    // back as Applied, since editedValue promises one in range; a text only must not be refused. A
    // failed assertion here leaves this helper, not the test that called it.
    if (const auto* text = std::get_if<std::string>(&v))
        ASSERT_NE(Settings::setText(d, s, slot, *text), SetOutcome::Refused);
    else
        ASSERT_EQ(Settings::setNumber(d, s, slot, std::get<double>(v)), SetOutcome::Applied)
            << Settings::longNameOf(d, slot);
}

// The expected value decides how to compare: texts must be equal, numbers may differ by the
// tolerance. If the observed value holds the other alternative, std::get throws and the test
// fails.
void expectArrived(const Observed& got, const Observed& want, double tolerance, const std::string& what)
{
    if (const auto* text = std::get_if<std::string>(&want)) {
        EXPECT_EQ(std::get<std::string>(got), *text) << what;
        return;
    }
    EXPECT_NEAR(std::get<double>(got), std::get<double>(want), tolerance) << what;
}

// The out-of-range test searches the log for this name, so it has to match the key the transfer
// prints, including the form for settings that are not in the file.
std::string nameOf(const DecoderSettingDecl& d, int slot)
{
    const std::string name = Settings::longNameOf(d, slot);
    // A setting outside the settings file is named by its row's identifier.
    return name.empty() ? "setting " + std::to_string(Settings::idOf(d, slot)) : name;
}

TEST(SettingsTransferTest, EveryDeclarationHasADefaultInRangeSurvivesTheFileAndHasOneBinding)
{
    // Counts the bindings of each declaration by its address. This works because bindings point at
    // the table's own entries rather than at copies.
    std::map<const DecoderSettingDecl*, int> bound;
    for (const SettingsTransfer::Binding& b : SettingsTransfer::bindings()) {
        ++bound[b.decl];
        if (b.target == SettingsTransfer::Target::None)
            EXPECT_STRNE(b.none, "") << "a setting that reaches nothing says why: " << nameOf(*b.decl, 0);
    }
    for (const DecoderSettingDecl& d : DecoderSettingTable::all()) {
        // Looking up a declaration that no binding named inserts a count of 0, so a missing
        // binding fails here just as a double one does.
        EXPECT_EQ(bound[&d], 1) << nameOf(d, 0);
        EXPECT_TRUE(Settings::defaultInRange(d)) << nameOf(d, 0);
        for (int slot = 0; slot < d.slots; ++slot) {
            DecoderSettings written;
            set(d, written, slot, editedValue(d, slot));
            const std::string text = Settings::formatText(d, written, slot);
            // A fresh record with default values: whatever it holds after parsing came from the
            // text and not from the record that was written.
            DecoderSettings read;
            EXPECT_NE(Settings::parseText(d, read, slot, text), SetOutcome::Refused) << nameOf(d, slot) << " " << text;
            // Formatting the parsed value must give the same text again, otherwise a setting would
            // drift a little with every save and load.
            EXPECT_EQ(Settings::formatText(d, read, slot), text) << nameOf(d, slot);
            // The texts being equal is not enough, since a format that drops digits would agree
            // with itself. The values are therefore compared too, numbers to within float
            // rounding.
            if (d.type == SettingType::Text)
                EXPECT_EQ(Settings::text(d, read, slot), Settings::text(d, written, slot)) << nameOf(d, slot);
            else
                EXPECT_FLOAT_EQ(Settings::number(d, read, slot), Settings::number(d, written, slot)) << nameOf(d, slot);
        }
    }
}

TEST(SettingsTransferTest, EveryBindingReachesItsControlBlock)
{
    const auto table = arrivals();
    for (const SettingsTransfer::Binding& b : SettingsTransfer::bindings()) {
        const DecoderSettingDecl& d = *b.decl;
        // keyAvailable runs the other way: the transfer writes it into the settings from the key
        // texts. ProtectionAndTheKeyPresentFlag covers it.
        if (b.target == SettingsTransfer::Target::None || &d == declOf(&S::keyAvailable))
            continue;
        const auto it = table.find(&d);
        // Stops the test when a row is missing, because the iterator is followed below.
        ASSERT_NE(it, table.end()) << "no arrival stated for " << nameOf(d, 0);
        for (int slot = 0; slot < d.slots; ++slot) {
            // A new rig for each slot, so that neither earlier edits nor the prepared gates of
            // another setting can make a value arrive.
            Rig rig;
            if (it->second.prepare)
                it->second.prepare(rig, slot);
            rig.transfer->apply(); // everything at its start value first
            const Observed want = editedValue(d, slot);
            set(d, rig.settings, slot, want);
            // Only this setting differs from the call before, so the value can arrive only if the
            // transfer notices the change. A test with a single apply would also pass with a
            // transfer that works just the first time.
            rig.transfer->apply();
            expectArrived(it->second.observe(rig, slot), want, it->second.tolerance, nameOf(d, slot));
        }
    }
}

// A record written around the rows (a direct write, an older program) holds a value out of its
// range: the transfer passes the nearest end of the range on and says so once.
TEST(SettingsTransferTest, AValueOutOfRangeIsClampedAtTheEdgeWithOneLineNamingKeyAndValue)
{
    const auto table = arrivals();
    std::vector<std::string> covered;
    for (const SettingsTransfer::Binding& b : SettingsTransfer::bindings()) {
        const DecoderSettingDecl& d = *b.decl;
        // Leaves out rows that give no span to exceed. The limit of 1e9 keeps the test value
        // within 32 bits: with a minimum of 0 it stays below 2,000,000,001, so the cast to an
        // integer is defined.
        const bool ranged
            = (d.type == SettingType::Int || d.type == SettingType::Float) && d.maximum > d.minimum && d.maximum < 1e9;
        if (b.target == SettingsTransfer::Target::None || !ranged)
            continue;
        const auto it = table.find(&d);
        ASSERT_NE(it, table.end());
        Rig rig;
        if (it->second.prepare)
            it->second.prepare(rig, 0);
        rig.transfer->apply();
        // One full span and 1 past the maximum: 0 to 100 gives 201. That is clearly outside,
        // whether the field is a float or an integer.
        const double above = d.maximum + (d.maximum - d.minimum) + 1.0;
        // Writes to the field itself, past the setters that set() uses, since the point is what
        // the transfer does with a value that is already in the record.
        if (d.field.real != nullptr)
            *d.field.real(rig.settings, 0) = static_cast<float>(above);
        else
            *d.field.integer(rig.settings, 0) = static_cast<std::int32_t>(above);
        rig.transfer->apply();
        rig.transfer->apply(); // the same value again says nothing new
        // The tolerance is at least 1e-5 here, because a maximum that a float cannot hold exactly
        // arrives slightly off.
        expectArrived(it->second.observe(rig, 0), d.maximum, std::max(it->second.tolerance, 1e-5), nameOf(d, 0));
        // This drains and shuts the logger down, so it has to come after the last apply.
        const auto lines = rig.logged("Setting \"" + nameOf(d, 0) + "\" value");
        // One line although the value was passed to apply twice. The test stops on any other
        // count, because the line is read next.
        ASSERT_EQ(lines.size(), 1u) << nameOf(d, 0);
        EXPECT_NE(lines[0].find("out of range"), std::string::npos) << lines[0];
        covered.push_back(nameOf(d, 0));
    }
    // Guards the loop itself: if the filter above began to skip everything, no check would run and
    // the test would still pass. Both integer and fractional settings are named.
    for (const char* name : {"Delay", "Zeltra Zozuzori Port", "Number of active ports", "RDS signal volume"})
        EXPECT_NE(std::find(covered.begin(), covered.end(), name), covered.end()) << name;
}

TEST(SettingsTransferTest, NotANumberAndAnUnlistedOptionGiveTheDefault)
{
    Rig rig;
    rig.transfer->apply();
    // Not a number compares false with both ends of a range, so clamping by comparison alone would
    // let it through; it needs a check of its own.
    rig.settings.delay = std::nanf("");
    rig.settings.deemphasis = 7; // the list holds 0, 1 and 2
    rig.transfer->apply();
    // The defaults of the two settings are 1.0 and 1. Not a number has no nearest end, so the
    // default takes the place of clamping.
    EXPECT_FLOAT_EQ(rig.mpx.bufferSeconds, 1.0f);
    EXPECT_EQ(rig.monitoring.deemphasis, 1);
    // This search comes first because it drains the queue; the next one can then read the capture
    // directly.
    EXPECT_EQ(rig.logged("is not a number").size(), 1u);
    EXPECT_EQ(rig.capture->messagesContaining("value 7 is not an option: 1 is applied").size(), 1u);
}

TEST(SettingsTransferTest, ACallWithoutAChangeTouchesNothing)
{
    Rig rig;
    rig.transfer->apply();
    // The first apply passes everything on, so the chain must have been called. Taking the list
    // also empties it for the check after the second apply.
    EXPECT_FALSE(rig.chain.take().empty());
    rig.mpx.bufferSeconds = 9.0f; // so a rewrite would show
    rig.transfer->apply();
    EXPECT_TRUE(rig.chain.take().empty());
    EXPECT_EQ(rig.mpx.bufferSeconds, 9.0f);
}

// Off and on again opens the ports again, in the very call that switches on; a destination the
// receiver's stop dropped meanwhile is made again at the next call.
TEST(SettingsTransferTest, OffAndOnAgainOpensThePortsAgain)
{
    Rig rig;
    // Slot 0 keeps its default port 8854 and slot 1 gets another, so that a mix-up of the slots
    // after reopening would show.
    rig.settings.portCount = 2;
    rig.settings.port[1] = 9001;
    rig.transfer->apply();
    ASSERT_EQ(rig.chain.destinations.size(), 2u);
    EXPECT_TRUE(rig.chain.enabled);

    rig.settings.enabled = false;
    rig.transfer->apply();
    EXPECT_FALSE(rig.chain.enabled);
    // Switching off closes the ports as well as the decoder, although the port settings have not
    // changed.
    EXPECT_TRUE(rig.chain.destinations.empty());
    // A second call while off: the missing destinations must not be taken for lost ones and opened
    // again.
    rig.transfer->apply();
    EXPECT_TRUE(rig.chain.destinations.empty()) << "no port opens while the decoder is off";

    rig.settings.enabled = true;
    rig.transfer->apply();
    EXPECT_TRUE(rig.chain.enabled);
    // One apply after the switch has to be enough. The ports come from the unchanged settings, not
    // from an edit.
    ASSERT_NE(rig.destinationOf(0), nullptr);
    ASSERT_NE(rig.destinationOf(1), nullptr);
    EXPECT_EQ(rig.destinationOf(0)->port, 8854);
    EXPECT_EQ(rig.destinationOf(1)->port, 9001);

    // The transfer still holds the old ids and no setting changes after this. The recovery can
    // therefore not come from a difference in the record; the transfer has to find out that its
    // destinations are gone.
    rig.chain.dropAll(); // the controller's thread stopped the receiver after the on had come
    rig.transfer->apply();
    ASSERT_NE(rig.destinationOf(1), nullptr);
    EXPECT_EQ(rig.destinationOf(1)->port, 9001);

    rig.settings.portCount = 1;
    rig.transfer->apply();
    EXPECT_EQ(rig.chain.destinations.size(), 1u) << "a port leaving the list closes";
}

// Entries of the port list moved (one removed from the middle, the rest moved down): each port
// keeps the destination that listens on it, and the one no entry keeps is closed before any
// destination is given a port, so that no port is asked of two sockets at once.
TEST(SettingsTransferTest, DestinationsFollowTheirPortsWhenEntriesMove)
{
    Rig rig;
    rig.settings.portCount = 3;
    // The first three slots get their own ports. The rest hold 8854 but lie beyond the count of 3,
    // so they open nothing.
    rig.settings.port = {9000, 9001, 9002, 8854, 8854, 8854, 8854, 8854};
    rig.transfer->apply();
    ASSERT_EQ(rig.chain.destinations.size(), 3u);
    // The destination listening on 9002. Being the third one added it has id 2, while 9001 belongs
    // to id 1.
    const std::int32_t third = rig.transfer->ports()[2].destination;
    // Throws away the calls of the first opening, so that the next take shows only what the move
    // caused.
    rig.chain.take();

    // The list 9000, 9001, 9002 becomes 9000, 9002. Slot 1 now wants the port of id 2, and 9001,
    // held by id 1, is wanted by no one.
    rig.settings.port[1] = 9002;
    rig.settings.port[2] = 8854;
    rig.settings.portCount = 2;
    rig.transfer->apply();
    EXPECT_EQ(rig.transfer->ports()[1].destination, third);
    // -1 marks a slot without a destination. Slot 2 has given its id to slot 1 and must not name
    // it too, or one destination would belong to two slots.
    EXPECT_EQ(rig.transfer->ports()[2].destination, -1);
    const std::vector<std::string> calls = rig.chain.take();
    // The whole list is compared: a single erase, with no add, port or join call. Any of those
    // would mean that a running stream was interrupted for a mere change of place.
    EXPECT_EQ(calls, std::vector<std::string>{"erase 1"}) << "nothing reopened";
    ASSERT_NE(rig.destinationOf(1), nullptr);
    // The count of 1 is the first opening; the destination moved to another slot without its port
    // being set again.
    EXPECT_EQ(rig.destinationOf(1)->reopens, 1);

    // A new port for a slot whose destination nobody else wants: the same destination, reopened.
    rig.settings.port[1] = 9100;
    rig.transfer->apply();
    EXPECT_EQ(rig.transfer->ports()[1].destination, third);
    // Just one port call: the destination is neither erased and added again nor joined to its
    // group anew.
    EXPECT_EQ(rig.chain.take(), std::vector<std::string>{"port " + std::to_string(third) + " 9100"});
}

TEST(SettingsTransferTest, ThePortIsReopenedOnlyWhenItChanges)
{
    Rig rig;
    rig.transfer->apply();
    ASSERT_NE(rig.destinationOf(0), nullptr);
    // The first apply opens the port, which the fake counts as 1.
    EXPECT_EQ(rig.destinationOf(0)->reopens, 1);
    // A change to an unrelated setting makes the transfer do some work without giving it a reason
    // to touch the port.
    rig.settings.delay = 2.0f;
    rig.transfer->apply();
    EXPECT_EQ(rig.destinationOf(0)->reopens, 1);
    rig.settings.port[0] = 9100;
    rig.transfer->apply();
    EXPECT_EQ(rig.destinationOf(0)->reopens, 2);
    EXPECT_EQ(rig.destinationOf(0)->port, 9100);
}

// While the tone is off its signal and frequency wait; switching it on passes both in one call.
TEST(SettingsTransferTest, TestSignalChangesWaitForTheTone)
{
    Rig rig;
    rig.transfer->apply();
    // The block's own start value, whatever it is; the test only needs it to stay the same while
    // the tone is off.
    const auto before = rig.testSignal.frequency_hz.load();
    rig.settings.testToneFrequency = 1234.0f;
    rig.settings.testSignal = 11;
    rig.transfer->apply();
    EXPECT_EQ(rig.testSignal.frequency_hz.load(), before);
    // Frequency and signal do not change in this step. They arrive only if the transfer remembers
    // what it has passed on, not merely what it last saw in the record.
    rig.settings.testToneOn = true;
    rig.transfer->apply();
    EXPECT_TRUE(rig.output.testToneOn);
    EXPECT_EQ(rig.testSignal.frequency_hz.load(), 1234.0f);
    EXPECT_EQ(rig.testSignal.signal.load(), 11);
}

// A new GPS mode rebuilds the sink on the card passed on last; the first transfer builds it once.
// A new mode and a new card in one transfer build the sink once, on the new card: the card that
// goes is never judged for the new mode (it might refuse GPS mode there for nothing).
TEST(SettingsTransferTest, GpsModeRebuildsTheSinkOnTheLastCard)
{
    Rig rig;
    rig.settings.soundcardIndex = 3;
    rig.transfer->apply();
    // The first transfer's calls are not of interest here; only what follows is compared.
    rig.chain.take();
    // Only the mode changes, yet card 3 has to be passed again, and with the flag already in the
    // config, as the suffix " gps" shows.
    rig.settings.gpsEnabled = true;
    rig.transfer->apply();
    EXPECT_EQ(rig.chain.take(), (std::vector<std::string>{"card 3 gps"}));

    // Mode and card change together. An entry for card 3 without GPS, or a second entry for card
    // 4, would mean that the sink was built more than once.
    rig.settings.gpsEnabled = false;
    rig.settings.soundcardIndex = 4;
    rig.transfer->apply();
    EXPECT_EQ(rig.chain.take(), (std::vector<std::string>{"card 4"}));
    // The same in the other direction: the flag has to be set before the new card goes out, or the
    // entry would lack " gps".
    rig.settings.gpsEnabled = true;
    rig.settings.soundcardIndex = 3;
    rig.transfer->apply();
    EXPECT_EQ(rig.chain.take(), (std::vector<std::string>{"card 3 gps"}));
}

// The RDS override: the mode while the switch is on, 0 while off; on again passes the mode again.
TEST(SettingsTransferTest, RdsOverrideModeFollowsItsSwitch)
{
    Rig rig;
    // The mode is set while the switch is off, so the block has to stay at 0.
    rig.settings.rdsOverrideMode = 4;
    rig.transfer->apply();
    EXPECT_EQ(rig.mpx.rdsOverrideMode, 0);
    rig.settings.rdsOverrideOn = true;
    rig.transfer->apply();
    EXPECT_EQ(rig.mpx.rdsOverrideMode, 4);
    rig.settings.rdsOverrideOn = false;
    rig.transfer->apply();
    EXPECT_EQ(rig.mpx.rdsOverrideMode, 0);
    // The mode in the record has been 4 all along. The value passed on must be worked out from
    // switch and mode together, since the mode alone shows no change.
    rig.settings.rdsOverrideOn = true;
    rig.transfer->apply();
    EXPECT_EQ(rig.mpx.rdsOverrideMode, 4);
}

// Protection follows its switch; the key-present flag follows the key texts, also after the
// receiver promoted the second key.
TEST(SettingsTransferTest, ProtectionAndTheKeyPresentFlag)
{
    Rig rig;
    rig.settings.protectStream = true;
    rig.transfer->apply();
    EXPECT_TRUE(rig.keys.protectionEnabled) << "protection on without a key drops everything, it never plays "
                                               "unprotected streams";
    // The transfer writes this flag back into the settings; it says that a key is there, not that
    // protection is on.
    EXPECT_FALSE(rig.settings.keyAvailable);
    const std::string key = "00112233445566778899aabbccddeeff";
    // The array needs room for 32 characters and the terminator. A shorter one would cut the key,
    // and the comparison below would fail.
    std::snprintf(rig.settings.activeKey.data(), rig.settings.activeKey.size(), "%s", key.c_str());
    rig.transfer->apply();
    EXPECT_TRUE(rig.settings.keyAvailable);
    EXPECT_EQ(rig.keys.snapshot().second.view(), key);
    // Plays the receiver's part: the key moves from the second place to the first behind the
    // transfer's back, while the key setting stays as it was.
    EXPECT_TRUE(rig.keys.tryPromoteSecond(rig.keys.generation()));
    rig.transfer->apply();
    EXPECT_TRUE(rig.settings.keyAvailable);
    EXPECT_EQ(rig.keys.snapshot().first.view(), key);
    EXPECT_TRUE(rig.keys.snapshot().second.empty()) << "an unchanged key is not set again";
}

TEST(SettingsTransferTest, BackupPlayerCountsAsOnOnlyWithATimeoutAndAFile)
{
    Rig rig;
    rig.settings.backupOn = true;
    // With the default timeout only the file is missing, so this tests the file condition by
    // itself.
    rig.transfer->apply();
    EXPECT_FALSE(rig.backup.enabled) << "no file";
    std::snprintf(rig.settings.backupFile.data(), 16, "/b.wav");
    rig.transfer->apply();
    EXPECT_TRUE(rig.backup.enabled);
    // The file stays named, so now the timeout alone decides.
    rig.settings.backupTimeout = 0.0f;
    rig.transfer->apply();
    EXPECT_FALSE(rig.backup.enabled) << "no timeout";
    // 59.9 seconds become 59, cut and not rounded, and half an hour becomes 1800 seconds.
    rig.settings.backupTimeout = 59.9f;
    rig.settings.backupRewindHours = 0.5f;
    rig.transfer->apply();
    EXPECT_TRUE(rig.backup.enabled);
    EXPECT_EQ(rig.backup.timeoutSeconds, 59);
    EXPECT_EQ(rig.backup.rewindSeconds, 1800);
}

} // namespace

namespace {

// Where each RDS setting must arrive, stated here apart from the transfer: a value away from the
// default for the record's slot, and what the encoder's running parts then hold.
struct RdsArrival {
    // Changes one slot of the record to a value that the default does not already satisfy, since
    // the test first checks that arrived is false.
    std::function<void(RdsSettings&, int slot)> change;
    // Looks into the running encoder for the new value. Rows without a part of their own in the
    // group engine look at the encoder's copy of the record.
    std::function<bool(RdsEncoder&, int slot)> arrived;
};
// Takes the size from the array type, so the limit always fits the field; a text that is too long
// is cut and still terminated.
template <std::size_t N> void put(char (&field)[N], const char* text)
{
    std::snprintf(field, N, "%s", text);
}
// The EON table once entry n named slot 100 + n.
RdsSlotTable& eonSlot(RdsEncoder& e, int n)
{
    // The data of entry n can be read at slot 100 + n only after its number has been passed on.
    // The row for the number must therefore come before the entry's data rows in the table the
    // test walks; if not, this check fails first.
    EXPECT_EQ(e.groupEngine().slotTable().slotIndex(0, n), 100 + n);
    return e.groupEngine().slotTable();
}
std::map<std::int32_t, RdsArrival> rdsArrivals()
{
    // The reference is bound to the closure, and [=] in the rows copies the closure itself. The
    // returned functions therefore stay usable after this function has ended.
    const auto& engine = [](RdsEncoder& e) -> RdsGroupEngine& { return e.groupEngine(); };
    // Some expected values are encoded. A frequency is a count of 0.1 MHz steps above 87.5, so
    // "88.0" is 5. The station name is packed with its first character in the lowest byte: "NET"
    // is N 0x4E, E 0x45, T 0x54 and reads as 0x54454E.
    return {
        {PARAM_FM_RDS_PI,
            {[](RdsSettings& s, int) { s.pi = 0x1234; },
                [=](RdsEncoder& e, int) { return engine(e).settings.pi.load() == 0x1234; }}},
        {NOSAVEPARAM_RdsPS,
            {[](RdsSettings& s, int) { put(s.psTemplate, "ps text"); },
                [](RdsEncoder& e, int) { return std::string(e.settings().psTemplate) == "ps text"; }}},
        {PARAM_FM_RDS_DecodeLatin,
            {[](RdsSettings& s, int) { s.windows1252Input = false; },
                [=](RdsEncoder& e, int) { return !engine(e).settings.convertCharacters.load(); }}},
        {PARAM_FM_RDS_RadioTextEnabled,
            {[](RdsSettings& s, int) { s.radioTextOn = false; },
                [=](RdsEncoder& e, int) { return !engine(e).radioTextEnabled.load(); }}},
        {NOSAVEPARAM_RdsRadioText,
            {[](RdsSettings& s, int) { put(s.radioTextTemplate, "rt text"); },
                [](RdsEncoder& e, int) { return std::string(e.settings().radioTextTemplate) == "rt text"; }}},
        {PARAM_FM_RDS_PTY,
            {[](RdsSettings& s, int) { s.pty = 31; },
                [=](RdsEncoder& e, int) { return engine(e).settings.pty.load() == 31; }}},
        {PARAM_FM_RDS_DynamicPTY,
            {[](RdsSettings& s, int) { s.dynamicPty = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.diDynamicPty.load(); }}},
        {PARAM_FM_RDS_PTYNEnabled,
            {[](RdsSettings& s, int) { s.ptynOn = true; },
                [=](RdsEncoder& e, int) { return engine(e).ptyNameEnabled.load(); }}},
        {NOSAVEPARAM_RdsPtynText,
            {[](RdsSettings& s, int) { put(s.ptynTemplate, "ptyn text"); },
                [](RdsEncoder& e, int) { return std::string(e.settings().ptynTemplate) == "ptyn text"; }}},
        {PARAM_FM_RDS_TP,
            {[](RdsSettings& s, int) { s.tp = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.tp.load(); }}},
        // The record holds the TA in force (the pages write it only with TP).
        {PARAM_FM_RDS_TA,
            {[](RdsSettings& s, int) { s.ta = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.ta.load() && e.taCountdown() > 0; }}},
        {PARAM_FM_RDS_TA_TIMEOUT_ON,
            {[](RdsSettings& s, int) { s.taTimeoutOn = true; },
                [=](RdsEncoder& e, int) { return e.settings().taTimeoutOn; }}},
        {PARAM_FM_RDS_TA_TIMEOUT_VALUE,
            {[](RdsSettings& s, int) { s.taTimeout = 30.0F; },
                [=](RdsEncoder& e, int) { return e.settings().taTimeout == 30.0F; }}},
        {PARAM_FM_RDS_Music,
            {[](RdsSettings& s, int) { s.music = false; },
                [=](RdsEncoder& e, int) { return !engine(e).settings.music.load(); }}},
        {PARAM_FM_RDS_ArtificialHead,
            {[](RdsSettings& s, int) { s.artificialHead = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.diArtificialHead.load(); }}},
        {PARAM_FM_RDS_Compressed,
            {[](RdsSettings& s, int) { s.compressed = false; },
                [=](RdsEncoder& e, int) { return !engine(e).settings.diCompressed.load(); }}},
        {PARAM_FM_RDS_ClockTimeEnabled,
            {[](RdsSettings& s, int) { s.clockTimeOn = false; },
                [=](RdsEncoder& e, int) { return !engine(e).clockTimeEnabled.load(); }}},
        // The slow labelling codes go over while their switch is on (variants 0 ECC, 3 language,
        // 7 EWS), -1 while it is off; the changes before a row stay in the record.
        {PARAM_FM_RDS_ECC_ON,
            {[](RdsSettings& s, int) { s.eccOn = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.slowLabels[0].load() == 0; }}},
        {PARAM_FM_RDS_ECC,
            {[](RdsSettings& s, int) { s.ecc = 0xE0; },
                [=](RdsEncoder& e, int) { return engine(e).settings.slowLabels[0].load() == 0xE0; }}},
        {PARAM_FM_RDS_LAN_ON,
            {[](RdsSettings& s, int) { s.languageOn = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.slowLabels[3].load() == 0; }}},
        {PARAM_FM_RDS_LAN,
            {[](RdsSettings& s, int) { s.language = 0x0D; },
                [=](RdsEncoder& e, int) { return engine(e).settings.slowLabels[3].load() == 0x0D; }}},
        {PARAM_FM_RDS_EWS_ON,
            {[](RdsSettings& s, int) { s.ewsOn = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.slowLabels[7].load() == 0; }}},
        {PARAM_FM_RDS_EWS,
            {[](RdsSettings& s, int) { s.ews = 0x42; },
                [=](RdsEncoder& e, int) { return engine(e).settings.slowLabels[7].load() == 0x42; }}},
        // The programme item number: day in bits 15 to 11, hour in 10 to 6, minute in 5 to 0.
        {PARAM_FM_RDS_PIN_ON,
            {[](RdsSettings& s, int) { s.pinOn = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.pin.load() == 1 * 2048; }}},
        {PARAM_FM_RDS_PIN_DAY,
            {[](RdsSettings& s, int) { s.pinDay = 20; },
                [=](RdsEncoder& e, int) { return engine(e).settings.pin.load() == 20 * 2048; }}},
        {PARAM_FM_RDS_PIN_HOUR,
            {[](RdsSettings& s, int) { s.pinHour = 5; },
                [=](RdsEncoder& e, int) { return engine(e).settings.pin.load() == 20 * 2048 + 5 * 64; }}},
        {PARAM_FM_RDS_PIN_MINUTE,
            {[](RdsSettings& s, int) { s.pinMinute = 33; },
                [=](RdsEncoder& e, int) { return engine(e).settings.pin.load() == 20 * 2048 + 5 * 64 + 33; }}},
        {PARAM_FM_RDS_GS_ON,
            {[](RdsSettings& s, int) { s.groupSequenceOn = true; },
                [=](RdsEncoder& e, int) { return engine(e).sequenceEnabled.load(); }}},
        {PARAM_FM_RDS_GS,
            {[](RdsSettings& s, int) { put(s.groupSequence, "0A 2A"); },
                [](RdsEncoder& e, int) { return std::string(e.settings().groupSequence) == "0A 2A"; }}},
        {PARAM_FM_RDS_EXGS,
            {[](RdsSettings& s, int) { put(s.extendedGroupSequence, "0A"); },
                [](RdsEncoder& e, int) { return std::string(e.settings().extendedGroupSequence) == "0A"; }}},
        {PARAM_FM_RDS_AFAB,
            {[](RdsSettings& s, int) { s.afMethod = 2; },
                [=](RdsEncoder& e, int) { return e.settings().afMethod == 2; }}},
        {PARAM_FM_RDS_AltFreq1,
            {[](RdsSettings& s, int i) { s.afListA[i] = 40 + i; },
                [=](RdsEncoder& e, int i) { return engine(e).settings.afCodes[i].load() == 40 + i; }}},
        {PARAM_FM_RDS_AFB_TUNINGFREQ,
            {[](RdsSettings& s, int) { s.afBTuningFrequency = 12; },
                [=](RdsEncoder& e, int) { return e.settings().afBTuningFrequency == 12; }}},
        {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0,
            {[](RdsSettings& s, int n) { put(s.afBTexts[n][0], "88.0"); },
                [=](RdsEncoder& e, int n) { return engine(e).settings.afTuning[n + 1].load() == 5; }}},
        {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0,
            {[](RdsSettings& s, int n) { put(s.afBTexts[n][1], "88.0"); },
                [=](RdsEncoder& e, int n) { return engine(e).settings.afSame[n + 1][5].load() != 0; }}},
        {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0,
            {[](RdsSettings& s, int n) { put(s.afBTexts[n][2], "88.0"); },
                [=](RdsEncoder& e, int n) { return engine(e).settings.afRegional[n + 1][5].load() != 0; }}},
        {PARAM_RDS_AFB_SAME_875,
            {[](RdsSettings& s, int k) { s.afBFlags[0][k] = true; },
                [=](RdsEncoder& e, int k) { return engine(e).settings.afSame[0][k].load() != 0; }}},
        {PARAM_RDS_AFB_LOCAL_875,
            {[](RdsSettings& s, int k) { s.afBFlags[1][k] = true; },
                [=](RdsEncoder& e, int k) { return engine(e).settings.afRegional[0][k].load() != 0; }}},
        {PARAM_UECP_EonPsnSelection_on,
            {[](RdsSettings& s, int) { s.eonOn = true; },
                [=](RdsEncoder& e, int) { return engine(e).settings.eonEnabled.load(); }}},
        {PARAM_UECP_EonFilterOnPSN,
            {[](RdsSettings& s, int) { s.eonFilterPsn = true; },
                [=](RdsEncoder& e, int) { return engine(e).slotTable().filterByPsn.load(); }}},
        // The pages' count of entries in use reaches the encoder's record alone.
        {PARAM_LISTMANAGER_EON,
            {[](RdsSettings& s, int) { s.eonItemCount = 4; },
                [](RdsEncoder& e, int) { return e.settings().eonItemCount == 4; }}},
        // EON entry n: its number moves it to slot 100 + n, where its data then arrives.
        {PARAM_UECP_EonOn_S000,
            {[](RdsSettings& s, int n) { s.eon[n].enabled = true; },
                [=](RdsEncoder& e, int n) { return engine(e).slotTable().entryEnabled[n].load(); }}},
        {PARAM_UECP_EonPsnSelection_S000,
            {[](RdsSettings& s, int n) { s.eon[n].psn = 100 + n; },
                [=](RdsEncoder& e, int n) {
                    // Both are checked: the number stored for the entry and the slot the table
                    // then finds for it. The rows below rely on the second.
                    return engine(e).slotTable().entryPsn[n].load() == 100 + n
                        && engine(e).slotTable().slotIndex(0, n) == 100 + n;
                }}},
        {PARAM_UECP_EonPsnPi_S000,
            {[](RdsSettings& s, int n) { s.eon[n].pi = 0x1000 + n; },
                [=](RdsEncoder& e, int n) { return eonSlot(e, n).pi[100 + n].load() == 0x1000 + n; }}},
        {PARAM_UECP_EonPsnPs_S000,
            {[](RdsSettings& s, int n) { put(s.eon[n].ps, "NET"); },
                [=](RdsEncoder& e, int n) { return eonSlot(e, n).ps[100 + n].load() == 0x54454EU; }}},
        {PARAM_UECP_EonPsnPty_S000,
            {[](RdsSettings& s, int n) { s.eon[n].pty = 5 + n; },
                [=](RdsEncoder& e, int n) { return eonSlot(e, n).pty[100 + n].load() == 5 + n; }}},
        {PARAM_PSN_SendPIN_S000,
            {[](RdsSettings& s, int n) { s.eon[n].sendPin = false; },
                [=](RdsEncoder& e, int n) {
                    // The burst switch must still be on, which shows that the PIN switch does not
                    // act on its neighbour. A later row turns the burst off, so this row has to be
                    // handled before it.
                    return !eonSlot(e, n).sendPin[100 + n].load() && eonSlot(e, n).burstOn[100 + n].load();
                }}},
        {PARAM_UECP_EonPsnPin_S000,
            {[](RdsSettings& s, int n) { s.eon[n].pin = 0x2000 + n; },
                [=](RdsEncoder& e, int n) { return eonSlot(e, n).pin[100 + n].load() == 0x2000 + n; }}},
        {PARAM_UECP_EonPsnTp_S000,
            {[](RdsSettings& s, int n) { s.eon[n].tp = true; },
                [=](RdsEncoder& e, int n) { return eonSlot(e, n).tp[100 + n].load(); }}},
        {PARAM_UECP_EonPsnTa_S000,
            {[](RdsSettings& s, int n) { s.eon[n].ta = true; },
                [=](RdsEncoder& e, int n) { return eonSlot(e, n).ta[100 + n].load(); }}},
        {PARAM_PSN_SendLinkage_S000,
            {[](RdsSettings& s, int n) { s.eon[n].sendLinkage = false; },
                [=](RdsEncoder& e, int n) { return !eonSlot(e, n).sendLinkage[100 + n].load(); }}},
        {PARAM_UECP_EonPsnLink_S000,
            {[](RdsSettings& s, int n) { s.eon[n].linkage = 0x3000 + n; },
                [=](RdsEncoder& e, int n) { return eonSlot(e, n).linkage[100 + n].load() == 0x3000 + n; }}},
        {PARAM_UECP_EonPsnAf_S000,
            {[](RdsSettings& s, int n) { put(s.eon[n].afText, "4 91.1 92.2"); },
                [=](RdsEncoder& e, int n) { return eonSlot(e, n).afCount[100 + n].load() == 2; }}},
        {PARAM_PSN_SendBurst14B_S000,
            {[](RdsSettings& s, int n) { s.eon[n].burst14B = false; },
                [=](RdsEncoder& e, int n) { return !eonSlot(e, n).burstOn[100 + n].load(); }}},
    };
}

} // namespace

// Every declared RDS setting has one binding, and a changed slot reaches the running encoder and
// its record; a call without a change passes nothing again.
TEST(SettingsTransferTest, EveryRdsBindingReachesTheRunningEncoder)
{
    RdsSettings record;
    RdsEncoder encoder{RdsEncoder::Options{}};
    RdsSettingsTransfer transfer(record, encoder);
    const auto arrivals = rdsArrivals();
    // insert reports false for a declaration that is already in the set, which is how a double
    // binding is found.
    std::set<const SettingDecl<RdsSettings>*> bound;
    for (const auto& b : RdsSettingsTransfer::bindings()) {
        EXPECT_TRUE(bound.insert(b.decl).second) << b.decl->id << " bound twice";
        // A binding either copies something or states a reason why it does not.
        EXPECT_TRUE(b.copy != nullptr || *b.none != '\0') << b.decl->id << " reaches nothing and says not why";
    }
    // Goes through the declarations rather than the bindings, so that a new row without a binding
    // or without an arrival is noticed. The second check stops the test because the arrival is
    // fetched with at() later.
    for (const auto& decl : RdsSettingTable::all()) {
        EXPECT_EQ(bound.count(&decl), 1u) << decl.id << " has no binding";
        ASSERT_EQ(arrivals.count(decl.id), 1u) << decl.id << " has no stated arrival";
    }
    // Passes the defaults first, so that each apply in the loop has just one change to carry.
    transfer.apply();
    for (const auto& decl : RdsSettingTable::all()) {
        const RdsArrival& arrival = arrivals.at(decl.id);
        // The first, middle and last slot stand for the rest: 8 slots give 0, 4 and 7. The set
        // removes repeats, so a single slot is tested once.
        for (const int slot : std::set<int>{0, decl.slots / 2, decl.slots - 1}) {
            const std::string name = Settings::longNameOf(decl, slot);
            // Without this check an arrival that holds from the start would pass and prove
            // nothing.
            EXPECT_FALSE(arrival.arrived(encoder, slot)) << name << " before the change";
            // The record is not reset between rows, so later rows build on earlier ones: the hour
            // of the programme item is expected together with day 20 from the row before.
            arrival.change(record, slot);
            transfer.apply();
            EXPECT_TRUE(arrival.arrived(encoder, slot)) << name;
            // The encoder keeps a record besides its running parts. Comparing the formatted texts
            // works for every type of field and shows that the two records agree.
            const RdsSettings inEncoder = encoder.settings();
            EXPECT_EQ(Settings::formatText(decl, inEncoder, slot), Settings::formatText(decl, record, slot))
                << name << " in the encoder's record";
        }
    }
    // Nothing changed: the transfer leaves what the encoder holds alone.
    encoder.groupEngine().settings.pty = 4;
    // The record still says 31 from its row above; a transfer that wrote unchanged values again
    // would replace the 4.
    transfer.apply();
    EXPECT_EQ(encoder.groupEngine().settings.pty.load(), 4);
}

// The switches of the programme codes: a code goes over while its switch is on and -1 while it is
// off; a new programme item number is announced, an unchanged one is not, and a running TA is not
// switched again by a transfer that finds no change.
TEST(SettingsTransferTest, RdsProgrammeCodesFollowTheirSwitchesAndOnlyChangesPass)
{
    RdsSettings record;
    RdsEncoder encoder{RdsEncoder::Options{}};
    RdsSettingsTransfer transfer(record, encoder);
    RdsStationSettings& engine = encoder.groupEngine().settings;
    transfer.apply();
    EXPECT_EQ(engine.slowLabels[0].load(), -1);
    EXPECT_EQ(engine.pin.load(), -1);
    // Only the code changes while its switch is off, so the engine has to stay at -1.
    record.ecc = 0xE0;
    transfer.apply();
    EXPECT_EQ(engine.slowLabels[0].load(), -1) << "no code while its switch is off";
    // Now only the switch changes, and the code entered earlier has to go over with it.
    record.eccOn = true;
    transfer.apply();
    EXPECT_EQ(engine.slowLabels[0].load(), 0xE0);
    record.eccOn = false;
    transfer.apply();
    EXPECT_EQ(engine.slowLabels[0].load(), -1);

    // One programme item as entered and the number the engine should then hold, or -1 when the
    // switch is off.
    struct PinCase {
        bool on;
        int day, hour, minute;
        std::int32_t expected;
    };
    // The number is day * 2048 + hour * 64 + minute: 2048 + 768 + 30 is 2846, and 63488 + 1472 +
    // 59 is 65019. The last case repeats the date and time of the third and changes only the
    // switch.
    const PinCase pins[]
        = {{true, 1, 12, 30, 2846}, {true, 31, 23, 59, 65019}, {true, 15, 8, 30, 31262}, {false, 15, 8, 30, -1}};
    for (const PinCase& c : pins) {
        record.pinOn = c.on;
        record.pinDay = c.day;
        record.pinHour = c.hour;
        record.pinMinute = c.minute;
        // Cleared before each case, so that the 4 checked below can only come from this transfer.
        engine.fast1ALeft = 0;
        transfer.apply();
        EXPECT_EQ(engine.pin.load(), c.expected) << c.day << "/" << c.hour << "/" << c.minute;
        EXPECT_EQ(engine.fast1ALeft.load(), 4) << "a new programme item is announced";
    }
    record.taTimeout = 10.0F;
    // The timeout is passed on in a call of its own, so that it is in force before the TA starts.
    transfer.apply();
    record.ta = true;
    transfer.apply();
    // The countdown runs in RDS bits: 10 seconds at 1187.5 bits per second are 11875.
    EXPECT_EQ(encoder.taCountdown(), 11875);
    // The counter and the countdown are moved to values that a fresh announcement or a rearmed TA
    // would overwrite, so the next call would betray either.
    engine.fast1ALeft = 0;
    encoder.groupEngine().taBitsLeft = 100;
    transfer.apply();
    EXPECT_EQ(engine.fast1ALeft.load(), 0) << "an unchanged PIN announces nothing";
    EXPECT_EQ(encoder.taCountdown(), 100) << "an unchanged TA is not armed again";
}

namespace {

// What the web server's control shows of a web setting's change.
struct WebArrival {
    // Changes one web setting to a value other than its default.
    std::function<void(WebSettings&)> change;
    // True once the control shows the new value.
    std::function<bool(const WebServerControl&)> arrived; // null: reaches nothing
};

std::map<std::int32_t, WebArrival> webArrivals()
{
    // The values must differ from the defaults that the test below expects after the first apply:
    // enabled, port 8080, whitelist "/0" and no host names. Otherwise the check before the
    // transfer would fail.
    return {
        {PARAM_WebserverEnable,
            {[](WebSettings& w) { w.enabled = false; }, [](const WebServerControl& c) { return !c.enabled.load(); }}},
        {PARAM_WebserverPort,
            {[](WebSettings& w) { w.port = 8123; }, [](const WebServerControl& c) { return c.port.load() == 8123; }}},
        {PARAM_WebServer_Whitelist,
            {[](WebSettings& w) { std::snprintf(w.whitelist.data(), w.whitelist.size(), "192.168.1.0/24 10.0.0.7"); },
                [](const WebServerControl& c) { return c.whitelist() == "192.168.1.0/24 10.0.0.7"; }}},
        {PARAM_WebServer_Whitelist2,
            {[](WebSettings& w) { std::snprintf(w.hostNames.data(), w.hostNames.size(), "decoder.station"); },
                [](const WebServerControl& c) { return c.hostNames() == "decoder.station"; }}},
        {PARAM_WebServer_LowBandwidth, {[](WebSettings& w) { w.lowBandwidth = true; }, nullptr}},
    };
}

// The order of the members matters: the transfer's initializer uses the settings and the control
// declared above it, and the logger from the base, which is built first.
struct WebRig : LoggedInstance {
    WebSettings settings;
    WebServerControl control;
    WebSettingsTransfer transfer{settings, control, &config.logger};
};

// Gathers the four values into one that compares with ==, so a test can show that a setting left
// all of them alone and not just the one it looked at.
std::tuple<bool, std::uint16_t, std::string, std::string> stateOf(const WebServerControl& c)
{
    return {c.enabled.load(), c.port.load(), c.whitelist(), c.hostNames()};
}

} // namespace

// Every declared web setting has one binding; nothing reaches the server before the first call,
// which passes the defaults; a changed setting reaches the server's control, and one that only
// the pages read changes nothing there.
TEST(SettingsTransferTest, EveryWebBindingReachesTheWebServerControl)
{
    const auto arrivals = webArrivals();
    std::set<const SettingDecl<WebSettings>*> bound;
    for (const auto& b : WebSettingsTransfer::bindings()) {
        EXPECT_TRUE(bound.insert(b.decl).second) << b.decl->id << " bound twice";
        EXPECT_TRUE(b.pass != nullptr || *b.none != '\0') << b.decl->id << " reaches nothing and says not why";
    }
    // Walks the declarations, so that a new web setting must get both a binding and a row in
    // webArrivals.
    for (const auto& decl : WebSettingTable::all()) {
        EXPECT_EQ(bound.count(&decl), 1u) << decl.id << " has no binding";
        ASSERT_EQ(arrivals.count(decl.id), 1u) << decl.id << " has no stated arrival";
    }

    WebRig rig;
    // Building the transfer must not touch the control: the server stays off with port 0 until the
    // first apply.
    EXPECT_EQ(stateOf(rig.control), std::make_tuple(false, std::uint16_t{0}, std::string(), std::string()));
    rig.transfer.apply();
    EXPECT_EQ(stateOf(rig.control), std::make_tuple(true, std::uint16_t{8080}, std::string("/0"), std::string()));
    for (const auto& b : WebSettingsTransfer::bindings()) {
        const WebArrival& arrival = arrivals.at(b.decl->id);
        // Taken before each change, because the rig is shared and earlier changes remain in force.
        const auto before = stateOf(rig.control);
        arrival.change(rig.settings);
        // The setting is still changed and transferred; what is checked is that the control looks
        // the same afterwards.
        if (arrival.arrived == nullptr) {
            rig.transfer.apply();
            EXPECT_EQ(stateOf(rig.control), before) << b.decl->longName;
            continue;
        }
        EXPECT_FALSE(arrival.arrived(rig.control)) << b.decl->longName << " before the transfer";
        rig.transfer.apply();
        EXPECT_TRUE(arrival.arrived(rig.control)) << b.decl->longName;
    }
}

// The port keeps to its declared range at the transfer's edge: a record written around the rows
// gives the nearest port, with one line per value, and a call without a change passes nothing.
TEST(SettingsTransferTest, AWebPortOutOfRangeIsClampedAtTheEdgeWithOneLine)
{
    WebRig rig;
    rig.transfer.apply();
    // Each pair is the raw value and the port expected from it: 0 and -5 go to the lower end 1,
    // 70000 to the upper end 65535.
    for (const auto& [raw, port] : {std::pair{0, 1}, std::pair{70000, 65535}, std::pair{-5, 1}}) {
        rig.settings.port = raw;
        rig.transfer.apply();
        EXPECT_EQ(rig.control.port.load(), port) << raw;
        // The 4 also separates the cases: the next clamped port has to be written over it to be
        // seen.
        rig.control.port.store(4); // a later call without a change leaves the control alone
        rig.transfer.apply();
        EXPECT_EQ(rig.control.port.load(), 4) << raw;
    }
    const auto lines = rig.logged("Setting \"Port\" value");
    // Three values and three lines, although apply ran twice for each: a value that stays wrong is
    // reported once.
    ASSERT_EQ(lines.size(), 3u);
    // The line names the value found in the record as well as the one used in its place.
    EXPECT_NE(lines[0].find("value 0 is out of range: 1 is applied"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("value 70000 is out of range: 65535 is applied"), std::string::npos) << lines[1];
}
