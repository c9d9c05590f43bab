#pragma once

#include <cstddef>
#include <cstdint>

// Character sets of the encoder's texts. Operators type texts in Windows-1252; receivers show
// the basic character table of IEC 62106. Texts read from files may be UTF-8 and are brought to
// Windows-1252 first.
namespace RdsCharacterSet {

// Entry r is the Windows-1252 character that RDS code r displays, 0 when it has none.
extern const std::uint8_t rdsCharacterTable[256];

} // namespace RdsCharacterSet

// The RDS code to send for the Windows-1252 character c: c itself when the table holds c at c,
// else the lowest code that displays c, else c unchanged (no RDS equivalent).
std::uint8_t toRdsCharacter(std::uint8_t c) noexcept;

namespace RdsCharacterSet {

// Converts `length` bytes of file text to Windows-1252 into `out` (room for `length` bytes; the
// result is never longer). The bytes are taken as UTF-8 when they are valid UTF-8, with
// characters outside Windows-1252 written as '?'; otherwise they are Windows-1252 already and
// are copied unchanged. `truncated` says the bytes were cut from a longer file, so a sequence
// broken at the very end does not make the whole text invalid (it is dropped). Returns the
// number of bytes written.
std::size_t fileTextToWindows1252(
    const std::uint8_t* text, std::size_t length, bool truncated, std::uint8_t* out) noexcept;

} // namespace RdsCharacterSet
