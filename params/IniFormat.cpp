/*
 * Converts settings between a section map and INI text, and reads them from disk with a fall-back
 * to the backup. For writing, values are escaped first, writeIniText() joins them with plain LF,
 * and fileText() then adds the CRs. For reading, a complete file is loaded into memory before
 * parseIniText() splits it, so a failed read leaves the map as it was. Escaping is separate from
 * both: a raw line feed in a value would otherwise end its line and split the entry.
 */
#include "params/IniFormat.h"

#include "params/ParamName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

// The whole content of a regular file. False when it cannot be opened, is a folder, is larger
// than maxBytes (when that is not 0) or a read fails part-way (a part of a file is no settings
// file); `why` then says which, and `missing` tells that there is no such file.
bool readWholeFile(
    const std::string& path, std::string& content, std::uintmax_t maxBytes, std::string& why, bool& missing)
{
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        why = std::generic_category().message(errno);
        return false;
    }
    // Asks the open descriptor and not the path, so kind and size belong to the file read below
    // even if the name is given to another file meanwhile.
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        why = std::generic_category().message(errno);
        ::close(fd);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        why = "it is a folder";
        ::close(fd);
        return false;
    }
    if (maxBytes != 0 && static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        why = "it holds " + std::to_string(info.st_size) + " bytes, more than the " + std::to_string(maxBytes)
            + " a settings file may hold";
        ::close(fd);
        return false;
    }
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // An interrupted read (EINTR) skips this branch and is tried again; other errors drop
            // the bytes gathered so far.
            why = "reading it failed: " + std::generic_category().message(errno);
            content.clear();
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

} // namespace

std::string& escapeIniValue(std::string& text)
{
    // Built in one pass into a second string, so the backslash written for a line feed is not
    // doubled in turn.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    text.swap(out);
    return text;
}

std::string& unescapeIniValue(std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Pairs are consumed from the left: two backslashes and an 'n' give one backslash and 'n',
        // not a line feed. The length check keeps a lone backslash at the end of the text.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out += text[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            out += text[i];
        }
    }
    text.swap(out);
    return text;
}

std::string writeIniText(const IniMap& map)
{
    std::string text;
    for (const auto& [section, entries] : map) {
        text += '[';
        text += section;
        text += "]\n";
        for (const auto& [key, value] : entries) {
            text += key;
            text += '=';
            text += value;
            text += '\n';
        }
    }
    return text;
}

std::string fileText(std::string_view builtText)
{
    std::string out;
    out.reserve(builtText.size() + builtText.size() / 16);
    for (const char c : builtText) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

void parseIniText(std::string_view text, IniMap& map)
{
    std::string section;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // A last line without LF still counts; `start` then passes the end of the text and the
            // loop stops.
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.remove_suffix(1);
        }
        if (!line.empty() && line.front() == '[') {
            const std::size_t close = line.find(']');
            section = close == std::string_view::npos ? std::string() : std::string(line.substr(1, close - 1));
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        // The line "url=a=b" gives the key "url" and the value "a=b". The map is not cleared
        // beforehand, so entries the text does not name keep their values.
        map[section][std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
}

IniFileRead readIniFileOrBackup(const std::string& fileName, IniMap& map, std::uintmax_t maxBytes)
{
    IniFileRead found;
    if (fileName.empty()) {
        return found;
    }
    std::string content;
    if (readWholeFile(fileName, content, maxBytes, found.fileProblem, found.fileMissing)) {
        found.read = true;
    } else {
        bool backupMissing = false;
        found.read = readWholeFile(fileName + ".bak", content, maxBytes, found.backupProblem, backupMissing);
        // When the backup steps in, fileProblem keeps the reason the main file failed, unless that
        // file was simply missing.
        found.fromBackup = found.read;
        if (found.read || backupMissing) {
            found.backupProblem.clear();
        }
    }
    if (found.fileMissing) {
        found.fileProblem.clear();
    }
    if (found.read) {
        parseIniText(content, map);
    }
    return found;
}

bool readIniFile(const std::string& fileName, IniMap& map, std::uintmax_t maxBytes)
{
    return readIniFileOrBackup(fileName, map, maxBytes).read;
}

std::string lookupIniValue(const IniMap& map, const ParamName& section, const ParamName& key, std::string_view fallback)
{
    const auto sectionEntry = map.find(section.effective());
    if (sectionEntry != map.end()) {
        const auto keyEntry = sectionEntry->second.find(key.effective());
        if (keyEntry != sectionEntry->second.end()) {
            // An entry stored with an empty value counts as present and gives "", not the
            // fallback.
            return keyEntry->second;
        }
    }
    return std::string(fallback);
}
