#pragma once

#include "params/FileOperations.h"

// The file operations on the real file system (POSIX calls).
class SystemFileOperations : public FileOperations {
public:
    // One shared instance; the object holds only the last error number, per thread.
    static SystemFileOperations& instance();

    Kind kind(const std::string& path) override;
    int openForWriting(const std::string& path) override;
    bool restrictToOwner(const std::string& path) override;
    bool writeAll(int fd, std::string_view data) override;
    bool sync(int fd) override;
    bool close(int fd) override;
    bool remove(const std::string& path) override;
    bool rename(const std::string& from, const std::string& to) override;
    bool syncFolder(const std::string& folder) override;
    std::string errorText() const override;
};
