#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

// One choice of an enumerated parameter. `name` is what the settings file stores and what a
// stored or received text is matched against; `label` is what the web interface shows.
// The static tables are constant data, so an entry refers to its texts rather than owning them:
// both are NUL-terminated and live as long as the table. Entries built at run time (the
// sound-card choices) refer to the texts of the SoundcardEntry list they are made from, which
// their owner keeps alive beside them. Copying copies all six fields.
struct OptionEntry {
    std::int32_t value = 0;
    const char* name = "";
    const char* label = "";
    std::int32_t menuLevel = 0; // > 0: a heading of the web option menu; 0: an ordinary choice
    bool clickable = true; // false: the choice cannot be picked and shows an empty item text
    std::int32_t reserved = 0; // carried along on copies and reorders; nothing reads it
};

// A table bound together with its real length, so that no consumer can read past its end.
using OptionTable = std::span<const OptionEntry>;

// The leading part of a table that a row offers. A row may offer fewer entries than its table
// holds (the method-B tuning frequency offers 206 of 351); a count beyond the table is clamped
// to the table's length and a negative count offers nothing, so a row never reads past the end
// of its table, also after its table was replaced by a shorter one.
constexpr OptionTable offeredOptions(OptionTable table, std::int32_t count) noexcept
{
    if (count <= 0)
        return table.first(0);
    if (static_cast<std::size_t>(count) >= table.size())
        return table;
    return table.first(static_cast<std::size_t>(count));
}

// A sound-card device as the device enumerator collects it in a growable list. The texts are
// owned here; OptionEntry arrays for the pages refer to them. A moved-from entry keeps its value
// and has empty texts, so a list that grew leaves nothing behind that looks like a device name.
struct SoundcardEntry {
    std::int32_t value = 0; // device number
    std::string name;
    std::string label;

    SoundcardEntry() = default;
    SoundcardEntry(std::int32_t value_, std::string name_, std::string label_)
        : value(value_)
        , name(std::move(name_))
        , label(std::move(label_))
    {
    }
    SoundcardEntry(const SoundcardEntry&) = default;
    SoundcardEntry& operator=(const SoundcardEntry&) = default;
    SoundcardEntry(SoundcardEntry&& other) noexcept
        : value(other.value)
        , name(std::exchange(other.name, {}))
        , label(std::exchange(other.label, {}))
    {
    }
    SoundcardEntry& operator=(SoundcardEntry&& other) noexcept
    {
        value = other.value;
        name = std::exchange(other.name, {});
        label = std::exchange(other.label, {});
        return *this;
    }
    ~SoundcardEntry() = default;
};

// The choice a SoundcardEntry stands for; it refers to the entry's texts and is valid while the
// entry is neither changed nor destroyed.
inline OptionEntry toOptionEntry(const SoundcardEntry& entry) noexcept
{
    return OptionEntry{entry.value, entry.name.c_str(), entry.label.c_str()};
}
