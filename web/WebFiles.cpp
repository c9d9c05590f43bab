/*
 * Answers file requests from two in-memory tables and two disk folders, and builds the refusal
 * page for an unknown host name. The tables are filled through the add methods and searched by the
 * const serve methods. Each serve method first finds its data, then sends a head with the content
 * type and after it the bytes, so a miss can still be answered with a complete error reply. Disk
 * files pass through sendFromDisk in small blocks, while table members go out in one call.
 */
#include "web/WebFiles.h"

#include "web/SafePath.h"
#include "web/ScriptText.h"

#include <array>
#include <filesystem>
#include <utility>

namespace {

struct Ending {
    std::string_view ending;
    std::string_view type;
};

// Tried in this order; ".woff" comes before ".woff2", which its own row still finds.
constexpr std::array<Ending, 15> endings{{
    {".html", "text/html; charset=UTF-8"},
    {".js", "application/javascript; charset=UTF-8"},
    {".less", "text/css; charset=UTF-8"},
    {".css", "text/css"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".woff", "application/font-woff"},
    {".ttf", "application/octet-stream"},
    {".eot", "application/vnd.ms-fontobject"},
    {".map", "application/x-navimap"},
    {".woff2", "application/font-woff2"},
}};

// Store names are cut to this many characters before the lookup.
constexpr std::size_t maxStoreName = 127;

// Copies the file in blocks of up to 1024 bytes, so its size never decides how much memory a
// request takes. The caller must have sent the head already.
void sendFromDisk(ReplyWriter& reply, SafePath::ReadOnlyFile& file)
{
    std::array<std::uint8_t, 1024> block{};
    for (;;) {
        const std::size_t n = file.read(block);
        // An empty read ends the loop, and so does a failed send, as reading on for a client that
        // is gone would only hold the worker.
        if (n == 0 || !reply.sendBytes(std::span(block.data(), n)))
            return;
    }
}

} // namespace

std::string WebFiles::unknownHostReply(std::string_view refusedName, std::string_view reachedAt)
{
    // Both texts are put into HTML, so they are escaped before they are joined to the page; the
    // address is used twice, as link target and as link text.
    const std::string name = ScriptText::escapeHtml(refusedName);
    const std::string address = "http://" + ScriptText::escapeHtml(reachedAt) + "/";
    std::string reply = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n"
                        "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n"
                        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Unknown host name</title></head>"
                        "<body><h1>Unknown host name</h1><p>This decoder does not answer to the name <b>\"";
    reply += name;
    reply += "\"</b>. It answers to its own addresses, localhost, its host name and the names listed in the "
             "setting <b>\"Host names\"</b> on its <b>\"Web interface\"</b> page; a name that merely leads here "
             "is refused, so that no other site can pass itself off as the decoder.</p><p>From here the decoder "
             "answers at <a href=\"";
    reply += address + "\">" + address;
    reply += "</a>. To use the name \"" + name + "\", add it to \"Host names\" there.</p></body></html>";
    return reply;
}

WebFiles::WebFiles()
    : WebFiles(Folders{})
{
}

WebFiles::WebFiles(Folders folders)
    : folders_(std::move(folders))
{
    std::error_code error;
    // The error_code form does not throw when the folder cannot be examined; such a folder counts
    // as absent. The result is kept, so a folder created later has no effect on this object.
    webFolderPresent_ = std::filesystem::is_directory(folders_.webOverride, error) && !error;
}

void WebFiles::addStoreMember(std::string name, std::span<const std::uint8_t> bytes)
{
    // Adding a name again replaces its earlier entry. Only the view is stored, so the bytes must
    // stay valid as long as this object serves them.
    store_[std::move(name)] = bytes;
}

void WebFiles::addBuiltin(std::string name, std::span<const std::uint8_t> bytes)
{
    builtins_[std::move(name)] = bytes;
}

std::optional<std::string_view> WebFiles::contentTypeByEnding(std::string_view name) noexcept
{
    for (const auto& e : endings) {
        // The strict size comparison refuses a bare ".html", while "a.html" passes. ends_with also
        // keeps ".woff" from matching "x.woff2".
        if (name.size() > e.ending.size() && name.ends_with(e.ending))
            return e.type;
    }
    return std::nullopt;
}

std::optional<std::string_view> WebFiles::builtinContentType(std::string_view name) noexcept
{
    if (name.empty())
        return std::nullopt;
    // The last letter decides first; the ending table is asked only for other letters, so
    // "favicon.ico" gets its type there.
    switch (name.back()) {
    case 'g': return "image/png";
    case 'f': return "image/gif";
    case 's': return "application/javascript; charset=UTF-8";
    case 'l': return "text/html; charset=UTF-8";
    default: return contentTypeByEnding(name);
    }
}

void WebFiles::serveEmbeddedFile(ReplyWriter& reply, std::string_view name, std::string_view contentType) const
{
    // The cut applies to the folder lookup as well as to the table; the content type was chosen by
    // the caller and is not affected.
    name = name.substr(0, std::min(name.size(), maxStoreName));
    if (webFolderPresent_) {
        // A file that does not open here is no error: the search goes on with the members in
        // memory.
        if (auto file = SafePath::openInside(folders_.webOverride, name)) {
            reply.sendHeader(contentType, ReplyWriter::CacheForm::oneHour);
            sendFromDisk(reply, *file);
            return;
        }
    }
    std::string packed(name);
    packed += ".gz";
    // The third argument of sendHeader marks the body as gzip; without it the browser would take
    // the packed bytes for the content itself.
    if (const auto it = store_.find(packed); it != store_.end()) {
        reply.sendHeader(contentType, ReplyWriter::CacheForm::oneHour, true);
        reply.sendBytes(it->second);
        return;
    }
    if (const auto it = store_.find(name); it != store_.end()) {
        reply.sendHeader(contentType, ReplyWriter::CacheForm::oneHour);
        reply.sendBytes(it->second);
        return;
    }
    reply.sendString(missingStoreFileReply);
}

void WebFiles::serveBuiltin(ReplyWriter& reply, std::string_view name) const
{
    const auto it = builtins_.find(name);
    const auto type = builtinContentType(name);
    if (it == builtins_.end()) {
        reply.sendStatusPage(404, "NOT FOUND", "Page not found");
        return;
    }
    // A known name with no recognised type is still served, as plain binary data.
    reply.sendHeader(type.value_or("application/octet-stream"), ReplyWriter::CacheForm::oneHour);
    reply.sendBytes(it->second);
}

void WebFiles::serveHtmlFile(ReplyWriter& reply, std::string_view name) const
{
    const auto type = contentTypeByEnding(name);
    // Checked before the disk is touched, so a refused name gets the same 403 whether or not such
    // a file exists.
    if (!type || !SafePath::isAcceptableName(name)) {
        reply.sendString(forbiddenReply);
        return;
    }
    // Opened before the head is sent, because after a 200 head the 404 reply could no longer
    // follow.
    auto file = SafePath::openInside(folders_.html, name);
    if (!file) {
        reply.sendString(missingDiskFileReply);
        return;
    }
    reply.sendHeader(*type, ReplyWriter::CacheForm::oneHour);
    sendFromDisk(reply, *file);
}
