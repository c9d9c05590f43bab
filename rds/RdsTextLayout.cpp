/*
 * Cuts one part of a text into display steps and sets how long each has to stay on air. layout
 * picks the cutting rule, gathers characters in `word` and hands each piece to appendFrames, which
 * adds a single step or a run of scrolled ones to the table. applyTimingList then parses a list
 * such as "1..3=5s,-1=2t" and writes the minimum times and transmission counts. It has to run
 * after layout, which sets the minima of every step in the table back to 0.
 */
#include "rds/RdsTextLayout.h"

#include <cstdint>
#include <limits>

namespace {

// The PS packing width; the look-ahead of the word modes uses it for every text.
constexpr std::int32_t packWidth = 8;

// A field of a timing-list item; the list is at most 255 characters, longer fields are cut.
struct Field {
    char text[256];
    int length = 0;
    void clear() noexcept { length = 0, text[0] = 0; }
    void append(char c) noexcept
    {
        if (length < 255) {
            text[length++] = c;
            text[length] = 0;
        }
    }
};

// A bound: optional sign and decimal digits up to the first other character; anything else
// reads 0. Saturates instead of overflowing.
std::int64_t readBound(const Field& f) noexcept
{
    int i = 0;
    bool negative = false;
    if (i < f.length && (f.text[i] == '+' || f.text[i] == '-')) {
        negative = f.text[i] == '-';
        ++i;
    }
    std::int64_t v = 0;
    for (; i < f.length && f.text[i] >= '0' && f.text[i] <= '9'; ++i) {
        // Further digits are skipped once the limit is reached, so the value stays below about
        // 2.2e10 and the 64-bit sums with step indexes cannot overflow.
        if (v < std::numeric_limits<std::int32_t>::max())
            v = v * 10 + (f.text[i] - '0');
    }
    return negative ? -v : v;
}

float readSeconds(const char* buffer, int n) noexcept
{
    double whole = 0.0;
    double scale = 0.1;
    double fraction = 0.0;
    bool point = false;
    for (int i = 0; i < n; ++i) {
        // A second point ends the number: "1.2.5" reads 1.2. No digits at all read 0.
        if (buffer[i] == '.') {
            if (point)
                break;
            point = true;
        } else if (!point) {
            whole = whole * 10.0 + (buffer[i] - '0');
        } else {
            fraction += (buffer[i] - '0') * scale;
            scale *= 0.1;
        }
    }
    return static_cast<float>(whole + fraction);
}

std::int32_t readTransmissions(const char* buffer, int n) noexcept
{
    std::int64_t v = 0;
    for (int i = 0; i < n && buffer[i] != '.'; ++i) {
        if (v < std::numeric_limits<std::int32_t>::max())
            v = v * 10 + (buffer[i] - '0');
    }
    // The last digit accepted can carry the value past the 32-bit limit, hence the clamp. A
    // fraction is ignored: "3.7" reads 3.
    return v > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                        : static_cast<std::int32_t>(v);
}

} // namespace

void RdsTextLayout::appendFrames(
    RdsStepTable& steps, const char* piece, std::int32_t length, std::int32_t scroll) noexcept
{
    const std::int32_t n = steps.width;
    auto frame = [&](std::int32_t position, std::int32_t scrollIndex) {
        // A scroll step wider than the text can start a frame past its end; the count of 0 then
        // gives a step of padding only.
        std::int32_t available = length - position;
        if (available < 0)
            available = 0;
        steps.appendStep(piece + position, available < n ? available : n, scrollIndex);
    };
    if (scroll > 0) {
        // Frames start at 0, scroll, 2 x scroll and so on below m, so the last one reaches the end
        // of the piece. Length 12, width 8 and scroll 3 give m = 7 and starts 0, 3, 6. The sum is
        // 64-bit because a large scroll would overflow 32 bits.
        const std::int64_t m = std::int64_t{length} - n + scroll;
        if (m <= 1) {
            frame(0, 0);
            return;
        }
        std::int32_t index = 1;
        for (std::int64_t p = 0; p < m; p += scroll)
            frame(static_cast<std::int32_t>(p), index++);
    } else if (scroll < 0) {
        const std::int64_t s = -std::int64_t{scroll};
        const std::int64_t m = std::int64_t{length} - n + s - 1;
        // The same starts in reverse order: q is the highest multiple of s not above m. Length 12,
        // width 8 and scroll -3 give m = 6, q = 6 and starts 6, 3, 0. A piece well short of the
        // width makes q negative and is shown as one static step.
        const std::int64_t q = m - (m % s);
        if (q < 0) {
            frame(0, 0);
            return;
        }
        std::int32_t index = 1;
        for (std::int64_t p = q; p >= 0; p -= s)
            frame(static_cast<std::int32_t>(p), index++);
    } else {
        frame(0, 0);
    }
}

void RdsTextLayout::layout(RdsStepTable& steps, const char* text, std::int32_t length, std::int32_t scroll,
    std::int32_t wrapMarks, bool isPs) noexcept
{
    if (length > 8191)
        length = 8191;
    if (length > 0) {
        const bool wordMode = isPs && wrapMarks == 0 && scroll == 0;
        if (wordMode) {
            // Trailing blanks after a full first step would otherwise add blank steps. Texts of 8
            // characters or fewer keep theirs, and with them their placement.
            while (length > 8 && text[length - 1] == ' ')
                --length;
        }
        if (!wordMode && wrapMarks != 1 && wrapMarks != 2) {
            appendFrames(steps, text, length, scroll);
        } else {
            std::int32_t w = 0;
            bool continued = false;
            auto emit = [&] {
                appendFrames(steps, word, w, scroll);
                w = 0;
                continued = false;
            };
            auto append = [&](char c) {
                // The two wrap-mark modes never split a long word, so a piece can grow to the size
                // of the buffer; characters beyond it are dropped.
                if (w < static_cast<std::int32_t>(sizeof word))
                    word[w++] = c;
            };
            auto centre = [&] {
                // "ROCK" gets a pad of 2 on the left, and appendStep fills the right. The shift
                // runs from the last character down because source and target overlap.
                const std::int32_t pad = (packWidth - w) / 2;
                for (std::int32_t i = w - 1; i >= 0; --i)
                    word[i + pad] = word[i];
                for (std::int32_t i = 0; i < pad; ++i)
                    word[i] = ' ';
                w += pad;
            };
            // The next word fits when a blank or the end of the text lies within the room that
            // is left in the packing width.
            auto nextWordFits = [&](std::int32_t i) {
                // In "THE BIG SHOW" the blank after THE has w = 3 and room for 5; the next blank
                // is 4 away, so BIG joins. At the blank after BIG, w = 7 leaves room for 1 and
                // SHOW starts a new step.
                for (std::int32_t k = 1; k <= packWidth - w; ++k) {
                    if (i + k >= length || text[i + k] == ' ')
                        return true;
                }
                return false;
            };
            for (std::int32_t i = 0; i < length; ++i) {
                const char c = text[i];
                if (!wordMode && wrapMarks == 2) {
                    // One word per step; two blanks in a row give a step of padding only.
                    if (c == ' ')
                        emit();
                    else
                        append(c);
                } else if (!wordMode) {
                    // A word longer than 8 characters is kept whole until its blank; appendFrames
                    // then scrolls it, or without scroll shows just its first `width` characters.
                    if (w >= packWidth) {
                        if (c == ' ')
                            emit();
                        else
                            append(c);
                    } else if (c == ' ') {
                        if (nextWordFits(i))
                            append(c);
                        else
                            emit();
                    } else {
                        append(c);
                    }
                } else if (w >= packWidth) {
                    if (c != ' ') {
                        emit();
                        // Set after emit, which clears it. "BROADCASTING" gives "BROADCAS" and
                        // then "TING", which stays at the left edge instead of being centred as a
                        // word of its own.
                        continued = true;
                        append(c);
                    } else {
                        emit();
                    }
                } else if (c == ' ') {
                    if (nextWordFits(i)) {
                        append(c);
                    } else {
                        if (w < 7 && !continued)
                            centre();
                        emit();
                    }
                } else {
                    append(c);
                }
            }
            // The last piece has no blank after it to send it off, so it is centred and emitted
            // here.
            if (wordMode && w < 7 && !continued)
                centre();
            emit();
        }
    }
    const std::int32_t n = steps.count();
    for (std::int32_t i = 0; i < n; ++i) {
        steps.minSeconds[i] = 0.0f;
        steps.minTransmissions[i] = 0;
    }
}

void RdsTextLayout::applyTimingList(
    RdsStepTable& steps, const char* list, std::int32_t first, std::int32_t last) noexcept
{
    Field start, end, value;
    start.clear(), end.clear(), value.clear();
    Field* current = &start;
    bool range = false;
    bool hasValue = false;
    const std::int64_t stepCount = steps.count();

    // Applies one list item. Without "=" the text is itself the value and covers every step from
    // first to last; with it, the bounds choose the steps.
    auto evaluate = [&] {
        const Field& valueText = hasValue ? value : start;
        if (valueText.length == 0)
            return;
        float seconds = -1.0f;
        std::int32_t transmissions = -1;
        char number[33];
        int digits = 0;
        const int window = valueText.length < 32 ? valueText.length : 32;
        // "10s3t" gives 10 seconds and 3 transmissions. A unit not named leaves its minimum at -1,
        // and digits without a unit have no effect. The window of 32 characters keeps `number`
        // within its array.
        for (int i = 0; i < window; ++i) {
            const char c = valueText.text[i];
            if ((c >= '0' && c <= '9') || c == '.') {
                number[digits++] = c;
            } else if (c == 's' || c == 'S') {
                seconds = readSeconds(number, digits);
                digits = 0;
            } else if (c == 't' || c == 'T') {
                transmissions = readTransmissions(number, digits);
                digits = 0;
            }
        }
        std::int64_t from = first;
        std::int64_t to = last;
        if (hasValue) {
            std::int64_t lower;
            std::int64_t upper;
            if (!range) {
                lower = upper = readBound(start);
            } else {
                lower = start.length == 0 ? 1 : readBound(start);
                upper = end.length == 0 ? -1 : readBound(end);
            }
            // A bound of 0 addresses a part that consists of a single step, and other bounds a
            // part with several; an item of the wrong kind is ignored.
            if (lower == 0 && upper == 0) {
                if (first != last)
                    return;
            } else {
                if (lower == 0 || upper == 0 || first == last)
                    return;
                // Positive bounds count from the first step, negative ones back from the last.
                // With steps 0 to 4, "2..-2" covers 1 to 3 and "3.." covers 2 to 4.
                from = lower > 0 ? std::int64_t{first} + lower - 1 : std::int64_t{last} + lower + 1;
                to = upper > 0 ? std::int64_t{first} + upper - 1 : std::int64_t{last} + upper + 1;
                if (from < first)
                    from = first;
                if (to > last)
                    to = last;
            }
        }
        // "7=2s" on steps 0 to 4 gives from = 6 and to cut to 4, so the item is dropped, whereas
        // "3..99" just ends at the last step.
        if (from < 0 || from > to || to >= stepCount)
            return;
        // Both minima are written for each item, so where items overlap the later one replaces the
        // earlier one entirely.
        for (std::int64_t i = from; i <= to; ++i) {
            steps.minSeconds[static_cast<std::size_t>(i)] = seconds;
            steps.minTransmissions[static_cast<std::size_t>(i)] = transmissions;
        }
    };

    for (std::size_t i = 0;; ++i) {
        const char c = list[i];
        if (c == ' ')
            continue;
        // Two points in a row separate the bounds, while a single one, as in "2.5s", is kept as
        // part of the number. Looking one ahead is within the string because c is not its
        // terminator.
        if (c == '.' && list[i + 1] == '.') {
            range = true;
            current = &end;
            ++i;
        } else if (c == '=') {
            hasValue = true;
            // The terminator counts as a comma, so the last item is evaluated before the loop
            // ends.
            current = &value;
        } else if (c == ',' || c == 0) {
            evaluate();
            start.clear(), end.clear(), value.clear();
            range = hasValue = false;
            current = &start;
            if (c == 0)
                break;
        } else {
            current->append(c);
        }
    }
}
