#pragma once

#include "pages/StatusTexts.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace app {

// The stream information record of the instance (17 words, written by the GPS-locked output stage
// and the stream-event sink) as the status rows of the GPS section and the playback-speed row show
// it. `relativeSpeed` is the stream-locked stage's playback speed ratio (0 until it measured one);
// `sampleRate_hz` the instance's rate, which the pulse interval is judged against.
StatusTexts statusTexts(const std::array<std::uint32_t, 17>& words, float relativeSpeed, std::uint32_t sampleRate_hz);

// The same from the instance's live record.
StatusTexts statusTexts(
    const std::atomic<std::uint32_t> (&words)[17], float relativeSpeed, std::uint32_t sampleRate_hz);

} // namespace app
