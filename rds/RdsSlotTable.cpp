/*
 * Holds the other networks' data in atomics between the setters and the group rotation. Setters
 * turn an address into a slot through slotIndex and store one value; takeEonTurn then spends an
 * armed burst or lets advanceRotation walk the slots, with isEligible and hasVariant deciding what
 * can be sent. An entry's PSN has to be set before its other values, because setEntryPsn moves
 * nothing already stored under the old slot. Likewise the PI, the burst switch and whatever makes
 * the slot eligible must precede a rise of TA, or no burst is armed.
 */
#include "rds/RdsSlotTable.h"

namespace {
using std::memory_order::relaxed;
}

// Each entry starts without a PSN and so addresses its own slot; a PI of -1 keeps a slot out of
// the rotation until one is set.
RdsSlotTable::RdsSlotTable()
    : afEntries(new std::atomic<std::uint32_t>[static_cast<std::size_t>(slotCount) * maxFrequencyEntries])
{
    for (int k = 0; k < entryCount; ++k) {
        entryPsn[k].store(-1, relaxed);
        entryEnabled[k].store(false, relaxed);
    }
    for (int s = 0; s < slotCount; ++s) {
        ps[s].store(0, relaxed);
        pi[s].store(-1, relaxed);
        tp[s].store(false, relaxed);
        ta[s].store(false, relaxed);
        pty[s].store(-1, relaxed);
        pin[s].store(-1, relaxed);
        linkage[s].store(0, relaxed);
        sendLinkage[s].store(true, relaxed);
        sendPin[s].store(true, relaxed);
        burstOn[s].store(true, relaxed);
        afCount[s].store(0, relaxed);
        afNext[s] = 0;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(slotCount) * maxFrequencyEntries; ++i)
        afEntries[i].store(0, relaxed);
}

int RdsSlotTable::slotIndex(int kind, int index) const noexcept
{
    if (kind == 0) {
        if (index < 0 || index >= entryCount)
            return -1;
        // With PSN 40, entry 3 maps to slot 40; with -1 or 300 it maps to 259. Two entries with
        // the same PSN share one slot.
        const std::int32_t psn = entryPsn[index].load(relaxed);
        return (psn >= 0 && psn <= 255) ? psn : 256 + index;
    }
    if (kind == 1)
        return (index >= 0 && index < slotCount) ? index : -1;
    return 256;
}

void RdsSlotTable::setName(int kind, int index, const char* name) noexcept
{
    const int s = slotIndex(kind, index);
    if (s < 0)
        return;
    // "AB" packs to 0x4241. Unused characters stay 0, and hasVariant takes a 0 in the lowest byte
    // as no name, which is also what a null name leaves.
    std::uint64_t packed = 0;
    for (int i = 0; name && i < 8 && name[i] != 0; ++i)
        packed |= std::uint64_t{static_cast<std::uint8_t>(name[i])} << (8 * i);
    ps[s].store(packed, relaxed);
}

void RdsSlotTable::setPi(int kind, int index, std::int32_t value) noexcept
{
    if (const int s = slotIndex(kind, index); s >= 0)
        pi[s].store(value, relaxed);
}

void RdsSlotTable::setTp(int kind, int index, bool value) noexcept
{
    if (const int s = slotIndex(kind, index); s >= 0)
        tp[s].store(value, relaxed);
}

void RdsSlotTable::setTa(int kind, int index, bool value) noexcept
{
    const int s = slotIndex(kind, index);
    // Storing the value already held ends here, so repeating a TA that is on does not restart its
    // burst.
    if (s < 0 || ta[s].load(relaxed) == value)
        return;
    ta[s].store(value, relaxed);
    if (value && burstOn[s].load(relaxed) && pi[s].load(relaxed) > 0 && isEligible(s)) {
        // The slot goes first so that a turn that sees the count also sees the slot.
        burstSlot.store(s, std::memory_order_relaxed);
        // The release pairs with the acquire in takeEonTurn. A rise on another slot during a burst
        // takes the burst over and starts again at eight.
        burstLeft.store(8, std::memory_order_release);
    }
}

void RdsSlotTable::setPty(int kind, int index, std::int32_t value) noexcept
{
    if (const int s = slotIndex(kind, index); s >= 0)
        pty[s].store(value, relaxed);
}

void RdsSlotTable::setPin(int kind, int index, std::int32_t value) noexcept
{
    if (const int s = slotIndex(kind, index); s >= 0)
        pin[s].store(value, relaxed);
}

void RdsSlotTable::setLinkage(int kind, int index, std::int32_t value) noexcept
{
    if (const int s = slotIndex(kind, index); s >= 0)
        linkage[s].store(value, relaxed);
}

void RdsSlotTable::setFrequencyEntryCount(int kind, int index, std::int32_t value) noexcept
{
    const int s = slotIndex(kind, index);
    if (s < 0)
        return;
    if (value < 0)
        value = 0;
    // The upper limit keeps the cursor of takeFrequencyEntry inside this slot's own block of the
    // shared array.
    if (value > maxFrequencyEntries)
        value = maxFrequencyEntries;
    afCount[s].store(value, relaxed);
}

int RdsSlotTable::setFrequencyEntry(int entry, int k, int variantCode, int firstCode, int secondCode) noexcept
{
    const int s = slotIndex(0, entry);
    if (s < 0 || k < 0 || k >= maxFrequencyEntries)
        return 0;
    // Entry 2 without a PSN has slot 258, so its k = 5 lands at 258 x 512 + 5 = 132101. The entry
    // count is not touched here.
    afEntries[static_cast<std::size_t>(s) * maxFrequencyEntries + k].store(
        packEntry(variantCode, firstCode, secondCode), relaxed);
    return 1;
}

void RdsSlotTable::setBurstOn(int entry, bool value) noexcept
{
    if (const int s = slotIndex(0, entry); s >= 0)
        burstOn[s].store(value, relaxed);
}

void RdsSlotTable::setPinOn(int entry, bool value) noexcept
{
    if (const int s = slotIndex(0, entry); s >= 0)
        sendPin[s].store(value, relaxed);
}

void RdsSlotTable::setSendLinkage(int entry, bool value) noexcept
{
    if (const int s = slotIndex(0, entry); s >= 0)
        sendLinkage[s].store(value, relaxed);
}

void RdsSlotTable::setEntryPsn(int entry, std::int32_t psn) noexcept
{
    if (entry >= 0 && entry < entryCount)
        entryPsn[entry].store(psn, relaxed);
}

void RdsSlotTable::setEntryEnabled(int entry, bool value) noexcept
{
    if (entry >= 0 && entry < entryCount)
        entryEnabled[entry].store(value, relaxed);
}

void RdsSlotTable::setFilterByPsn(bool value) noexcept
{
    filterByPsn.store(value, relaxed);
}

bool RdsSlotTable::isEligible(int slot) const noexcept
{
    if (slot < 0 || slot >= slotCount || pi[slot].load(relaxed) <= 0)
        return false;
    const bool filter = filterByPsn.load(relaxed);
    auto namedByEnabledEntry = [&] {
        for (int k = 0; k < entryCount; ++k)
            if (entryEnabled[k].load(relaxed) && entryPsn[k].load(relaxed) == slot)
                return true;
        return false;
    };
    // Without the filter a PSN slot needs just a PI above 0, even if no entry names it; with the
    // filter an enabled entry must name it.
    if (slot < 256)
        return !filter || namedByEnabledEntry();
    return entryEnabled[slot - 256].load(relaxed) || (filter && namedByEnabledEntry());
}

bool RdsSlotTable::hasVariant(int slot, int v) const noexcept
{
    switch (v) {
    case 0:
    case 1:
    case 2:
    case 3: return (ps[slot].load(relaxed) & 0xFFu) != 0;
    case 4: return afCount[slot].load(relaxed) > 0;
    case 12: return sendLinkage[slot].load(relaxed);
    // Needs no stored data, so an eligible slot has at least this variant.
    case 13: return true;
    case 14: return sendPin[slot].load(relaxed) && pin[slot].load(relaxed) > 0;
    default: return false;
    }
}

bool RdsSlotTable::advanceRotation() noexcept
{
    // Resumes in the current slot after the variant sent last. A slot with a name, no frequencies,
    // no PIN and the default switches yields 0, 1, 2, 3, 12 and 13 before the position moves on.
    // The budget ends the walk after one lap.
    for (int budget = slotCount; budget > 0; --budget) {
        const int s = position;
        if (isEligible(s)) {
            while (variant < 15) {
                ++variant;
                if (variant <= 14 && hasVariant(s, variant))
                    return true;
            }
        }
        position = (s + 1) % slotCount;
        variant = -1;
    }
    return false;
}

bool RdsSlotTable::takeEonTurn() noexcept
{
    std::int32_t left = burstLeft.load(std::memory_order_acquire);
    while (left > 0) {
        // A plain store of left - 1 could overwrite a count just armed again; a failed exchange
        // reloads left and retries. Position and variant stay as they are, so the rotation resumes
        // where it stood after the burst.
        if (burstLeft.compare_exchange_weak(left, left - 1, std::memory_order_acquire)) {
            burstActive = true;
            return true;
        }
    }
    burstActive = false;
    return advanceRotation();
}

std::uint32_t RdsSlotTable::takeFrequencyEntry(int slot) noexcept
{
    // Loaded once so that both cursor tests use the same count: with 3 entries the cursor runs 0,
    // 1, 2, 0. With a count of 0 it stays at 0 and word 0 is returned, whatever it holds.
    const std::int32_t count = afCount[slot].load(relaxed);
    // A list rebuilt shorter leaves the cursor behind its end; start it again from the first
    // entry rather than send a stale one.
    if (afNext[slot] >= count || afNext[slot] < 0)
        afNext[slot] = 0;
    const std::uint32_t e
        = afEntries[static_cast<std::size_t>(slot) * maxFrequencyEntries + afNext[slot]].load(relaxed);
    ++afNext[slot];
    if (afNext[slot] >= count)
        afNext[slot] = 0;
    return e;
}
