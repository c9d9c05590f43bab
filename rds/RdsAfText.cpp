/*
 * Turns frequency text into AF codes. One tokenizer gives the three parsers integers in tenths, so
 * "98.1" becomes 981 and a bare list code "4" becomes 40. The parsers check the ranges themselves
 * and subtract 875. The EON parser writes its result into the slot table; the other two give the
 * caller a single code or a filled flag array. Nothing is kept between calls.
 */
#include "rds/RdsAfText.h"

#include "rds/RdsSlotTable.h"

#include <limits>

namespace {

constexpr std::int32_t lowestTenths = 875; // 87.5 MHz, AF code 0
constexpr std::int32_t highestTenths = 1079; // 107.9 MHz, AF code 204
constexpr std::uint8_t filler = 205;

bool isFrequency(std::int32_t tenths) noexcept
{
    return tenths >= lowestTenths && tenths <= highestTenths;
}

} // namespace

namespace RdsAfText {

int readNumbers(const char* text, int limit, std::int32_t* out) noexcept
{
    int count = 0;
    std::int64_t whole = 0;
    std::int64_t fraction = 0;
    int digits = 0;
    int fractionDigits = 0;
    bool point = false;
    for (int i = 0;; ++i) {
        // Null text acts as an empty string and returns 0.
        const char c = text ? text[i] : 0;
        const int position = i + 1;
        // The terminator is handled as a separator, so the last number is checked and stored on
        // the same path. Runs of separators store nothing because digits is still 0.
        if (c == 0 || c == ' ' || c == ',' || c == ':' || c == ';') {
            if (digits > 0) {
                // Nine digits times ten outgrow 32 bits: such a number is as wrong as ten digits,
                // and must not wrap into the frequency range ("429496817.1" would read as 87.5).
                const std::int64_t tenths = whole * 10 + fraction;
                if (fraction >= 10 || count >= limit || tenths > std::numeric_limits<std::int32_t>::max())
                    return -position;
                out[count++] = static_cast<std::int32_t>(tenths);
            }
            whole = fraction = 0;
            digits = fractionDigits = 0;
            point = false;
            if (c == 0)
                return count;
        } else if (c >= '0' && c <= '9') {
            // More than nine digits can only be a mistake; stop before the number overflows.
            if (point) {
                if (++fractionDigits > 9)
                    return -position;
                fraction = fraction * 10 + (c - '0');
            } else {
                if (++digits > 9)
                    return -position;
                whole = whole * 10 + (c - '0');
            }
        } else if (c == '.') {
            if (digits == 0)
                continue;
            if (point)
                return -position;
            point = true;
        } else {
            return -position;
        }
    }
}

int parseEonList(const char* text, RdsSlotTable& table, int entry) noexcept
{
    std::int32_t numbers[1023];
    const int read = readNumbers(text, 1023, numbers);
    // Cleared before anything is checked, so every error return below leaves the count at 0, even
    // when entries were already written.
    table.setFrequencyEntryCount(0, entry, 0);
    if (read <= 0)
        return read;
    int written = 0;
    // Surplus entries are counted but not stored; the final count is clamped to match. Bare "4"s
    // can reach the limit, as each makes one entry.
    auto write = [&](int variant, int first, int second) {
        if (written < RdsSlotTable::maxFrequencyEntries)
            table.setFrequencyEntry(entry, written, variant, first, second);
        ++written;
    };
    int k = 0;
    while (k < read) {
        const std::int32_t method = numbers[k];
        // List codes arrive in tenths too: 4..9 are 40..90, and the remainder test rejects 4.5.
        if (method < 40 || method > 90 || method % 10 != 0)
            return -3074;
        if (method == 40) {
            int j = 0;
            // The list carries no length. The next list code ends it, since 40..90 lies below 875.
            while (k + 1 + j < read && isFrequency(numbers[k + 1 + j]))
                ++j;
            if (j > 25)
                return -3074;
            int codes[25];
            int n = 0;
            for (int t = 0; t < j; ++t) {
                const int code = numbers[k + 1 + t] - lowestTenths;
                if (code != 0)
                    codes[n++] = code;
            }
            // The first entry pairs the count with the first code, later ones hold two codes, and
            // filler completes an odd half. "4 87.6 87.7" gives (226, 1), (2, 205).
            write(4, 224 + n, n > 0 ? codes[0] : filler);
            for (int t = 1; t < n; t += 2)
                write(4, codes[t], t + 1 < n ? codes[t + 1] : filler);
            k += 1 + j;
        } else {
            if (k + 2 >= read)
                return -3073;
            if (!isFrequency(numbers[k + 1]) || !isFrequency(numbers[k + 2]))
                return -3075;
            const int first = numbers[k + 1] - lowestTenths;
            const int second = numbers[k + 2] - lowestTenths;
            // A pair containing 87.5 is dropped whole, yet its three numbers are still consumed.
            if (first != 0 && second != 0)
                write(method / 10, first, second);
            k += 3;
        }
    }
    table.setFrequencyEntryCount(
        0, entry, written < RdsSlotTable::maxFrequencyEntries ? written : RdsSlotTable::maxFrequencyEntries);
    return read;
}

std::int32_t parseTuningFrequency(const char* text) noexcept
{
    std::int32_t numbers[219];
    const int read = readNumbers(text, 219, numbers);
    // Testing read first keeps numbers[0] from being used unset. 98.0 gives 980 - 875 = 105.
    if (read == 1 && numbers[0] > lowestTenths && numbers[0] <= highestTenths)
        return numbers[0] - lowestTenths;
    return -1;
}

void parseFrequencyFlags(const char* text, std::uint8_t* flags) noexcept
{
    for (int c = 0; c < 206; ++c)
        flags[c] = 0;
    std::int32_t numbers[219];
    const int read = readNumbers(text, 219, numbers);
    // A negative read skips the loop, so numbers stored before the error set no flags.
    for (int i = 0; i < read; ++i)
        if (isFrequency(numbers[i]))
            flags[numbers[i] - lowestTenths] = 1;
}

} // namespace RdsAfText
