#pragma once

#include <cstdint>

namespace platform {

// The public C interface of the audio-file library (libsndfile), as far as this program uses it,
// declared here so that neither the build nor the program needs the library: it is loaded at run
// time, and a machine without it runs everything but the features that read sound files.
namespace sndfile {

using Count = std::int64_t; // sf_count_t
using Handle = void*; // SNDFILE*

// SF_INFO
struct Info {
    Count frames = 0;
    int samplerate = 0;
    int channels = 0;
    int format = 0;
    int sections = 0;
    int seekable = 0;
};

// SF_VIRTUAL_IO: the file access the library calls back into, in its order.
struct VirtualIo {
    Count (*getFileLength)(void* userData);
    Count (*seek)(Count offset, int whence, void* userData);
    Count (*read)(void* destination, Count bytes, void* userData);
    Count (*write)(const void* source, Count bytes, void* userData);
    Count (*tell)(void* userData);
};

inline constexpr int modeRead = 0x10; // SFM_READ

} // namespace sndfile

// Every call into the audio-file library goes through this interface, so that a handle can be
// given another library (tests).
class LibsndFileLoader {
public:
    virtual ~LibsndFileLoader() = default;
    // sf_open; null when the library or the function is missing.
    virtual sndfile::Handle open(const char* path, int mode, sndfile::Info* info) = 0;
    // sf_open_virtual; null when the library is missing or incomplete.
    virtual sndfile::Handle openVirtual(const sndfile::VirtualIo* io, int mode, sndfile::Info* info, void* userData)
        = 0;
    // The calls below need a handle from open or openVirtual (strError also takes null: the text
    // of the last failed open), so the library is complete when they run.
    virtual int close(sndfile::Handle file) = 0; // 0 on success
    virtual const char* strError(sndfile::Handle file) = 0;
    virtual sndfile::Count seek(sndfile::Handle file, sndfile::Count frames, int whence) = 0; // -1 on error
    virtual sndfile::Count readfFloat(sndfile::Handle file, float* buffer, sndfile::Count frames) = 0;
    // True once a call has loaded the library with every function but sf_open; it loads nothing
    // itself.
    virtual bool isAvailable() = 0;
};

// Loads the library lazily, at the first call other than isAvailable. A load that finds no
// library is tried again at every later call, so a library installed while the program runs is
// found; a library that lacks one of the five functions the program needs stays loaded and
// unavailable until the loader is destroyed. The destructor unloads what it loaded (the system
// keeps the library in memory while another loader holds it).
//
// One loader belongs to one thread at a time; it takes no lock.
class LibsndFileLoaderImplementation final : public LibsndFileLoader {
public:
    static constexpr const char* defaultLibrary = "libsndfile.so.1";

    // `library` is the file name handed to dlopen (tests give another one).
    explicit LibsndFileLoaderImplementation(const char* library = defaultLibrary) noexcept;
    ~LibsndFileLoaderImplementation() override;
    LibsndFileLoaderImplementation(const LibsndFileLoaderImplementation&) = delete;
    LibsndFileLoaderImplementation& operator=(const LibsndFileLoaderImplementation&) = delete;

    sndfile::Handle open(const char* path, int mode, sndfile::Info* info) override;
    sndfile::Handle openVirtual(const sndfile::VirtualIo* io, int mode, sndfile::Info* info, void* userData) override;
    int close(sndfile::Handle file) override;
    const char* strError(sndfile::Handle file) override;
    sndfile::Count seek(sndfile::Handle file, sndfile::Count frames, int whence) override;
    sndfile::Count readfFloat(sndfile::Handle file, float* buffer, sndfile::Count frames) override;
    bool isAvailable() override { return available_; }

    // True while the library is loaded (complete or not).
    bool loaded() const noexcept { return library_ != nullptr; }

private:
    void load() noexcept;

    const char* const libraryName_;
    bool available_ = false;
    void* library_ = nullptr;
    sndfile::Handle (*sfOpen_)(const char*, int, sndfile::Info*) = nullptr;
    sndfile::Handle (*sfOpenVirtual_)(const sndfile::VirtualIo*, int, sndfile::Info*, void*) = nullptr;
    int (*sfClose_)(sndfile::Handle) = nullptr;
    const char* (*sfStrerror_)(sndfile::Handle) = nullptr;
    sndfile::Count (*sfSeek_)(sndfile::Handle, sndfile::Count, int) = nullptr;
    sndfile::Count (*sfReadfFloat_)(sndfile::Handle, float*, sndfile::Count) = nullptr;
};

} // namespace platform
