/*
 * Sorts the windows of a recorded FM multiplex signal by what they carry: silence, a start into
 * the pilot, the pilot alone, a left-only tone at its proper ratio, or something else. A first
 * pass measures the windows outside the excluded spans and finds the strongest pilot among them.
 * Only then can a second pass class them, since it holds each pilot against that reference. Each
 * measured window ends up in exactly one count or as one fault.
 */
#include "tools/feedcheck/FeedPurity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace zoztools {

namespace {

// The flat-top window of ISO 18431-2 (five terms), normalised so that a sine of amplitude a gives
// |X| = a sum(w) / 2.
std::vector<double> flatTop(std::size_t n)
{
    constexpr double a[] = {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368};
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by n - 1 makes the window symmetric, with its first and last samples at the
        // same near-zero value; n has to be at least 2.
        const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1);
        w[i] = a[0] - a[1] * std::cos(x) + a[2] * std::cos(2 * x) - a[3] * std::cos(3 * x) + a[4] * std::cos(4 * x);
    }
    return w;
}

// Correlates the windowed samples with a complex tone at `f`. `sum` must be the sum of `w`, and
// `w` as long as `x`: with a sum of 1000 a sine of 0.1 gives a magnitude of 50, and 2 * 50 / 1000
// is 0.1 again.
double amplitude(std::span<const float> x, const std::vector<double>& w, double sum, double f, double rate)
{
    std::complex<double> acc = 0.0;
    // One multiplication a sample turns the rotor, which spares a sine and cosine each time.
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    std::complex<double> rotor = 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        acc += w[i] * static_cast<double>(x[i]) * rotor;
        rotor *= step;
        // Rounding lets the rotor's length drift from 1, so it is reset every 1024 samples.
        if ((i & 1023) == 1023)
            rotor /= std::abs(rotor);
    }
    return 2.0 * std::abs(acc) / sum;
}

double db(double a, double b)
{
    return 20.0 * std::log10(a / b);
}

} // namespace

FeedPurityResult checkFeedPurity(std::span<const float> recording, std::uint64_t from,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& excluded, const FeedPurityOptions& o)
{
    FeedPurityResult r;
    const auto n = static_cast<std::size_t>(o.window_s * o.sampleRate_hz);
    const std::vector<double> w = flatTop(n);
    double sum = 0.0;
    for (double v : w)
        sum += v;
    constexpr double pilot_hz = 19'000.0;
    constexpr double carrier_hz = 38'000.0;
    // Windows lie end to end on a fixed grid, also past excluded ones; a tail shorter than a
    // window is dropped.
    for (std::uint64_t at = from; at + n <= recording.size(); at += n) {
        // Any overlap excludes the window. With windows of 1000 samples, a span from 1500 to 2600
        // takes out those at 1000 and 2000 and keeps the one at 3000.
        const bool nearEvent = std::any_of(excluded.begin(), excluded.end(),
            [&](const auto& span) { return at < span.second && at + n > span.first; });
        if (nearEvent)
            continue;
        const std::span<const float> x = recording.subspan(at, n);
        FeedWindow fw;
        fw.first = at;
        double energy = 0.0;
        for (float v : x)
            energy += static_cast<double>(v) * v;
        fw.rms = std::sqrt(energy / static_cast<double>(n));
        // Counts the leading samples below the floor; it equals n when none reaches it.
        fw.silentHead = static_cast<std::size_t>(std::find_if(x.begin(), x.end(), [&](float v) {
            return std::abs(static_cast<double>(v)) >= o.silenceFloor;
        }) - x.begin());
        // A window that begins with an eighth or more of silence is measured again without it, as
        // the silence lowers the levels taken over the whole window.
        if (fw.silentHead >= n / 8 && fw.silentHead < n) {
            const std::span<const float> rest = x.subspan(fw.silentHead);
            if (rest.size() >= static_cast<std::size_t>(0.01 * o.sampleRate_hz)) {
                // The rest is shorter, so it needs a window and a sum of its own.
                const std::vector<double> rw = flatTop(rest.size());
                double rsum = 0.0;
                for (double v : rw)
                    rsum += v;
                fw.restMeasured = true;
                fw.restPilot = amplitude(rest, rw, rsum, pilot_hz, o.sampleRate_hz);
                // A sideband carries half the mono part's amplitude, so doubling it lets one floor
                // serve all three.
                fw.restProgramme = std::max({amplitude(rest, rw, rsum, o.tone_hz, o.sampleRate_hz),
                    2.0 * amplitude(rest, rw, rsum, carrier_hz - o.tone_hz, o.sampleRate_hz),
                    2.0 * amplitude(rest, rw, rsum, carrier_hz + o.tone_hz, o.sampleRate_hz)});
            }
        }
        fw.pilot = amplitude(x, w, sum, pilot_hz, o.sampleRate_hz);
        fw.mono = amplitude(x, w, sum, o.tone_hz, o.sampleRate_hz);
        fw.lowerSideband = amplitude(x, w, sum, carrier_hz - o.tone_hz, o.sampleRate_hz);
        fw.upperSideband = amplitude(x, w, sum, carrier_hz + o.tone_hz, o.sampleRate_hz);
        r.pilotReference = std::max(r.pilotReference, fw.pilot);
        r.windows.push_back(fw);
    }
    const double twice = db(2.0, 1.0);
    // Silence, then the pilot alone (or a rest too short to tell, which the next window judges).
    const auto startsThePilot = [&](const FeedWindow& fw) {
        if (fw.silentHead < n / 8 || fw.mono >= o.programmeFloor || fw.lowerSideband >= o.programmeFloor / 2
            || fw.upperSideband >= o.programmeFloor / 2)
            return false;
        // The pilot is judged from the rest alone: over the whole window the silence would pull it
        // down.
        return !fw.restMeasured
            || (fw.restPilot >= o.pilotShare * r.pilotReference && fw.restProgramme < o.programmeFloor);
    };
    for (std::size_t k = 0; k < r.windows.size(); ++k) {
        const FeedWindow& fw = r.windows[k];
        const double t = static_cast<double>(fw.first) / o.sampleRate_hz;
        // Silence is sorted out first, since it has no pilot and would otherwise count as a fault.
        if (fw.rms < o.silenceFloor) {
            ++r.silent;
            continue;
        }
        if (fw.pilot < o.pilotShare * r.pilotReference) {
            if (startsThePilot(fw)) {
                ++r.starts;
                continue;
            }
            r.faults.push_back(fmt::format("{:.2f} s: no pilot ({:.4f} of {:.4f}), RMS {:.4f}, tone {:.4f}", t,
                fw.pilot, r.pilotReference, fw.rms, fw.mono));
            continue;
        }
        // Each sideband has half the mono part's floor, matching its half amplitude.
        if (fw.mono < o.programmeFloor && fw.lowerSideband < o.programmeFloor / 2
            && fw.upperSideband < o.programmeFloor / 2) {
            ++r.pilotOnly;
            continue;
        }
        // Zero when the mono part is twice the sideband: 0.2 over 0.1 is 6.02 dB less 6.02. Over
        // 0.09 it is about 0.92 dB too high. A sideband of zero gives infinity, which ends as a
        // fault.
        const double lower = db(fw.mono, fw.lowerSideband) - twice;
        const double upper = db(fw.mono, fw.upperSideband) - twice;
        // The larger deviation keeps its sign, which tells whether the mono part is too strong or
        // too weak. It is recorded before the tolerance is applied, so windows at fault count in
        // it too.
        const double worst = std::abs(lower) > std::abs(upper) ? lower : upper;
        if (std::abs(worst) > std::abs(r.worstRatioDeviation_db))
            r.worstRatioDeviation_db = worst;
        if (std::abs(lower) > o.ratioTolerance_db || std::abs(upper) > o.ratioTolerance_db) {
            r.faults.push_back(fmt::format(
                "{:.2f} s: mono {:.4f}, sidebands {:.4f} and {:.4f}: the mono part {:+.2f} and {:+.2f} dB off 6.02 dB "
                "above them",
                t, fw.mono, fw.lowerSideband, fw.upperSideband, lower, upper));
            continue;
        }
        ++r.programme;
    }
    return r;
}

} // namespace zoztools
