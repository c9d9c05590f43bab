#pragma once

#include "playout/SampleHook.h"

#include <cstdint>
#include <memory>

class OldSamples;

// The display tap: writes every block it is handed into one sample history of the web
// interface's wave and spectrum displays, each sample times 32,768 (so +-1.0 is held as
// +-32,768), wakes the history's viewers and lets the history take grown storage that a display
// asked for. It never blocks and changes nothing in the block: it runs on the audio path.
//
// Two taps exist: the MPX tap on the player's pulled blocks, feeding the history with viewer
// events (wave and MPX spectrum displays), and the output tap on the output stage's finished
// channel 0, feeding the second history (the wave display of the corrected output).
class InterfaceSampleHook final : public SampleHook {
public:
    static constexpr float scale = 32'768.0f;

    // Shares the history with its other owner (the application), so that the last release is
    // never the tap's on the audio path while the application holds it.
    explicit InterfaceSampleHook(std::shared_ptr<OldSamples> history) noexcept
        : history_(std::move(history))
    {
    }

    void process(const float* samples, std::uint32_t count) noexcept override;

    OldSamples* history() const noexcept { return history_.get(); }

private:
    std::shared_ptr<OldSamples> history_;
};
