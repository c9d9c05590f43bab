#pragma once

// The library's own declarations, for their types only: the program does not link the library but
// loads it at run time, and a machine without it runs everything but the features that read sound
// files.
#include <sndfile.h>

namespace platform {

// Every call into the audio-file library goes through this interface, so that a handle can be
// given another library (tests).
class LibsndFileLoader {
public:
    virtual ~LibsndFileLoader() = default;
    // sf_open; null when the library or the function is missing.
    virtual SNDFILE* open(const char* path, int mode, SF_INFO* info) = 0;
    // sf_open_virtual; null when the library is missing or incomplete.
    virtual SNDFILE* openVirtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* userData) = 0;
    // The calls below need a handle from open or openVirtual (strError also takes null: the text
    // of the last failed open), so the library is complete when they run.
    virtual int close(SNDFILE* file) = 0; // 0 on success
    virtual const char* strError(SNDFILE* file) = 0;
    virtual sf_count_t seek(SNDFILE* file, sf_count_t frames, int whence) = 0; // -1 on error
    virtual sf_count_t readfFloat(SNDFILE* file, float* buffer, sf_count_t frames) = 0;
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

    SNDFILE* open(const char* path, int mode, SF_INFO* info) override;
    SNDFILE* openVirtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* userData) override;
    int close(SNDFILE* file) override;
    const char* strError(SNDFILE* file) override;
    sf_count_t seek(SNDFILE* file, sf_count_t frames, int whence) override;
    sf_count_t readfFloat(SNDFILE* file, float* buffer, sf_count_t frames) override;
    bool isAvailable() override { return available_; }

    // True while the library is loaded (complete or not).
    bool loaded() const noexcept { return library_ != nullptr; }

private:
    void load() noexcept;

    const char* const libraryName_;
    bool available_ = false;
    void* library_ = nullptr;
    // Typed after the declarations, which are never called directly (that would link the library).
    decltype(&::sf_open) sfOpen_ = nullptr;
    decltype(&::sf_open_virtual) sfOpenVirtual_ = nullptr;
    decltype(&::sf_close) sfClose_ = nullptr;
    decltype(&::sf_strerror) sfStrerror_ = nullptr;
    decltype(&::sf_seek) sfSeek_ = nullptr;
    decltype(&::sf_readf_float) sfReadfFloat_ = nullptr;
};

} // namespace platform
