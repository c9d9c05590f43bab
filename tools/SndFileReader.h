#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zoztools {

// Reads a sound file through the audio-file library loaded at run time (no link-time
// dependency): the whole file as interleaved floats.
class SndFileReader {
public:
    // False with `error` set when the library or the file cannot be opened.
    bool read(const std::string& path, std::string& error);

    std::vector<float> samples; // interleaved
    int channels = 0;
    int sampleRate_hz = 0;
};

} // namespace zoztools
