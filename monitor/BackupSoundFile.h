#pragma once

#include "platform/LibsndFileLoader.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

// What identifies the content of a file on disk: a file replaced (a new file moved over the old
// one) or rewritten in place differs in at least one of these.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = -1; // bytes; -1: no file
    std::int64_t modified_ns = 0; // modification time

    bool operator==(const FileIdentity&) const = default;

    // The identity of the file at `path`; size -1 when there is none.
    static FileIdentity ofPath(const std::string& path) noexcept;
};

// The handle of one open backup file: a buffered file stream that the program opens itself and
// the audio-file library's handle reading it through virtual I/O, with a loader of its own. Used
// by one thread; destroying it closes the file and unloads the library if its loader loaded it.
class BackupSoundFile {
public:
    // `loader` null: the library at its usual name.
    explicit BackupSoundFile(std::unique_ptr<platform::LibsndFileLoader> loader = nullptr);
    ~BackupSoundFile();
    BackupSoundFile(const BackupSoundFile&) = delete;
    BackupSoundFile& operator=(const BackupSoundFile&) = delete;

    // Opens `path` ("rb") and the library's handle on it. True when the library opened the file;
    // otherwise errorText() says why. A stream opened without a library handle stays open until
    // close().
    bool open(const std::string& path);

    // Closes the library's handle, then the stream; channels and rate become 0. True when nothing
    // was open or the library closed without error.
    bool close();

    bool isOpen() const noexcept { return sndFile != nullptr; }

    // Why the last open, read, seek or close failed: the system's text for a failed stream open
    // (at most 255 characters, without trailing line ends), else "Libsndfile not available" while
    // the library is missing or incomplete, else the library's own text. Valid until the next
    // call on this handle.
    const char* errorText();

    // The virtual I/O callbacks over a FILE* given as user data. Without a stream they return 0
    // (-1 for a seek).
    static sf_count_t vioGetFileLength(void* userData);
    static sf_count_t vioSeek(sf_count_t offset, int whence, void* userData);
    static sf_count_t vioRead(void* destination, sf_count_t bytes, void* userData);
    static sf_count_t vioWrite(const void* source, sf_count_t bytes, void* userData);
    static sf_count_t vioTell(void* userData);

    std::FILE* file = nullptr;
    SNDFILE* sndFile = nullptr;
    std::unique_ptr<platform::LibsndFileLoader> loader;
    int channels = 0;
    int sampleRate = 0; // Hz
    std::int64_t frames = 0; // as the library counted them at the open
    int osError = 0; // errno of a failed stream open; 0 otherwise
    SF_VIRTUAL_IO virtualIo;

private:
    char text_[256] = {};
};
