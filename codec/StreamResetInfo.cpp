#include "codec/StreamResetInfo.h"

#include <algorithm>

std::size_t StreamResetInfo::extract(std::span<const std::uint8_t> body, std::int32_t version) noexcept
{
    bytes.fill(0);
    if (body.size() <= flagsIndex)
        return 0;
    const bool compact = version >= 3 && (body[flagsIndex] & enhancedStream) != 0;
    const std::size_t wireSize = compact ? compactSize : size;
    if (body.size() < wireSize)
        return 0;
    if (compact) {
        // The compact form leaves out history bytes 12 to 15 of each channel record (block bytes
        // 17-20 and 35-38), which stay zero.
        std::copy_n(body.begin(), 17, bytes.begin());
        std::copy_n(body.begin() + 17, 14, bytes.begin() + 21);
        std::copy_n(body.begin() + 31, 2, bytes.begin() + 39);
    } else {
        std::copy_n(body.begin(), size, bytes.begin());
    }
    return wireSize;
}
