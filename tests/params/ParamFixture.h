#pragma once

#include "params/Model.h"
#include "params/ParamRegistry.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/ViewerFlags.h"
#include "params/WordWriter.h"

#include <cstdint>
#include <set>
#include <vector>

// The set of raised entries of a flag group.
inline std::set<int> raised(const ViewerFlags& flags)
{
    std::set<int> out;
    for (int i = 0; i < ViewerFlags::count; ++i) {
        if (flags.test(i)) {
            out.insert(i);
        }
    }
    return out;
}

inline std::set<int> range(int from, int to)
{
    std::set<int> out;
    for (int i = from; i <= to; ++i) {
        out.insert(i);
    }
    return out;
}

// A group of received values: value 0 is the identifier word, then the given values.
struct Group {
    explicit Group(std::vector<std::int32_t> after)
        : values{0}
    {
        values.insert(values.end(), after.begin(), after.end());
    }
    ReceivedValues received() const { return {values, static_cast<int>(values.size()) - 1}; }
    std::vector<std::int32_t> values;
};

// Collects the words a writer appends.
struct Words {
    std::vector<std::uint16_t> buffer = std::vector<std::uint16_t>(40000);
    int cursor = 0;
    std::vector<std::uint16_t> written() const { return {buffer.begin(), buffer.begin() + cursor}; }
};

inline std::int32_t floatBits(float f)
{
    return std::bit_cast<std::int32_t>(f);
}
