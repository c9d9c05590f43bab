#pragma once

// A small RDS decoder written for the tests, independent of the encoder's code: block syndromes
// by polynomial long division with the IEC 62106 generator, offset recognition, group fields and
// block synchronisation on a raw bit stream.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rdstest {

constexpr std::uint32_t generator = 0x5B9; // x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
constexpr std::uint32_t offsetA = 0x0FC, offsetB = 0x198, offsetC = 0x168, offsetCPrime = 0x350, offsetD = 0x1B4;

// Remainder of the 26-bit block polynomial divided by g(x). A valid block leaves its offset word.
inline std::uint32_t syndrome(std::uint32_t block) noexcept
{
    std::uint32_t r = block & 0x3FFFFFFu;
    for (int bit = 25; bit >= 10; --bit)
        if (r & (1u << bit))
            r ^= generator << (bit - 10);
    return r;
}

struct Group {
    std::uint16_t a = 0, b = 0, c = 0, d = 0;
    bool versionB = false;
    int type() const { return b >> 12; }
    int code() const { return b >> 11; } // 2 x type + version
};

// Decodes four block words; empty when a block's syndrome is not the offset of its position.
inline std::optional<Group> decodeGroup(const std::uint32_t blocks[4])
{
    if (syndrome(blocks[0]) != offsetA || syndrome(blocks[1]) != offsetB || syndrome(blocks[3]) != offsetD)
        return std::nullopt;
    Group g;
    g.a = static_cast<std::uint16_t>(blocks[0] >> 10);
    g.b = static_cast<std::uint16_t>(blocks[1] >> 10);
    g.c = static_cast<std::uint16_t>(blocks[2] >> 10);
    g.d = static_cast<std::uint16_t>(blocks[3] >> 10);
    g.versionB = (g.b >> 11) & 1;
    if (syndrome(blocks[2]) != (g.versionB ? offsetCPrime : offsetC))
        return std::nullopt;
    return g;
}

// Decodes 104 bits (block 1 to 4, most significant bit first).
inline std::optional<Group> decodeBits(const std::vector<int>& bits, std::size_t at)
{
    std::uint32_t blocks[4] = {};
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 26; ++i)
            blocks[k] = (blocks[k] << 1) | static_cast<std::uint32_t>(bits[at + 26 * k + i] & 1);
    return decodeGroup(blocks);
}

// Synchronises on a bit stream that may start anywhere: finds the first position where a whole
// group decodes, then decodes group after group. `blockErrors` counts groups that fail after sync.
struct StreamDecode {
    std::vector<Group> groups;
    std::size_t syncPosition = 0;
    int groupErrors = 0;
    bool synced = false;
};

inline StreamDecode decodeStream(const std::vector<int>& bits)
{
    StreamDecode out;
    for (std::size_t p = 0; p + 104 <= bits.size() && p < 104 * 4; ++p) {
        if (decodeBits(bits, p)) {
            out.synced = true;
            out.syncPosition = p;
            break;
        }
    }
    if (!out.synced)
        return out;
    for (std::size_t p = out.syncPosition; p + 104 <= bits.size(); p += 104) {
        if (auto g = decodeBits(bits, p))
            out.groups.push_back(*g);
        else
            ++out.groupErrors;
    }
    return out;
}

// Accumulates a programme service name and a RadioText from 0A and 2A groups.
struct TextCollector {
    char ps[9] = "        ";
    char rt[65] = {};
    int rtFlag = -1;
    void add(const Group& g)
    {
        if (g.code() == 0) {
            const int p = (g.b & 3) * 2;
            ps[p] = static_cast<char>(g.d >> 8);
            ps[p + 1] = static_cast<char>(g.d & 0xFF);
        } else if (g.code() == 4) {
            const int flag = (g.b >> 4) & 1;
            if (flag != rtFlag) {
                for (auto& ch : rt)
                    ch = 0;
                rtFlag = flag;
            }
            const int p = (g.b & 0xF) * 4;
            rt[p] = static_cast<char>(g.c >> 8);
            rt[p + 1] = static_cast<char>(g.c & 0xFF);
            rt[p + 2] = static_cast<char>(g.d >> 8);
            rt[p + 3] = static_cast<char>(g.d & 0xFF);
        }
    }
    // The RadioText up to its end mark (0x0D).
    std::string radioText() const
    {
        std::string s;
        for (int i = 0; i < 64 && rt[i] != 0 && rt[i] != '\r'; ++i)
            s += rt[i];
        return s;
    }
};

} // namespace rdstest
