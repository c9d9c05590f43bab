/*
 * Loads a whole sound file into interleaved floats through libsndfile, which is loaded at run time
 * for each call. Failures come back as false with a text that tells a missing library, an
 * incomplete one and an unreadable file apart.
 */
#include "tools/SndFileReader.h"

#include "platform/LibsndFileLoader.h"

namespace zoztools {

bool SndFileReader::read(const std::string& path, std::string& error)
{
    platform::LibsndFileLoaderImplementation library;
    SF_INFO info{};
    SNDFILE* file = library.open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        if (!library.loaded())
            error = std::string("cannot load ") + platform::LibsndFileLoaderImplementation::defaultLibrary;
        else if (!library.isAvailable())
            error = std::string(platform::LibsndFileLoaderImplementation::defaultLibrary) + " is incomplete";
        else
            error = path + ": " + library.strError(nullptr);
        return false;
    }
    channels = info.channels;
    sampleRate_hz = info.samplerate;
    samples.clear();
    std::vector<float> chunk(4096 * static_cast<std::size_t>(channels > 0 ? channels : 1));
    for (;;) {
        // The count is in frames, not floats: 4,096 stereo frames fill 8,192 floats, hence the
        // multiplication by channels when appending.
        const std::int64_t got = library.readfFloat(file, chunk.data(), 4096);
        if (got <= 0)
            break;
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + got * channels);
    }
    library.close(file);
    if (channels <= 0 || sampleRate_hz <= 0) {
        error = path + ": no audio";
        return false;
    }
    return true;
}

} // namespace zoztools
