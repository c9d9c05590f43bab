/*
 * Judges a recorded takeover by a backup tone and the hand-back to the stream. The recording is
 * cut into equal blocks and the levels of three tones are measured in each; the reference stretch
 * at the start then gives the levels that pilot and programme are weighed against. From the
 * weights the stretch with the backup in it is found and checked block by block, and its 3 to 15
 * kHz band is measured from the samples. Each stage needs the one before it, and an early return
 * leaves `judged` and `passed` false with the reason in `report`.
 */
#include "tools/feedcheck/BackupReturn.h"

#include "tools/feedcheck/ClickBand.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace zoztools {

namespace {

// The amplitude of a tone of `f` Hz in `x`, whose length holds a whole number of its cycles.
double amplitude(std::span<const float> x, double f, double rate)
{
    // Correlates the block with a complex tone. A sine of amplitude a over whole cycles leaves a
    // sum of magnitude a * N / 2, hence the factor 2 / N on return: in 960 samples a tone of 0.3
    // sums to 144 and comes back as 0.3.
    std::complex<double> acc = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        acc += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(i) / rate);
    return 2.0 * std::abs(acc) / static_cast<double>(x.size());
}

// Takes its own copy, since nth_element reorders it. For an even count the result is the upper of
// the two middle values: of 200 blocks, the one at index 100 in sorted order.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

} // namespace

BackupReturnResult judgeBackupReturn(
    std::span<const float> x, const std::vector<std::uint64_t>& xruns, const BackupReturnOptions& o)
{
    BackupReturnResult r;
    const double rate = o.sampleRate_hz;
    // Rounded, so that a product a hair below a whole number still gives the full block: 0.005 s
    // at 192 kHz is 960 samples. Samples after the last whole block belong to no block.
    const auto n = static_cast<std::size_t>(std::lround(o.block_s * rate));
    const std::size_t blocks = n > 0 ? x.size() / n : 0;
    const auto referenceBlocks = static_cast<std::size_t>(o.reference_s / o.block_s);
    // With the defaults the reference is 200 blocks, so at least 202 (1.01 s) are needed. This
    // also keeps the slices for the medians within their vectors.
    if (blocks < referenceBlocks + 2) {
        r.report = "not judged: the recording is shorter than its reference stretch\n";
        return r;
    }
    std::vector<double> pilot(blocks);
    std::vector<double> programme(blocks);
    r.backupWeight.resize(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::span<const float> block = x.subspan(b * n, n);
        // The file's level is given, so this is a weight at once: 0.15 measured against 0.3 is
        // 0.5. Pilot and programme have to wait for their medians.
        r.backupWeight[b] = amplitude(block, o.backupTone_hz, rate) / o.backupLevel;
        // 19 kHz makes 95 whole cycles in a block of 5 ms.
        pilot[b] = amplitude(block, 19'000.0, rate);
        programme[b] = amplitude(block, o.programmeTone_hz, rate);
    }
    r.pilotLevel = median({pilot.begin(), pilot.begin() + static_cast<std::ptrdiff_t>(referenceBlocks)});
    r.programmeLevel = median({programme.begin(), programme.begin() + static_cast<std::ptrdiff_t>(referenceBlocks)});
    // Both levels are divisors further down, so one near zero would blow up the weights and the
    // decibel figures.
    if (r.pilotLevel < 0.01 || r.programmeLevel < 0.01) {
        r.report = fmt::format("not judged: the recording does not begin with the stream (pilot {:.4f}, programme "
                               "{:.4f})\n",
            r.pilotLevel, r.programmeLevel);
        return r;
    }
    r.streamWeight.resize(blocks);
    for (std::size_t b = 0; b < blocks; ++b)
        r.streamWeight[b] = pilot[b] / r.pilotLevel;
    // A block in which the programme sets in or stops (the ring running dry, the programme's
    // return) holds part of a tone, which has no whole number of cycles there and leaks into the
    // backup tone's measure: such blocks and their neighbours say nothing of the backup's weight.
    // The weights are compared across them instead.
    std::vector<bool> steady(blocks, true);
    for (std::size_t b = 1; b < blocks; ++b)
        if (std::abs(programme[b] - programme[b - 1]) > o.programmeChange * r.programmeLevel) {
            // The change may lie in either block of the pair, so both are dropped.
            steady[b - 1] = false;
            steady[b] = false;
        }

    const auto heard = [&](std::size_t b) { return steady[b] && r.backupWeight[b] > o.heardFloor; };
    // The search begins after the reference stretch, so nothing measured there can count as the
    // backup.
    std::size_t first = referenceBlocks;
    while (first < blocks && !heard(first))
        ++first;
    if (first == blocks) {
        r.report = "not judged: the backup never played\n";
        return r;
    }
    std::size_t last = blocks - 1;
    // Needs no lower bound: `first` is heard, so the search stops there at the latest.
    while (!heard(last))
        --last;
    r.firstBackupBlock = first;
    r.lastBackupBlock = last;
    // The judged stretch: the takeover and the hand-back whole, and 100 ms of each side.
    const std::size_t margin = static_cast<std::size_t>(0.1 / o.block_s);
    // Keeps `to` below `blocks`, so the loop over the stretch stays within the vectors. With a
    // margin of 20, a backup last heard in block 500 needs at least 521 blocks.
    if (last + margin >= blocks) {
        r.report = "not judged: the hand-back did not end within the recording\n";
        return r;
    }
    const std::size_t from = first > margin ? first - margin : 0;
    const std::size_t to = last + margin;
    // A loss up to one block ahead of the stretch counts too. The block is added to `xrun` rather
    // than taken off `from * n`, which is unsigned and would wrap at zero.
    for (const std::uint64_t xrun : xruns)
        if (xrun + n >= from * n && xrun <= (to + 1) * n) {
            r.report = fmt::format("not judged: the sound server lost a period at {:.3f} s, within the takeover\n",
                static_cast<double>(xrun) / rate);
            return r;
        }

    // With the defaults 0.005 / 1.0 + 0.003 = 0.008 a block.
    r.allowedStep = o.block_s / o.fadeSeconds + o.stepMargin;
    // A minimum has to start from a measured value; the result's default of 0 would never be
    // undercut.
    r.lowestPilot = r.streamWeight[from];
    std::size_t stepAt = from;
    std::size_t programmeStepAt = from;
    std::size_t pilotAt = from;
    std::size_t sumAt = from;
    bool programmeSeen = false;
    std::size_t programmeBlock = from;
    std::size_t lastSteady = from;
    for (std::size_t b = from; b <= to; ++b) {
        // The programme's weight on its own, every block: its entry is where it would step.
        if (b > from) {
            const double step = std::abs(programme[b] - programme[b - 1]) / r.programmeLevel;
            if (step > r.largestProgrammeStep) {
                r.largestProgrammeStep = step;
                programmeStepAt = b;
            }
        }
        // Taken before unsteady blocks are skipped, so a gap in the pilot counts there as well.
        if (r.streamWeight[b] < r.lowestPilot) {
            r.lowestPilot = r.streamWeight[b];
            pilotAt = b;
        }
        // The programme back: from the takeover's first block on, the first of five blocks in a row
        // with a fiftieth of the programme's level or more; the backup's weight the last one
        // measured before it.
        const auto sounds = [&](std::size_t k) { return k < blocks && programme[k] > 0.02 * r.programmeLevel; };
        if (!programmeSeen && b > first && sounds(b) && sounds(b + 1) && sounds(b + 2) && sounds(b + 3)
            && sounds(b + 4)) {
            programmeSeen = true;
            programmeBlock = b;
            // `lastSteady` moves only further down the loop, so here it still names a block before
            // `b`.
            r.backupWeightAtProgramme = r.backupWeight[lastSteady];
        }
        if (!steady[b])
            continue;
        r.largestBackupWeight = std::max(r.largestBackupWeight, r.backupWeight[b]);
        // The first block has no predecessor, and an unsteady `from` is no basis for a comparison.
        if (b > lastSteady && steady[lastSteady]) {
            // Per block, across the unsteady blocks between.
            const auto apart = static_cast<double>(b - lastSteady);
            // The larger of the two weights' changes counts. Between steady blocks 10 and 13 a
            // change of 0.015 is spread over 3 blocks and counts as 0.005.
            const double step = std::max(std::abs(r.backupWeight[b] - r.backupWeight[lastSteady]),
                                    std::abs(r.streamWeight[b] - r.streamWeight[lastSteady]))
                / apart;
            if (step > r.largestStep) {
                r.largestStep = step;
                stepAt = b;
            }
        }
        lastSteady = b;
        // Weights of 0.60 and 0.38 add up to 0.98, an error of 0.02, which the default tolerance
        // of 0.03 lets pass.
        const double sum = std::abs(r.backupWeight[b] + r.streamWeight[b] - 1.0);
        if (sum > r.worstSum) {
            r.worstSum = sum;
            sumAt = b;
        }
    }
    // Filtered from the samples themselves, so a click inside a block the loop skipped still
    // shows.
    const BandPeak click = largestBandPeak(x, from * n, (to + 1) * n, rate);
    // Amplitude against amplitude: a peak of 0.0005 beside a programme of 0.5 is -60 dB. The RMS
    // figure is set against the tone's RMS, its amplitude over the square root of 2.
    r.click_db = 20.0 * std::log10(click.value / r.programmeLevel);
    r.clickRms_db = 20.0
        * std::log10(largestBandRms(x, from * n, (to + 1) * n, n, rate) / (r.programmeLevel / std::numbers::sqrt2));
    // Begins two blocks ahead of the programme's return, clamped at the recording's start. Those
    // two blocks are added to the length again, so the stretch ends `entry_s` after the return.
    const std::size_t entryFrom = (programmeBlock > 2 ? programmeBlock - 2 : 0) * n;
    const std::size_t entryTo = entryFrom + static_cast<std::size_t>((o.entry_s + 2.0 * o.block_s) * rate);
    r.entryClick_db = 20.0 * std::log10(largestBandPeak(x, entryFrom, entryTo, rate).value / r.programmeLevel);
    r.entryClickRms_db
        = 20.0 * std::log10(largestBandRms(x, entryFrom, entryTo, n, rate) / (r.programmeLevel / std::numbers::sqrt2));
    // The recording's first samples may hold the recorder's joining the port.
    r.streamBand_db = 20.0
        * std::log10(largestBandSample(x, referenceBlocks * n / 4, referenceBlocks * n, rate) / r.programmeLevel);
    r.judged = true;

    // The start of a block in seconds: block 250 of 960 samples at 192 kHz lies at 1.250 s.
    const auto at = [&](std::size_t b) { return static_cast<double>(b * n) / rate; };
    std::string faults;
    // The limits are strict: a value equal to its limit raises no fault.
    if (r.largestStep > r.allowedStep)
        faults += fmt::format("FAULT: a weight moved by {:.4f} in the block at {:.3f} s, where the crossfade moves it "
                              "by {:.4f} a block (allowed {:.4f})\n",
            r.largestStep, at(stepAt), o.block_s / o.fadeSeconds, r.allowedStep);
    if (r.largestProgrammeStep > r.allowedStep)
        faults += fmt::format("FAULT: the programme's weight moved by {:.4f} in the block at {:.3f} s, where the "
                              "crossfade moves it by {:.4f} a block (allowed {:.4f})\n",
            r.largestProgrammeStep, at(programmeStepAt), o.block_s / o.fadeSeconds, r.allowedStep);
    if (r.lowestPilot < o.pilotFloor)
        faults += fmt::format(
            "FAULT: a block without pilot at {:.3f} s: {:.4f} of its level\n", at(pilotAt), r.lowestPilot);
    if (r.worstSum > o.sumTolerance)
        faults += fmt::format("FAULT: the weights add up to {:.4f} at {:.3f} s\n",
            r.backupWeight[sumAt] + r.streamWeight[sumAt], at(sumAt));
    if (r.click_db > o.clickLimit_db)
        faults += fmt::format(
            "FAULT: the band from 3 to 15 kHz reaches {:.1f} dB of the programme at {:.3f} s (allowed {:.0f} dB)\n",
            r.click_db, static_cast<double>(click.at) / rate, o.clickLimit_db);
    if (r.clickRms_db > o.clickLimit_db)
        faults += fmt::format("FAULT: the band from 3 to 15 kHz reaches {:.1f} dB of the programme's RMS over a block "
                              "(allowed {:.0f} dB)\n",
            r.clickRms_db, o.clickLimit_db);
    if (!programmeSeen)
        faults += "FAULT: the programme did not come back\n";
    // The band figures of the entry and of the stream alone are reported but raise no fault.
    r.passed = faults.empty();
    r.report = faults
        + fmt::format(
            "backup heard from {:.3f} s to {:.3f} s, at most {:.3f} of the output ({}), {:.3f} when the "
            "programme came back; largest step of a weight {:.4f} a block, of the programme's {:.4f} (the "
            "crossfade's {:.4f}); lowest pilot {:.3f} of its level; weights add up to 1 within {:.4f}; band from 3 to "
            "15 kHz at {:.1f} dB of the programme (at {:.3f} s; {:.1f} dB in RMS over a block; the stream alone before "
            "the loss: {:.1f} dB; the {:.2f} s of the programme's entry: {:.1f} dB, {:.1f} dB in RMS over a block)\n",
            at(first), at(last), r.largestBackupWeight,
            r.largestBackupWeight < 0.97 ? "the stream came back during the fade-in" : "the fade-in ended",
            r.backupWeightAtProgramme, r.largestStep, r.largestProgrammeStep, o.block_s / o.fadeSeconds, r.lowestPilot,
            r.worstSum, r.click_db, static_cast<double>(click.at) / rate, r.clickRms_db, r.streamBand_db, o.entry_s,
            r.entryClick_db, r.entryClickRms_db);
    return r;
}

} // namespace zoztools
