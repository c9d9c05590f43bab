#pragma once

#include "platform/Clock.h"
#include "rds/RdsGroupBuilder.h"
#include "rds/RdsGroupSequence.h"
#include "rds/RdsStationSettings.h"
#include "rds/RdsStepTable.h"
#include "rds/RdsTextLayout.h"
#include "rds/RdsTextSource.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The group engine of the encoder: the source of the RDS data bits. The RDS waveform
// regenerator asks it for one bit per call (1,187.5 calls per second); every 104 bits the
// scheduler decides which group goes next (clock time at each new minute, fast switching
// information after a TA change, a running 14B burst, the operator's group sequence, or the
// built-in rotation), lets that kind's builder build it, and hands its bits out in transmission
// order: block 1 to 4, each from bit 25 down to bit 0.
//
// nextBit runs only on the bit-supply thread. It never allocates, opens no file and never waits
// on a lock held by a settings thread; it waits for a text source's worker at most
// `textWaitSeconds` per request. The settings threads write the shared fields (atomics, or the
// group sequence under a mutex that the bit-supply thread only try-locks).
class RdsGroupEngine {
public:
    static constexpr int kindCount = 8;
    // RDS bit rate (IEC 62106): 57 kHz / 48.
    static constexpr float bitRate = 1187.5f;

    struct Options {
        std::string settingsFolder; // template files live in its folder `RdsTextSource::fileFolderName`
        RdsTextSource::RefusedFile refusedFile; // told of a template file name that is refused
        platform::TickClock clock{platform::systemTicks}; // wall clock, 100-ns ticks since 1970 UTC
        double textWaitSeconds = 0.010; // longest wait for a text part; beyond it the last step is resent
    };

    explicit RdsGroupEngine(Options options);
    RdsGroupEngine(const RdsGroupEngine&) = delete;
    RdsGroupEngine& operator=(const RdsGroupEngine&) = delete;

    // Writes the next data bit (0 or 1) to *bit and returns true; a bit is always written.
    bool nextBit(std::int32_t* bit) noexcept;
    // Hands out the next bit of the current group; false once its 104 bits are out.
    bool nextGroupBit(std::int32_t* bit) noexcept;

    // Settings side: the group sequence and the fall-through lists, parsed from their texts.
    // False (and an empty sequence or lists) when a text does not parse.
    bool setGroupSequence(const char* text);
    bool setExtendedGroupSequence(const char* text);

    // The builder kind the group sequence gives for this decision, -1 for none.
    int nextSequenceKind() noexcept;
    // Picks the variant of the next 1A group; false when there is nothing to send in 1A.
    bool chooseSlowLabelVariant() noexcept;

    // Station settings shared by the builders.
    RdsStationSettings settings;

    std::atomic<bool> clockTimeEnabled{true};
    std::atomic<bool> radioTextEnabled{true};
    std::atomic<bool> ptyNameEnabled{false};
    std::atomic<bool> sequenceEnabled{false};
    // "Use TA timeout": stored for the pages; the countdown runs whenever TA is switched on.
    std::atomic<bool> taTimeoutOn{false};
    std::atomic<float> taTimeoutSeconds{120.0f};
    std::atomic<std::int32_t> taBitsLeft{0}; // RDS bits until TA is switched off; 0: none running
    std::atomic<bool> refreshText[kindCount]; // fetch text k anew at its next step boundary
    std::atomic<std::int32_t> abMode[kindCount]; // A/B mode of the build after a refresh

    // 32 group counters by group code; the pages read and reset them.
    std::atomic<std::uint64_t> groupStatistics[32];

    std::unique_ptr<RdsStepTable> stepTables[kindCount]; // kinds 0, 1 and 3
    std::unique_ptr<RdsTextSource> textSources[kindCount]; // kinds 0, 1 and 3
    std::unique_ptr<RdsGroupBuilder> builders[kindCount];

    RdsSlotTable& slotTable() noexcept { return *builders[RdsGroupBuilder::otherNetworks]->slotTable; }
    RdsGroupQueue& groupQueue() noexcept { return *builders[RdsGroupBuilder::queuedGroups]->queue; }

    // Bit-supply state (bit-supply thread only).
    std::uint32_t groupBlocks[4];
    std::int32_t blockIndex = 9999;
    std::int32_t bitIndex = 0;
    std::uint32_t groupCounter = 0; // groups built; wraps, differences are taken modulo 2^32
    std::int32_t lastClockMinute = -1;
    std::int32_t slowLabelSlotCount = 0;
    std::int32_t eonSlotCount = 0;
    std::int32_t ptyNameSlotCount = 0;
    std::int32_t rtSlotCount = 0;
    std::int32_t sequencePosition = 0;
    std::int32_t fallThroughIndex = -1;
    std::int32_t sequenceEntriesTried = -1;
    RdsGroupSequence sequence; // the bit-supply thread's copy

private:
    struct FetchResult {
        bool havePart = false;
        char timing[RdsTextSource::timingCapacity + 1];
        char text[RdsTextSource::partCapacity + 1];
        std::int32_t length = 0;
        std::int32_t scroll = 0;
        std::int32_t wrapMarks = 0;
        bool constantText = false;
        bool tagsTaken = false; // a complete part was taken over with its tags
        bool hasTags = false;
        RdsRtPlusTag tags[RdsRtPlusTag::tableSize];
    };
    enum class StepResult { buildAgain, partFinished };

    void expireTrafficAnnouncement() noexcept;
    bool decideAndBuild(std::int32_t rtSpacing) noexcept;
    int defaultRotationKind(std::int32_t rtSpacing) noexcept;
    bool eonTurn() noexcept;
    bool buildKind(int k) noexcept;
    bool fetchPrepareBuild(int k, std::int32_t mode) noexcept;
    void fetchTextPart(int k, FetchResult& r) noexcept;
    void takeOverResult(RdsTextSource& s, FetchResult& r) noexcept;
    void resendLastStep(int k, FetchResult& r) noexcept;
    void prepareSteps(int k, FetchResult& r) noexcept;
    StepResult advanceStep(RdsGroupBuilder& b) noexcept;
    void takeNewSequence() noexcept;
    bool sendable(int code, int& kind) noexcept;

    Options options;
    RdsTextLayout layout;
    FetchResult fetchResult;

    std::mutex sequenceMutex;
    RdsGroupSequence pendingSequence; // guarded by sequenceMutex
    std::atomic<std::uint32_t> sequenceGeneration{0};
    std::uint32_t sequenceGenerationSeen = 0;
};
