/*
 * Lets the audio library read a backup file through a stdio stream the program opened itself, and
 * reports how the file looks on disk. Opening first makes the stream, then hands it to the library
 * as user data, so each callback gets the same FILE* back and shares its one read position. Which
 * step failed is kept in osError and sndFile, and the error text is chosen from them.
 */
#include "monitor/BackupSoundFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

FileIdentity identityOf(const struct stat& s) noexcept
{
    FileIdentity id;
    id.device = s.st_dev;
    id.inode = s.st_ino;
    id.size = static_cast<std::int64_t>(s.st_size);
    // Seconds are widened to 64 bits before scaling: 5 s and 20 ns give 5,000,000,020.
    id.modified_ns = static_cast<std::int64_t>(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec;
    return id;
}

std::FILE* stream(void* userData) noexcept
{
    return static_cast<std::FILE*>(userData);
}

} // namespace

// An empty path and a failing stat both give the default identity, so two missing files compare
// equal.
FileIdentity FileIdentity::ofPath(const std::string& path) noexcept
{
    struct stat s { };
    if (path.empty() || ::stat(path.c_str(), &s) != 0)
        return {};
    return identityOf(s);
}

// The callbacks must stand in the order of SF_VIRTUAL_IO's fields: length, seek, read, write,
// tell.
BackupSoundFile::BackupSoundFile(std::unique_ptr<platform::LibsndFileLoader> fileLoader)
    : loader(fileLoader ? std::move(fileLoader) : std::make_unique<platform::LibsndFileLoaderImplementation>())
    , virtualIo{vioGetFileLength, vioSeek, vioRead, vioWrite, vioTell}
{
}

BackupSoundFile::~BackupSoundFile()
{
    close();
}

bool BackupSoundFile::open(const std::string& path)
{
    if (file != nullptr)
        close();
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Never stored as 0, because errorText() takes 0 to mean that the stream did open.
        osError = errno != 0 ? errno : ENOENT;
        return false;
    }
    osError = 0;
    SF_INFO info{};
    sndFile = loader->openVirtual(&virtualIo, SFM_READ, &info, file);
    if (sndFile == nullptr)
        return false;
    channels = info.channels;
    sampleRate = info.samplerate;
    frames = info.frames;
    return true;
}

bool BackupSoundFile::close()
{
    bool ok = true;
    // The library's handle goes first, since closing it may still call back into the stream. Both
    // pointers are then cleared, which makes a second close harmless.
    if (sndFile != nullptr) {
        ok = loader->close(sndFile) == 0;
        sndFile = nullptr;
    }
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    channels = 0;
    sampleRate = 0;
    frames = 0;
    return ok;
}

const char* BackupSoundFile::errorText()
{
    if (osError != 0) {
        // GNU strerror_r: returns the text, which may or may not be in the buffer.
        const char* message = ::strerror_r(osError, text_, sizeof text_);
        if (message != text_) {
            std::strncpy(text_, message != nullptr ? message : "Unknown error", sizeof text_ - 1);
        }
        text_[sizeof text_ - 1] = '\0';
        std::size_t n = std::strlen(text_);
        while (n > 0 && (text_[n - 1] == '\r' || text_[n - 1] == '\n'))
            text_[--n] = '\0';
        return text_;
    }
    if (!loader->isAvailable())
        return "Libsndfile not available";
    // After a failed open sndFile is null, so the library is asked without a handle.
    const char* message = loader->strError(sndFile);
    return message != nullptr ? message : "";
}

sf_count_t BackupSoundFile::vioGetFileLength(void* userData)
{
    std::FILE* f = stream(userData);
    if (f == nullptr)
        return 0;
    // The position is put back after measuring, as the library's next read continues from it.
    const off_t here = ::ftello(f);
    if (::fseeko(f, 0, SEEK_END) != 0)
        return here;
    const off_t length = ::ftello(f);
    ::fseeko(f, here, SEEK_SET);
    return length;
}

sf_count_t BackupSoundFile::vioSeek(sf_count_t offset, int whence, void* userData)
{
    std::FILE* f = stream(userData);
    if (f == nullptr || ::fseeko(f, static_cast<off_t>(offset), whence) != 0)
        return -1;
    // fseeko only reports success, while the library expects the resulting offset.
    return ::ftello(f);
}

sf_count_t BackupSoundFile::vioRead(void* destination, sf_count_t bytes, void* userData)
{
    std::FILE* f = stream(userData);
    if (f == nullptr || bytes <= 0)
        return 0;
    // With an item size of 1 the result counts bytes: 10 left of 1,024 requested returns 10.
    return static_cast<sf_count_t>(std::fread(destination, 1, static_cast<std::size_t>(bytes), f));
}

sf_count_t BackupSoundFile::vioWrite(const void* source, sf_count_t bytes, void* userData)
{
    std::FILE* f = stream(userData);
    if (f == nullptr || bytes <= 0)
        return 0;
    return static_cast<sf_count_t>(std::fwrite(source, 1, static_cast<std::size_t>(bytes), f));
}

sf_count_t BackupSoundFile::vioTell(void* userData)
{
    std::FILE* f = stream(userData);
    return f == nullptr ? 0 : ::ftello(f);
}
