// Records the playback port of a JACK server that feeds the transmitter while the decoder's backup
// file takes over a lost stream and hands back, and judges the hand-back (see BackupReturn.h).
// Test tooling, not part of the product:
//
//   zozuzori-backupcheck --write-backup FILE
//
// writes the backup file the judge expects: a 600 Hz tone of amplitude 0.3 without a pilot, one
// channel at 192 kHz, 2 s (it loops while it plays);
//
//   zozuzori-backupcheck SERVER SECONDS [RECORDING]
//
// waits up to 60 s for the server SERVER, records its port system:playback_1 for SECONDS
// (into RECORDING too, a WAV file, when named) and prints the judge's report. The recording must
// begin with the stream playing a 1 kHz programme tone. Exit status 0 when the hand-back passed,
// 1 when it failed, 2 when it could not be judged (nothing recorded, no whole takeover, or a
// period the server lost within it);
//
//   zozuzori-backupcheck --judge RECORDING
//
// judges a recording made before (its lost periods unknown).
#include "tools/SndFileReader.h"
#include "tools/feedcheck/BackupReturn.h"
#include "tools/feedcheck/FeedRecorder.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

// A WAV file of 32-bit float samples, one channel.
bool writeWav(const std::string& path, const std::vector<float>& samples, std::uint32_t rate)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    const auto u32 = [f](std::uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::fwrite(b, 1, 4, f);
    };
    const auto u16 = [f](std::uint16_t v) {
        const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        std::fwrite(b, 1, 2, f);
    };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3); // IEEE float
    u16(1);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    for (const float s : samples) {
        std::uint32_t v = 0;
        static_assert(sizeof v == sizeof s);
        std::memcpy(&v, &s, sizeof v);
        u32(v);
    }
    return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const zoztools::BackupReturnOptions options;
    if (argc == 3 && std::string(argv[1]) == "--write-backup") {
        const auto rate = static_cast<std::uint32_t>(options.sampleRate_hz);
        std::vector<float> tone(2 * rate);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<float>(options.backupLevel
                * std::sin(2.0 * std::numbers::pi * options.backupTone_hz * static_cast<double>(i) / rate));
        if (!writeWav(argv[2], tone, rate)) {
            fmt::print(stderr, "cannot write {}\n", argv[2]);
            return 2;
        }
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--judge") {
        zoztools::SndFileReader wav;
        std::string error;
        if (!wav.read(argv[2], error)) {
            fmt::print(stderr, "{}\n", error);
            return 2;
        }
        const zoztools::BackupReturnResult result = zoztools::judgeBackupReturn(wav.samples, {}, options);
        fmt::print("{}", result.report);
        return !result.judged ? 2 : result.passed ? 0 : 1;
    }
    if (argc < 3) {
        fmt::print(stderr, "usage: {} SERVER SECONDS [RECORDING] | --write-backup FILE | --judge RECORDING\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    const double seconds = std::atof(argv[2]);
    zoztools::FeedRecorder recorder;
    std::string error;
    if (!recorder.start(server, "system:playback_1", seconds, 60.0, error)) {
        fmt::print(stderr, "{}\n", error);
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    while (recorder.recordedSamples() < static_cast<std::uint64_t>(seconds * recorder.sampleRate_hz())
        && std::chrono::steady_clock::now() - started < std::chrono::duration<double>(seconds + 30.0))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.stop();
    const std::vector<float> samples = recorder.samples();
    if (argc > 3 && !writeWav(argv[3], samples, recorder.sampleRate_hz()))
        fmt::print(stderr, "cannot write {}\n", argv[3]);
    zoztools::BackupReturnOptions o = options;
    o.sampleRate_hz = recorder.sampleRate_hz();
    const zoztools::BackupReturnResult result = zoztools::judgeBackupReturn(samples, recorder.xruns(), o);
    fmt::print("{:.1f} s recorded, {} xruns of the server\n{}", static_cast<double>(samples.size()) / o.sampleRate_hz,
        recorder.xruns().size(), result.report);
    if (!result.judged)
        return 2;
    fmt::print("{}", result.passed ? "hand-back: passed\n" : "hand-back: FAILED\n");
    return result.passed ? 0 : 1;
}
