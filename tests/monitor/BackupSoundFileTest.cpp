/*
 * Checks how BackupSoundFile reports failed and successful opens, and how its static virtual I/O
 * callbacks behave on a plain C stream. The first test swaps in a library loader that cannot load,
 * so the causes of failure can be told apart. The second calls the callbacks directly, without
 * opening a sound file, and its steps share one stream position.
 */
#include "monitor/BackupSoundFile.h"

#include "tests/support/TemporaryFolder.h"
#include "tests/support/WavWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<platform::LibsndFileLoader> absentLibrary()
{
    // The name must match no installed library, or the two cases that use this loader would no
    // longer fail for want of one.
    return std::make_unique<platform::LibsndFileLoaderImplementation>("libsndfile-absent.so.9");
}

// Why an open failed, in order: the system's reason for the file, else a missing library, else
// the library's own reason.
TEST(BackupSoundFile, TheErrorTextNamesTheFirstReasonInItsOrder)
{
    zoztest::TemporaryFolder folder;
    const std::string good = folder / "good.wav";
    zoztest::WavWriter{}.write(good, std::vector<float>(100, 0.1f));
    zoztest::WavWriter::writeBytes(folder / "text.wav", std::vector<std::uint8_t>(500, 'x'));

    BackupSoundFile missingBoth(absentLibrary());
    EXPECT_FALSE(missingBoth.open(folder / "none.wav"));
    EXPECT_STREQ(missingBoth.errorText(), "No such file or directory"); // the file's reason wins

    BackupSoundFile noLibrary(absentLibrary());
    EXPECT_FALSE(noLibrary.open(good));
    EXPECT_STREQ(noLibrary.errorText(), "Libsndfile not available");

    // This case needs a real libsndfile: without one the text would be the missing-library
    // message, which the last check rules out.
    BackupSoundFile notSound;
    EXPECT_FALSE(notSound.open(folder / "text.wav"));
    EXPECT_GT(std::string(notSound.errorText()).size(), 0u);
    EXPECT_EQ(std::string(notSound.errorText()).find("Libsndfile"), std::string::npos);

    BackupSoundFile file;
    ASSERT_TRUE(file.open(good));
    EXPECT_EQ(file.channels, 1);
    EXPECT_EQ(file.sampleRate, 192'000);
    EXPECT_EQ(file.frames, 100);
    EXPECT_TRUE(file.close());
    EXPECT_EQ(file.channels, 0);
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(file.close()); // nothing open: fine
}

TEST(BackupSoundFile, TheVirtualIoKeepsThePositionWhenAskedForTheLength)
{
    zoztest::TemporaryFolder folder;
    const std::string path = folder / "bytes";
    zoztest::WavWriter::writeBytes(path, std::vector<std::uint8_t>(1'000, 7));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(BackupSoundFile::vioSeek(123, SEEK_SET, f), 123);
    // Measuring must not move the stream: a decoder would otherwise resume at byte 1,000 instead
    // of 123.
    EXPECT_EQ(BackupSoundFile::vioGetFileLength(f), 1'000);
    EXPECT_EQ(BackupSoundFile::vioTell(f), 123);
    EXPECT_EQ(BackupSoundFile::vioSeek(-1, SEEK_SET, f), -1); // before the start
    // Starts as zeros, so a 7 in the last element proves that the tenth byte was really read.
    std::uint8_t buffer[10] = {};
    EXPECT_EQ(BackupSoundFile::vioRead(buffer, 10, f), 10);
    EXPECT_EQ(buffer[9], 7);
    EXPECT_EQ(BackupSoundFile::vioWrite(buffer, 10, f), 0); // opened for reading only
    std::fclose(f);
    // Without a stream nothing is touched.
    EXPECT_EQ(BackupSoundFile::vioGetFileLength(nullptr), 0);
    // Failure is -1 here because 0 would look like a successful seek to the start.
    EXPECT_EQ(BackupSoundFile::vioSeek(0, SEEK_SET, nullptr), -1);
    EXPECT_EQ(BackupSoundFile::vioRead(buffer, 10, nullptr), 0);
    EXPECT_EQ(BackupSoundFile::vioTell(nullptr), 0);
}

} // namespace
