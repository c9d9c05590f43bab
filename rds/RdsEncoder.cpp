#include "rds/RdsEncoder.h"

#include "rds/RdsAfText.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
using Lock = std::lock_guard<std::recursive_mutex>;

bool validEntry(int e) noexcept
{
    return e >= 0 && e < RdsSettings::eonEntryCount;
}

void copyBounded(char* to, const char* from, int capacity) noexcept
{
    int i = 0;
    for (; from && i < capacity && from[i] != 0; ++i)
        to[i] = from[i];
    to[i] = 0;
}

} // namespace

RdsEncoder::RdsEncoder(Options options)
    : record(std::make_unique<RdsSettings>())
    , carrierTables(std::make_unique<RdsCarrierTables>())
{
    RdsGroupEngine::Options engineOptions;
    engineOptions.settingsFolder = std::move(options.settingsFolder);
    engineOptions.refusedFile = std::move(options.refusedFile);
    engineOptions.clock = std::move(options.clock);
    engineOptions.textWaitSeconds = options.textWaitSeconds;
    engine = std::make_unique<RdsGroupEngine>(std::move(engineOptions));
}

std::int32_t RdsEncoder::taBits(float seconds) noexcept
{
    // The TA timeout counts RDS bits at 1,187.5 bit/s.
    const double bits = static_cast<double>(seconds) * 1187.5 + 0.5;
    if (!std::isfinite(bits) || bits < 1.0)
        return 0;
    if (bits >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(bits);
}

RdsSettings RdsEncoder::settings() const
{
    Lock lock(recordMutex);
    return *record;
}

void RdsEncoder::storeTemplate(char* field, const char* text)
{
    copyBounded(field, text, RdsSettings::templateCapacity);
}

void RdsEncoder::setPsTemplate(const char* text)
{
    Lock lock(recordMutex);
    storeTemplate(record->psTemplate, text);
    bool endedAtSlash = false;
    engine->textSources[RdsGroupBuilder::programmeServiceName]->setTemplate(text, endedAtSlash);
    engine->abMode[RdsGroupBuilder::programmeServiceName].store(0, relaxed);
}

void RdsEncoder::setRadioTextTemplate(const char* text)
{
    Lock lock(recordMutex);
    storeTemplate(record->radioTextTemplate, text);
    bool endedAtSlash = false;
    const bool differs = engine->textSources[RdsGroupBuilder::radioText]->setTemplate(text, endedAtSlash);
    // A RadioText that shows one unchanging step would keep the old text for its whole display
    // time: re-fetch it at the next step boundary, unless it is one part of a running sequence.
    if (differs && engine->stepTables[RdsGroupBuilder::radioText]->count() == 1 && !endedAtSlash)
        engine->refreshText[RdsGroupBuilder::radioText].store(true, relaxed);
    engine->abMode[RdsGroupBuilder::radioText].store(0, relaxed);
}

void RdsEncoder::setPtynTemplate(const char* text)
{
    Lock lock(recordMutex);
    storeTemplate(record->ptynTemplate, text);
    bool endedAtSlash = false;
    engine->textSources[RdsGroupBuilder::programmeTypeName]->setTemplate(text, endedAtSlash);
    engine->abMode[RdsGroupBuilder::programmeTypeName].store(0, relaxed);
}

void RdsEncoder::setRadioTextOn(bool on)
{
    Lock lock(recordMutex);
    record->radioTextOn = on;
    engine->radioTextEnabled.store(on, relaxed);
}

void RdsEncoder::setClockTimeOn(bool on)
{
    Lock lock(recordMutex);
    record->clockTimeOn = on;
    engine->clockTimeEnabled.store(on, relaxed);
}

void RdsEncoder::setPtynOn(bool on)
{
    Lock lock(recordMutex);
    record->ptynOn = on;
    engine->ptyNameEnabled.store(on, relaxed);
}

void RdsEncoder::setProgrammeItemNumber(std::int32_t pin)
{
    Lock lock(recordMutex);
    record->programmeItemNumber = pin;
    if (engine->settings.pin.load(relaxed) != pin) {
        engine->settings.pin.store(pin, relaxed);
        // A new programme item is announced faster: the next four 1A slots come every 4th group.
        // Released after the PIN, so that the groups announced faster carry the new one.
        engine->settings.fast1ALeft.store(4, std::memory_order_release);
    }
}

void RdsEncoder::setTaTimeout(float seconds)
{
    Lock lock(recordMutex);
    record->taTimeout = seconds;
    engine->taTimeoutSeconds.store(seconds, relaxed);
}

void RdsEncoder::setTaTimeoutOn(bool on)
{
    Lock lock(recordMutex);
    record->taTimeoutOn = on;
    engine->taTimeoutOn.store(on, relaxed);
}

void RdsEncoder::setAfMethod(std::int32_t method)
{
    Lock lock(recordMutex);
    record->afMethod = method;
    engine->settings.afMethod.store(method, relaxed);
}

void RdsEncoder::setAfBTuningFrequency(std::int32_t code)
{
    Lock lock(recordMutex);
    record->afBTuningFrequency = code;
    engine->settings.afTuning[0].store(code, relaxed);
}

void RdsEncoder::setAfCode(int index, std::int32_t code)
{
    if (index < 0 || index >= 25)
        return;
    Lock lock(recordMutex);
    record->afListA[index] = code;
    engine->settings.afCodes[index].store(code, relaxed);
}

void RdsEncoder::setAfBFlag(int kind, int code, std::uint8_t value)
{
    if (kind < 0 || kind > 1 || code < 0 || code >= RdsStationSettings::afFlagCount)
        return;
    Lock lock(recordMutex);
    record->afBFlags[kind][code] = value != 0;
    auto& flags = kind == 0 ? engine->settings.afSame[0] : engine->settings.afRegional[0];
    flags[code].store(value, relaxed);
}

void RdsEncoder::setAfBText(int list, int part, const char* text)
{
    if (list < 0 || list >= RdsSettings::afListCount || part < 0 || part > 2)
        return;
    Lock lock(recordMutex);
    char* stored = record->afBTexts[list][part];
    copyBounded(stored, text, RdsSettings::afTextCapacity - 1);
    auto& s = engine->settings;
    if (part == 0) {
        s.afTuning[list + 1].store(RdsAfText::parseTuningFrequency(stored), relaxed);
        return;
    }
    std::uint8_t flags[RdsStationSettings::afFlagCount];
    RdsAfText::parseFrequencyFlags(stored, flags);
    auto& target = part == 1 ? s.afSame[list + 1] : s.afRegional[list + 1];
    for (int c = 0; c < RdsStationSettings::afFlagCount; ++c)
        target[c].store(flags[c], relaxed);
}

void RdsEncoder::setPi(std::int32_t pi)
{
    Lock lock(recordMutex);
    record->pi = pi;
    engine->settings.pi.store(pi, relaxed);
}

void RdsEncoder::setTa(bool on)
{
    Lock lock(recordMutex);
    record->ta = on;
    auto& s = engine->settings;
    if (s.ta.load(relaxed) != on) {
        // Receivers learn of the change at once through a burst of four 15B groups.
        s.switchingLeft.store(4, relaxed);
        s.switchingPending.store(true, relaxed);
    }
    engine->taBitsLeft.store(on ? taBits(engine->taTimeoutSeconds.load(relaxed)) : 0, relaxed);
    s.ta.store(on, relaxed);
}

void RdsEncoder::setTp(bool on)
{
    Lock lock(recordMutex);
    record->tp = on;
    engine->settings.tp.store(on, relaxed);
}

void RdsEncoder::setPty(std::int32_t pty)
{
    Lock lock(recordMutex);
    record->pty = pty;
    engine->settings.pty.store(pty, relaxed);
}

void RdsEncoder::setMusic(bool on)
{
    Lock lock(recordMutex);
    record->music = on;
    engine->settings.music.store(on, relaxed);
}

void RdsEncoder::setArtificialHead(bool on)
{
    Lock lock(recordMutex);
    record->artificialHead = on;
    engine->settings.diArtificialHead.store(on, relaxed);
}

void RdsEncoder::setCompressed(bool on)
{
    Lock lock(recordMutex);
    record->compressed = on;
    engine->settings.diCompressed.store(on, relaxed);
}

void RdsEncoder::setDynamicPty(bool on)
{
    Lock lock(recordMutex);
    record->dynamicPty = on;
    engine->settings.diDynamicPty.store(on, relaxed);
}

void RdsEncoder::setWindows1252Input(bool on)
{
    Lock lock(recordMutex);
    record->windows1252Input = on;
    engine->settings.convertCharacters.store(on, relaxed);
}

void RdsEncoder::setExtendedCountryCode(std::int32_t value)
{
    Lock lock(recordMutex);
    record->extendedCountryCode = value;
    engine->settings.slowLabels[0].store(value, relaxed);
}

void RdsEncoder::setLanguageCode(std::int32_t value)
{
    Lock lock(recordMutex);
    record->languageCode = value;
    engine->settings.slowLabels[3].store(value, relaxed);
}

void RdsEncoder::setEmergencyWarning(std::int32_t value)
{
    Lock lock(recordMutex);
    record->emergencyWarning = value;
    engine->settings.slowLabels[7].store(value, relaxed);
}

void RdsEncoder::setGroupSequenceOn(bool on)
{
    Lock lock(recordMutex);
    record->groupSequenceOn = on;
    engine->sequenceEnabled.store(on, relaxed);
}

void RdsEncoder::setGroupSequence(const char* text)
{
    Lock lock(recordMutex);
    copyBounded(record->groupSequence, text, 1023);
    engine->setGroupSequence(record->groupSequence);
}

void RdsEncoder::setExtendedGroupSequence(const char* text)
{
    Lock lock(recordMutex);
    copyBounded(record->extendedGroupSequence, text, 1023);
    engine->setExtendedGroupSequence(record->extendedGroupSequence);
}

void RdsEncoder::setEonOn(bool on)
{
    Lock lock(recordMutex);
    record->eonOn = on;
    engine->settings.eonEnabled.store(on, relaxed);
}

void RdsEncoder::setEonFilterPsn(bool on)
{
    Lock lock(recordMutex);
    record->eonFilterPsn = on;
    engine->slotTable().setFilterByPsn(on);
}

void RdsEncoder::setEonEnabled(int entry, bool on)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].enabled = on;
    engine->slotTable().setEntryEnabled(entry, on);
}

void RdsEncoder::setEonPsn(int e, std::int32_t psn)
{
    if (!validEntry(e))
        return;
    Lock lock(recordMutex);
    RdsSlotTable& table = engine->slotTable();
    const std::int32_t q = record->eon[e].psn;
    const bool oldNumbered = q >= 0 && q <= 255;
    const int oldSlot = oldNumbered ? q : 256 + e;
    record->eon[e].psn = psn;
    table.setEntryPsn(e, psn);
    // The entry that still names the slot being left takes it over; an entry's own slot is
    // never named by another entry.
    int r = -1;
    if (oldNumbered) {
        for (int k = RdsSettings::eonEntryCount - 1; k >= 0; --k) {
            if (k != e && record->eon[k].psn == oldSlot) {
                r = k;
                break;
            }
        }
    }
    const RdsEonEntry* heir = r >= 0 ? &record->eon[r] : nullptr;
    const RdsEonEntry& moved = record->eon[e];
    table.setName(1, oldSlot, heir ? heir->ps : "");
    table.setName(0, e, moved.ps);
    table.setPi(1, oldSlot, heir ? heir->pi : -1);
    table.setPi(0, e, moved.pi);
    table.setTp(1, oldSlot, heir ? heir->tp : false);
    table.setTp(0, e, moved.tp);
    table.setTa(1, oldSlot, heir ? heir->ta : false);
    table.setTa(0, e, moved.ta);
    table.setPty(1, oldSlot, heir ? heir->pty : -1);
    table.setPty(0, e, moved.pty);
    table.setPin(1, oldSlot, heir ? heir->pin : 0);
    table.setPin(0, e, moved.pin);
    table.setFrequencyEntryCount(1, oldSlot, 0);
    if (heir)
        RdsAfText::parseEonList(heir->afText, table, r);
    RdsAfText::parseEonList(moved.afText, table, e);
    table.setLinkage(1, oldSlot, heir ? heir->linkage : 0);
    table.setLinkage(0, e, moved.linkage);
}

void RdsEncoder::setEonPi(int entry, std::int32_t pi)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].pi = pi;
    engine->slotTable().setPi(0, entry, pi);
}

void RdsEncoder::setEonPs(int entry, const char* name)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    copyBounded(record->eon[entry].ps, name, 8);
    engine->slotTable().setName(0, entry, record->eon[entry].ps);
}

void RdsEncoder::setEonPty(int entry, std::int32_t pty)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].pty = pty;
    engine->slotTable().setPty(0, entry, pty);
}

void RdsEncoder::setEonPin(int entry, std::int32_t pin)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].pin = pin;
    engine->slotTable().setPin(0, entry, pin);
}

void RdsEncoder::setEonTa(int entry, bool on)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].ta = on;
    engine->slotTable().setTa(0, entry, on);
}

void RdsEncoder::setEonTp(int entry, bool on)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].tp = on;
    engine->slotTable().setTp(0, entry, on);
}

void RdsEncoder::setEonLinkage(int entry, std::int32_t linkage)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].linkage = linkage;
    engine->slotTable().setLinkage(0, entry, linkage);
}

int RdsEncoder::setEonAfText(int entry, const char* text)
{
    if (!validEntry(entry))
        return 0;
    Lock lock(recordMutex);
    copyBounded(record->eon[entry].afText, text, 3072);
    return RdsAfText::parseEonList(record->eon[entry].afText, engine->slotTable(), entry);
}

void RdsEncoder::setEonLinkageOn(int entry, bool on)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].sendLinkage = on;
    engine->slotTable().setSendLinkage(entry, on);
}

void RdsEncoder::setEonBurstOn(int entry, bool on)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].burst14B = on;
    engine->slotTable().setBurstOn(entry, on);
}

void RdsEncoder::setEonPinOn(int entry, bool on)
{
    if (!validEntry(entry))
        return;
    Lock lock(recordMutex);
    record->eon[entry].sendPin = on;
    engine->slotTable().setPinOn(entry, on);
}

void RdsEncoder::applySettings(const RdsSettings& s)
{
    Lock lock(recordMutex);
    const RdsSettings& r = *record;
    auto textDiffers
        = [](const char* a, const char* b, int n) { return std::strncmp(a, b, static_cast<std::size_t>(n)) != 0; };
    if (s.pi != r.pi)
        setPi(s.pi);
    if (textDiffers(s.psTemplate, r.psTemplate, RdsSettings::templateCapacity))
        setPsTemplate(s.psTemplate);
    if (textDiffers(s.radioTextTemplate, r.radioTextTemplate, RdsSettings::templateCapacity))
        setRadioTextTemplate(s.radioTextTemplate);
    if (textDiffers(s.ptynTemplate, r.ptynTemplate, RdsSettings::templateCapacity))
        setPtynTemplate(s.ptynTemplate);
    if (s.radioTextOn != r.radioTextOn)
        setRadioTextOn(s.radioTextOn);
    if (s.clockTimeOn != r.clockTimeOn)
        setClockTimeOn(s.clockTimeOn);
    if (s.ptynOn != r.ptynOn)
        setPtynOn(s.ptynOn);
    if (s.programmeItemNumber != r.programmeItemNumber)
        setProgrammeItemNumber(s.programmeItemNumber);
    if (!(s.taTimeout == r.taTimeout))
        setTaTimeout(s.taTimeout);
    if (s.taTimeoutOn != r.taTimeoutOn)
        setTaTimeoutOn(s.taTimeoutOn);
    if (s.afMethod != r.afMethod)
        setAfMethod(s.afMethod);
    if (s.afBTuningFrequency != r.afBTuningFrequency)
        setAfBTuningFrequency(s.afBTuningFrequency);
    if (s.artificialHead != r.artificialHead)
        setArtificialHead(s.artificialHead);
    if (s.compressed != r.compressed)
        setCompressed(s.compressed);
    if (s.dynamicPty != r.dynamicPty)
        setDynamicPty(s.dynamicPty);
    if (s.tp != r.tp)
        setTp(s.tp);
    if (s.music != r.music)
        setMusic(s.music);
    if (s.pty != r.pty)
        setPty(s.pty);
    if (s.ta != r.ta)
        setTa(s.ta);
    for (int i = 0; i < 25; ++i)
        if (s.afListA[i] != r.afListA[i])
            setAfCode(i, s.afListA[i]);
    for (int kind = 0; kind < 2; ++kind)
        for (int c = 0; c < 206; ++c)
            if (s.afBFlags[kind][c] != r.afBFlags[kind][c])
                setAfBFlag(kind, c, s.afBFlags[kind][c]);
    for (int list = 0; list < RdsSettings::afListCount; ++list)
        for (int part = 0; part < 3; ++part)
            if (textDiffers(s.afBTexts[list][part], r.afBTexts[list][part], RdsSettings::afTextCapacity))
                setAfBText(list, part, s.afBTexts[list][part]);
    if (s.windows1252Input != r.windows1252Input)
        setWindows1252Input(s.windows1252Input);
    if (s.extendedCountryCode != r.extendedCountryCode)
        setExtendedCountryCode(s.extendedCountryCode);
    if (s.languageCode != r.languageCode)
        setLanguageCode(s.languageCode);
    if (s.emergencyWarning != r.emergencyWarning)
        setEmergencyWarning(s.emergencyWarning);
    if (s.groupSequenceOn != r.groupSequenceOn)
        setGroupSequenceOn(s.groupSequenceOn);
    if (textDiffers(s.groupSequence, r.groupSequence, 1024))
        setGroupSequence(s.groupSequence);
    if (textDiffers(s.extendedGroupSequence, r.extendedGroupSequence, 1024))
        setExtendedGroupSequence(s.extendedGroupSequence);
    if (s.eonOn != r.eonOn)
        setEonOn(s.eonOn);
    if (s.eonFilterPsn != r.eonFilterPsn)
        setEonFilterPsn(s.eonFilterPsn);
    for (int e = 0; e < RdsSettings::eonEntryCount; ++e) {
        const RdsEonEntry& n = s.eon[e];
        const RdsEonEntry& o = r.eon[e];
        // The PSN first: a move rewrites the slots from the record.
        if (n.psn != o.psn)
            setEonPsn(e, n.psn);
        if (n.enabled != o.enabled)
            setEonEnabled(e, n.enabled);
        if (n.sendLinkage != o.sendLinkage)
            setEonLinkageOn(e, n.sendLinkage);
        if (n.burst14B != o.burst14B)
            setEonBurstOn(e, n.burst14B);
        if (n.sendPin != o.sendPin)
            setEonPinOn(e, n.sendPin);
        if (n.pi != o.pi)
            setEonPi(e, n.pi);
        if (textDiffers(n.ps, o.ps, 8))
            setEonPs(e, n.ps);
        if (n.pty != o.pty)
            setEonPty(e, n.pty);
        if (n.pin != o.pin)
            setEonPin(e, n.pin);
        if (n.tp != o.tp)
            setEonTp(e, n.tp);
        if (n.linkage != o.linkage)
            setEonLinkage(e, n.linkage);
        if (textDiffers(n.afText, o.afText, 3072))
            setEonAfText(e, n.afText);
        if (n.ta != o.ta)
            setEonTa(e, n.ta);
    }
}

std::int64_t RdsEncoder::groupCount(int code) const noexcept
{
    if (code < 0 || code >= 32)
        return 0;
    return static_cast<std::int64_t>(engine->groupStatistics[code].load(relaxed));
}

void RdsEncoder::resetGroupCounters() noexcept
{
    for (auto& c : engine->groupStatistics)
        c.store(0, relaxed);
}

std::int32_t RdsEncoder::currentPi() const noexcept
{
    return engine->settings.pi.load(relaxed);
}

std::int32_t RdsEncoder::taCountdown() const noexcept
{
    return engine->taBitsLeft.load(relaxed);
}

int RdsEncoder::currentText(int kind, char* out, int size) const
{
    if (kind < 0 || kind > 2 || !out || size <= 0)
        return 0;
    return engine->builders[kind]->copyPublishedText(out, size);
}
