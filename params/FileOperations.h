#pragma once

#include <string>
#include <string_view>

// The file-system steps of an atomic settings save, one call each, so that a test can fail or
// cut off any of them. Every operation reports success; on failure errorText() tells why.
class FileOperations {
public:
    enum class Kind { missing, file, folder };

    virtual ~FileOperations() = default;

    virtual Kind kind(const std::string& path) = 0;
    // Creates the file anew for writing, readable and writable by its owner only (a settings file
    // holds the account digests, which log in as they are, and the stream key): whatever the name
    // held before (a file left by a crash, a planted link) is removed first, a link never
    // followed. -1 on failure.
    virtual int openForWriting(const std::string& path) = 0;
    // Makes an existing file readable and writable by its owner only (a file written by an older
    // version may be readable by everyone).
    virtual bool restrictToOwner(const std::string& /*path*/) { return true; }
    // Writes all of data (retrying short writes).
    virtual bool writeAll(int fd, std::string_view data) = 0;
    // Flushes the file's data to the disk.
    virtual bool sync(int fd) = 0;
    virtual bool close(int fd) = 0;
    // Removes a file; a file that does not exist counts as removed.
    virtual bool remove(const std::string& path) = 0;
    // Renames, replacing a file of the new name.
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    // Makes the folder's entries (the renames in it) durable.
    virtual bool syncFolder(const std::string& folder) = 0;
    // The reason of the last failure.
    virtual std::string errorText() const = 0;
};
