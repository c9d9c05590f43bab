// Build-time tool: writes the web application's layout.json from the program's page tree.
//   LayoutJson <dashboard.json> <output.json>
// The pages come from the page declarations (pageTable()), in their order: each page with its
// identifier, depth, menu label and address (and where the menu differs from the page tree, its
// place there), and its rows grouped under their headings, copies standing for the rows they
// show. The dashboard is the application's own first page, written by hand; "@NAME" in it stands
// for the identifier of that name.

#include "pages/PageTable.h"
#include "params/ParamKind.h"
#include "tables/ParamIds.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace {

std::string jsonText(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The label of a display text: the part before its first '|'.
std::string label(const ParamItemList& items)
{
    if (items.count <= 0)
        return {};
    const std::string text = items.item[0];
    return text.substr(0, text.find('|'));
}

// Replaces every "@NAME" by the identifier of that name.
bool resolveNames(std::string& text)
{
    std::map<std::string, std::int32_t, std::less<>> ids;
    for (std::int32_t id = 0; id < ID_IDCOUNT; ++id)
        ids.emplace(paramIdName(id), id);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '@') {
            out += text[i++];
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_'))
            ++end;
        const std::string name = text.substr(i + 1, end - i - 1);
        const auto it = ids.find(name);
        if (it == ids.end()) {
            std::fprintf(stderr, "LayoutJson: no identifier named %s\n", name.c_str());
            return false;
        }
        out += std::to_string(it->second);
        i = end;
    }
    text = out;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s dashboard.json output.json\n", argv[0]);
        return 2;
    }
    std::ifstream dashboardFile(argv[1], std::ios::binary);
    std::string dashboard((std::istreambuf_iterator<char>(dashboardFile)), std::istreambuf_iterator<char>());
    if (!dashboardFile || dashboard.empty() || !resolveNames(dashboard)) {
        std::fprintf(stderr, "LayoutJson: cannot use %s\n", argv[1]);
        return 1;
    }

    std::ostringstream out;
    out << "{\n\"version\": 1,\n\"dashboard\": " << dashboard << ",\n\"notifications\": [" << ID_ZELTRA_KOEK_ERRORS
        << "],\n\"pages\": [";
    bool firstPage = true;
    bool sectionOpen = false;
    bool firstRow = true;
    const auto closePage = [&] {
        if (firstPage)
            return;
        if (sectionOpen)
            out << "]}";
        out << "]}";
    };
    const auto openSection = [&](std::int32_t heading, const std::string& title, int entry = -1) {
        if (sectionOpen)
            out << "]},";
        out << "\n  {\"heading\": " << heading << ", \"title\": " << jsonText(title);
        if (entry >= 0)
            out << ", \"entry\": " << entry;
        out << ", \"rows\": [";
        sectionOpen = true;
        firstRow = true;
    };
    // The entries of a counted list (stream ports, accounts, EON lines) each get a numbered
    // section of their own; the rows after them go on under the heading they interrupted.
    ListKind list = ListKind::None;
    int entry = -1;
    std::int32_t heading = -1;
    std::string title;
    // The closing rows (the ancillary data and the operator messages) belong to no page: the
    // dashboard and every page's message card show them.
    const PageTable::Page* closing = pageTable().page("Closing rows");
    const std::size_t pageRows = closing != nullptr ? closing->first : pageTable().size();
    for (std::size_t position = 0; position < pageRows; ++position) {
        const RowDecl& row = pageTable().rows()[position];
        if (row.cls == RowClass::SubLevel) {
            list = ListKind::None;
            entry = -1;
            closePage();
            out << (firstPage ? "" : ",") << "\n {\"id\": " << row.id << ", \"depth\": " << row.level
                << ", \"label\": " << jsonText(label(row.items)) << ", \"url\": \"/p/" << row.id << "\"";
            // Accounts are one task in the application, under one menu entry: the bar at the top
            // logs in and out (the "Account" page's task), and the "User accounts" page holds the
            // protection switches, every account's edits, the operator's own entries and the
            // apply. A page that no menu lists (the log-in page's settings in force) is left out too.
            if (!row.inMenu || row.id == ID_OPEN_ACCOUNT)
                out << ", \"menu\": false";
            // Its account edits are copies of the log-in page's counted entries: numbered as they are.
            if (row.id == ID_SUBLEVEL_PASSWORD_ACCOUNTS)
                list = ListKind::UserAccounts;
            out << ", \"sections\": [";
            firstPage = false;
            sectionOpen = false;
            continue;
        }
        if (firstPage || row.id < 0 || row.cls == RowClass::Break)
            continue;
        if (row.cls == RowClass::Heading) {
            heading = row.id;
            title = label(row.items);
            entry = -1;
            openSection(heading, title);
            continue;
        }
        if (row.cls == RowClass::ListManager)
            list = row.list;
        if (!sectionOpen) {
            heading = -1;
            title.clear();
            openSection(heading, title);
        }
        const int rowEntry = list == ListKind::None ? -1 : row.entry;
        if (rowEntry != entry) {
            entry = rowEntry;
            if (entry >= 0)
                openSection(heading, listEntryTitle(list, entry), entry);
            else
                openSection(heading, title);
        }
        out << (firstRow ? "" : ", ") << row.id;
        firstRow = false;
    }
    closePage();
    out << "\n]\n}\n";

    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out.str();
    return file ? 0 : 1;
}
