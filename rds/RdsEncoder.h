#pragma once

#include "mpx/RdsCarrierTables.h"
#include "mpx/RdsRegenerator.h"
#include "platform/Clock.h"
#include "rds/RdsGroupEngine.h"
#include "rds/RdsSettings.h"
#include "tables/SettingDecl.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The program's own RDS encoder as the rest of the program sees it. The RDS waveform
// regenerator draws the data bits from it (nextBits, on the receiver's output thread); the RDS
// settings transfer hands it every changed setting (take, on settings threads), and the pages read
// what it sends.
//
// The encoder keeps the RDS settings in force in its record: take() stores a setting's slot there
// and then copies it into the running encoder, which never reads the record. It holds a short lock
// on the record only, never one that the bit supply waits on.
class RdsEncoder final : public RdsBitSource {
public:
    struct Options {
        std::string settingsFolder; // template files are found in its folder "rds-texts"
        RdsTextSource::RefusedFile refusedFile; // told of a template file name that is refused
        platform::TickClock clock{platform::systemTicks}; // wall clock, 100-ns ticks since 1970 UTC
        double textWaitSeconds = 0.010; // longest wait of the bit supply for a text part
    };

    explicit RdsEncoder(Options options);
    RdsEncoder(const RdsEncoder&) = delete;
    RdsEncoder& operator=(const RdsEncoder&) = delete;

    // Bit supply (output thread): the next raw data bit, 0 or 1, in transmission order. The
    // caller applies the differential coding. Always writes a bit and returns true.
    bool nextBits(std::int32_t* bit) noexcept { return engine->nextBit(bit); }
    std::int32_t nextBit() noexcept override
    {
        std::int32_t bit = 0;
        engine->nextBit(&bit);
        return bit;
    }
    // The output rate the carrier tables were last adapted to; the regenerator calls
    // setSampleRate before the next bit when its rate differs.
    float sampleRate() const noexcept override { return carrierTables->sampleRate; }
    void setSampleRate(float rate) noexcept override { carrierTables->setSampleRate(rate); }
    const RdsCarrierTables& carriers() const noexcept { return *carrierTables; }

    // The settings in force: a copy of the record.
    RdsSettings settings() const;
    // How a setting's slot reaches the running parts, reading the record that holds it.
    using Copy = void (*)(RdsGroupEngine& engine, int slot, const RdsSettings& record);
    // Stores slot `slot` of a declared setting from `from` into the record, byte for byte, and
    // then copies it into the running parts through `copy` (none: the record alone).
    void take(const SettingDecl<RdsSettings>& decl, int slot, const RdsSettings& from, Copy copy);

    // What the pages show.
    std::int64_t groupCount(int code) const noexcept; // by group code 0..31 (2 x type + version)
    void resetGroupCounters() noexcept;
    std::int32_t currentPi() const noexcept;
    std::int32_t taCountdown() const noexcept; // RDS bits until TA is switched off, 0: none
    // The PS (kind 0) or RadioText (kind 1) step being sent, or the text of the last clock-time
    // group (kind 2); copied into `out` (room for `size` characters with the terminator).
    int currentText(int kind, char* out, int size) const;

    RdsGroupEngine& groupEngine() noexcept { return *engine; }

private:
    mutable std::mutex recordMutex;
    std::unique_ptr<RdsSettings> record;
    std::unique_ptr<RdsCarrierTables> carrierTables;
    std::unique_ptr<RdsGroupEngine> engine;
};

// The steps of the running encoder that a setting's copy takes beyond storing single fields.
namespace RdsEngineSteps {

// Hands a template to the text source of its kind (programme service name, RadioText or programme
// type name); an empty template becomes a single blank. A RadioText that shows one unchanging step
// is fetched anew at its next step boundary.
void handOverTemplate(RdsGroupEngine& engine, int kind, const char* text);
// Switches TA: a change starts a burst of four 15B groups; on arms the count-down from the TA
// timeout (also when TA was on already), off ends it.
void switchTrafficAnnouncement(RdsGroupEngine& engine, bool on);
// The programme item number, -1 for none; a new one is announced faster (the next four 1A slots).
void setProgrammeItemNumber(RdsGroupEngine& engine, std::int32_t pin);
// Part 0 (tuning frequency), 1 (same programme) or 2 (regional variants) of method-B
// retransmission list `list` (0 to 9), read from its text.
void readAfBText(RdsGroupEngine& engine, int list, int part, const char* text);
// Moves EON entry `entry` to the slot its programme service number in `record` names: the slot it
// leaves takes the data of the highest other entry that still names it (or is cleared), the new
// one the entry's own.
void moveEonEntry(RdsGroupEngine& engine, const RdsSettings& record, int entry);

} // namespace RdsEngineSteps
