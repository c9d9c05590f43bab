/*
 * Expands a slash-separated text template one part at a time on a worker thread, while the
 * requester waits only for a bounded time. A request raises busy and then requestFlag; the worker
 * wakes, walks a private copy of the template from nextPartPos, collects the part text, timing
 * list and tags, and clears busy last. File content passes through a folder check, conversion to
 * Windows-1252 and a control-character filter before it reaches the part or the template.
 * eventMutex guards the wake-up flags alone, whereas the results are published by the release
 * store to busy, so they must not be read while busy is set.
 */
#include "rds/RdsTextSource.h"

#include "foundation/FaultGuard.h"
#include "platform/ConsoleLine.h"
#include "platform/Threads.h"
#include "rds/RdsCharacterSet.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using std::memory_order::relaxed;

// What \W inserts: this program has no source of current-track information.
constexpr char trackNotice[] = "CURRENT TRACK INFORMATION IS NOT AVAILABLE IN THIS EDITION";

// Looks at no more than `capacity` characters, so a text without a NUL yields `capacity` instead
// of running past the array.
int boundedLength(const char* text, int capacity) noexcept
{
    int n = 0;
    while (n < capacity && text[n] != 0)
        ++n;
    return n;
}

// The target must hold templateCapacity + 1 characters: a longer source is cut at templateCapacity
// and the NUL goes behind it. Source and target must not overlap.
void copyTemplate(char* to, const char* from) noexcept
{
    const int n = boundedLength(from, RdsTextSource::templateCapacity);
    std::memcpy(to, from, static_cast<std::size_t>(n));
    to[n] = 0;
}

// Bytes of a byte-order mark at the start of a file.
int byteOrderMark(const unsigned char* b, int n) noexcept
{
    if (n >= 4 && b[0] == 0 && b[1] == 0 && ((b[2] == 0xFE && b[3] == 0xFF) || (b[2] == 0xFF && b[3] == 0xFE)))
        return 4;
    // Each test checks `n` first, so a file shorter than a mark is never read beyond its bytes.
    // The bytes EF BB BF 41 give 3, which leaves 41 as the first text character.
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return 3;
    if (n >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE)))
        return 2;
    return 0;
}

} // namespace

// The worker starts in the body, after every member has been initialised, because run() uses the
// mutex, the flags and the clock straight away.
RdsTextSource::RdsTextSource(
    int kind, bool rtPlusEnabled, std::string fileFolder, platform::TickClock clock, RefusedFile refused)
    : kind(kind)
    , rtPlusEnabled(rtPlusEnabled)
    , fileFolder(std::move(fileFolder))
    , clock(std::move(clock))
    , refused(std::move(refused))
{
    // Neither template array has an initialiser, so both get a terminated single blank before the
    // thread can read them.
    templateText[0] = ' ', templateText[1] = 0;
    copyTemplate(workTemplate, templateText);
    platform::ThreadOptions options;
    options.name = "RdsText" + std::to_string(kind);
    worker = platform::startThread(
        options, [this] { FaultGuard::runGuarded(FaultGuard::rdsDecodeThread, [this] { run(); }); });
}

RdsTextSource::~RdsTextSource()
{
    {
        // Setting the flag under the mutex keeps it from falling between the worker's test of the
        // condition and its sleep, where the notification would be lost and join() would hang. An
        // expansion already under way runs to its end before the join returns.
        std::lock_guard lock(eventMutex);
        stopFlag = true;
    }
    requestCondition.notify_all();
    if (worker.joinable())
        worker.join();
}

void RdsTextSource::run() noexcept
{
    for (;;) {
        {
            std::unique_lock lock(eventMutex);
            requestCondition.wait(lock, [this] { return requestFlag || stopFlag; });
            // Stop is tested before the request, so a request still waiting at shutdown is not
            // expanded. The done flag is raised anyway to release a requester that is waiting.
            if (stopFlag) {
                doneFlag = true;
                doneCondition.notify_all();
                return;
            }
            requestFlag = false;
        }
        // Runs with eventMutex released: signalDone() locks that same non-recursive mutex from
        // inside the expansion, and request() needs it too.
        expandPage();
    }
}

void RdsTextSource::signalDone() noexcept
{
    {
        std::lock_guard lock(eventMutex);
        doneFlag = true;
    }
    doneCondition.notify_all();
}

bool RdsTextSource::setTemplate(const char* text, bool& endedAtSlashBefore)
{
    std::lock_guard lock(handoverMutex);
    // Read before the block below may clear the flag, since the caller wants the state from before
    // the change.
    endedAtSlashBefore = endedAtSlash.load(relaxed);
    if (!text || text[0] == 0)
        text = " ";
    copyTemplate(templateText, text);
    // Between parts only templateText changes. With "A/B" expanded as far as position 2, a new
    // template is stored but "B" still comes from the old workTemplate. At position 0, or for the
    // first template, it is taken over now unless a result is pending, in which case
    // templateChangePending records that it is still to be done.
    if (!templateStored || nextPartPos.load(relaxed) == 0) {
        templateStored = true;
        if (resultPending) {
            templateChangePending = true;
        } else {
            copyTemplate(workTemplate, templateText);
            templateReplaced = true;
            endedAtSlash.store(false, relaxed);
        }
    }
    // While a result is pending the worker may still be splicing into workTemplate.
    if (resultPending)
        return true;
    // Splicing rewrites workTemplate, so this can be true even when the same template is stored
    // again.
    return std::strncmp(workTemplate, templateText, templateCapacity) != 0;
}

// Called on the requesting thread, whose scheduling policy and priority are given to the worker.
// The applied values are remembered only on success, so a failed change is tried again at the next
// request, while the warning is printed once.
void RdsTextSource::copyCallerPriority() noexcept
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return;
    if (policy == appliedPolicy && param.sched_priority == appliedPriority)
        return;
    if (pthread_setschedparam(worker.native_handle(), policy, &param) == 0) {
        appliedPolicy = policy;
        appliedPriority = param.sched_priority;
    } else if (!priorityFailureReported) {
        // Once per source: the request repeats several times a second.
        priorityFailureReported = true;
        char text[64];
        std::snprintf(text, sizeof text, "Setting thread priority to %d failed", param.sched_priority);
        platform::writeConsoleLines(stderr, " warning", text);
    }
}

bool RdsTextSource::request(double waitSeconds) noexcept
{
    // Starts as true only for a part at the start of the template; expandPage() clears it when it
    // meets a file or track escape. It has to be set before the worker is woken, or it could
    // overwrite that result.
    constantText.store(nextPartPos.load(relaxed) == 0, relaxed);
    {
        std::lock_guard lock(eventMutex);
        // Discards a done signal left from an earlier request whose answer came after the
        // requester had stopped waiting; otherwise the wait below would end at once.
        doneFlag = false;
    }
    copyCallerPriority();
    // Raised before the request so that an answer that is late can never pass for a complete one.
    busy.store(true, std::memory_order_relaxed);
    {
        std::lock_guard lock(eventMutex);
        requestFlag = true;
    }
    requestCondition.notify_one();
    const auto wait = std::chrono::duration<double>(waitSeconds > 0 ? waitSeconds : 0.0);
    auto waitDone = [&] {
        // The predicate absorbs spurious wake-ups, and a timeout simply returns. Clearing doneFlag
        // makes a second wait need a new signal.
        std::unique_lock lock(eventMutex);
        doneCondition.wait_for(lock, wait, [this] { return doneFlag; });
        doneFlag = false;
    };
    waitDone();
    // A part that reads a file signals once before the read and again when complete. The first
    // request therefore waits a second time for the real result: with waitSeconds at 0.5 it can
    // take up to a second in all.
    if (firstRequest) {
        firstRequest = false;
        if (busy.load(std::memory_order_acquire))
            waitDone();
    }
    // The acquire load pairs with the release store at the end of expandPage(), so a caller that
    // gets true also sees the finished part, timing list and tags.
    return !busy.load(std::memory_order_acquire);
}

// Characters beyond partCapacity are dropped silently, and the text stays terminated after each
// append, so partText is a valid string at any point of the expansion.
void RdsTextSource::appendPart(char c) noexcept
{
    if (partLength < partCapacity) {
        partText[partLength++] = c;
        partText[partLength] = 0;
    }
}

void RdsTextSource::appendNumber(std::int64_t value, int width, bool zeroFill) noexcept
{
    // A value too wide for its field keeps its last digits, and zero fill is forced so that they
    // stay aligned: 2024 in width 2 becomes 24, and 2005 becomes 05. Width 0 means no field, so
    // the number is written in full.
    if (width > 0 && width < 10) {
        std::int64_t limit = 1;
        for (int i = 0; i < width; ++i)
            limit *= 10;
        if (value >= limit) {
            value %= limit;
            zeroFill = true;
        }
    }
    // The digits are produced last first and written out in reverse after the padding. The do loop
    // gives a value of 0 its one digit.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    const int field = width < 64 ? width : 64;
    for (int i = n; i < field; ++i)
        appendPart(zeroFill ? '0' : ' ');
    while (n > 0)
        appendPart(digits[--n]);
}

// With `out` null the characters go to the part text and the return value stays 0; the count is
// meaningful only for a given buffer, which is not terminated here.
int RdsTextSource::filterInto(const char* text, int length, bool fold, char* out, int outCapacity) noexcept
{
    int written = 0;
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        // The cast keeps Windows-1252 characters from 128 up, which would be negative where char
        // is signed and be dropped as control characters. The fold covers a to z only, so accented
        // letters keep their case.
        if (static_cast<unsigned char>(c) < 32)
            continue;
        if (fold && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (out) {
            if (written < outCapacity)
                out[written++] = c;
        } else {
            appendPart(c);
        }
    }
    return written;
}

bool RdsTextSource::isAllowedFileName(std::string_view name) noexcept
{
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos)
        return false;
    // Checks the name one path step at a time, including the last one, which ends at the end of
    // the name. "a/../b" is refused at its second step, while "a..b" passes because only a whole
    // step of two dots counts.
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool RdsTextSource::opensInsideFolder(int fd, const char* path) const noexcept
{
    char folderPath[PATH_MAX];
    char opened[PATH_MAX];
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink() adds no terminator, so one byte is held back for the NUL written below.
    const ssize_t n = ::readlink(link, opened, sizeof opened - 1);
    // Without /proc the path itself is resolved (a link swapped in between is the lesser risk).
    if (n <= 0 ? ::realpath(path, opened) == nullptr : (opened[n] = 0, false))
        return false;
    if (fileFolder.empty() || fileFolder.size() >= sizeof folderPath)
        return false;
    std::memcpy(folderPath, fileFolder.data(), fileFolder.size());
    folderPath[fileFolder.size()] = 0;
    char realFolder[PATH_MAX];
    if (::realpath(folderPath, realFolder) == nullptr)
        return false;
    const std::size_t length = std::strlen(realFolder);
    // Both paths are resolved, so a plain prefix comparison works. The '/' behind the prefix is
    // needed to keep out a sibling such as "rds-texts2" when the folder is "rds-texts".
    return std::strncmp(opened, realFolder, length) == 0 && opened[length] == '/';
}

int RdsTextSource::readFile(const char* name, int nameLength) noexcept
{
    char path[4096];
    int n = 0;
    if (nameLength <= 0)
        return -1;
    // Anyone who may edit a template could otherwise put any file the program can read on air.
    const std::string_view asked(name, static_cast<std::size_t>(nameLength));
    const auto refuse = [&] {
        // The same template is expanded again and again, so a name is reported only when it
        // differs from the last one refused. It is stored before the callback runs; the catch is
        // needed because an exception leaving this noexcept method would end the program.
        if (asked != lastRefused) {
            try {
                lastRefused.assign(asked);
                if (refused)
                    refused(asked);
            } catch (...) {
                // The report is lost; the file stays unread all the same.
            }
        }
        return -1;
    };
    if (!isAllowedFileName(asked))
        return refuse();
    const int folder = static_cast<int>(fileFolder.size());
    // Leaves room for the joining '/' and the NUL. A path that is too long counts as unreadable
    // and is not reported as refused.
    if (folder + 1 + nameLength >= static_cast<int>(sizeof path))
        return -1;
    std::memcpy(path, fileFolder.data(), static_cast<std::size_t>(folder));
    n = folder;
    if (n > 0 && path[n - 1] != '/')
        path[n++] = '/';
    std::memcpy(path + n, name, static_cast<std::size_t>(nameLength));
    path[n + nameLength] = 0;

    // Only regular files, opened without blocking: a FIFO or a device named in a template must
    // never stall the text.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st { };
    // Tests the open descriptor rather than the path, so the file that is checked is the one that
    // is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // A name inside the folder may still be a link to elsewhere (the settings file, /etc): what
    // was opened must really lie inside the folder.
    if (!opensInsideFolder(fd, path)) {
        ::close(fd);
        return refuse();
    }
    unsigned char raw[templateCapacity];
    int got = 0;
    // One read() may return fewer bytes than asked for, so this goes on until the buffer is full
    // or the file ends. Any error other than an interruption counts as the end and keeps the bytes
    // already read.
    while (got < templateCapacity) {
        const ssize_t r = ::read(fd, raw + got, static_cast<std::size_t>(templateCapacity - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<int>(r);
    }
    bool truncated = false;
    // A full buffer alone does not show that the file goes on; one more byte does. A file of
    // exactly 8192 bytes is thus not marked as truncated.
    if (got == templateCapacity) {
        unsigned char probe;
        truncated = ::read(fd, &probe, 1) == 1;
    }
    ::close(fd);
    const int mark = byteOrderMark(raw, got);
    const std::size_t length = RdsCharacterSet::fileTextToWindows1252(
        raw + mark, static_cast<std::size_t>(got - mark), truncated, reinterpret_cast<std::uint8_t*>(fileText));
    // Relies on the conversion writing at most templateCapacity bytes, since fileText has just one
    // more for the NUL.
    fileText[length] = 0;
    return static_cast<int>(length);
}

void RdsTextSource::expandPage() noexcept
{
    // The clock is read once per part, so hour, minute and date fields in one part belong to the
    // same instant.
    const std::int64_t ticks = clock();
    const time_t nowSeconds = static_cast<time_t>(ticks / platform::ticksPerSecond);
    std::tm now{};
    localtime_r(&nowSeconds, &now);

    copyTemplate(workText, workTemplate);
    timingLength = 0, timingText[0] = 0;
    partLength = 0, partText[0] = 0;
    scroll = 0, wrapMarks = 0;
    hasRtPlusTags = false;
    endedAtSlash.store(false, relaxed);
    if (rtPlusEnabled) {
        for (int s = 0; s < RdsRtPlusTag::tableSize; ++s) {
            pendingTags[s] = RdsRtPlusTag{};
            pendingTagText[s][0] = 0;
        }
    }
    bool labelDone = false;
    std::int32_t openTag = -1;
    std::int32_t openTagStart = -1;
    int splices = 0;
    firstFileRead = true;

    int cursor = nextPartPos.load(relaxed);
    if (cursor < 0)
        cursor = 0;
    // The length is taken anew in each round because a splice replaces workText. `cursor` names
    // the last character consumed, so each branch leaves it there and the loop goes on one behind
    // it.
    for (int p = cursor; p < boundedLength(workText, templateCapacity); p = cursor + 1) {
        cursor = p;
        const char c = workText[p];
        if (c == '/') {
            // Points behind the slash, where the next part begins: "A/B" leaves 2 after its first
            // part.
            cursor = p + 1;
            endedAtSlash.store(true, relaxed);
            break;
        }
        if (c == ':') {
            // What has been collected so far turns out to be the timing list, so it moves to
            // timingText, cut at timingCapacity, and the part text starts afresh. Later colons in
            // the part are dropped; "\:" gives a literal one. Colons in a file inserted with \R do
            // not pass through here and stay as text.
            if (!labelDone) {
                for (int i = 0; i < partLength && timingLength < timingCapacity; ++i)
                    timingText[timingLength++] = partText[i];
                timingText[timingLength] = 0;
                partLength = 0, partText[0] = 0;
                labelDone = true;
            }
            continue;
        }
        if (c == '<') {
            ++scroll;
            continue;
        }
        if (c == '>') {
            --scroll;
            continue;
        }
        if (c == '|') {
            ++wrapMarks;
            continue;
        }
        if (c != '\\') {
            appendPart(c);
            continue;
        }

        // Escape.
        const char d = workText[p + 1];
        if (d == 0) {
            cursor = p + 1;
            break;
        }
        // While a tag is open this test fails, so tags cannot nest and a further "\+" puts a plain
        // '+' into the text.
        if (rtPlusEnabled && openTag < 0 && d == '+') {
            const auto a = static_cast<unsigned char>(workText[p + 2]);
            const auto b = a == 0 ? 0 : static_cast<unsigned char>(workText[p + 3]);
            cursor = a == 0 ? p + 2 : p + 3;
            auto is = [](unsigned char x, unsigned char upper) { return x == upper || x == upper + 32; };
            int type;
            if (is(a, 'T') && is(b, 'I'))
                type = 1;
            else if (is(a, 'A') && is(b, 'R'))
                type = 4;
            else if ((is(a, 'U') && is(b, 'R')) || (is(a, 'W') && is(b, 'W')))
                type = 29;
            else
                type = 10 * a + b - 528; // two decimal digits
            // The two digits "04" give 10 * 48 + 52 - 528 = 4. A result outside the table opens no
            // tag, though the type characters are consumed all the same. The start is an offset
            // into the part text, not the template.
            if (type >= 0 && type < RdsRtPlusTag::tableSize) {
                openTag = type;
                openTagStart = partLength;
            }
            continue;
        }
        cursor = p + 1;
        if (openTag >= 0 && d == '-') {
            const std::int32_t length = partLength - openTagStart;
            // A label separator inside the tag shortened the text below the tag's start: there
            // is nothing to tag.
            if (length >= 0) {
                const std::int32_t n = length > 64 ? 64 : length;
                const std::int32_t s = openTag;
                // Compares position, length and text with the tag last published, so `changed` is
                // set only for a tag that is new or really different. The text kept for this is at
                // most 64 characters, the size of a row in the tag text tables.
                const bool same = rtPlusTags[s].present && rtPlusTags[s].start == openTagStart
                    && rtPlusTags[s].length == n
                    && std::memcmp(activeTagText[s], partText + openTagStart, static_cast<std::size_t>(n)) == 0;
                if (!same) {
                    pendingTags[s].start = openTagStart;
                    pendingTags[s].length = n;
                    pendingTags[s].changed = 1;
                    std::memcpy(pendingTagText[s], partText + openTagStart, static_cast<std::size_t>(n));
                }
                pendingTags[s].present = 1;
                hasRtPlusTags = true;
            }
            // A tag takes effect only here; one still open when the part ends is forgotten.
            openTag = -1;
            continue;
        }
        if (d == 'T' || d == 't' || d == 'D' || d == 'd') {
            const bool time = d == 'T' || d == 't';
            int q = p + 2;
            bool zeroFill = false;
            int width = 0;
            // The first '0' only selects zero fill and the digits after it make up the width: at
            // nine o'clock "\T02H" gives "09", "\T2H" a blank and 9, and "\TH" just 9.
            if (workText[q] == '0') {
                zeroFill = true;
                ++q;
            }
            while (workText[q] >= '0' && workText[q] <= '9') {
                if (width < 1000) // wider fields print the same
                    width = width * 10 + (workText[q] - '0');
                ++q;
            }
            const char field = workText[q];
            // At the end of the template the cursor stays before the NUL, so the loop ends by its
            // own condition.
            cursor = field == 0 ? q - 1 : q;
            if (time && (field == 'A' || field == 'a')) {
                const bool morning = now.tm_hour < 12;
                appendPart(field == 'A' ? (morning ? 'A' : 'P') : (morning ? 'a' : 'p'));
                continue;
            }
            std::int64_t value = -1;
            const char f = static_cast<char>(field >= 'a' && field <= 'z' ? field - 32 : field);
            if (time) {
                if (f == 'H')
                    value = now.tm_hour;
                else if (f == 'M')
                    value = now.tm_min;
                else if (f == 'S')
                    value = now.tm_sec;
                else if (f == 'U')
                    value = now.tm_hour % 12 == 0 ? 12 : now.tm_hour % 12;
            } else {
                if (f == 'D')
                    value = now.tm_mday;
                else if (f == 'M')
                    value = now.tm_mon + 1;
                else if (f == 'Y')
                    value = now.tm_year + 1900;
            }
            // An unknown or absent field letter leaves -1 and shows as a '-' in the text.
            if (value < 0)
                appendPart('-');
            else
                appendNumber(value, width, zeroFill);
            continue;
        }
        if (d == 'F' || d == 'f' || d == 'R' || d == 'r' || d == 'W' || d == 'w') {
            // File content can differ at the next expansion, so the part may no longer count as
            // constant, even if the escape turns out to be malformed.
            constantText.store(false, relaxed);
            int q = p + 2;
            if ((d == 'F' || d == 'f' || d == 'R' || d == 'r') && workText[q] == 'D')
                ++q;
            if (workText[q] != '"') {
                // Without an opening quote nothing is inserted, and the character found in its
                // place is swallowed.
                cursor = workText[q] == 0 ? q - 1 : q;
                continue;
            }
            const int nameStart = q + 1;
            int nameEnd = nameStart;
            while (workText[nameEnd] != 0 && workText[nameEnd] != '"')
                ++nameEnd;
            // A name without a closing quote ends the part; the text collected before it is kept.
            if (workText[nameEnd] == 0) {
                cursor = nameEnd - 1;
                break;
            }
            cursor = nameEnd;
            const bool fold = d == 'F' || d == 'R' || d == 'W';
            if (d == 'W' || d == 'w') {
                filterInto(trackNotice, static_cast<int>(sizeof trackNotice - 1), fold, nullptr, 0);
                continue;
            }
            if ((d == 'F' || d == 'f') && splices >= maxSplicesPerPart)
                continue; // a file that splices itself in again would never end the part
            if (firstFileRead) {
                // Answer the requester before the first file read, so that it need not wait for it.
                firstFileRead = false;
                // busy is still set at this point, so the requester that wakes up gets false and
                // has to come back for the part.
                earlySignals.fetch_add(1, relaxed);
                signalDone();
            }
            const int length = readFile(workText + nameStart, nameEnd - nameStart);
            if (length < 0)
                continue;
            if (d == 'R' || d == 'r') {
                filterInto(fileText, length, fold, nullptr, 0);
                continue;
            }
            // The new text is the file content followed by what stood behind the closing quote;
            // everything before that has already been expanded and is discarded. If the file holds
            // X, then `Now \F"a" end` becomes `X end`, while "Now " stays in partText. When space
            // runs out, the tail of the template is what gets cut.
            ++splices;
            int n = filterInto(fileText, length, fold, spliceText, templateCapacity);
            for (int i = nameEnd + 1; workText[i] != 0 && n < templateCapacity; ++i)
                spliceText[n++] = workText[i];
            spliceText[n] = 0;
            std::memcpy(workText, spliceText, static_cast<std::size_t>(n) + 1);
            // nextPartPos will count in the spliced text, so the stored working template has to
            // change with it. setTemplate() keeps its hands off workTemplate while a result is
            // pending.
            std::memcpy(workTemplate, spliceText, static_cast<std::size_t>(n) + 1);
            cursor = -1; // go on at the start of the spliced text
            continue;
        }
        // Any other escaped character stands for itself, which is how '/', ':', '<', '>', '|' and
        // the backslash get into a text.
        appendPart(d);
    }
    if (cursor < 0)
        cursor = 0;
    const int end = boundedLength(workText, templateCapacity);
    // Without a slash the template is used up, whichever way the loop ended, so the position is
    // set to its end.
    if (!endedAtSlash.load(relaxed))
        cursor = end;
    nextPartPos.store(cursor, relaxed);

    if (rtPlusEnabled) {
        for (int s = 0; s < RdsRtPlusTag::tableSize; ++s) {
            // Only changed tags are copied. An unchanged one keeps its published entry and has
            // just `present` refreshed, which also clears it for a tag missing from this part.
            if (pendingTags[s].changed) {
                rtPlusTags[s] = pendingTags[s];
                std::memcpy(activeTagText[s], pendingTagText[s], sizeof activeTagText[s]);
            }
            rtPlusTags[s].present = pendingTags[s].present;
        }
    }
    // Must follow all writes to the results and come before the signal: a requester woken earlier
    // would still find busy set and treat the finished part as late.
    busy.store(false, std::memory_order_release);
    signalDone();
}
