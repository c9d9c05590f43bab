/*
 * Turns the operator's sequence texts into group code numbers. Both parsers hand the text to
 * `readCodes`, which splits it into codes and, for the extended form, list marks. `parseSequence`
 * lets it write straight into the member array, while `parseExtended` collects the items locally
 * and then deals them out to the lists. A failed parse may leave codes behind in `sequence`, so
 * only the entries below the stored length count.
 */
#include "rds/RdsGroupSequence.h"

namespace {

constexpr std::int32_t marker = -1;

// Reads codes separated by blank, ',' and ':' (and '/' as a list mark when `slashIsMark`) into
// `out`; false on any error or when `limit` entries are reached.
bool readCodes(const char* text, bool slashIsMark, int limit, std::int32_t* out, int& count) noexcept
{
    count = 0;
    std::int32_t type = 0;
    int digits = 0;
    int version = -1;
    auto endToken = [&]() -> bool {
        // An empty token, as between a comma and a blank, is skipped. A full one gives a code:
        // "14B" becomes 14 * 2 + 1 = 29.
        if (digits == 0 && version < 0)
            return true;
        if (version < 0 || type > 15)
            return false;
        if (count >= limit)
            return false;
        out[count++] = type * 2 + version;
        type = 0, digits = 0, version = -1;
        return true;
    };
    for (const char* p = text;; ++p) {
        const char c = *p;
        if (c == 0 || c == ' ' || c == ',' || c == ':' || (slashIsMark && c == '/')) {
            if (!endToken())
                return false;
            if (c == '/') {
                if (count >= limit)
                    return false;
                out[count++] = marker;
            }
            if (c == 0)
                return true;
        } else if (c >= '0' && c <= '9') {
            // A type above 15 can never form a valid code; stop counting before it can overflow.
            if (type > 15)
                return false;
            type = type * 10 + (c - '0');
            ++digits;
        } else if (c == 'A' || c == 'a' || c == 'B' || c == 'b') {
            if (digits == 0)
                return false;
            version = (c == 'A' || c == 'a') ? 0 : 1;
        } else {
            return false;
        }
    }
}

} // namespace

RdsGroupSequence::RdsGroupSequence() noexcept
{
    for (auto& s : sequence)
        s = -1;
    for (auto& list : fallThrough)
        for (auto& c : list)
            c = -1;
}

bool RdsGroupSequence::parseSequence(const char* text) noexcept
{
    int count = 0;
    if (!text || !readCodes(text, false, maxCodes, sequence, count)) {
        sequenceLength = 0;
        return false;
    }
    sequenceLength = count;
    return true;
}

bool RdsGroupSequence::parseExtended(const char* text) noexcept
{
    // Cleared before parsing, so that the early return below already leaves the lists empty.
    for (auto& n : fallThroughLength)
        n = 0;
    std::int32_t items[maxExtendedItems + 1];
    int count = 0;
    if (!text || !readCodes(text, true, maxExtendedItems, items, count))
        return false;
    int i = 0;
    while (i < count) {
        if (items[i] == marker) {
            ++i;
            continue;
        }
        // For "8A: 3A 1A" the head is 16 and its list becomes 6, 2. A later list with the same
        // head writes from index 0 again.
        const std::int32_t head = items[i++];
        int written = 0;
        while (i < count && items[i] != marker) {
            fallThrough[head][written++] = items[i++];
            fallThroughLength[head] = written;
        }
    }
    return true;
}
