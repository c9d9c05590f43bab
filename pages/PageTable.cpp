/*
 * Builds the one ordered list of row descriptors and answers lookups over it. The declaration
 * functions run once, in page order, and append rows through add, which stamps each with the
 * section, entry, usable rule and access rule in force at that moment. The title and place lookups
 * each derive a map from the finished list on first use, so they must not be called while the list
 * is still being declared.
 */
#include "pages/PageTable.h"

#include "settings/DecoderSettingTable.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

ParamKind kindOf(RowClass cls, ParamKind declaredKind) noexcept
{
    // Int and Float rows take the kind the caller passes in; for every other class the declared
    // kind is ignored.
    switch (cls) {
    case RowClass::SubLevel: return ParamKinds::subLevel;
    case RowClass::Heading: return ParamKinds::heading;
    case RowClass::Break: return ParamKinds::lineBreak;
    case RowClass::Bool: return ParamKinds::boolean;
    case RowClass::String: return ParamKinds::text;
    case RowClass::DisplayText: return ParamKinds::displayText;
    case RowClass::Int: return declaredKind;
    case RowClass::Dec: return ParamKinds::dec;
    case RowClass::Hex: return ParamKinds::hex;
    case RowClass::ListManager: return ParamKinds::listManager;
    case RowClass::Float: return declaredKind;
    case RowClass::FloatDb: return ParamKinds::floatDb;
    case RowClass::Tilt: return ParamKinds::tilt;
    case RowClass::Enum: return ParamKinds::enumeration;
    case RowClass::Button: return ParamKinds::button;
    case RowClass::Wave: return ParamKinds::wave;
    case RowClass::Mpx: return ParamKinds::mpx;
    case RowClass::Copy: return ParamKinds::copy;
    case RowClass::ReceiverStatus: return ParamKinds::receiverStatus;
    case RowClass::MessageList: return ParamKinds::messageList;
    }
    return -1;
}

const char* className(RowClass cls) noexcept
{
    switch (cls) {
    case RowClass::SubLevel: return "PSubLevel";
    case RowClass::Heading: return "PHr";
    case RowClass::Break: return "PBr";
    case RowClass::Bool: return "PBool";
    case RowClass::String: return "PString";
    case RowClass::DisplayText: return "PDisplayText";
    case RowClass::Int: return "PInt";
    case RowClass::Dec: return "PDec";
    case RowClass::Hex: return "PHex";
    case RowClass::ListManager: return "PListManager";
    case RowClass::Float: return "PFloat";
    case RowClass::FloatDb: return "PFloatDb";
    case RowClass::Tilt: return "PTilt";
    case RowClass::Enum: return "PEnum";
    case RowClass::Button: return "PButton";
    case RowClass::Wave: return "PWave";
    case RowClass::Mpx: return "PMpx";
    case RowClass::Copy: return "PCopy";
    case RowClass::ReceiverStatus: return "PCrvlReceiver";
    case RowClass::MessageList: return "PZeltraKoekError";
    }
    return "?";
}

const PageTable::Page* PageTable::page(std::string_view name) const noexcept
{
    for (const Page& p : pages_) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

// The page starts empty at the current end of the list, and add raises its count. Usable and
// access rules fall back to their defaults here, but the section and the entry number carry over
// from the page before, so a page that needs others must set them.
void PageTable::beginPage(std::string name)
{
    pages_.push_back({std::move(name), rows_.size(), 0});
    usable_ = UsableRule{};
    access_ = Access{};
}

RowDecl& PageTable::add(RowClass cls, std::int32_t id)
{
    if (pages_.empty()) {
        throw std::logic_error("page table: a row before the first page");
    }
    // The reference returned points into a growing vector: the next add may move the rows, so
    // finish with it before declaring another.
    RowDecl& decl = rows_.emplace_back();
    decl.cls = cls;
    decl.id = id;
    decl.entry = entry_;
    decl.section = section_;
    const bool structural
        = cls == RowClass::SubLevel || cls == RowClass::Break || cls == RowClass::Copy || cls == RowClass::MessageList;
    // Structural rows ignore the usable rule in force, yet still take the current access rule,
    // entry and section.
    decl.usable = structural ? UsableRule::passOver() : usable_;
    decl.access = access_;
    ++pages_.back().count;
    return decl;
}

RowDecl& PageTable::declared(std::int32_t id)
{
    // Searching from the end finds the latest declaration when an identifier occurs more than
    // once. Copies are skipped because they carry the identifier of the row they repeat, and a
    // rule set through here is meant for that row.
    for (auto row = rows_.rbegin(); row != rows_.rend(); ++row) {
        if (row->id == id && row->cls != RowClass::Copy) {
            return *row;
        }
    }
    throw std::logic_error("page table: no row " + std::to_string(id) + " declared");
}

RowDecl& PageTable::subLevel(std::int32_t id, int nesting, const char* title, const ParamItemList& items)
{
    RowDecl& d = add(RowClass::SubLevel, id);
    d.level = nesting;
    d.title = title;
    d.items = items;
    return d;
}

RowDecl& PageTable::heading(std::int32_t id, const char* text, int columns)
{
    RowDecl& d = add(RowClass::Heading, id);
    d.items = ParamItemList(text);
    d.level = columns;
    return d;
}

RowDecl& PageTable::lineBreak(bool newLine, bool columnBlock, int columns)
{
    // Breaks share the identifier -1, so they cannot be told apart by it, and placeOf leaves out
    // negative identifiers.
    RowDecl& d = add(RowClass::Break, -1);
    d.newLine = newLine;
    d.columnBlock = columnBlock;
    d.level = columns;
    d.items = ParamItemList("|");
    return d;
}

RowDecl& PageTable::value(
    RowClass cls, std::int32_t id, const char* key, std::string longName, const ParamItemList& items)
{
    RowDecl& d = add(cls, id);
    d.key = key != nullptr ? key : "";
    d.longName = std::move(longName);
    d.items = items;
    return d;
}

RowDecl& PageTable::setting(RowClass cls, std::int32_t settingId, int slot, const ParamItemList& items)
{
    const DecoderSettingRef ref = DecoderSettingTable::byId(settingId);
    // The identifier alone already determines a slot; comparing it with the slot the caller
    // expects stops a declaration that pairs an identifier with the wrong slot.
    if (!ref || ref.slot != slot) {
        throw std::logic_error("page table: no decoder setting " + std::to_string(settingId));
    }
    return setting(cls, ref, items);
}

const PageTable& pageTable()
{
    // The call order fixes every row position. The initialisation of a local static runs once even
    // when several threads arrive together; if a declaration throws, the table stays unbuilt and
    // the next call starts over.
    static const PageTable table = [] {
        PageTable t;
        PageDeclarations::systemPages(t);
        PageDeclarations::streamPages(t);
        PageDeclarations::rdsOverridePage(t);
        PageDeclarations::rdsPages(t);
        PageDeclarations::accessPages(t);
        PageDeclarations::closingRows(t);
        return t;
    }();
    return table;
}

std::string listEntryTitle(ListKind list, int entry)
{
    const char* name = list == ListKind::DecoderPorts ? "Port"
        : list == ListKind::UserAccounts              ? "Account"
        : list == ListKind::EonEntries                ? "EON line"
                                                      : "";
    // Entries count from 0 but titles from 1: entry 1 of the port list gives "Port 2".
    return std::string(name) + " " + std::to_string(entry + 1);
}

const std::string& listEntryTitleOf(std::int32_t id)
{
    static const std::unordered_map<std::int32_t, std::string> titles = [] {
        std::unordered_map<std::int32_t, std::string> map;
        ListKind list = ListKind::None;
        for (const RowDecl& row : pageTable().rows()) {
            // A list stays open from its count row until the next page row or count row. Rows in
            // between with an entry of 0 or more get a title, and emplace keeps the first one
            // found for an identifier.
            if (row.cls == RowClass::SubLevel)
                list = ListKind::None;
            else if (row.cls == RowClass::ListManager)
                list = row.list;
            else if (list != ListKind::None && row.entry >= 0 && row.cls != RowClass::Copy && row.id >= 0)
                map.emplace(row.id, listEntryTitle(list, row.entry));
        }
        return map;
    }();
    static const std::string none;
    const auto it = titles.find(id);
    return it != titles.end() ? it->second : none;
}

const RowPlace& placeOf(std::int32_t id)
{
    static const std::unordered_map<std::int32_t, RowPlace> places = [] {
        const PageTable& table = pageTable();
        // A copy's own class says only that it is a copy, so the class of the row it stands for is
        // looked up by identifier.
        std::unordered_map<std::int32_t, RowClass> classes;
        for (const RowDecl& row : table.rows())
            if (row.cls != RowClass::Copy)
                classes.emplace(row.id, row.cls);
        // The walk stops at the closing rows, so an identifier found only there has no place.
        const PageTable::Page* closing = table.page("Closing rows");
        const std::size_t end = closing != nullptr ? closing->first : table.size();
        std::unordered_map<std::int32_t, RowPlace> map;
        std::string page;
        ListKind list = ListKind::None;
        for (std::size_t i = 0; i < end; ++i) {
            const RowDecl& row = table.rows()[i];
            const auto it = classes.find(row.id);
            const RowClass cls = it != classes.end() ? it->second : row.cls;
            if (row.cls == RowClass::SubLevel) {
                // The menu label is the first item's text up to the first bar, or all of it when
                // there is none: "A|B" gives "A".
                page = row.items.count > 0 ? row.items.item[0].substr(0, row.items.item[0].find('|')) : std::string();
                list = ListKind::None;
                continue;
            }
            if (cls == RowClass::ListManager) {
                // The count row may itself be a copy here, so the list kind is taken from the
                // declared count row of the same identifier. That way entries copied to another
                // page still get their titles.
                for (const RowDecl& manager : table.rows())
                    if (manager.id == row.id && manager.cls == RowClass::ListManager)
                        list = manager.list;
            }
            if (row.id < 0 || cls == RowClass::Heading || cls == RowClass::Break)
                continue;
            // The count row and rows with entry -1 get the page but no entry title.
            const bool inEntry = list != ListKind::None && row.entry >= 0 && cls != RowClass::ListManager;
            // Later places win: the copies on the page where the rows are edited come last.
            map[row.id] = RowPlace{page, inEntry ? listEntryTitle(list, row.entry) : std::string()};
        }
        return map;
    }();
    static const RowPlace nowhere;
    const auto it = places.find(id);
    return it != places.end() ? it->second : nowhere;
}

bool isInMenu(std::int32_t pageId)
{
    // The first page row with the identifier decides; copies do not count.
    for (const RowDecl& row : pageTable().rows())
        if (row.id == pageId && row.cls == RowClass::SubLevel)
            return row.inMenu;
    return true;
}
