#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class ParamName;

// The settings file format: INI text, sections "[" name "]" and entries key "=" value, both in
// ascending order of their names compared as unsigned bytes (a prefix first), no comments, no
// blank lines, every line ending in CR LF. The bytes of names and values pass unchanged; text
// parameters escape backslash and line feed.
//
// std::string orders by char_traits<char>, which compares as unsigned char: exactly the file's
// order.
using IniMap = std::map<std::string, std::map<std::string, std::string>>;

// Every backslash becomes two, then every LF becomes a backslash and 'n'; nothing else changes.
std::string& escapeIniValue(std::string& text);
// The inverse: "\n" gives LF, "\\" one backslash, any other backslash stays; each pair once.
std::string& unescapeIniValue(std::string& text);

// The file text of a map: "[" section "]" and then key "=" value for each entry, each line
// ending in LF as built (the file form turns every LF into CR LF, see fileText).
std::string writeIniText(const IniMap& map);
// The bytes written to disk: every LF of the built text preceded by CR.
std::string fileText(std::string_view builtText);

// Parses file text into the map: lines end at LF, trailing CR and LF are dropped; "[" starts a
// section (named up to the first "]", the empty name without one); other lines with "=" are
// entries (key before the first "=", value after it, both untrimmed; a later entry replaces an
// earlier one); lines without "=" are ignored. Entries before any header belong to section "".
void parseIniText(std::string_view text, IniMap& map);
// What reading a settings file found: whether a text was read, and whether it came from the
// backup because the file itself could not be read.
struct IniFileRead {
    bool read = false;
    bool fromBackup = false;
    bool fileMissing = false; // there is no such file (a first start, or a save stopped half-way)
    std::string fileProblem; // why the file that is there could not be read; empty otherwise
    std::string backupProblem; // why the backup that is there could not be read; empty otherwise
};
// Reads the file, or the file name + ".bak" when the file cannot be read (it is missing or a
// folder, holds more than maxBytes when that is not 0, or a read fails), into the map; nothing is
// read for an empty name.
IniFileRead readIniFileOrBackup(const std::string& fileName, IniMap& map, std::uintmax_t maxBytes = 0);
// The same, true when the file or its backup was read.
bool readIniFile(const std::string& fileName, IniMap& map, std::uintmax_t maxBytes = 0);

// The stored text of an entry, or `fallback` when the section or the key is missing. Names are
// the records' effective names.
std::string lookupIniValue(
    const IniMap& map, const ParamName& section, const ParamName& key, std::string_view fallback);
