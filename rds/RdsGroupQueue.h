#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// Ready-made groups waiting to be sent: per group code (2 x type + version) a ring of pending
// entries, each sent once, and a repetition list of entries sent again in turn whenever none is
// pending. One writer thread posts entries (`post`); the bit-supply thread takes them
// (`takeQueuedGroup`). A slot's valid flag hands it over: the writer sets it last, the reader
// clears it after reading.
class RdsGroupQueue {
public:
    static constexpr int typeCount = 32;
    static constexpr int capacity = 1024;

    // Entry kinds.
    static constexpr std::int16_t sendOnce = 0;
    static constexpr std::int16_t sendAndRepeat = 2; // sent once, then kept for repetition
    static constexpr std::int16_t clearRepetition = 3; // empties the code's repetition list

    RdsGroupQueue();
    RdsGroupQueue(const RdsGroupQueue&) = delete;
    RdsGroupQueue& operator=(const RdsGroupQueue&) = delete;

    // Writer side: queues the five low bits of block 2 and blocks 3 and 4 of a group of code
    // `type`. False (nothing queued) when the code is out of range or its ring is full.
    bool post(int type, std::int32_t b, std::int32_t c, std::int32_t d, std::int16_t kind) noexcept;

    // Reader side: fetches a group of code `type` (oneType) or of any code, round robin after the
    // code served last; pending entries before repeated ones. True when a group was fetched; it
    // then stands in currentGroup, currentVersion and currentB/C/D.
    bool takeQueuedGroup(bool oneType, int type) noexcept;

    std::int32_t currentGroup = -1; // group type 0..15 of the last fetched group
    std::int32_t currentVersion = -1; // 0 = A, 1 = B
    std::int32_t currentB = -1;
    std::int32_t currentC = -1;
    std::int32_t currentD = -1;

private:
    struct Entry {
        std::int32_t b = 0;
        std::int32_t c = 0;
        std::int32_t d = 0;
        std::int16_t kind = 0;
        std::atomic<bool> valid{false};
    };
    struct Repeated {
        std::int32_t b = 0;
        std::int32_t c = 0;
        std::int32_t d = 0;
    };

    bool ringStep(int t) noexcept;
    bool repetitionStep(int t) noexcept;
    void select(int t, std::int32_t b, std::int32_t c, std::int32_t d) noexcept;

    std::unique_ptr<Entry[]> pending; // typeCount * capacity
    std::unique_ptr<Repeated[]> repeated; // typeCount * capacity
    std::int32_t readPosition[typeCount] = {};
    std::int32_t writePosition[typeCount] = {};
    std::int32_t repetitionCount[typeCount] = {};
    std::int32_t repetitionCursor[typeCount] = {};
    std::int32_t lastTypeServed = 0;
};
