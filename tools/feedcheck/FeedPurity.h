#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zoztools {

// Whether a recording of the transmitter's feed carries the FM output's MPX and nothing else,
// for a stream whose programme is a tone on the left channel alone. The MPX of such a tone has
// its mono part (L + R) / 2 at the tone's frequency f and the stereo part (L - R) / 2 as two
// sidebands at 38 kHz -/+ f, each of half the stereo part's amplitude: the mono part is exactly
// twice each sideband, 6.02 dB above it, whatever the programme's level, and the 19 kHz pilot
// plays throughout. Audio of another output mixed in (the monitor's demodulated left channel is
// that same tone, without pilot or subcarrier) breaks the ratio or plays without the pilot.
//
// The recording is cut into windows; each is weighed with a flat-top window, whose amplitude
// error is below 0.01 dB wherever a component falls between bins (the output's rate control moves
// every frequency by up to about 1e-4), and whose side lobes (-93 dB) keep the components apart.
struct FeedPurityOptions {
    double sampleRate_hz = 192'000.0;
    double tone_hz = 997.0;
    double window_s = 0.05;
    // The ratio's allowance: the output treats the audio band and the subcarrier band alike far
    // more closely (0.1 dB in quiet runs), and a period the output lost inside a window without
    // the server noticing moves the ratio by a few tenths; another output's tone of 18 dB below
    // the mono part moves it by 1.03 dB in phase with it (1 + 10^(-18/20)), and the monitor's
    // demodulated tone is louder than the mono part.
    double ratioTolerance_db = 1.0;
    // A window with programme: its mono part above this (the tone's mono part is far above, a
    // window of pilot alone far below).
    double programmeFloor = 1e-3;
    // A window with pilot: at least half the pilot's level in the recording's loudest window.
    double pilotShare = 0.5;
    // A window with anything: its RMS above this.
    double silenceFloor = 1e-4;
};

struct FeedWindow {
    std::uint64_t first = 0; // sample
    double rms = 0.0;
    double pilot = 0.0; // amplitudes
    double mono = 0.0;
    double lowerSideband = 0.0;
    double upperSideband = 0.0;
    std::size_t silentHead = 0; // samples of silence the window begins with
    // After a silent head of at least an eighth of the window: the amplitudes in the rest of it
    // (pilot, mono part, larger sideband), each weighed over that rest alone; 0 when it is too short
    // to tell (under 10 ms), when the window that follows judges what comes.
    double restPilot = 0.0;
    double restProgramme = 0.0;
    bool restMeasured = false;
};

struct FeedPurityResult {
    std::vector<FeedWindow> windows;
    double pilotReference = 0.0; // the loudest window's pilot
    int silent = 0; // windows with nothing
    int pilotOnly = 0; // pilot without programme
    int programme = 0; // pilot with the tone's MPX at its ratio
    // Windows in which the feed rises from silence into the pilot: the FM output plays silence
    // until the first stream gives the pilot's gain, and the pilot that sets in then fills only
    // the window's end, too little of it for the flat-top weighing. Such a window begins silent,
    // carries no programme, and what follows its silence is the pilot.
    int starts = 0;
    std::vector<std::string> faults; // one line per window that carries something else
    double worstRatioDeviation_db = 0.0; // over the programme windows
};

// Every window from `from` on (a sample of the recording) that lies wholly outside the spans in
// `excluded` (pairs of samples, the moments a feed was connected or disconnected with a margin).
FeedPurityResult checkFeedPurity(std::span<const float> recording, std::uint64_t from,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& excluded, const FeedPurityOptions& options = {});

} // namespace zoztools
