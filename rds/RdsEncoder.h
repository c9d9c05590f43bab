#pragma once

#include "mpx/RdsCarrierTables.h"
#include "mpx/RdsRegenerator.h"
#include "platform/Clock.h"
#include "rds/RdsGroupEngine.h"
#include "rds/RdsSettings.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The program's own RDS encoder as the rest of the program sees it. The RDS waveform
// regenerator draws the data bits from it (nextBits, on the receiver's output thread); the RDS
// pages change its settings through the setters (on settings threads) and read what it sends.
//
// Every setter stores the value in the settings record and copies it at once into the running
// encoder; the running encoder never reads the record. Setters take a short lock on the record
// only, never one that the bit supply waits on. Out-of-range indexes are ignored.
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

    // Settings: a copy of the record, and the record applied field by field (only fields that
    // differ from the stored ones are passed on).
    RdsSettings settings() const;
    void applySettings(const RdsSettings& s);

    void setPsTemplate(const char* text);
    void setRadioTextTemplate(const char* text);
    void setPtynTemplate(const char* text);
    void setRadioTextOn(bool on);
    void setClockTimeOn(bool on);
    void setPtynOn(bool on);
    void setProgrammeItemNumber(std::int32_t pin); // -1: none
    void setTaTimeout(float seconds);
    void setTaTimeoutOn(bool on);
    void setAfMethod(std::int32_t method);
    void setAfBTuningFrequency(std::int32_t code);
    void setAfCode(int index, std::int32_t code); // method A entry 0..24
    void setAfBFlag(int kind, int code, std::uint8_t value); // list 0: kind 0 same, 1 regional; code 0..205
    void setAfBText(int list, int part, const char* text); // list 0..9, part 0 tuning, 1 same, 2 regional
    void setPi(std::int32_t pi);
    void setTa(bool on);
    void setTp(bool on);
    void setPty(std::int32_t pty);
    void setMusic(bool on);
    void setArtificialHead(bool on);
    void setCompressed(bool on);
    void setDynamicPty(bool on);
    void setWindows1252Input(bool on);
    void setExtendedCountryCode(std::int32_t value); // -1: off
    void setLanguageCode(std::int32_t value);
    void setEmergencyWarning(std::int32_t value);
    void setGroupSequenceOn(bool on);
    void setGroupSequence(const char* text);
    void setExtendedGroupSequence(const char* text);
    void setEonOn(bool on);
    void setEonFilterPsn(bool on);
    void setEonEnabled(int entry, bool on);
    void setEonPsn(int entry, std::int32_t psn); // moves the entry's data to the slot of the new PSN
    void setEonPi(int entry, std::int32_t pi);
    void setEonPs(int entry, const char* name);
    void setEonPty(int entry, std::int32_t pty);
    void setEonPin(int entry, std::int32_t pin);
    void setEonTa(int entry, bool on);
    void setEonTp(int entry, bool on);
    void setEonLinkage(int entry, std::int32_t linkage);
    int setEonAfText(int entry, const char* text); // returns the parse result (see RdsAfText)
    void setEonLinkageOn(int entry, bool on);
    void setEonBurstOn(int entry, bool on);
    void setEonPinOn(int entry, bool on);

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
    static std::int32_t taBits(float seconds) noexcept;
    void storeTemplate(char* field, const char* text);

    mutable std::recursive_mutex recordMutex; // applySettings calls the setters
    std::unique_ptr<RdsSettings> record;
    std::unique_ptr<RdsCarrierTables> carrierTables;
    std::unique_ptr<RdsGroupEngine> engine;
};
