// zozuzori-lossmeter: test tooling that analyses a recording of the decoder's MPX output made
// while zozuzori-testsend sent its tones through a faulty link. Not part of the product.
//
// From the recording: when the programme is muted (the mono baseband of the two test tones below
// a third of its usual level, in 1 ms windows), the mute events, the wrong signal (what is neither
// the tones nor silence, loud or lasting, and tones at the wrong level), the pilot frequency over
// time and the largest sample. From the sender's log (--log of zozuzori-testsend): how much of the stream
// the losses explain when decoding can only resume at the next reset packet that arrived, with
// the recovery rows rebuilding what their block allows.

#include "tools/SndFileReader.h"

#include <fmt/core.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.141592653589793;

struct LoggedDatagram {
    double time_s;
    std::uint32_t timestamp;
    std::uint32_t duration;
    char kind; // d data, r reset, c recovery
    bool lost;
};

// The mono baseband below 4 kHz, where the test tones lie.
std::vector<double> lowPass(const std::vector<float>& x, int rate)
{
    // Windowed-sinc low-pass at 4 kHz (Blackman, 511 taps): the tones pass, the pilot, the
    // subcarrier and RDS are some 70 dB down.
    constexpr int taps = 511;
    const double fc = 4000.0 / rate;
    std::vector<double> h(taps);
    double sum = 0.0;
    for (int i = 0; i < taps; ++i) {
        const double n = i - (taps - 1) / 2.0;
        const double sinc = n == 0.0 ? 2.0 * fc : std::sin(2.0 * pi * fc * n) / (pi * n);
        const double w = 0.42 - 0.5 * std::cos(2.0 * pi * i / (taps - 1)) + 0.08 * std::cos(4.0 * pi * i / (taps - 1));
        h[i] = sinc * w;
        sum += h[i];
    }
    for (double& v : h)
        v /= sum;
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        double v = 0.0;
        for (int k = 0; k < taps; ++k) {
            const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) - k;
            if (j >= 0)
                v += h[k] * x[static_cast<std::size_t>(j)];
        }
        y[i] = v;
    }
    return y;
}

// Muted 1 ms windows of the low-passed recording.
std::vector<bool> mutedWindows(const std::vector<double>& y, std::size_t window, double& reference)
{
    const std::size_t windows = y.size() / window;
    std::vector<double> rms(windows, 0.0);
    for (std::size_t w = 0; w < windows; ++w) {
        double e = 0.0;
        for (std::size_t i = w * window; i < (w + 1) * window; ++i)
            e += y[i] * y[i];
        rms[w] = std::sqrt(e / static_cast<double>(window));
    }
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    reference = sorted.empty() ? 0.0 : sorted[sorted.size() * 9 / 10];
    std::vector<bool> muted(windows);
    for (std::size_t w = 0; w < windows; ++w)
        muted[w] = rms[w] < reference / 3.0;
    return muted;
}

// What is neither the test tones nor silence: per 10 ms window of the baseband, the tones (997,
// 1,499 and 3,001 Hz, any amplitude and phase, so that mutes and fades are no fault) fitted by
// least squares, and the RMS of what is left in dB against full scale. A decoded packet plays its
// tones within the codec's noise, far below -40 dBFS; a packet decoded from damaged data plays noise
// or clicks near full scale.
struct WindowFit {
    double residual_dbfs; // RMS of what is left beside the tones
    double amplitude[3]; // of each tone
};

std::vector<WindowFit> residualLevels(const std::vector<double>& y, int rate, std::size_t window)
{
    constexpr int n = 7; // a constant and a cosine and a sine per tone
    const double tones[3] = {997.0, 1499.0, 3001.0};
    std::vector<WindowFit> levels;
    for (std::size_t from = 0; from + window <= y.size(); from += window) {
        double a[n][n + 1] = {};
        double basis[n];
        for (std::size_t i = from; i < from + window; ++i) {
            basis[0] = 1.0;
            for (int t = 0; t < 3; ++t) {
                const double phase = 2.0 * pi * tones[t] * static_cast<double>(i) / rate;
                basis[1 + 2 * t] = std::cos(phase);
                basis[2 + 2 * t] = std::sin(phase);
            }
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c)
                    a[r][c] += basis[r] * basis[c];
                a[r][n] += basis[r] * y[i];
            }
        }
        // Gaussian elimination with partial pivoting: the basis is well conditioned over 10 ms.
        for (int c = 0; c < n; ++c) {
            int pivot = c;
            for (int r = c + 1; r < n; ++r)
                if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
                    pivot = r;
            for (int k = 0; k <= n; ++k)
                std::swap(a[c][k], a[pivot][k]);
            for (int r = 0; r < n; ++r) {
                if (r == c || a[c][c] == 0.0)
                    continue;
                const double f = a[r][c] / a[c][c];
                for (int k = c; k <= n; ++k)
                    a[r][k] -= f * a[c][k];
            }
        }
        double coefficient[n];
        for (int r = 0; r < n; ++r)
            coefficient[r] = a[r][r] != 0.0 ? a[r][n] / a[r][r] : 0.0;
        double e = 0.0;
        for (std::size_t i = from; i < from + window; ++i) {
            double fit = coefficient[0];
            for (int t = 0; t < 3; ++t) {
                const double phase = 2.0 * pi * tones[t] * static_cast<double>(i) / rate;
                fit += coefficient[1 + 2 * t] * std::cos(phase) + coefficient[2 + 2 * t] * std::sin(phase);
            }
            e += (y[i] - fit) * (y[i] - fit);
        }
        const double rms = std::sqrt(e / static_cast<double>(window));
        WindowFit fit{rms > 0.0 ? 20.0 * std::log10(rms) : -200.0, {}};
        for (int t = 0; t < 3; ++t)
            fit.amplitude[t] = std::hypot(coefficient[1 + 2 * t], coefficient[2 + 2 * t]);
        levels.push_back(fit);
    }
    return levels;
}

std::complex<double> bin(const std::vector<float>& x, std::size_t from, std::size_t n, double f)
{
    std::complex<double> s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
        s += w * static_cast<double>(x[from + i]) * std::polar(1.0, -2.0 * pi * f * static_cast<double>(from + i));
    }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "C");
    if (argc < 2) {
        fmt::print(stderr,
            "Usage: zozuzori-lossmeter RECORDING.wav [SENDER-LOG [K M]]\n"
            "Test tool: mutes, pilot frequency and peak of a recorded MPX output; with the sender's\n"
            "log, what waiting for the next reset packet explains. Not part of the product.\n");
        return 2;
    }
    zoztools::SndFileReader wav;
    std::string error;
    if (!wav.read(argv[1], error) || wav.channels < 1) {
        fmt::print(stderr, "{}\n", error);
        return 1;
    }
    const int rate = wav.sampleRate_hz;
    std::vector<float> x(wav.samples.size() / wav.channels);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = wav.samples[i * wav.channels];

    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::abs(v));

    const auto window = static_cast<std::size_t>(rate / 1000);
    double reference = 0.0;
    const std::vector<double> baseband = lowPass(x, rate);
    const std::vector<bool> muted = mutedWindows(baseband, window, reference);
    // From the first to the last window with programme: start-up and the end do not count.
    std::size_t first = 0, last = muted.size();
    while (first < muted.size() && muted[first])
        ++first;
    while (last > first && muted[last - 1])
        --last;
    std::size_t mutedCount = 0, events = 0, longest = 0, run = 0;
    std::vector<std::pair<double, double>> eventList;
    for (std::size_t w = first; w < last; ++w) {
        if (muted[w]) {
            ++mutedCount;
            ++run;
        } else if (run > 0) {
            ++events;
            longest = std::max(longest, run);
            eventList.emplace_back(static_cast<double>(w - run) / 1000.0, static_cast<double>(run) / 1000.0);
            run = 0;
        }
    }
    const double span_s = static_cast<double>(last - first) / 1000.0;
    fmt::print("recording: {:.1f} s, programme from {:.3f} s to {:.3f} s, reference level {:.4f}, peak {:.5f}\n",
        static_cast<double>(x.size()) / rate, first / 1000.0, last / 1000.0, reference, peak);
    fmt::print("muted: {:.2f} % of {:.1f} s in {} mutes, longest {:.3f} s, mean {:.3f} s\n",
        span_s > 0 ? 100.0 * static_cast<double>(mutedCount) / 1000.0 / span_s : 0.0, span_s, events,
        static_cast<double>(longest) / 1000.0, events > 0 ? static_cast<double>(mutedCount) / 1000.0 / events : 0.0);
    if (std::getenv("ZOZ_LOSS_EVENTS") != nullptr)
        for (const auto& [at, length] : eventList)
            fmt::print("  mute at {:.3f} s for {:.3f} s\n", at, length);

    // Wrong signal: 10 ms windows of the programme span whose residual beside the tones is above
    // -10 dBFS, in runs.
    {
        const std::size_t wrongWindow = static_cast<std::size_t>(rate / 100);
        const std::vector<WindowFit> fits = residualLevels(baseband, rate, wrongWindow);
        const std::size_t from = first / 10 + 1, to = std::min(fits.size(), last / 10);
        std::size_t wrong = 0, bursts = 0, burst = 0, longestBurst = 0;
        double loudest = -200.0;
        for (std::size_t w = from; w < to; ++w) {
            loudest = std::max(loudest, fits[w].residual_dbfs);
            if (fits[w].residual_dbfs > -10.0) {
                ++wrong;
                ++burst;
            } else if (burst > 0) {
                ++bursts;
                longestBurst = std::max(longestBurst, burst);
                burst = 0;
            }
        }
        if (burst > 0) {
            ++bursts;
            longestBurst = std::max(longestBurst, burst);
        }
        fmt::print("wrong signal above -10 dBFS: {:.2f} s of {:.1f} s in {} bursts, longest {:.2f} s; loudest 10 ms "
                   "residual {:+.1f} dBFS\n",
            static_cast<double>(wrong) / 100.0, static_cast<double>(to > from ? to - from : 0) / 100.0, bursts,
            static_cast<double>(longestBurst) / 100.0, loudest);

        // Wrong signal that stays below that: a packet decoded from damaged data sends the
        // prediction off until the next reset packet, which plays as noise well below full scale or
        // as tones at the wrong level for a good part of a second. A 10 ms window is off when its
        // residual is above -40 dBFS or a tone is more than 0.5 dB off its median level; only runs
        // of 50 ms and more count (a dropout's edges or a lost callback make single windows), and
        // windows within 50 ms of a mute are left out (fades).
        std::vector<double> medians(3, 0.0);
        for (int t = 0; t < 3; ++t) {
            std::vector<double> a;
            for (std::size_t w = from; w < to; ++w)
                a.push_back(fits[w].amplitude[t]);
            if (!a.empty()) {
                std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
                medians[static_cast<std::size_t>(t)] = a[a.size() / 2];
            }
        }
        // A tone the programme does not carry (the auxiliary channel's stays out of the multiplex)
        // has only noise for a level.
        const double strongest = *std::max_element(medians.begin(), medians.end());
        for (double& m : medians)
            if (m < 0.1 * strongest)
                m = 0.0;
        std::vector<bool> nearMute(fits.size(), false);
        for (std::size_t m = 0; m < muted.size(); ++m)
            if (muted[m])
                for (std::size_t w = m / 10 >= 5 ? m / 10 - 5 : 0; w <= m / 10 + 5 && w < nearMute.size(); ++w)
                    nearMute[w] = true;
        std::FILE* dump = nullptr;
        if (const char* path = std::getenv("ZOZ_LOSS_WINDOWS"))
            dump = std::fopen(path, "w");
        std::vector<bool> off(fits.size(), false);
        for (std::size_t w = from; w < to; ++w) {
            double deviation = 0.0;
            for (int t = 0; t < 3; ++t) {
                const double m = medians[static_cast<std::size_t>(t)];
                if (m > 0.0 && fits[w].amplitude[t] > 0.0)
                    deviation = std::max(deviation, std::abs(20.0 * std::log10(fits[w].amplitude[t] / m)));
            }
            off[w] = !nearMute[w] && (fits[w].residual_dbfs > -40.0 || deviation > 0.5);
            if (dump != nullptr)
                fmt::print(dump, "{:.2f} {:.1f} {:.2f} {:d} {:d}\n", static_cast<double>(w) / 100.0,
                    fits[w].residual_dbfs, deviation, nearMute[w] ? 1 : 0, off[w] ? 1 : 0);
        }
        if (dump != nullptr)
            std::fclose(dump);
        std::size_t quiet = 0, runs = 0, longestRun = 0;
        burst = 0;
        for (std::size_t w = from; w <= to; ++w) {
            if (w < to && off[w]) {
                ++burst;
                continue;
            }
            if (burst >= 5) {
                quiet += burst;
                ++runs;
                longestRun = std::max(longestRun, burst);
            }
            burst = 0;
        }
        fmt::print("wrong signal below that, in runs of 50 ms or more (residual above -40 dBFS or a tone more than "
                   "0.5 dB off its level): {:.2f} s of {:.1f} s in {} runs, longest {:.2f} s\n",
            static_cast<double>(quiet) / 100.0, static_cast<double>(to > from ? to - from : 0) / 100.0, runs,
            static_cast<double>(longestRun) / 100.0);
    }

    // Pilot frequency over 0.1 s blocks from the phase advance of its bin (unambiguous within
    // +-5 Hz), averaged over 1 s. A block whose pilot is more than 1 dB below the recording's
    // highest pilot level holds a gap (the sound card closed, or the recorder not yet connected to a port opened
    // anew): silence has no frequency, and a phase read from it would pass for 19 kHz, so such
    // blocks count as without pilot, and a second with fewer than half its steps measured has no
    // mean.
    const auto block = static_cast<std::size_t>(rate / 10);
    const double f0 = 19000.0 / rate;
    std::vector<std::complex<double>> bins;
    for (std::size_t from = first * window; from + block <= last * window; from += block)
        bins.push_back(bin(x, from, block, f0));
    std::vector<double> levels;
    for (const auto& b : bins)
        levels.push_back(std::abs(b));
    const double topLevel = levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
    std::vector<bool> hasPilot(bins.size());
    std::size_t blocksWithout = 0;
    for (std::size_t k = 0; k < bins.size(); ++k) {
        hasPilot[k] = topLevel > 0.0 && levels[k] >= topLevel * std::pow(10.0, -1.0 / 20.0);
        blocksWithout += hasPilot[k] ? 0 : 1;
    }
    // pilot[k]: the frequency from block k to block k + 1, NaN where either lacks the pilot.
    std::vector<double> pilot;
    for (std::size_t k = 1; k < bins.size(); ++k)
        pilot.push_back(hasPilot[k - 1] && hasPilot[k]
                ? 19000.0 + std::remainder(std::arg(bins[k]) - std::arg(bins[k - 1]), 2.0 * pi) / (2.0 * pi) * 10.0
                : std::nan(""));
    // The mean over the steps of [i, i + 10) that were measured; NaN for fewer than five.
    auto secondMean = [&](std::size_t i) {
        double sum = 0.0;
        int n = 0;
        for (std::size_t j = i; j < i + 10; ++j)
            if (!std::isnan(pilot[j])) {
                sum += pilot[j];
                ++n;
            }
        return n >= 5 ? sum / n : std::nan("");
    };
    double settledAt = -1.0;
    for (std::size_t i = 0; i + 10 <= pilot.size(); i += 10) {
        const double mean = secondMean(i);
        if (std::isnan(mean) || std::abs(mean - 19000.0) > 0.1)
            settledAt = -1.0;
        else if (settledAt < 0.0)
            settledAt = static_cast<double>(i) / 10.0;
        if ((i / 10) % 10 == 0 || i + 20 > pilot.size() || std::getenv("ZOZ_LOSS_EVERY_SECOND") != nullptr)
            fmt::print("pilot at {:5.1f} s: {:.3f} Hz\n", static_cast<double>(i) / 10.0 + 0.5, mean);
    }
    // The largest deviation of the 1 s means from the second second on (the first holds the
    // start): FM stereo allows the pilot 2 Hz either way.
    double worst = 0.0;
    double worstAt = 0.0;
    int secondsWithout = 0;
    for (std::size_t i = 10; i + 10 <= pilot.size(); i += 10) {
        const double mean = secondMean(i);
        if (std::isnan(mean)) {
            ++secondsWithout;
            fmt::print("pilot missing in the second from {:.1f} s\n", static_cast<double>(i) / 10.0);
        } else if (std::abs(mean - 19000.0) > std::abs(worst)) {
            worst = mean - 19000.0;
            worstAt = static_cast<double>(i) / 10.0 + 0.5;
        }
    }
    fmt::print("pilot level {:.4f}; {} of {} blocks of 0.1 s without it (1 dB below the level or more)\n",
        2.0 * topLevel / (static_cast<double>(block) / 2.0), blocksWithout, bins.size());
    fmt::print("pilot 1 s means after the first second: largest deviation {:+.3f} Hz at {:.1f} s, {} seconds "
               "without a mean\n",
        worst, worstAt, secondsWithout);
    if (settledAt >= 0.0)
        fmt::print("pilot within 0.1 Hz of 19 kHz (1 s means) from {:.1f} s after the programme started\n", settledAt);
    else
        fmt::print("pilot not settled within 0.1 Hz at the end\n");

    // Pilot phase and level over 2 ms blocks: 384 samples at 192 kHz hold exactly 38 pilot cycles,
    // so at 19 kHz each block's bin phase equals the last one's, and a pilot within 2 Hz moves it
    // by at most 1.44 degrees. A jump beyond that is a step of the pilot's phase (a restart, a
    // buffer placed anew); the lowest 10 ms level against the median shows a dip. The tones and
    // the subcarrier lie 15 bins and more away, where the window leaves them some 80 dB down.
    {
        const auto phaseBlock = static_cast<std::size_t>(rate / 500);
        std::vector<std::complex<double>> bins;
        for (std::size_t from = first * window; from + phaseBlock <= last * window; from += phaseBlock)
            bins.push_back(bin(x, from, phaseBlock, f0));
        double worstStep = 0.0;
        std::size_t worstStepAt = 0;
        // The first second holds the start.
        for (std::size_t i = 501; i < bins.size(); ++i) {
            const double step = std::abs(std::remainder(std::arg(bins[i]) - std::arg(bins[i - 1]), 2.0 * pi));
            if (std::getenv("ZOZ_LOSS_EVENTS") != nullptr && step * 180.0 / pi > 10.0)
                fmt::print("  pilot phase step of {:.1f} degrees at {:.3f} s\n", step * 180.0 / pi,
                    static_cast<double>(first) / 1000.0 + static_cast<double>(i) * 0.002);
            if (step > worstStep) {
                worstStep = step;
                worstStepAt = i;
            }
        }
        std::vector<double> levels; // 10 ms blocks: five phase blocks
        for (std::size_t i = 500; i + 5 <= bins.size(); i += 5) {
            std::complex<double> sum = 0.0;
            for (std::size_t j = i; j < i + 5; ++j)
                sum += bins[j];
            levels.push_back(std::abs(sum));
        }
        if (!levels.empty()) {
            std::vector<double> sorted = levels;
            std::sort(sorted.begin(), sorted.end());
            const double median = sorted[sorted.size() / 2];
            const auto lowest = std::min_element(levels.begin(), levels.end());
            fmt::print("pilot phase: largest step between 2 ms blocks {:.1f} degrees at {:.3f} s; lowest 10 ms pilot "
                       "level {:+.1f} dB against the median at {:.3f} s\n",
                worstStep * 180.0 / pi, static_cast<double>(first) / 1000.0 + static_cast<double>(worstStepAt) * 0.002,
                median > 0.0 && *lowest > 0.0 ? 20.0 * std::log10(*lowest / median) : -999.0,
                static_cast<double>(first) / 1000.0 + 1.0 + static_cast<double>(lowest - levels.begin()) * 0.01);
        }
    }

    if (argc < 3)
        return 0;
    std::ifstream in(argv[2]);
    std::vector<LoggedDatagram> log;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        LoggedDatagram d{};
        std::string fate;
        unsigned damage = 0;
        if (s >> d.time_s >> d.timestamp >> d.duration >> d.kind >> fate >> damage) {
            d.lost = fate == "lost" || damage != 0;
            log.push_back(d);
        }
    }
    const int k = argc > 4 ? std::atoi(argv[3]) : 0;
    const int m = argc > 4 ? std::atoi(argv[4]) : 0;
    // Recovery: a block of k data packets and its m rows rebuilds up to m of its k + m losses.
    std::map<std::uint32_t, int> blockLosses; // by block start
    std::map<std::uint32_t, std::uint32_t> blockOf;
    std::vector<const LoggedDatagram*> data;
    for (const auto& d : log)
        if (d.kind != 'c')
            data.push_back(&d);
    std::sort(data.begin(), data.end(), [](auto* a, auto* b) { return a->time_s < b->time_s; });
    if (k > 0)
        for (std::size_t i = 0; i < data.size(); ++i)
            blockOf[data[i]->timestamp] = data[i - i % static_cast<std::size_t>(k)]->timestamp;
    for (const auto& d : log) {
        if (!d.lost)
            continue;
        if (d.kind == 'c')
            ++blockLosses[d.timestamp];
        else if (k > 0)
            ++blockLosses[blockOf[d.timestamp]];
    }
    auto lostForGood = [&](const LoggedDatagram& d) {
        if (!d.lost)
            return false;
        return k == 0 || blockLosses[blockOf[d.timestamp]] > m;
    };
    std::size_t undecodable = 0, lossEvents = 0, waitRun = 0, longestRun = 0;
    bool waiting = false;
    std::vector<bool> waitingAt; // per data packet, in sending order
    for (const auto* d : data) {
        const bool gone = lostForGood(*d);
        if (d->kind == 'r' && !gone) {
            waiting = false;
            waitRun = 0;
        }
        if (gone && !waiting) {
            waiting = true;
            ++lossEvents;
        }
        undecodable += waiting ? 1 : 0;
        waitRun += waiting ? 1 : 0;
        longestRun = std::max(longestRun, waitRun);
        waitingAt.push_back(waiting);
    }
    fmt::print("sender: {} data packets, {} lost or damaged, {} neither received nor rebuilt; waiting for the "
               "next reset packet explains {:.2f} % muted in {} mutes (mean {:.3f} s, longest {:.3f} s)\n",
        data.size(), std::count_if(data.begin(), data.end(), [](auto* d) { return d->lost; }),
        std::count_if(data.begin(), data.end(), [&](auto* d) { return lostForGood(*d); }),
        data.empty() ? 0.0 : 100.0 * static_cast<double>(undecodable) / static_cast<double>(data.size()), lossEvents,
        lossEvents > 0 && !data.empty() ? static_cast<double>(undecodable) * data[0]->duration / rate / lossEvents
                                        : 0.0,
        data.empty() ? 0.0 : static_cast<double>(longestRun) * data[0]->duration / rate);

    // The same over the recording's programme span only: the sender's stream runs longer than
    // the recording, so the share over the whole stream counts losses the recording never saw.
    // The stream is laid over the recording where the two agree most, muted or not, 1 ms at a
    // time; the recording begins a few seconds into the stream (the measuring script starts it 2 s
    // after the sender, and the output plays the stream a decoder delay late), so only the first
    // 5 s of the stream are tried.
    if (!data.empty() && last > first) {
        const double packet_ms = static_cast<double>(data[0]->duration) * 1000.0 / rate;
        std::vector<char> model(static_cast<std::size_t>(static_cast<double>(data.size()) * packet_ms) + 1, 0);
        for (std::size_t i = 0; i < data.size(); ++i)
            if (waitingAt[i])
                for (auto ms = static_cast<std::size_t>(static_cast<double>(i) * packet_ms);
                     ms < static_cast<std::size_t>(static_cast<double>(i + 1) * packet_ms) && ms < model.size(); ++ms)
                    model[ms] = 1;
        const std::size_t span = last - first;
        std::size_t bestOffset = 0, bestAgreement = 0, bestOverlap = 0;
        for (std::size_t offset = 0; offset + span <= model.size() && offset <= 5'000; ++offset) {
            std::size_t agreement = 0, overlap = 0;
            for (std::size_t i = 0; i < span; ++i) {
                const bool m = model[offset + i] != 0;
                agreement += muted[first + i] == m ? 1 : 0;
                overlap += muted[first + i] && m ? 1 : 0;
            }
            if (agreement > bestAgreement) {
                bestAgreement = agreement;
                bestOverlap = overlap;
                bestOffset = offset;
            }
        }
        if (model.size() >= span) {
            std::size_t explainedMs = 0;
            for (std::size_t i = 0; i < span; ++i)
                explainedMs += model[bestOffset + i] != 0 ? 1 : 0;
            fmt::print("over the recording's span (the stream laid over it from {:.3f} s, {:.0f} % of the muted time "
                       "where the losses explain mutes): the losses explain {:.2f} % muted\n",
                static_cast<double>(bestOffset) / 1000.0,
                mutedCount > 0 ? 100.0 * static_cast<double>(bestOverlap) / static_cast<double>(mutedCount) : 0.0,
                100.0 * static_cast<double>(explainedMs) / static_cast<double>(span));
        }
    }
    return 0;
}
