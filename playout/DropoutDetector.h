#pragma once

#include <cstdint>

// Measures how much of the recent past a stream lost in dropouts, so that a stream that keeps
// breaking up for short moments can hand the output to the backup file as well as one that is
// gone. One call per output block, in single precision; a plain kernel without clock or
// threads (the block length is the time base).
//
// After a good stretch `dropRecovery` is 1; a dropout drains it (its square root falls by about 2
// per second of dropout) and adds A times what it drained as extra loss, so each dropout after a
// good stretch counts as up to A seconds on top of its own length; A seconds of good stream
// restore it. `lossLevel` drains after the last short block at lossAtLastDrop / W per second, at
// least 1 / W, so it is back at 0 at most W seconds later; `dropoutScore` halves every W seconds
// while blocks are full, and divided by max(1, A) it counts recent dropouts.
class DropoutDetector {
public:
    struct Limits {
        bool ruleOn = false; // the verdict may leave -1 only while the rule is on
        float measureSeconds = 180.0f; // W
        float minimumDropoutSeconds = 5.0f; // A
        float onFraction = 0.25f; // take over above onFraction x W of loss ...
        float offFraction = 0.2f; // ... hold above offFraction x W
        float minimumDropouts = 2.5f; // M
    };

    enum Verdict : int { release = -1, hold = 0, takeOver = 1 };

    // One block of `blockSeconds` (frames / rate) that the stream delivered whole (`streamOk`) or
    // not. Returns the verdict; a window W that is not a positive number gives `release` and
    // leaves the state alone.
    int measure(bool streamOk, float blockSeconds, const Limits& limits) noexcept;

    // lossLevel / W of the last measurement; 0 while W is unusable.
    float measuredLoss() const noexcept { return measuredLoss_; }

    float dropRecovery = 0.0f; // 0 to 1
    float lossLevel = 0.0f; // seconds, 0 to W
    float dropoutScore = 0.0f; // seconds, 0 to W
    float lastMeasureWindow = 0.0f; // W of the previous call
    float lastMinDropout = 0.0f; // A of the previous call
    float lossAtLastDrop = 0.0f; // lossLevel after the last short block; 0 once drained

private:
    float measuredLoss_ = 0.0f;
    float halvingExponent_ = 0.0f; // q of the last block (block seconds / W)
    float halving_ = 1.0f; // 2^-q for it
};
