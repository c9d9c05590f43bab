#include "platform/LibsndFileLoader.h"

#include "tests/support/TemporaryFolder.h"
#include "tests/support/WavWriter.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::LibsndFileLoaderImplementation;
namespace sndfile = platform::sndfile;

// Plain FILE* virtual I/O, enough to open a file through sf_open_virtual here.
sndfile::Count length(void* f)
{
    auto* file = static_cast<std::FILE*>(f);
    const long here = std::ftell(file);
    std::fseek(file, 0, SEEK_END);
    const long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return end;
}
sndfile::Count seek(sndfile::Count offset, int whence, void* f)
{
    auto* file = static_cast<std::FILE*>(f);
    return std::fseek(file, static_cast<long>(offset), whence) == 0 ? std::ftell(file) : -1;
}
sndfile::Count read(void* to, sndfile::Count n, void* f)
{
    return static_cast<sndfile::Count>(std::fread(to, 1, static_cast<std::size_t>(n), static_cast<std::FILE*>(f)));
}
sndfile::Count write(const void*, sndfile::Count, void*)
{
    return 0;
}
sndfile::Count tell(void* f)
{
    return std::ftell(static_cast<std::FILE*>(f));
}
const sndfile::VirtualIo io{length, seek, read, write, tell};

std::string realLibraryPath()
{
    void* handle = ::dlopen(LibsndFileLoaderImplementation::defaultLibrary, RTLD_NOW);
    if (handle == nullptr)
        return {};
    Dl_info info{};
    std::string path;
    if (void* symbol = ::dlsym(handle, "sf_open"); symbol != nullptr && ::dladdr(symbol, &info) != 0)
        path = info.dli_fname;
    ::dlclose(handle);
    return path;
}

TEST(LibsndFileLoader, ReadsAFileThroughVirtualIoAndAnswersAvailableOnlyAfterAFirstCall)
{
    zoztest::TemporaryFolder folder;
    const std::vector<float> samples{0.5f, -0.25f, 0.125f, 1.0f, -1.0f};
    zoztest::WavWriter{}.write(folder / "a.wav", samples);

    LibsndFileLoaderImplementation loader;
    // isAvailable loads nothing: false until another operation ran.
    EXPECT_FALSE(loader.isAvailable());
    EXPECT_FALSE(loader.loaded());

    std::FILE* file = std::fopen((folder / "a.wav").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    sndfile::Info info{};
    void* handle = loader.openVirtual(&io, sndfile::modeRead, &info, file);
    ASSERT_NE(handle, nullptr) << loader.strError(nullptr);
    EXPECT_TRUE(loader.isAvailable());
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 192'000);
    EXPECT_EQ(info.frames, 5);

    float got[8] = {};
    EXPECT_EQ(loader.readfFloat(handle, got, 8), 5);
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(got[i], samples[i]);
    EXPECT_EQ(loader.seek(handle, 3, SEEK_SET), 3);
    EXPECT_EQ(loader.readfFloat(handle, got, 8), 2);
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(loader.close(handle), 0);
    std::fclose(file);
}

TEST(LibsndFileLoader, AMissingLibraryIsTriedAgainAtEveryCallAndFoundOnceInstalled)
{
    const std::string real = realLibraryPath();
    if (real.empty())
        GTEST_SKIP() << "the audio-file library is not installed";
    zoztest::TemporaryFolder folder;
    const std::string place = folder / "libsndfile-late.so";
    zoztest::WavWriter{}.write(folder / "a.wav", std::vector<float>(10, 0.1f));

    LibsndFileLoaderImplementation loader(place.c_str());
    std::FILE* file = std::fopen((folder / "a.wav").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    sndfile::Info info{};
    EXPECT_EQ(loader.openVirtual(&io, sndfile::modeRead, &info, file), nullptr);
    EXPECT_EQ(loader.open((folder / "a.wav").c_str(), sndfile::modeRead, &info), nullptr);
    EXPECT_FALSE(loader.isAvailable());
    EXPECT_FALSE(loader.loaded());
    // Calls that need a handle never reach a missing function.
    EXPECT_EQ(loader.readfFloat(nullptr, nullptr, 1), 0);
    EXPECT_EQ(loader.seek(nullptr, 0, SEEK_SET), -1);

    std::filesystem::create_symlink(real, place);
    void* handle = loader.openVirtual(&io, sndfile::modeRead, &info, file);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(loader.isAvailable());
    EXPECT_EQ(info.frames, 10);
    loader.close(handle);
    std::fclose(file);
}

TEST(LibsndFileLoader, ALibraryWithoutTheNeededFunctionsStaysLoadedAndUnavailable)
{
    LibsndFileLoaderImplementation loader(ZOZ_INCOMPLETE_SNDFILE);
    sndfile::Info info{};
    EXPECT_EQ(loader.openVirtual(&io, sndfile::modeRead, &info, nullptr), nullptr);
    EXPECT_TRUE(loader.loaded());
    EXPECT_FALSE(loader.isAvailable());
    // sf_open exists, but an incomplete library is never used at all.
    EXPECT_EQ(loader.open("/nonexistent", sndfile::modeRead, &info), nullptr);
    EXPECT_FALSE(loader.isAvailable());
    EXPECT_EQ(loader.close(nullptr), -1);
}

} // namespace
