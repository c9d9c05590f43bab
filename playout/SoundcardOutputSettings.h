#pragma once

#include "foundation/RetiringSlot.h"
#include "playout/SampleHook.h"

#include <atomic>
#include <memory>

// The values of the instance configuration that the FM sound-card output reads while it plays.
// The settings transfer writes them at any time; the sound-card callback reads each one without
// a lock once per block or chunk, so every field is a single atomic value and a change takes
// effect from the next block that reads it. The buffer length itself is the MPX rebuilding's
// (MpxSettings::bufferSeconds), shared with the output buffer's writer.
struct SoundcardOutputSettings {
    // Follow the incoming stream's clock by resampling (on from the start); off plays the
    // buffer unresampled.
    std::atomic<bool> streamSyncEnabled{true};
    // The internal test signal replaces the programme; the output then plays unresampled.
    std::atomic<bool> testToneOn{false};

    // Tilt correction of the sound card's output coupling ("Correction enabled", "RC"): the RC
    // time constant of the high-pass to invert, in seconds, -5 to 5; a magnitude above 4.5 passes
    // the signal unchanged.
    std::atomic<bool> outputTiltOn{false};
    std::atomic<float> outputTiltRc{5.0f};
    // Linear MPX level, 0 to 1 (above 1 acts as 1, not a number as 0).
    std::atomic<float> outputVolume{1.0f};

    // Written by every rate-control step: input samples consumed per output sample (the pages
    // show it times 19,000 Hz); 0 until the first step.
    std::atomic<float> currentSpeedRatio{0.0f};

    // The display taps, or none: the MPX tap sees every block the player delivers (after the
    // backup player and the test signal had their turn), the output tap channel 0 of the
    // finished output (after tilt and volume). Each sample reaches each tap once. Replaced by the
    // settings side at any time; the callback leases a tap for each call, and a replaced tap is
    // released by the thread that replaces it (or a later store or collect), never by the callback.
    RetiringSlot<SampleHook> mpxSampleHook;
    RetiringSlot<SampleHook> outputSampleHook;
};
