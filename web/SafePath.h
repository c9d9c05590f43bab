#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// File names taken from URLs ("/html/<path>", "/log/<name>", the ".web" folder) may only name
// files inside their folder. A name is refused outright when it is absolute, holds a ".."
// component, a backslash, a NUL, a colon or a percent sign (the server never decodes names, so an
// encoded step is refused rather than taken literally); a name that passes is opened and kept only
// when it is a regular file whose real location, symbolic links resolved, lies inside the
// folder's real location.
namespace SafePath {

bool isAcceptableName(std::string_view name) noexcept;

// An open regular file, closed when the object goes.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    explicit ReadOnlyFile(int fd) noexcept
        : fd_(fd)
    {
    }
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept
        : fd_(other.fd_)
    {
        other.fd_ = -1;
    }
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool isOpen() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // Reads up to buffer.size() bytes; 0 at the end of the file or on an error.
    std::size_t read(std::span<std::uint8_t> buffer) noexcept;

private:
    int fd_ = -1;
};

// Opens folder/name when the name is acceptable and the file lies inside the folder.
std::optional<ReadOnlyFile> openInside(const std::string& folder, std::string_view name);

} // namespace SafePath
