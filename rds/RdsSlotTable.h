#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// The other-network (EON) table: the data of up to 266 other networks, one slot each. Slots 0 to
// 255 are addressed by programme service number (PSN); slot 256 + k is the own slot of
// configured entry k (0 to 9) while that entry names no PSN. The settings threads fill it through
// the setters; the bit-supply thread runs the rotation and reads the slots to build 14A and 14B
// groups.
//
// Every field written by the settings side is atomic and read whole; the 8-character name is
// packed into one 64-bit word and every frequency entry into one 32-bit word for that reason.
// The rotation state (`position`, `variant`, `burstActive`) belongs to the bit-supply thread.
class RdsSlotTable {
public:
    static constexpr int slotCount = 266;
    static constexpr int entryCount = 10;
    static constexpr int maxFrequencyEntries = 512;

    RdsSlotTable();
    RdsSlotTable(const RdsSlotTable&) = delete;
    RdsSlotTable& operator=(const RdsSlotTable&) = delete;

    // Slot of a setter's address: kind 0 is configured entry `index` (its PSN when 0..255, else
    // 256 + index), kind 1 names slot `index` itself, any other kind gives slot 256. -1 when the
    // index is out of range (the setters then do nothing).
    int slotIndex(int kind, int index) const noexcept;

    // Settings side. Each setter addresses its slot through slotIndex(kind, index).
    void setName(int kind, int index, const char* name) noexcept; // at most 8 characters
    void setPi(int kind, int index, std::int32_t value) noexcept;
    void setTp(int kind, int index, bool value) noexcept;
    // TA(ON); a rise on a slot whose burst switch is on, whose PI is above 0 and that is eligible
    // arms a burst of eight 14B groups for it.
    void setTa(int kind, int index, bool value) noexcept;
    void setPty(int kind, int index, std::int32_t value) noexcept;
    void setPin(int kind, int index, std::int32_t value) noexcept;
    void setLinkage(int kind, int index, std::int32_t value) noexcept;
    // Number of frequency entries; kept to the 512 the slot holds.
    void setFrequencyEntryCount(int kind, int index, std::int32_t value) noexcept;
    // Frequency entry k of entry `entry`'s slot: variant code 4 (AF(ON) pair) or 5..9 (mapped
    // frequency) and two frequency codes. k of 512 or more stores nothing; returns 0 then.
    int setFrequencyEntry(int entry, int k, int variantCode, int firstCode, int secondCode) noexcept;
    void setBurstOn(int entry, bool value) noexcept;
    void setPinOn(int entry, bool value) noexcept;
    void setSendLinkage(int entry, bool value) noexcept;
    void setEntryPsn(int entry, std::int32_t psn) noexcept;
    void setEntryEnabled(int entry, bool value) noexcept;
    void setFilterByPsn(bool value) noexcept;

    // Bit-supply side.
    bool isEligible(int slot) const noexcept;
    bool hasVariant(int slot, int variant) const noexcept;
    // Moves `position` and `variant` on to the next variant to send; false when no eligible slot
    // has one (then `position` is back where it started and `variant` is -1).
    bool advanceRotation() noexcept;
    // One EON turn: true when an EON group is due now, a 14B while a burst runs
    // (`burstActive`), else a 14A for `position` and `variant`.
    bool takeEonTurn() noexcept;
    // The frequency entry to send next for `slot`, advancing that slot's cursor.
    std::uint32_t takeFrequencyEntry(int slot) noexcept;

    // Frequency entry word: variant code << 16 | first code << 8 | second code.
    static constexpr std::uint32_t packEntry(int variantCode, int first, int second) noexcept
    {
        return (static_cast<std::uint32_t>(variantCode & 0xFF) << 16) | (static_cast<std::uint32_t>(first & 0xFF) << 8)
            | static_cast<std::uint32_t>(second & 0xFF);
    }

    // Per configured entry and table-wide switches.
    std::atomic<std::int32_t> entryPsn[entryCount];
    std::atomic<bool> entryEnabled[entryCount];
    std::atomic<bool> filterByPsn{false};

    // Per slot.
    std::atomic<std::uint64_t> ps[slotCount]; // 8 characters, character i in bits 8i..8i+7
    std::atomic<std::int32_t> pi[slotCount];
    std::atomic<bool> tp[slotCount];
    std::atomic<bool> ta[slotCount];
    std::atomic<std::int32_t> pty[slotCount];
    std::atomic<std::int32_t> pin[slotCount];
    std::atomic<std::int32_t> linkage[slotCount];
    std::atomic<bool> sendLinkage[slotCount];
    std::atomic<bool> sendPin[slotCount];
    std::atomic<bool> burstOn[slotCount];
    std::atomic<std::int32_t> afCount[slotCount];
    std::int32_t afNext[slotCount];
    std::unique_ptr<std::atomic<std::uint32_t>[]> afEntries; // slotCount * maxFrequencyEntries

    // Rotation state.
    std::int32_t position = 0;
    std::int32_t variant = -1;
    bool burstActive = false;
    // Burst: armed by the settings side (slot first, then count, with release), counted down by
    // the bit-supply thread.
    std::atomic<std::int32_t> burstLeft{0};
    std::atomic<std::int32_t> burstSlot{-1};
};
