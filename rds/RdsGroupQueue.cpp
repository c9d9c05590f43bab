/*
 * Moves ready-made groups from the posting thread to the sending thread without a lock, and cycles
 * the kept ones when no new entry is waiting. `post` fills the rings that `ringStep` drains.
 * `ringStep` also maintains the repetition lists that `repetitionStep` walks, so those lists
 * belong to the reader alone. Both steps hand out their result through `select`.
 */
#include "rds/RdsGroupQueue.h"

RdsGroupQueue::RdsGroupQueue()
    : pending(new Entry[static_cast<std::size_t>(typeCount) * capacity])
    , repeated(new Repeated[static_cast<std::size_t>(typeCount) * capacity])
{
}

bool RdsGroupQueue::post(int type, std::int32_t b, std::int32_t c, std::int32_t d, std::int16_t kind) noexcept
{
    if (type < 0 || type >= typeCount)
        return false;
    Entry& e = pending[static_cast<std::size_t>(type) * capacity + writePosition[type]];
    // The flag alone tells a full slot from a free one, so the two positions are never compared
    // across threads. This acquire pairs with the reader's release: its reads are over before the
    // fields are overwritten.
    if (e.valid.load(std::memory_order_acquire))
        return false;
    e.b = b, e.c = c, e.d = d, e.kind = kind;
    e.valid.store(true, std::memory_order_release);
    writePosition[type] = (writePosition[type] + 1) % capacity;
    return true;
}

void RdsGroupQueue::select(int t, std::int32_t b, std::int32_t c, std::int32_t d) noexcept
{
    currentGroup = t / 2;
    currentVersion = t % 2;
    currentB = b, currentC = c, currentD = d;
    lastTypeServed = t;
}

bool RdsGroupQueue::ringStep(int t) noexcept
{
    Entry& e = pending[static_cast<std::size_t>(t) * capacity + readPosition[t]];
    if (!e.valid.load(std::memory_order_acquire))
        return false;
    const std::int32_t b = e.b, c = e.c, d = e.d;
    const std::int16_t kind = e.kind;
    e.valid.store(false, std::memory_order_release);
    readPosition[t] = (readPosition[t] + 1) % capacity;
    if (kind == clearRepetition) {
        repetitionCount[t] = 0;
        return false;
    }
    if (kind != sendOnce && kind != sendAndRepeat)
        return false;
    // With 1024 entries already kept, the group is still sent once but not repeated.
    if (kind == sendAndRepeat && repetitionCount[t] < capacity)
        repeated[static_cast<std::size_t>(t) * capacity + repetitionCount[t]++] = Repeated{b, c, d};
    select(t, b, c, d);
    return true;
}

bool RdsGroupQueue::repetitionStep(int t) noexcept
{
    if (repetitionCount[t] == 0)
        return false;
    // The cursor may stand past the end after a full turn or a clear: with 3 entries, cursor 3
    // restarts at index 0 and becomes 1.
    const std::int32_t index = repetitionCursor[t] < repetitionCount[t] ? repetitionCursor[t] : 0;
    repetitionCursor[t] = index + 1;
    const Repeated& r = repeated[static_cast<std::size_t>(t) * capacity + index];
    select(t, r.b, r.c, r.d);
    return true;
}

bool RdsGroupQueue::takeQueuedGroup(bool oneType, int type) noexcept
{
    if (oneType) {
        if (type < 0 || type >= typeCount)
            return false;
        return ringStep(type) || repetitionStep(type);
    }
    const int anchor = lastTypeServed;
    // After code 31 the scan starts at 0; its last step comes back to the code served last.
    for (int k = 0; k < typeCount; ++k)
        if (ringStep((anchor + 1 + k) % typeCount))
            return true;
    for (int k = 0; k < typeCount; ++k)
        if (repetitionStep((anchor + 1 + k) % typeCount))
            return true;
    return false;
}
