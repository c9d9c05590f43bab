#include "platform/LibsndFileLoader.h"

#include <dlfcn.h>

namespace platform {

namespace {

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

sndfile::Handle LibsndFileLoaderImplementation::open(const char* path, int mode, sndfile::Info* info)
{
    load();
    if (!available_ || sfOpen_ == nullptr)
        return nullptr;
    return sfOpen_(path, mode, info);
}

sndfile::Handle LibsndFileLoaderImplementation::openVirtual(
    const sndfile::VirtualIo* io, int mode, sndfile::Info* info, void* userData)
{
    load();
    if (!available_)
        return nullptr;
    return sfOpenVirtual_(io, mode, info, userData);
}

int LibsndFileLoaderImplementation::close(sndfile::Handle file)
{
    load();
    return available_ ? sfClose_(file) : -1;
}

const char* LibsndFileLoaderImplementation::strError(sndfile::Handle file)
{
    load();
    return available_ ? sfStrerror_(file) : "Libsndfile not available";
}

sndfile::Count LibsndFileLoaderImplementation::seek(sndfile::Handle file, sndfile::Count frames, int whence)
{
    load();
    return available_ ? sfSeek_(file, frames, whence) : -1;
}

sndfile::Count LibsndFileLoaderImplementation::readfFloat(sndfile::Handle file, float* buffer, sndfile::Count frames)
{
    load();
    return available_ ? sfReadfFloat_(file, buffer, frames) : 0;
}

} // namespace platform
