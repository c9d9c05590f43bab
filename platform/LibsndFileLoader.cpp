/*
 * Opens the sound-file library at run time and forwards calls through function pointers looked up
 * by name. Each forwarding method calls load() first, which does nothing once the library is open,
 * and returns its own failure value when a needed function is missing. The destructor unloads the
 * library, so files opened through a loader must be closed before it goes.
 */
#include "platform/LibsndFileLoader.h"

#include <dlfcn.h>

namespace platform {

namespace {

// The target pointer's type decides the cast. A missing symbol stores null, which load() checks
// for the functions it requires.
template <typename Function> void find(void* library, const char* name, Function& function) noexcept
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
}

} // namespace

LibsndFileLoaderImplementation::LibsndFileLoaderImplementation(const char* library) noexcept
    : libraryName_(library)
{
}

LibsndFileLoaderImplementation::~LibsndFileLoaderImplementation()
{
    if (library_ != nullptr)
        ::dlclose(library_);
    library_ = nullptr;
}

void LibsndFileLoaderImplementation::load() noexcept
{
    if (library_ != nullptr)
        return;
    // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving references in libraries loaded afterwards.
    library_ = ::dlopen(libraryName_, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        available_ = false;
        return;
    }
    find(library_, "sf_open", sfOpen_);
    find(library_, "sf_open_virtual", sfOpenVirtual_);
    find(library_, "sf_close", sfClose_);
    find(library_, "sf_strerror", sfStrerror_);
    find(library_, "sf_seek", sfSeek_);
    find(library_, "sf_readf_float", sfReadfFloat_);
    // sf_open is not needed for the backup file, which is always opened through virtual I/O.
    available_ = sfOpenVirtual_ != nullptr && sfClose_ != nullptr && sfStrerror_ != nullptr && sfSeek_ != nullptr
        && sfReadfFloat_ != nullptr;
}

SNDFILE* LibsndFileLoaderImplementation::open(const char* path, int mode, SF_INFO* info)
{
    load();
    // sf_open needs its own check because available_ does not cover it.
    if (!available_ || sfOpen_ == nullptr)
        return nullptr;
    return sfOpen_(path, mode, info);
}

SNDFILE* LibsndFileLoaderImplementation::openVirtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* userData)
{
    load();
    if (!available_)
        return nullptr;
    return sfOpenVirtual_(io, mode, info, userData);
}

int LibsndFileLoaderImplementation::close(SNDFILE* file)
{
    load();
    return available_ ? sfClose_(file) : -1;
}

const char* LibsndFileLoaderImplementation::strError(SNDFILE* file)
{
    load();
    return available_ ? sfStrerror_(file) : "Libsndfile not available";
}

sf_count_t LibsndFileLoaderImplementation::seek(SNDFILE* file, sf_count_t frames, int whence)
{
    load();
    return available_ ? sfSeek_(file, frames, whence) : -1;
}

sf_count_t LibsndFileLoaderImplementation::readfFloat(SNDFILE* file, float* buffer, sf_count_t frames)
{
    load();
    return available_ ? sfReadfFloat_(file, buffer, frames) : 0;
}

} // namespace platform
