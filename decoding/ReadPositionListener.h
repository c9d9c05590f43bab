#pragma once

#include <cstdint>

// Where the sound-card side reports what it plays, after each pull from the output buffer: the
// stream position of the block's first sample, the samples asked for and whether the buffer
// delivered all of them. Called on the sound-card callback: an implementation takes no lock,
// allocates nothing and makes no system call.
class ReadPositionListener {
public:
    virtual ~ReadPositionListener() = default;
    virtual void onReadPosition(std::uint64_t stamp, std::uint32_t count, bool full) noexcept = 0;
};
