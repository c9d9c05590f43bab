/*
 * Runs the loader against the installed library, a path where the library only appears halfway
 * through, and a library that lacks needed functions. The `io` callbacks let the library read a
 * test file through a FILE* that the test opened and closes itself. The loader tries to load when
 * an operation is called, not when it is constructed, while isAvailable() and loaded() only report
 * how that went. The two can differ: an incomplete library is loaded but not available.
 */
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

// Plain FILE* virtual I/O, enough to open a file through sf_open_virtual here.
sf_count_t length(void* f)
{
    // The length is found by going to the end, so the old position is put back; the library's next
    // read would otherwise start at the end.
    auto* file = static_cast<std::FILE*>(f);
    const long here = std::ftell(file);
    std::fseek(file, 0, SEEK_END);
    const long end = std::ftell(file);
    std::fseek(file, here, SEEK_SET);
    return end;
}
sf_count_t seek(sf_count_t offset, int whence, void* f)
{
    auto* file = static_cast<std::FILE*>(f);
    // fseek() returns only success or failure, while the library expects the new position, hence
    // the ftell().
    return std::fseek(file, static_cast<long>(offset), whence) == 0 ? std::ftell(file) : -1;
}
sf_count_t read(void* to, sf_count_t n, void* f)
{
    // With an item size of 1 fread() returns a number of bytes, which is what the library counts
    // in.
    return static_cast<sf_count_t>(std::fread(to, 1, static_cast<std::size_t>(n), static_cast<std::FILE*>(f)));
}
sf_count_t write(const void*, sf_count_t, void*)
{
    // The tests only open files for reading; 0 says that nothing was written.
    return 0;
}
sf_count_t tell(void* f)
{
    return std::ftell(static_cast<std::FILE*>(f));
}
// The order is fixed by SF_VIRTUAL_IO: length, seek, read, write, tell.
SF_VIRTUAL_IO io{length, seek, read, write, tell};

std::string realLibraryPath()
{
    void* handle = ::dlopen(LibsndFileLoaderImplementation::defaultLibrary, RTLD_NOW);
    if (handle == nullptr)
        return {};
    Dl_info info{};
    std::string path;
    // dladdr() tells which file sf_open was loaded from. The name is copied before dlclose(), as
    // it may vanish with the library; the result stays empty when the library is not there.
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
    SF_INFO info{};
    SNDFILE* handle = loader.openVirtual(&io, SFM_READ, &info, file);
    ASSERT_NE(handle, nullptr) << loader.strError(nullptr);
    EXPECT_TRUE(loader.isAvailable());
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 192'000);
    EXPECT_EQ(info.frames, 5);

    float got[8] = {};
    // The file is mono, so a frame is one float and the 8 frames asked for fit into `got`; the 5
    // returned are all there are.
    EXPECT_EQ(loader.readfFloat(handle, got, 8), 5);
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(got[i], samples[i]);
    // From frame 3 on only 1.0 and -1.0 are left, so the next read gives 2 frames.
    EXPECT_EQ(loader.seek(handle, 3, SEEK_SET), 3);
    EXPECT_EQ(loader.readfFloat(handle, got, 8), 2);
    EXPECT_EQ(got[0], 1.0f);
    // The handle is closed before the FILE* its callbacks work on.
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
    SF_INFO info{};
    // Without a library no callback runs, so `file` is still at its start for the later attempt.
    EXPECT_EQ(loader.openVirtual(&io, SFM_READ, &info, file), nullptr);
    EXPECT_EQ(loader.open((folder / "a.wav").c_str(), SFM_READ, &info), nullptr);
    EXPECT_FALSE(loader.isAvailable());
    EXPECT_FALSE(loader.loaded());
    // Calls that need a handle never reach a missing function.
    EXPECT_EQ(loader.readfFloat(nullptr, nullptr, 1), 0);
    EXPECT_EQ(loader.seek(nullptr, 0, SEEK_SET), -1);

    // From here on the same loader object finds the real library under the path it was given, with
    // no reset in between.
    std::filesystem::create_symlink(real, place);
    SNDFILE* handle = loader.openVirtual(&io, SFM_READ, &info, file);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(loader.isAvailable());
    EXPECT_EQ(info.frames, 10);
    loader.close(handle);
    std::fclose(file);
}

TEST(LibsndFileLoader, ALibraryWithoutTheNeededFunctionsStaysLoadedAndUnavailable)
{
    LibsndFileLoaderImplementation loader(ZOZ_INCOMPLETE_SNDFILE);
    SF_INFO info{};
    // The null file is never used, because the call is refused before any callback could run.
    EXPECT_EQ(loader.openVirtual(&io, SFM_READ, &info, nullptr), nullptr);
    EXPECT_TRUE(loader.loaded());
    EXPECT_FALSE(loader.isAvailable());
    // sf_open exists, but an incomplete library is never used at all.
    EXPECT_EQ(loader.open("/nonexistent", SFM_READ, &info), nullptr);
    EXPECT_FALSE(loader.isAvailable());
    EXPECT_EQ(loader.close(nullptr), -1);
}

} // namespace
