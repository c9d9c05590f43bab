#pragma once

#include <cstdint>

class RdsSlotTable;

// The operator's alternative-frequency texts: frequencies in MHz with at most one decimal,
// separated by blanks, ',', ':' or ';'. An AF code is the frequency in tenths of a MHz minus 875
// (IEC 62106: code 1 is 87.6 MHz, 204 is 107.9 MHz).
namespace RdsAfText {

// Reads at most `limit` numbers, in tenths, into `out`; returns their count, or minus the
// 1-based position of the character where reading failed (a bad character, a second decimal
// point, a fraction of two digits, a number of more than 9 digits or of more than 32 bits in
// tenths, or one number too many).
int readNumbers(const char* text, int limit, std::int32_t* out) noexcept;

// Parses the AF text of EON entry `entry` into the frequency entries of its slot: "4 f1 .. fn"
// (a method A list of up to 25 frequencies) and "5..9 f1 f2" (a mapped-frequency pair). Returns
// the number of numbers read, or -3073 (a pair lacks its two frequencies), -3074 (no list code
// 4..9 where one is due, or more than 25 frequencies), -3075 (a pair frequency out of range) or a
// negative reading position; after an error the slot has no frequency entries. 87.5 MHz is read
// but never sent, code 0 not being an AF code; at most 512 entries are kept.
int parseEonList(const char* text, RdsSlotTable& table, int entry) noexcept;

// The tuning frequency of a method-B list: the AF code of the single frequency 87.6..107.9 MHz
// that `text` holds, -1 for anything else.
std::int32_t parseTuningFrequency(const char* text) noexcept;

// The frequencies of a method-B list: sets flags[code] for every frequency 87.5..107.9 MHz in
// `text` (206 flags, all cleared first; all stay clear when the text does not read).
void parseFrequencyFlags(const char* text, std::uint8_t* flags) noexcept;

} // namespace RdsAfText
