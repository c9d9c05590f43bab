#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zoztools {

// The judge of a recorded hand-back from the backup file to a returning stream. The recording
// begins with the stream playing (its pilot and a programme tone), and then holds a takeover by
// the backup file and its hand-back. The backup file is a plain tone without a pilot, so that
// each 5-ms block tells the two weights apart: the backup's is the level of its tone against the
// file's, the stream's the level of the pilot against the stream's own before the loss (the
// output's generated pilot carries the stream's level and phase, so through a gap the pilot
// still says how much of the stream plays). Every tone sits on a whole number of cycles per
// block, so that none leaks into another's measure.
//
// Across the whole takeover and hand-back (from the last block without the backup to the first
// without it again, with a margin) the judge asks:
// - no block's weight moves from the block before by more than the one-second crossfade's own
//   step (the block's share of a second), with a margin for the measure's own noise (where the
//   programme sets in or stops within a block, which spoils that block's measure of the backup,
//   the weights are compared across it, per block);
// - the programme's own weight (the level of its tone against the stream's before the loss) moves
//   by no more than that step either: a programme that comes back rises from silence, also where
//   the stream's pilot already plays under the backup, rather than entering at the pilot's weight;
// - every block has pilot: the stream's weight never falls below `pilotFloor`;
// - the two weights add up to one within `sumTolerance`;
// - the band from 3 to 15 kHz, where a click shows and where neither tone nor the pilot has
//   anything, stays `clickLimit_db` below the programme tone, sample by sample against the tone's
//   amplitude and in RMS over a block against the tone's RMS.
struct BackupReturnOptions {
    double sampleRate_hz = 192'000.0;
    double block_s = 0.005;
    double fadeSeconds = 1.0; // the backup's crossfade
    double backupTone_hz = 600.0; // 3 cycles a block
    double backupLevel = 0.3; // the tone's amplitude in the file
    double programmeTone_hz = 1'000.0; // 5 cycles a block
    // The first `reference_s` of the recording play the stream: the pilot's and the programme's
    // levels are their medians there.
    double reference_s = 1.0;
    // A weight may move by the fade's step and this much more: a block measures the mean of a
    // weight that moves within it, and the rate control's resampling (up to 1e-4) moves the
    // tones off their bins, which leaks a few thousandths between blocks.
    double stepMargin = 0.003;
    double pilotFloor = 0.05; // of the stream's pilot level: 26 dB below it
    double sumTolerance = 0.03;
    double clickLimit_db = -50.0;
    // The backup counts as heard in a block from this weight on.
    double heardFloor = 0.01;
    // A block whose programme tone differs from the block before by more than this share of its
    // level holds the programme's onset or end (the crossfade moves it by 0.005 a block).
    double programmeChange = 0.05;
    double entry_s = 0.25; // the programme's entry, for its own figures of the band
};

struct BackupReturnResult {
    bool judged = false; // false: the recording holds no whole takeover, or lost a period in it
    bool passed = false;
    std::string report; // what was found, a line each; the faults first

    std::vector<double> backupWeight; // per block
    std::vector<double> streamWeight;
    double pilotLevel = 0.0; // the stream's, before the loss
    double programmeLevel = 0.0;
    std::size_t firstBackupBlock = 0; // the first and last blocks with the backup heard
    std::size_t lastBackupBlock = 0;
    double largestBackupWeight = 0.0; // below 1: the stream came back during the fade-in
    double backupWeightAtProgramme = 0.0; // where the programme tone came back
    double largestStep = 0.0; // of either weight between neighbouring blocks
    double largestProgrammeStep = 0.0; // of the programme's weight between neighbouring blocks
    double allowedStep = 0.0;
    double lowestPilot = 0.0; // the stream's weight
    double worstSum = 0.0; // |backup + stream - 1|
    double click_db = 0.0; // the 3 to 15 kHz band's largest sample against the programme
    double clickRms_db = 0.0; // the band's largest RMS over a block against the programme's RMS
    // The same over the stream alone, the last three quarters of the reference stretch: the
    // programme's own floor there (the codec's noise).
    double streamBand_db = 0.0;
    // The same over the programme's entry, from two blocks before the one it comes back in to
    // `entry_s` after it: where a returning programme meets the pilot under the backup.
    double entryClick_db = 0.0;
    double entryClickRms_db = 0.0;
};

// `xruns`: samples of the recording where the sound server reported a lost period; a takeover
// with one in it is not judged (a lost period splices the signal, which is no fault of the
// decoder's weights).
BackupReturnResult judgeBackupReturn(
    std::span<const float> recording, const std::vector<std::uint64_t>& xruns, const BackupReturnOptions& options = {});

} // namespace zoztools
