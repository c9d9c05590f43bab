#pragma once

#include "pages/RowDecl.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// The page tree of the program as one ordered list of row descriptors, cut into the tables of the
// pages in the order the pages are shown. Position i of the list is the position of the row in the
// row set; the builder creates the rows from it and every row walk goes through it again.
//
// The list is declared once per process (pageTable()) and never changes afterwards; any thread may
// read it.
class PageTable {
public:
    struct Page {
        std::string name;
        std::size_t first = 0; // position of the page's first row
        std::size_t count = 0;
    };

    const std::vector<RowDecl>& rows() const noexcept { return rows_; }
    const std::vector<Page>& pages() const noexcept { return pages_; }
    std::size_t size() const noexcept { return rows_.size(); }
    // A row declared before, by position (while declaring).
    RowDecl& row(std::size_t position) { return rows_.at(position); }
    // The page table of a name; null when there is none.
    const Page* page(std::string_view name) const noexcept;

    // Declaring. A page table runs from its beginPage to the next one (or the end).
    void beginPage(std::string name);
    // The section record of the value rows declared from now on (and of the pages' records).
    void setSection(const SettingsSection& section) noexcept { section_ = &section; }
    // The entry number of the rows declared from now on; -1 outside groups.
    void setEntry(int entry) noexcept { entry_ = static_cast<std::int16_t>(entry); }
    // The usable rule of the rows declared from now on (pages, line breaks and copies are always
    // passed over); a row may declare its own.
    void setUsable(UsableRule rule) noexcept { usable_ = rule; }
    // The access rule of the rows declared from now on (each page starts at level 0, mask 4).
    void setAccess(int level, int mask) noexcept
    {
        access_ = {static_cast<std::int16_t>(level), static_cast<std::int16_t>(mask)};
    }
    // The access rule of the row declared last under an identifier.
    void access(std::int32_t id, int level, int mask = 4)
    {
        declared(id).access = {static_cast<std::int16_t>(level), static_cast<std::int16_t>(mask)};
    }
    // The synchronisation's usable rule and extra step of the row declared last under an
    // identifier (no extra step keeps the one it has).
    void rule(std::int32_t id, UsableRule usable, SyncExtra extra = SyncExtra::None)
    {
        RowDecl& d = declared(id);
        d.usable = usable;
        if (extra != SyncExtra::None)
            d.extra = extra;
    }

    RowDecl& add(RowClass cls, std::int32_t id);
    // The row declared last under an identifier (while declaring); throws when there is none.
    RowDecl& declared(std::int32_t id);
    RowDecl& subLevel(std::int32_t id, int nesting, const char* title, const ParamItemList& items);
    RowDecl& heading(std::int32_t id, const char* text, int columns);
    RowDecl& lineBreak(bool newLine, bool columnBlock, int columns);
    // A value row with a save key and long name (empty ones for display rows).
    RowDecl& value(RowClass cls, std::int32_t id, const char* key, std::string longName, const ParamItemList& items);
    // A row of a declared setting: identifier, save key, long name, range, option table and
    // initial value come from the setting's declaration (slot `ref.slot`); so does whether the row
    // is saved (a setting or a slot that is never saved gives a row that is not persistent).
    // Throws for an empty reference.
    template <typename R> RowDecl& setting(RowClass cls, SettingRef<R> ref, const ParamItemList& items)
    {
        if (!ref) {
            throw std::logic_error("page table: a row of no declared setting");
        }
        const SettingDecl<R>& s = *ref.decl;
        const std::int32_t id = Settings::idOf(s, ref.slot);
        if (s.section != nullptr && s.section != section_) {
            throw std::logic_error("page table: setting " + std::to_string(id) + " in another section");
        }
        RowDecl& d = add(cls, id);
        d.setting.ref = ref;
        d.items = items;
        if (s.shortKey != nullptr) {
            d.key = Settings::shortKeyOf(s, ref.slot);
        }
        if (s.section != nullptr) {
            d.longName = Settings::longNameOf(s, ref.slot);
        }
        switch (s.type) {
        case SettingType::Int:
        case SettingType::Float:
            d.minimum = s.minimum;
            d.maximum = s.maximum;
            break;
        case SettingType::Text: d.capacity = s.capacity; break;
        case SettingType::Choice:
            d.options = s.options;
            d.optionCount = static_cast<std::int32_t>(s.options.size());
            d.acceptUnlisted = s.acceptUnlisted;
            break;
        case SettingType::Bool: break;
        }
        // Saved as the declaration says, whatever the row class would be by itself (a status lamp).
        const bool saved = Settings::isSaved(s, ref.slot);
        d.adjust.persistent = saved;
        d.adjust.notPersistent = !saved;
        return d;
    }
    // A row of a decoder setting, by identifier and slot (the slot the identifier must have).
    RowDecl& setting(RowClass cls, std::int32_t settingId, int slot, const ParamItemList& items);

private:
    std::vector<RowDecl> rows_;
    std::vector<Page> pages_;
    const SettingsSection* section_ = nullptr;
    std::int16_t entry_ = -1;
    UsableRule usable_{};
    Access access_{};
};

// The program's page tree.
const PageTable& pageTable();

// The title of entry `entry` (from 0) of a counted list: "Port 2", "Account 1", "EON line 3".
std::string listEntryTitle(ListKind list, int entry);
// The title of the list entry that the row of an identifier belongs to in the page tree (the
// rows after a list's count row, each in its entry); empty for a row of no list.
const std::string& listEntryTitleOf(std::int32_t id);

// Where the pages show the row of an identifier, as an operator finds it there: the menu label of
// its page and the title of its list entry ("Port 2"; empty outside counted lists). A row edited
// through a copy on another page is found where the copy stands. Both are empty for a row that no
// page shows (the closing rows, an unknown identifier).
struct RowPlace {
    std::string page;
    std::string entry;
};
const RowPlace& placeOf(std::int32_t id);
// False for a page row that no menu lists; true for every other identifier.
bool isInMenu(std::int32_t pageId);

// The page declarations, in page order; each appends its pages to the table.
namespace PageDeclarations {
void systemPages(PageTable& table); // system information, web interface, FM and demodulated output
void streamPages(PageTable& table); // stream input, backup player, GPS, security and stream state
void rdsOverridePage(PageTable& table); // the RDS override rows ending the security page
void rdsPages(PageTable& table); // current data, basic data, metadata, AF, EON, group counters
void accessPages(PageTable& table); // log-in and account pages
void closingRows(PageTable& table); // ancillary data and the message list
} // namespace PageDeclarations
