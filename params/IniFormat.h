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
// Reads the file, or the file name + ".bak" when the file cannot be opened (or is a folder, or
// holds more than maxBytes when that is not 0), into the map. False when the name is empty or
// neither could be read.
bool readIniFile(const std::string& fileName, IniMap& map, std::uintmax_t maxBytes = 0);

// The stored text of an entry, or `fallback` when the section or the key is missing. Names are
// the records' effective names.
std::string lookupIniValue(
    const IniMap& map, const ParamName& section, const ParamName& key, std::string_view fallback);
