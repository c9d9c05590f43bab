#pragma once

#include "platform/Clock.h"
#include "rds/RdsGroupQueue.h"
#include "rds/RdsSlotTable.h"
#include "rds/RdsStationSettings.h"
#include "rds/RdsStepTable.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// One of the encoder's eight group builders. The kind fixes the groups it builds:
//   0 programme service name (0A), 1 RadioText (2A, with the RadioText Plus groups 3A and 12A),
//   2 clock time (4A), 3 programme type name (10A), 4 queued groups, 5 other networks (14A, 14B),
//   6 slow labelling codes (1A), 7 fast switching information (15B).
// buildGroup composes one group's four information words from the shared station settings and
// the builder's own state and writes them as block words (IEC 62106). Runs only on the
// bit-supply thread; allocates nothing and takes no lock it could wait on.
class RdsGroupBuilder {
public:
    enum Kind : std::int32_t {
        programmeServiceName = 0,
        radioText = 1,
        clockTime = 2,
        programmeTypeName = 3,
        queuedGroups = 4,
        otherNetworks = 5,
        slowLabelling = 6,
        fastSwitching = 7,
    };

    // Group codes (2 x type + version) that the builders produce.
    static constexpr int code0A = 0, code1A = 2, code2A = 4, code3A = 6, code4A = 8, code10A = 20, code12A = 24,
                         code14A = 28, code14B = 29, code15B = 31;

    // `steps` for kinds 0, 1 and 3, null otherwise; `groupCounter` and `groupStatistics` (32
    // counters by group code) belong to the engine; `clock` gives the wall-clock time (100-ns
    // ticks since 1970 UTC) for the clock-time group.
    RdsGroupBuilder(Kind kind, RdsStepTable* steps, RdsStationSettings& settings, std::uint32_t* groupCounter,
        std::atomic<std::uint64_t>* groupStatistics, const platform::TickClock* clock);
    RdsGroupBuilder(const RdsGroupBuilder&) = delete;
    RdsGroupBuilder& operator=(const RdsGroupBuilder&) = delete;

    // Builds one group into `blocks` (block 1 to 4) and returns true, or returns false with all
    // four words empty when the builder has nothing to send now (the text kinds at the end of a
    // display step). `abMode` is passed on to the RadioText case.
    bool buildGroup(std::uint32_t blocks[4], std::int32_t abMode) noexcept;

    // Rebuilds the AF code pairs of the next AF cycle from the AF settings (kind 0).
    void refreshAfPairs() noexcept;

    // Hands the texts that the pages show (the current PS or RadioText step, the last clock
    // text) over to their readers when they changed. Never waits: a reader holding the lock
    // defers the hand-over to the next call.
    void publishTexts() noexcept;
    // Reader side (any thread): copies the published text into `out` (room for `size`
    // characters including the terminator); returns its length.
    int copyPublishedText(char* out, int size) const;

    const Kind kind;
    RdsStepTable* const steps;

    // Display step state of the text kinds.
    std::int32_t transmissions = 0; // complete transmissions of the current step text
    std::int32_t currentStep = -1; // step being sent; outside the table: none
    std::int32_t segmentPosition = 99999; // next character of the step; >= width: step sent completely
    std::uint32_t stepStartGroup = 0; // engine's group count when the step began (wraps)
    char stepTextCopy[129] = {};

    // Kind 0: AF pairs of the current AF cycle.
    std::uint8_t afPairs[1024][2];
    std::int32_t afPairCount = 0;
    std::int32_t afPairIndex = 0;
    std::int32_t afRotationCursor = 0; // last retransmission list sent (index 0..9)

    // Kind 1: RadioText A/B flag and RadioText Plus sequencing.
    std::int32_t radioTextAbFlag = 1;
    char lastRadioText[64] = {};
    std::int32_t rtPlusState = 0; // 0 RadioText segments, -2 announcement due, -1 tag group due
    bool rtPlusAnnounced = false;
    std::int32_t rtPlusToggle = 0;

    // Kind 2.
    char clockText[64] = {};

    // Kind 3.
    char lastPtyName[8] = {};
    std::int32_t ptyNameAbFlag = 0;

    // Kind 6: variant of the next 1A group, chosen by the scheduler.
    std::int32_t slowLabelVariant = -1;

    std::unique_ptr<RdsGroupQueue> queue; // kind 4
    std::unique_ptr<RdsSlotTable> slotTable; // kind 5

private:
    bool buildPsGroup(std::uint32_t blocks[4]) noexcept;
    bool buildRadioTextGroup(std::uint32_t blocks[4], std::int32_t abMode) noexcept;
    void buildRtPlusAnnouncement(std::uint32_t blocks[4]) noexcept;
    void buildRtPlusTagGroup(std::uint32_t blocks[4]) noexcept;
    void buildClockTimeGroup(std::uint32_t blocks[4]) noexcept;
    bool buildPtyNameGroup(std::uint32_t blocks[4]) noexcept;
    void buildQueuedGroup(std::uint32_t blocks[4]) noexcept;
    void buildOtherNetworkGroup(std::uint32_t blocks[4]) noexcept;
    void buildSlowLabellingGroup(std::uint32_t blocks[4]) noexcept;
    void buildSwitchingGroup(std::uint32_t blocks[4]) noexcept;

    // Block 2 bits 15..5: group type, version, own TP and PTY.
    std::uint32_t blockTwoHead(std::uint32_t type, std::uint32_t version) const noexcept;
    // Writes the four block words (block 3 with offset C' for version-B groups) and counts the group.
    void writeGroup(std::uint32_t blocks[4], std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
        bool versionB) noexcept;
    // The step text being sent (width characters), or null while no step of the table is selected.
    const char* currentStepText() const noexcept;
    void refreshStepTextCopy() noexcept;
    std::uint8_t convert(char c, bool always) const noexcept;

    RdsStationSettings& settings;
    std::uint32_t* const groupCounter;
    std::atomic<std::uint64_t>* const groupStatistics;
    const platform::TickClock* const clock;

    mutable std::mutex publishedMutex;
    char publishedText[129] = {};
    bool publishPending = false;
};
