#include "rds/RdsCharacterSet.h"

#include <array>

namespace RdsCharacterSet {

const std::uint8_t rdsCharacterTable[256] = {
    0x00,
    0x01,
    0x02,
    0x03,
    0x04,
    0x05,
    0x06,
    0x07,
    0x08,
    0x09,
    0x0A,
    0x0B,
    0x0C,
    0x0D,
    0x0E,
    0x0F,
    0x10,
    0x11,
    0x12,
    0x13,
    0x14,
    0x15,
    0x16,
    0x17,
    0x18,
    0x19,
    0x1A,
    0x1B,
    0x1C,
    0x1D,
    0x1E,
    0x1F,
    0x20,
    0x21,
    0x22,
    0x23,
    0xA4,
    0x25,
    0x26,
    0x27,
    0x28,
    0x29,
    0x2A,
    0x2B,
    0x2C,
    0x2D,
    0x2E,
    0x2F,
    0x30,
    0x31,
    0x32,
    0x33,
    0x34,
    0x35,
    0x36,
    0x37,
    0x38,
    0x39,
    0x3A,
    0x3B,
    0x3C,
    0x3D,
    0x3E,
    0x3F,
    0x40,
    0x41,
    0x42,
    0x43,
    0x44,
    0x45,
    0x46,
    0x47,
    0x48,
    0x49,
    0x4A,
    0x4B,
    0x4C,
    0x4D,
    0x4E,
    0x4F,
    0x50,
    0x51,
    0x52,
    0x53,
    0x54,
    0x55,
    0x56,
    0x57,
    0x58,
    0x59,
    0x5A,
    0x5B,
    0x5C,
    0x5D,
    0x2D,
    0x5F,
    0x7C,
    0x61,
    0x62,
    0x63,
    0x64,
    0x65,
    0x66,
    0x67,
    0x68,
    0x69,
    0x6A,
    0x6B,
    0x6C,
    0x6D,
    0x6E,
    0x6F,
    0x70,
    0x71,
    0x72,
    0x73,
    0x74,
    0x75,
    0x76,
    0x77,
    0x78,
    0x79,
    0x7A,
    0x7B,
    0x7C,
    0x7D,
    0xAF,
    0x7F,
    0xE1,
    0xE0,
    0xE9,
    0xE8,
    0xED,
    0xEC,
    0xF3,
    0xF2,
    0xFA,
    0xF9,
    0xD1,
    0xC7,
    0x00,
    0xDF,
    0x00,
    0x00,
    0xE2,
    0xE4,
    0xEA,
    0xEB,
    0xEE,
    0xEF,
    0xF4,
    0xF6,
    0xFB,
    0xFC,
    0xF1,
    0xE7,
    0x00,
    0x00,
    0xA1,
    0x00,
    0x00,
    0x00,
    0xA9,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0xA3,
    0x24,
    0x00,
    0x00,
    0x00,
    0x00,
    0xBA,
    0xB9,
    0xB2,
    0xB3,
    0xB1,
    0x00,
    0x00,
    0x00,
    0xB5,
    0xBF,
    0xF7,
    0xBA,
    0xBC,
    0xBD,
    0xBE,
    0xA7,
    0xC1,
    0xC0,
    0xC9,
    0xC8,
    0xCD,
    0xCC,
    0xD3,
    0xD2,
    0xDA,
    0xD9,
    0x00,
    0x00,
    0x8A,
    0x8E,
    0xD0,
    0x00,
    0xC2,
    0xC4,
    0xCA,
    0xCB,
    0xCE,
    0xCF,
    0xD4,
    0xD6,
    0xDB,
    0xDC,
    0x00,
    0x00,
    0x9A,
    0x9E,
    0xF0,
    0x00,
    0xC3,
    0xC5,
    0xC6,
    0x8C,
    0x00,
    0x00,
    0xD5,
    0xD8,
    0xDE,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0xE3,
    0xE5,
    0xE6,
    0x9C,
    0x00,
    0x00,
    0xF5,
    0xF8,
    0xFE,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
};

} // namespace RdsCharacterSet

namespace {

// Where a character stands at two codes, its own code wins, else the lower code.
std::array<std::uint8_t, 256> buildInverse() noexcept
{
    std::array<std::uint8_t, 256> inverse{};
    for (int c = 0; c < 256; ++c) {
        inverse[c] = static_cast<std::uint8_t>(c);
        if (RdsCharacterSet::rdsCharacterTable[c] == c)
            continue;
        for (int r = 0; r < 256; ++r) {
            if (RdsCharacterSet::rdsCharacterTable[r] == c) {
                inverse[c] = static_cast<std::uint8_t>(r);
                break;
            }
        }
    }
    return inverse;
}

const std::array<std::uint8_t, 256> inverseTable = buildInverse();

// Windows-1252 characters 0x80..0x9F as Unicode code points; 0 where the code page has none.
constexpr std::uint16_t windows1252High[32] = {
    0x20AC,
    0,
    0x201A,
    0x0192,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x02C6,
    0x2030,
    0x0160,
    0x2039,
    0x0152,
    0,
    0x017D,
    0,
    0,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x02DC,
    0x2122,
    0x0161,
    0x203A,
    0x0153,
    0,
    0x017E,
    0x0178,
};

std::uint8_t fromCodePoint(std::uint32_t cp) noexcept
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<std::uint8_t>(cp);
    for (int i = 0; i < 32; ++i)
        if (windows1252High[i] != 0 && windows1252High[i] == cp)
            return static_cast<std::uint8_t>(0x80 + i);
    return '?';
}

// Length of the UTF-8 sequence starting at text[i], 0 when it is malformed (overlong forms,
// surrogates and code points above U+10FFFF included), -1 when it is cut off by the end.
int sequenceLength(const std::uint8_t* text, std::size_t length, std::size_t i, std::uint32_t& cp) noexcept
{
    const std::uint8_t b = text[i];
    int n;
    std::uint32_t min;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, cp = b & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    for (int k = 1; k < n; ++k) {
        if (i + k >= length)
            return -1;
        const std::uint8_t c = text[i + k];
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::uint8_t toRdsCharacter(std::uint8_t c) noexcept
{
    return inverseTable[c];
}

namespace RdsCharacterSet {

std::size_t fileTextToWindows1252(
    const std::uint8_t* text, std::size_t length, bool truncated, std::uint8_t* out) noexcept
{
    std::size_t validEnd = length;
    for (std::size_t i = 0; i < length;) {
        std::uint32_t cp = 0;
        const int n = sequenceLength(text, length, i, cp);
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && truncated) {
            validEnd = i;
            break;
        }
        for (std::size_t k = 0; k < length; ++k)
            out[k] = text[k];
        return length;
    }
    std::size_t written = 0;
    for (std::size_t i = 0; i < validEnd;) {
        std::uint32_t cp = 0;
        const int n = sequenceLength(text, validEnd, i, cp);
        out[written++] = fromCodePoint(cp);
        i += static_cast<std::size_t>(n);
    }
    return written;
}

} // namespace RdsCharacterSet
