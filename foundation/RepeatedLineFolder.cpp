#include "foundation/RepeatedLineFolder.h"

#include "foundation/LogSink.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ZozuzoriLogger {

struct RepeatedLineFolder::Slot {
    bool used = false;
    std::uint64_t hash = 0;
    std::int64_t written = 0; // when the text was last written (or its count)
    std::int64_t lastCounted = 0; // time of the newest occurrence counted
    std::uint64_t counted = 0; // occurrences since `written`, not yet written
    LogEntry entry; // level and text of the line
};

namespace {

// The text without its final newline, never past the entry's buffer.
std::string_view textOf(const LogEntry& entry) noexcept
{
    std::string_view text(entry.text, strnlen(entry.text, sizeof entry.text));
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return text;
}

std::uint64_t hashOf(const LogEntry& entry) noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a
    for (const char c : textOf(entry))
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return hash ^ static_cast<std::uint32_t>(entry.level);
}

} // namespace

RepeatedLineFolder::RepeatedLineFolder()
    : slots_(new Slot[slotCount])
{
}

RepeatedLineFolder::~RepeatedLineFolder() = default;

void RepeatedLineFolder::writeEntry(const LogEntry& entry)
{
    const std::uint64_t hash = hashOf(entry);
    Slot* slot = nullptr;
    for (int i = 0; i < slotCount && slot == nullptr; ++i) {
        Slot& s = slots_[i];
        if (s.used && s.hash == hash && s.entry.level == entry.level && textOf(s.entry) == textOf(entry))
            slot = &s;
    }
    if (slot != nullptr) {
        // Within the second after it was written (a clock set back starts a new second).
        const bool withinTheSecond = entry.time >= slot->written && entry.time - slot->written < window;
        if (withinTheSecond || slot->counted > 0) {
            ++slot->counted;
            slot->lastCounted = entry.time;
            if (!withinTheSecond) {
                // Its second is over: one line stands for this one and those counted before it.
                writeCount(*slot);
                slot->written = entry.time;
            }
            return;
        }
    } else {
        // A free slot, else the one written longest ago; its open count goes out first.
        slot = &slots_[0];
        for (int i = 0; i < slotCount; ++i) {
            Slot& s = slots_[i];
            if (!s.used) {
                slot = &s;
                break;
            }
            if (s.written < slot->written)
                slot = &s;
        }
        if (slot->used)
            writeCount(*slot);
        slot->used = true;
        slot->hash = hash;
        slot->entry = entry;
    }
    slot->written = entry.time;
    slot->counted = 0;
    dispatch(entry);
}

void RepeatedLineFolder::housekeeping(std::int64_t now, bool atTheEnd)
{
    for (int i = 0; i < slotCount; ++i) {
        Slot& s = slots_[i];
        if (s.used && s.counted > 0 && (atTheEnd || now - s.written >= window || now < s.written)) {
            writeCount(s);
            // The next second of this line starts now: a line that keeps coming is summed up once
            // a second.
            s.written = std::max(now, s.lastCounted);
        }
    }
    LogSinker::housekeeping(now, atTheEnd);
}

void RepeatedLineFolder::writeCount(Slot& slot)
{
    if (!slot.used || slot.counted == 0)
        return;
    const auto [local, milliseconds] = localTimeOfTicks(slot.written);

    // The count goes behind the text, and the text gives way so that the count always fits.
    char suffix[96];
    const std::size_t suffixLength = std::min(sizeof suffix - 1,
        fmt::format_to_n(suffix, sizeof suffix - 1, " ({} more {} since {:02d}:{:02d}:{:02d}.{:03d})", slot.counted,
            slot.counted == 1 ? "time" : "times", local.tm_hour, local.tm_min, local.tm_sec, milliseconds)
            .size);
    LogEntry line(slot.entry.level, slot.lastCounted);
    constexpr std::size_t room = 510; // characters of a line before its newline
    const std::string_view text = textOf(slot.entry);
    const std::size_t kept = std::min(text.size(), room - suffixLength);
    std::memcpy(line.text, text.data(), kept);
    std::memcpy(line.text + kept, suffix, suffixLength);
    line.text[kept + suffixLength] = '\n';
    slot.counted = 0;
    dispatch(line);
}

} // namespace ZozuzoriLogger
