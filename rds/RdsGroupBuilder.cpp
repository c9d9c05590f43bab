#include "rds/RdsGroupBuilder.h"

#include "rds/RdsBlockCode.h"
#include "rds/RdsCharacterSet.h"

#include <cstdio>
#include <ctime>

namespace {

using std::memory_order::relaxed;

// AF codes of IEC 62106.
constexpr std::uint8_t afFiller = 205;
constexpr std::uint8_t afNone = 224; // "no AF exists"; 224 + n announces n frequencies
constexpr std::uint8_t afLfMfFollows = 250;

bool validAfCode(std::int32_t code) noexcept
{
    return code >= 1 && code <= 204;
}

// Texts compared as zero-terminated strings over at most n characters.
bool sameText(const char* a, const char* b, int n) noexcept
{
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

// Calendar date of a day count since 1970-01-01 (proleptic Gregorian).
void civilFromDays(std::int64_t z, int& year, int& month, int& day) noexcept
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

RdsGroupBuilder::RdsGroupBuilder(Kind kind, RdsStepTable* steps, RdsStationSettings& settings,
    std::uint32_t* groupCounter, std::atomic<std::uint64_t>* groupStatistics, const platform::TickClock* clock)
    : kind(kind)
    , steps(steps)
    , settings(settings)
    , groupCounter(groupCounter)
    , groupStatistics(groupStatistics)
    , clock(clock)
{
    for (auto& pair : afPairs)
        pair[0] = pair[1] = afFiller;
    if (kind == queuedGroups)
        queue = std::make_unique<RdsGroupQueue>();
    if (kind == otherNetworks)
        slotTable = std::make_unique<RdsSlotTable>();
}

std::uint32_t RdsGroupBuilder::blockTwoHead(std::uint32_t type, std::uint32_t version) const noexcept
{
    return (type << 12) | (version << 11) | (settings.tp.load(relaxed) ? 0x400u : 0u)
        | ((static_cast<std::uint32_t>(settings.pty.load(relaxed)) & 0x1Fu) << 5);
}

void RdsGroupBuilder::writeGroup(
    std::uint32_t blocks[4], std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, bool versionB) noexcept
{
    blocks[0] = RdsBlockCode::blockWord(a, RdsBlockCode::offsetA);
    blocks[1] = RdsBlockCode::blockWord(b, RdsBlockCode::offsetB);
    blocks[2] = RdsBlockCode::blockWord(c, versionB ? RdsBlockCode::offsetCPrime : RdsBlockCode::offsetC);
    blocks[3] = RdsBlockCode::blockWord(d, RdsBlockCode::offsetD);
    groupStatistics[(b & 0xFFFFu) >> 11].fetch_add(1, relaxed);
}

const char* RdsGroupBuilder::currentStepText() const noexcept
{
    return steps ? steps->stepText(currentStep) : nullptr;
}

std::uint8_t RdsGroupBuilder::convert(char c, bool always) const noexcept
{
    const auto byte = static_cast<std::uint8_t>(c);
    return (always || settings.convertCharacters.load(relaxed)) ? toRdsCharacter(byte) : byte;
}

void RdsGroupBuilder::refreshStepTextCopy() noexcept
{
    const int n = steps->width < 128 ? steps->width : 128;
    const char* text = currentStepText();
    if (!text)
        text = "";
    if (sameText(text, stepTextCopy, n))
        return;
    int i = 0;
    for (; i < n && text[i] != 0; ++i)
        stepTextCopy[i] = text[i];
    for (; i <= n; ++i)
        stepTextCopy[i] = 0;
    transmissions = 0;
    publishPending = true;
}

bool RdsGroupBuilder::buildGroup(std::uint32_t blocks[4], std::int32_t abMode) noexcept
{
    for (int i = 0; i < 4; ++i)
        blocks[i] = RdsBlockCode::emptyBlock;
    if (steps) {
        if (kind == programmeServiceName && segmentPosition >= steps->width)
            return false;
        refreshStepTextCopy();
    }
    bool built = true;
    switch (kind) {
    case programmeServiceName: built = buildPsGroup(blocks); break;
    case radioText: built = buildRadioTextGroup(blocks, abMode); break;
    case clockTime: buildClockTimeGroup(blocks); break;
    case programmeTypeName: built = buildPtyNameGroup(blocks); break;
    case queuedGroups: buildQueuedGroup(blocks); break;
    case otherNetworks: buildOtherNetworkGroup(blocks); break;
    case slowLabelling: buildSlowLabellingGroup(blocks); break;
    case fastSwitching: buildSwitchingGroup(blocks); break;
    }
    if (built)
        ++*groupCounter;
    return built;
}

bool RdsGroupBuilder::buildPsGroup(std::uint32_t blocks[4]) noexcept
{
    const char* text = currentStepText();
    if (!text)
        return false; // no step selected: nothing to read, the step counts as sent
    const std::int32_t p = segmentPosition;
    if (p < 0)
        return false;
    const std::uint8_t c1 = convert(text[p], false);
    const std::uint8_t c2 = convert(text[p + 1], false);
    if (afPairIndex == 0)
        refreshAfPairs();
    bool di = false;
    switch (p) {
    case 0: di = settings.diDynamicPty.load(relaxed); break;
    case 2: di = settings.diCompressed.load(relaxed); break;
    case 4: di = settings.diArtificialHead.load(relaxed); break;
    default: di = settings.diStereo.load(relaxed); break;
    }
    const std::uint32_t b = blockTwoHead(0, 0) | (settings.ta.load(relaxed) ? 0x10u : 0u)
        | (settings.music.load(relaxed) ? 0x8u : 0u) | (di ? 0x4u : 0u) | static_cast<std::uint32_t>((p / 2) & 3);
    const std::uint32_t c = (std::uint32_t{afPairs[afPairIndex][0]} << 8) | afPairs[afPairIndex][1];
    writeGroup(
        blocks, static_cast<std::uint32_t>(settings.pi.load(relaxed)), b, c, (std::uint32_t{c1} << 8) | c2, false);
    if (++afPairIndex >= afPairCount)
        afPairIndex = 0;
    segmentPosition += 2;
    return true;
}

void RdsGroupBuilder::refreshAfPairs() noexcept
{
    // Method A fills code positions one by one; position i is byte i % 2 of pair i / 2.
    auto code = [this](int position) -> std::uint8_t& { return afPairs[position / 2][position % 2]; };
    const std::int32_t method = settings.afMethod.load(relaxed);
    if (method == 0) {
        int n = 0;
        int p = 0; // last code position written
        for (const auto& entry : settings.afCodes) {
            const std::int32_t v = entry.load(relaxed);
            if (v > 204) {
                // An LF/MF frequency travels as (250, code) in one block 3: when the next free
                // position is the second code of a pair, the filler completes that pair first.
                if ((p + 1) % 2 != 0)
                    code(++p) = afFiller;
                code(p + 1) = afLfMfFollows;
                code(p + 2) = static_cast<std::uint8_t>((v - 204) & 0xFF);
                p += 2;
                ++n;
            } else if (validAfCode(v)) {
                code(++p) = static_cast<std::uint8_t>(v);
                ++n;
            }
        }
        code(0) = static_cast<std::uint8_t>(afNone + n);
        if ((p + 1) % 2 != 0) {
            code(p + 1) = afFiller;
            afPairCount = (p + 2) / 2;
        } else {
            afPairCount = (p + 1) / 2;
        }
        return;
    }

    int list = 0;
    if (method != 1) {
        int found = -1;
        for (int k = 0; k < 10; ++k) {
            const int index = (afRotationCursor + 1 + k) % 10;
            if (validAfCode(settings.afTuning[index + 1].load(relaxed))) {
                found = index;
                break;
            }
        }
        if (found < 0) {
            afRotationCursor = (afRotationCursor + 1) % 10;
            afPairs[0][0] = afNone;
            afPairs[0][1] = afNone;
            afPairCount = 1;
            return;
        }
        afRotationCursor = found;
        list = found + 1;
    }
    const std::int32_t f0 = settings.afTuning[list].load(relaxed);
    if (!validAfCode(f0)) {
        // Without a valid tuning frequency no method-B list can be formed.
        afPairs[0][0] = afNone;
        afPairs[0][1] = afFiller;
        afPairCount = 1;
        return;
    }
    const auto tuning = static_cast<std::uint8_t>(f0);
    // The first code of a method-B list counts the frequencies of the list, the tuning frequency
    // included, as IEC 62106 defines it: every pair holds the tuning frequency and one more, so a
    // list of n pairs announces 2n + 1 frequencies (at most 12 pairs, 25 frequencies).
    int c = 0;
    int header = 0;
    bool full = false;
    auto startHeaderIfDue = [&] {
        if (c % 13 == 0) {
            afPairs[c][0] = afNone + 1;
            afPairs[c][1] = tuning;
            header = c++;
        }
    };
    for (int set = 0; set < 2 && !full; ++set) {
        for (int code = 0; code < RdsStationSettings::afFlagCount && !full; ++code) {
            startHeaderIfDue();
            const auto& flags = set == 0 ? settings.afSame[list] : settings.afRegional[list];
            if (!flags[code].load(relaxed) || code == f0 || !validAfCode(code))
                continue;
            const auto f = static_cast<std::uint8_t>(code);
            const std::uint8_t low = f < tuning ? f : tuning;
            const std::uint8_t high = f < tuning ? tuning : f;
            afPairs[c][0] = set == 0 ? low : high;
            afPairs[c][1] = set == 0 ? high : low;
            afPairs[header][0] = static_cast<std::uint8_t>(afPairs[header][0] + 2);
            if (++c >= 1022)
                full = true;
        }
    }
    if (c > 1 && c - 1 == header)
        --c;
    afPairCount = c;
}

bool RdsGroupBuilder::buildRadioTextGroup(std::uint32_t blocks[4], std::int32_t abMode) noexcept
{
    (void)abMode; // the scheduler's only A/B mode: the flag follows the text at segment 0
    if (rtPlusState < 0) {
        if (!steps->hasRtPlusTags && !rtPlusAnnounced) {
            rtPlusState = 0;
        } else {
            if (rtPlusState == -2)
                buildRtPlusAnnouncement(blocks);
            else
                buildRtPlusTagGroup(blocks);
            return true;
        }
    }
    if (segmentPosition >= steps->width)
        return false;
    const char* text = currentStepText();
    if (!text || segmentPosition < 0)
        return false;
    const std::int32_t p = segmentPosition;
    std::uint8_t ch[4];
    for (int i = 0; i < 4; ++i)
        ch[i] = convert(text[p + i], false);
    if (p == 0 && !sameText(text, lastRadioText, 64)) {
        for (int i = 0; i < 64; ++i)
            lastRadioText[i] = text[i];
        radioTextAbFlag = 1 - radioTextAbFlag;
    }
    const std::uint32_t b
        = blockTwoHead(2, 0) | (radioTextAbFlag ? 0x10u : 0u) | static_cast<std::uint32_t>((p / 4) & 0xF);
    writeGroup(blocks, static_cast<std::uint32_t>(settings.pi.load(relaxed)), b, (std::uint32_t{ch[0]} << 8) | ch[1],
        (std::uint32_t{ch[2]} << 8) | ch[3], false);
    const bool endMark = ch[0] == '\r' || ch[1] == '\r' || ch[2] == '\r' || ch[3] == '\r';
    segmentPosition = endMark ? 10004 : p + 4;
    if (segmentPosition >= 64)
        rtPlusState = -2;
    return true;
}

void RdsGroupBuilder::buildRtPlusAnnouncement(std::uint32_t blocks[4]) noexcept
{
    // Application group type 12A (code 24) in block 2, RT+ application identification 0x4BD7.
    writeGroup(
        blocks, static_cast<std::uint32_t>(settings.pi.load(relaxed)), blockTwoHead(3, 0) | 24u, 0, 0x4BD7, false);
    rtPlusAnnounced = true;
    rtPlusState = -1;
}

void RdsGroupBuilder::buildRtPlusTagGroup(std::uint32_t blocks[4]) noexcept
{
    std::uint32_t type[2] = {0, 0}, start[2] = {0, 0}, len[2] = {0, 0};
    int filled = 0;
    bool changed = false;
    if (steps->hasRtPlusTags) {
        for (int i = 0; i < RdsRtPlusTag::tableSize && filled < 2; ++i) {
            RdsRtPlusTag& tag = steps->rtPlusTags[i];
            if (!tag.present)
                continue;
            type[filled] = static_cast<std::uint32_t>(i);
            start[filled] = static_cast<std::uint32_t>(tag.start) & 0x3Fu;
            const std::int32_t marker = tag.length - 1;
            len[filled] = marker < 0 ? 0u : (marker > 63 ? 63u : static_cast<std::uint32_t>(marker));
            if (tag.changed)
                changed = true;
            tag.changed = 0;
            ++filled;
        }
        if (changed)
            rtPlusToggle = 1 - rtPlusToggle;
    }
    // The second length field has 5 bits: the longer tag goes first.
    if (len[1] > 31 && len[1] > len[0]) {
        std::swap(type[0], type[1]);
        std::swap(start[0], start[1]);
        std::swap(len[0], len[1]);
    }
    if (len[1] > 31)
        len[1] = 31;
    const std::uint32_t running = filled > 0 ? 1u : 0u;
    const std::uint32_t b
        = blockTwoHead(12, 0) | (static_cast<std::uint32_t>(rtPlusToggle) << 4) | (running << 3) | (type[0] >> 3);
    const std::uint32_t c = ((type[0] & 7u) << 13) | (start[0] << 7) | (len[0] << 1) | (type[1] >> 5);
    const std::uint32_t d = ((type[1] & 0x1Fu) << 11) | (start[1] << 5) | len[1];
    writeGroup(blocks, static_cast<std::uint32_t>(settings.pi.load(relaxed)), b, c, d, false);
    rtPlusState = 0;
}

void RdsGroupBuilder::buildClockTimeGroup(std::uint32_t blocks[4]) noexcept
{
    const std::int64_t ticks = (*clock)();
    const std::int64_t now = floorDiv(ticks, platform::ticksPerSecond);
    // UTC rounded to the nearest whole minute; seconds are dropped.
    const std::int64_t utc = floorDiv(ticks + 30 * platform::ticksPerSecond, platform::ticksPerSecond);
    const std::int64_t days = floorDiv(utc, 86400);
    const std::int64_t secondOfDay = utc - days * 86400;
    const int hour = static_cast<int>(secondOfDay / 3600);
    const int minute = static_cast<int>((secondOfDay / 60) % 60);
    int year, month, day;
    civilFromDays(days, year, month, day);
    // Modified Julian Day: 1970-01-01 is MJD 40,587.
    const std::int64_t mjd = days + 40587;

    // Local offset in half hours, truncated toward zero like the zone bias it comes from.
    int offset = 0;
    std::tm local{};
    const time_t t = static_cast<time_t>(now);
    if (localtime_r(&t, &local))
        offset = static_cast<int>(local.tm_gmtoff / 60 / 30);
    const std::uint32_t sense = offset < 0 ? 1u : 0u;
    const std::uint32_t magnitude = static_cast<std::uint32_t>(offset < 0 ? -offset : offset) & 0x1Fu;

    const auto m = static_cast<std::uint32_t>(mjd);
    const std::uint32_t b = blockTwoHead(4, 0) | ((m >> 15) & 3u);
    const std::uint32_t c = (m << 1) | (static_cast<std::uint32_t>(hour) >> 4);
    const std::uint32_t d = (static_cast<std::uint32_t>(hour) << 12) | (static_cast<std::uint32_t>(minute) << 6)
        | (sense << 5) | magnitude;
    writeGroup(blocks, static_cast<std::uint32_t>(settings.pi.load(relaxed)), b, c, d, false);

    // What the group carries, as an engineer reads it: the time in UTC and the local offset sent
    // beside it (in half hours, as the group holds it).
    std::snprintf(clockText, sizeof clockText, "%04d/%02d/%02d %02d:%02d UTC, local offset %s%02d:%02d", year, month,
        day, hour, minute, sense ? "-" : "+", static_cast<int>(magnitude / 2), (magnitude % 2) ? 30 : 0);
    publishPending = true;
}

bool RdsGroupBuilder::buildPtyNameGroup(std::uint32_t blocks[4]) noexcept
{
    if (segmentPosition >= steps->width || segmentPosition < 0)
        return false;
    const char* name = currentStepText();
    if (!name)
        return false;
    const std::int32_t p = segmentPosition;
    if (p == 0 && !sameText(name, lastPtyName, 8)) {
        ptyNameAbFlag = 1 - ptyNameAbFlag;
        bool ended = false;
        for (int i = 0; i < 8; ++i) {
            ended = ended || name[i] == 0;
            lastPtyName[i] = ended ? 0 : name[i];
        }
    }
    std::uint8_t ch[4];
    for (int i = 0; i < 4; ++i)
        ch[i] = convert(name[p + i], true);
    const std::uint32_t b
        = blockTwoHead(10, 0) | (ptyNameAbFlag ? 0x10u : 0u) | static_cast<std::uint32_t>((p / 4) & 1);
    writeGroup(blocks, static_cast<std::uint32_t>(settings.pi.load(relaxed)), b, (std::uint32_t{ch[0]} << 8) | ch[1],
        (std::uint32_t{ch[2]} << 8) | ch[3], false);
    segmentPosition += 4;
    return true;
}

void RdsGroupBuilder::buildQueuedGroup(std::uint32_t blocks[4]) noexcept
{
    const auto type = static_cast<std::uint32_t>(queue->currentGroup) & 0xFu;
    const auto version = static_cast<std::uint32_t>(queue->currentVersion) & 1u;
    const auto pi = static_cast<std::uint32_t>(settings.pi.load(relaxed));
    const std::uint32_t b = blockTwoHead(type, version) | (static_cast<std::uint32_t>(queue->currentB) & 0x1Fu);
    writeGroup(blocks, pi, b, version ? pi : static_cast<std::uint32_t>(queue->currentC),
        static_cast<std::uint32_t>(queue->currentD), version != 0);
}

void RdsGroupBuilder::buildOtherNetworkGroup(std::uint32_t blocks[4]) noexcept
{
    RdsSlotTable& table = *slotTable;
    const auto ownPi = static_cast<std::uint32_t>(settings.pi.load(relaxed));
    if (table.burstActive) {
        std::int32_t s = table.burstSlot.load(relaxed);
        if (s < 0 || s >= RdsSlotTable::slotCount)
            s = 256;
        const std::uint32_t b
            = blockTwoHead(14, 1) | (table.tp[s].load(relaxed) ? 0x10u : 0u) | (table.ta[s].load(relaxed) ? 0x8u : 0u);
        writeGroup(blocks, ownPi, b, ownPi, static_cast<std::uint32_t>(table.pi[s].load(relaxed)), true);
        return;
    }
    const int p = table.position;
    std::int32_t v = table.variant;
    std::uint32_t c = 0;
    switch (v) {
    case 0:
    case 1:
    case 2:
    case 3: {
        const std::uint64_t ps = table.ps[p].load(relaxed);
        c = static_cast<std::uint32_t>(((ps >> (16 * v)) & 0xFFu) << 8)
            | static_cast<std::uint32_t>((ps >> (16 * v + 8)) & 0xFFu);
        break;
    }
    case 4: {
        const std::uint32_t e = table.takeFrequencyEntry(p);
        v = static_cast<std::int32_t>((e >> 16) & 0xFu);
        c = e & 0xFFFFu;
        break;
    }
    case 12: c = static_cast<std::uint32_t>(table.linkage[p].load(relaxed)); break;
    case 13: {
        const std::int32_t pty = table.pty[p].load(relaxed);
        c = ((pty < 0 ? 0u : static_cast<std::uint32_t>(pty) & 0x1Fu) << 11) | (table.ta[p].load(relaxed) ? 1u : 0u);
        break;
    }
    case 14: c = static_cast<std::uint32_t>(table.pin[p].load(relaxed)); break;
    default: break;
    }
    const std::uint32_t b
        = blockTwoHead(14, 0) | (table.tp[p].load(relaxed) ? 0x10u : 0u) | (static_cast<std::uint32_t>(v) & 0xFu);
    writeGroup(blocks, ownPi, b, c, static_cast<std::uint32_t>(table.pi[p].load(relaxed)), false);
}

void RdsGroupBuilder::buildSlowLabellingGroup(std::uint32_t blocks[4]) noexcept
{
    const std::int32_t v = slowLabelVariant & 7;
    std::int32_t value = settings.slowLabels[v].load(relaxed);
    if (value < 0)
        value = 0;
    const std::int32_t pin = settings.pin.load(relaxed);
    const std::uint32_t c = (static_cast<std::uint32_t>(v) << 12) | (static_cast<std::uint32_t>(value) & 0xFFFu);
    writeGroup(blocks, static_cast<std::uint32_t>(settings.pi.load(relaxed)), blockTwoHead(1, 0), c,
        pin >= 0 ? static_cast<std::uint32_t>(pin) : 0u, false);
}

void RdsGroupBuilder::buildSwitchingGroup(std::uint32_t blocks[4]) noexcept
{
    auto& left = settings.switchingLeft;
    auto& pending = settings.switchingPending;
    const std::int32_t r = left.fetch_sub(1, relaxed);
    if (r - 1 <= 0) {
        pending.store(false, relaxed);
        // A TA change that re-armed the burst meanwhile keeps it due.
        if (left.load(relaxed) > 0)
            pending.store(true, relaxed);
    }
    // Odd counts carry DI segments 2 and 3, even counts segments 0 and 1.
    const std::uint32_t k = (r & 1) ? 2u : 0u;
    const bool first = k == 0 ? settings.diDynamicPty.load(relaxed) : settings.diArtificialHead.load(relaxed);
    const bool second = k == 0 ? settings.diCompressed.load(relaxed) : settings.diStereo.load(relaxed);
    const std::uint32_t s
        = blockTwoHead(15, 1) | (settings.ta.load(relaxed) ? 0x10u : 0u) | (settings.music.load(relaxed) ? 0x8u : 0u);
    const auto pi = static_cast<std::uint32_t>(settings.pi.load(relaxed));
    writeGroup(blocks, pi, s | (first ? 0x4u : 0u) | k, pi, s | (second ? 0x4u : 0u) | (k + 1), true);
}

void RdsGroupBuilder::publishTexts() noexcept
{
    if (!publishPending)
        return;
    std::unique_lock lock(publishedMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const char* source = kind == clockTime ? clockText : stepTextCopy;
    const int limit = kind == clockTime ? static_cast<int>(sizeof clockText) : static_cast<int>(sizeof stepTextCopy);
    int i = 0;
    for (; i < limit - 1 && source[i] != 0; ++i)
        publishedText[i] = source[i];
    publishedText[i] = 0;
    publishPending = false;
}

int RdsGroupBuilder::copyPublishedText(char* out, int size) const
{
    if (size <= 0)
        return 0;
    std::lock_guard lock(publishedMutex);
    int i = 0;
    for (; i < size - 1 && publishedText[i] != 0; ++i)
        out[i] = publishedText[i];
    out[i] = 0;
    return i;
}
