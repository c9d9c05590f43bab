#include "tools/SndFileReader.h"

#include <dlfcn.h>

namespace zoztools {

namespace {

// The library's file-information record (its public layout).
struct SoundInfo {
    std::int64_t frames;
    int samplerate;
    int channels;
    int format;
    int sections;
    int seekable;
};

constexpr int readMode = 0x10;

using OpenFunction = void* (*)(const char*, int, SoundInfo*);
using ReadFunction = std::int64_t (*)(void*, float*, std::int64_t);
using CloseFunction = int (*)(void*);
using ErrorFunction = const char* (*)(void*);

} // namespace

bool SndFileReader::read(const std::string& path, std::string& error)
{
    void* library = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        error = std::string("cannot load libsndfile.so.1: ") + dlerror();
        return false;
    }
    const auto open = reinterpret_cast<OpenFunction>(dlsym(library, "sf_open"));
    const auto readFrames = reinterpret_cast<ReadFunction>(dlsym(library, "sf_readf_float"));
    const auto close = reinterpret_cast<CloseFunction>(dlsym(library, "sf_close"));
    const auto describe = reinterpret_cast<ErrorFunction>(dlsym(library, "sf_strerror"));
    if (open == nullptr || readFrames == nullptr || close == nullptr || describe == nullptr) {
        error = "libsndfile.so.1 lacks sf_open, sf_readf_float, sf_close or sf_strerror";
        dlclose(library);
        return false;
    }
    SoundInfo info{};
    void* file = open(path.c_str(), readMode, &info);
    if (file == nullptr) {
        error = path + ": " + describe(nullptr);
        dlclose(library);
        return false;
    }
    channels = info.channels;
    sampleRate_hz = info.samplerate;
    samples.clear();
    std::vector<float> chunk(4096 * static_cast<std::size_t>(channels > 0 ? channels : 1));
    for (;;) {
        const std::int64_t got = readFrames(file, chunk.data(), 4096);
        if (got <= 0)
            break;
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + got * channels);
    }
    close(file);
    dlclose(library);
    if (channels <= 0 || sampleRate_hz <= 0) {
        error = path + ": no audio";
        return false;
    }
    return true;
}

} // namespace zoztools
