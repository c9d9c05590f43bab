#pragma once

#include "platform/Clock.h"
#include "rds/RdsRtPlusTag.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The source of one dynamic encoder text (PS, RadioText or programme type name). The operator's
// template is a sequence of parts separated by '/'; on request the source's worker thread expands
// the next part: escapes, local time and date, RadioText Plus tags, and text files whose content
// is inserted. The bit-supply thread requests a part and waits a bounded time for it; a part
// that needs a file is taken over by a later request, so file access never holds up the caller.
//
// Template language, per part:
//   '/' ends the part; the text before the first ':' is the part's timing list; '<' and '>'
//   count the scroll step (+1, -1), '|' the split mode; a backslash escapes the next character.
//   \T and \D with an optional '0' (zero fill) and width, then a field letter: H M S U A a
//   (hour, minute, second, 12-hour clock, AM/PM letter) and D M Y (day, month, year).
//   \+XX ... \- tags a RadioText Plus item (TI title, AR artist, UR or WW link, or two digits).
//   \R"name" inserts a file, \F"name" splices it into the template (its escapes act); the
//   upper-case forms fold the inserted text to upper case. Files are read from one folder only:
//   a name is relative to it and may name a subfolder, but never an absolute path, a ".."
//   step or a backslash; such a name inserts nothing and is reported once. \W"name" is not supported here and
//   inserts a notice.
//
// Sharing: the settings side and the bit-supply thread exchange the template under
// `handoverMutex` (the bit-supply thread only ever try-locks it); the worker's results are
// handed over through `busy` (cleared with release when a part is complete).
class RdsTextSource {
public:
    static constexpr int templateCapacity = 8192; // characters, a NUL behind them
    static constexpr int timingCapacity = 255;
    static constexpr int partCapacity = 8191;
    static constexpr int maxSplicesPerPart = 16;

    // Told, on the worker thread, of a file name that is refused; once for each name in a row.
    using RefusedFile = std::function<void(std::string_view name)>;

    // File names are found in `fileFolder`; `clock` gives the time for \T and \D.
    // `rtPlusEnabled` recognises RadioText Plus tags. The worker thread starts at once.
    RdsTextSource(
        int kind, bool rtPlusEnabled, std::string fileFolder, platform::TickClock clock, RefusedFile refused = {});

    // The folder beside the settings file that template files are read from.
    static constexpr std::string_view fileFolderName = "rds-texts";
    static std::string fileFolderOf(std::string_view settingsFolder)
    {
        std::string folder(settingsFolder);
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        return folder.append(fileFolderName);
    }

    // Whether a template's file name stays inside the file folder.
    static bool isAllowedFileName(std::string_view name) noexcept;
    ~RdsTextSource();
    RdsTextSource(const RdsTextSource&) = delete;
    RdsTextSource& operator=(const RdsTextSource&) = delete;

    // Settings side: stores a new template (an empty or missing one as a single blank). It
    // takes effect at once when the source stands at its first part or has had no template yet,
    // otherwise when the parts run out (or at a refresh). Returns whether the template being
    // expanded now differs from the stored one; `endedAtSlashBefore` tells whether the last part
    // ended at a '/' before the call.
    bool setTemplate(const char* text, bool& endedAtSlashBefore);

    // Bit-supply side: asks the worker for the part at `nextPartPos` and waits up to
    // `waitSeconds` for its answer (twice on the very first request). True when the part is
    // complete, false while the worker is still busy (for example reading a file). The caller
    // holds `handoverMutex`.
    bool request(double waitSeconds) noexcept;

    const int kind;
    const bool rtPlusEnabled;

    std::mutex handoverMutex;
    // Guarded by handoverMutex.
    char templateText[templateCapacity + 1];
    char workTemplate[templateCapacity + 1]; // also written by the worker while it splices
    bool templateStored = false; // a template has been set since construction
    bool templateChangePending = false;
    bool templateReplaced = false;
    bool resultPending = false;
    bool firstRequest = true;

    std::atomic<std::int32_t> nextPartPos{0};
    std::atomic<bool> constantText{true}; // the part is the whole template and includes no file
    std::atomic<bool> endedAtSlash{false};
    std::atomic<bool> busy{false};

    // Result of the last expansion; read only after `busy` was found clear.
    char timingText[timingCapacity + 1] = {};
    std::int32_t timingLength = 0;
    char partText[partCapacity + 1] = {};
    std::int32_t partLength = 0;
    std::int32_t scroll = 0;
    std::int32_t wrapMarks = 0;
    bool hasRtPlusTags = false;
    RdsRtPlusTag rtPlusTags[RdsRtPlusTag::tableSize];

    // Counts the done signals given before a file read (a test observes the early answer).
    std::atomic<std::uint32_t> earlySignals{0};

private:
    void run() noexcept;
    // Expands the part at `nextPartPos`; clears `busy` and signals the requester at the end.
    void expandPage() noexcept;
    void signalDone() noexcept;
    void copyCallerPriority() noexcept;
    void appendPart(char c) noexcept;
    void appendNumber(std::int64_t value, int width, bool zeroFill) noexcept;
    // Reads the file `name` (regular files only, never blocking) as Windows-1252 text into
    // `fileText`; returns its length, -1 when it cannot be read.
    int readFile(const char* name, int nameLength) noexcept;
    // Whether the opened file (`fd`, opened as `path`) really lies inside the text folder.
    bool opensInsideFolder(int fd, const char* path) const noexcept;
    // Appends `length` bytes through the insert filter (control characters dropped, optional
    // upper-case fold) to the part text, or to `out` when given; returns the bytes written to `out`.
    int filterInto(const char* text, int length, bool fold, char* out, int outCapacity) noexcept;

    std::string fileFolder;
    platform::TickClock clock;
    RefusedFile refused;
    std::string lastRefused; // worker only

    // Worker's scratch.
    char workText[templateCapacity + 1] = {};
    char fileText[templateCapacity + 1] = {};
    char spliceText[templateCapacity + 1] = {};
    RdsRtPlusTag pendingTags[RdsRtPlusTag::tableSize];
    char pendingTagText[RdsRtPlusTag::tableSize][64] = {};
    char activeTagText[RdsRtPlusTag::tableSize][64] = {};
    bool firstFileRead = true;

    // Request and done signals (auto-reset).
    std::mutex eventMutex;
    std::condition_variable requestCondition;
    std::condition_variable doneCondition;
    bool requestFlag = false;
    bool doneFlag = false;
    bool stopFlag = false;

    int appliedPolicy = -1;
    int appliedPriority = -1;
    bool priorityFailureReported = false;

    std::thread worker;
};
