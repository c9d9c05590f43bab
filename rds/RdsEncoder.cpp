#include "rds/RdsEncoder.h"

#include "rds/RdsAfText.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using std::memory_order::relaxed;
using Lock = std::lock_guard<std::mutex>;

// The TA timeout in RDS bits at 1,187.5 bit/s.
std::int32_t taBits(float seconds) noexcept
{
    const double bits = static_cast<double>(seconds) * 1187.5 + 0.5;
    if (!std::isfinite(bits) || bits < 1.0)
        return 0;
    if (bits >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(bits);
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

RdsSettings RdsEncoder::settings() const
{
    Lock lock(recordMutex);
    return *record;
}

void RdsEncoder::take(const SettingDecl<RdsSettings>& decl, int slot, const RdsSettings& from, Copy copy)
{
    Lock lock(recordMutex);
    Settings::copySlot(decl, from, *record, slot);
    if (copy != nullptr)
        copy(*engine, slot, *record);
}

namespace RdsEngineSteps {

void handOverTemplate(RdsGroupEngine& engine, int kind, const char* text)
{
    bool endedAtSlash = false;
    const bool differs = engine.textSources[kind]->setTemplate(text, endedAtSlash);
    // A RadioText that shows one unchanging step would keep the old text for its whole display
    // time: re-fetch it at the next step boundary, unless it is one part of a running sequence.
    if (kind == RdsGroupBuilder::radioText && differs && engine.stepTables[kind]->count() == 1 && !endedAtSlash)
        engine.refreshText[kind].store(true, relaxed);
    engine.abMode[kind].store(0, relaxed);
}

void switchTrafficAnnouncement(RdsGroupEngine& engine, bool on)
{
    auto& s = engine.settings;
    if (s.ta.load(relaxed) != on) {
        // Receivers learn of the change at once through a burst of four 15B groups.
        s.switchingLeft.store(4, relaxed);
        s.switchingPending.store(true, relaxed);
    }
    engine.taBitsLeft.store(on ? taBits(engine.taTimeoutSeconds.load(relaxed)) : 0, relaxed);
    s.ta.store(on, relaxed);
}

void setProgrammeItemNumber(RdsGroupEngine& engine, std::int32_t pin)
{
    auto& s = engine.settings;
    if (s.pin.load(relaxed) != pin) {
        s.pin.store(pin, relaxed);
        // A new programme item is announced faster: the next four 1A slots come every 4th group.
        // Released after the PIN, so that the groups announced faster carry the new one.
        s.fast1ALeft.store(4, std::memory_order_release);
    }
}

void readAfBText(RdsGroupEngine& engine, int list, int part, const char* text)
{
    if (list < 0 || list >= RdsSettings::afListCount || part < 0 || part > 2)
        return;
    auto& s = engine.settings;
    if (part == 0) {
        s.afTuning[list + 1].store(RdsAfText::parseTuningFrequency(text), relaxed);
        return;
    }
    std::uint8_t flags[RdsStationSettings::afFlagCount];
    RdsAfText::parseFrequencyFlags(text, flags);
    auto& target = part == 1 ? s.afSame[list + 1] : s.afRegional[list + 1];
    for (int c = 0; c < RdsStationSettings::afFlagCount; ++c)
        target[c].store(flags[c], relaxed);
}

void moveEonEntry(RdsGroupEngine& engine, const RdsSettings& record, int e)
{
    if (e < 0 || e >= RdsSettings::eonEntryCount)
        return;
    RdsSlotTable& table = engine.slotTable();
    // The slot the entry leaves is the one its number named until now.
    const std::int32_t q = table.entryPsn[e].load(relaxed);
    const bool oldNumbered = q >= 0 && q <= 255;
    const int oldSlot = oldNumbered ? q : 256 + e;
    table.setEntryPsn(e, record.eon[e].psn);
    // The entry that still names the slot being left takes it over; an entry's own slot is
    // never named by another entry.
    int r = -1;
    if (oldNumbered) {
        for (int k = RdsSettings::eonEntryCount - 1; k >= 0; --k) {
            if (k != e && record.eon[k].psn == oldSlot) {
                r = k;
                break;
            }
        }
    }
    const RdsEonEntry* heir = r >= 0 ? &record.eon[r] : nullptr;
    const RdsEonEntry& moved = record.eon[e];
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

} // namespace RdsEngineSteps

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
