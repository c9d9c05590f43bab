#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zoztest {

// Writes a RIFF/WAVE file by hand (no audio library involved), so that tests can make good and
// broken sound files of every kind. `samples` are interleaved; float files store them as IEEE
// floats, 16-bit files as rounded integers of full scale 32,767.
struct WavWriter {
    enum class Format { float32, pcm16 };

    Format format = Format::float32;
    int channels = 1;
    int sampleRate_hz = 192'000;
    // When set, the data chunk claims this many bytes instead of what it holds.
    std::int64_t declaredDataBytes = -1;

    std::vector<std::uint8_t> bytes(const std::vector<float>& samples) const
    {
        const int bytesPerSample = format == Format::float32 ? 4 : 2;
        std::vector<std::uint8_t> data;
        for (float x : samples) {
            if (format == Format::float32) {
                std::uint32_t u = 0;
                std::memcpy(&u, &x, 4);
                put(data, u, 4);
            } else {
                const float c = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
                const auto s = static_cast<std::int16_t>(c * 32767.0f + (c >= 0 ? 0.5f : -0.5f));
                put(data, static_cast<std::uint16_t>(s), 2);
            }
        }
        const auto dataBytes = static_cast<std::uint32_t>(declaredDataBytes >= 0 ? declaredDataBytes : data.size());
        std::vector<std::uint8_t> out;
        append(out, "RIFF");
        put(out, 36 + dataBytes, 4);
        append(out, "WAVE");
        append(out, "fmt ");
        put(out, 16, 4);
        put(out, format == Format::float32 ? 3 : 1, 2);
        put(out, static_cast<std::uint32_t>(channels), 2);
        put(out, static_cast<std::uint32_t>(sampleRate_hz), 4);
        put(out, static_cast<std::uint32_t>(sampleRate_hz * channels * bytesPerSample), 4);
        put(out, static_cast<std::uint32_t>(channels * bytesPerSample), 2);
        put(out, static_cast<std::uint32_t>(8 * bytesPerSample), 2);
        append(out, "data");
        put(out, dataBytes, 4);
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }

    void write(const std::string& path, const std::vector<float>& samples) const { writeBytes(path, bytes(samples)); }

    static void writeBytes(const std::string& path, const std::vector<std::uint8_t>& content)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }

private:
    static void put(std::vector<std::uint8_t>& out, std::uint32_t value, int n)
    {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    static void append(std::vector<std::uint8_t>& out, const char* text)
    {
        out.insert(out.end(), text, text + std::strlen(text));
    }
};

} // namespace zoztest
