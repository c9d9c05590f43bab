#pragma once

#include "web/ReplyWriter.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The files the web server serves from memory and from disk:
// - the embedded web application ("store"): members looked up by exact, case-sensitive name, a
//   gzip member under name + ".gz" first (sent with "Content-Encoding: gzip"), else the plain
//   member; a ".web" folder that existed when the server was built replaces members file by file;
// - the built-in files of the classic pages under "/image/" and "/files/";
// - files of the "html" folder under "/html/".
// The tables hold views of data that outlives the server (arrays compiled into the program).
class WebFiles {
public:
    struct Folders {
        std::string html = "."; // "/html/<path>": relative to the working folder
        std::string webOverride = ".web"; // replaces store members when it is a folder at start
    };

    WebFiles();
    explicit WebFiles(Folders folders);

    void addStoreMember(std::string name, std::span<const std::uint8_t> bytes);
    void addBuiltin(std::string name, std::span<const std::uint8_t> bytes);

    // Content type by name ending (".html", ".js", ... ".woff2"), exact and case-sensitive, with at
    // least one character in front of the dot; no value for other names.
    static std::optional<std::string_view> contentTypeByEnding(std::string_view name) noexcept;
    // Content type of a built-in file: by its last letter (g, f, s, l), else by its ending.
    static std::optional<std::string_view> builtinContentType(std::string_view name) noexcept;

    // Serves a store member (or its ".web" replacement) with the given type; the fixed 404 when
    // there is none.
    void serveEmbeddedFile(ReplyWriter& reply, std::string_view name, std::string_view contentType) const;
    // Serves a built-in file with its head; the 404 status page for an unknown name.
    void serveBuiltin(ReplyWriter& reply, std::string_view name) const;
    // Serves a file of the html folder; 403 for a name without a known type or outside the folder,
    // the fixed 404 when it does not open.
    void serveHtmlFile(ReplyWriter& reply, std::string_view name) const;

    const Folders& folders() const noexcept { return folders_; }

    // The refusal of a request that a browser sent for another site's page.
    static constexpr std::string_view foreignRequestText = "Requests from other sites are not accepted";
    static constexpr std::string_view foreignRequestReply
        = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nRequests from other sites are "
          "not accepted";
    // The refusal of a control request from a browser that did not show it came from the
    // decoder's own pages, and of a request naming a host that is not this machine.
    static constexpr std::string_view unprovenRequestReply
        = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nChanges from a browser are "
          "accepted from the decoder's own pages only; scripts send the header X-Zozuzori-Control: 1";
    // The refusal of a request naming a host that is not this machine: names the refused name,
    // the setting where names are listed, and the address by which this client reached the server
    // ("address:port"), which works from where it stands. Only that address is named: a page whose
    // name was made to resolve here reads this reply, and learns no other address of the machine.
    static std::string unknownHostReply(std::string_view refusedName, std::string_view reachedAt);
    static constexpr std::string_view logsNeedLogInReply
        = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
          "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\nThe log files are shown to operators who are "
          "logged in with the right to see the settings: open \"Log files\" from a page of the web interface where "
          "you are logged in.";
    static constexpr std::string_view forbiddenReply
        = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";
    static constexpr std::string_view missingDiskFileReply = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; "
                                                             "charset=UTF-8\r\n\r\nRequested file not found inside "
                                                             "Zozuzori subdirectory!";
    static constexpr std::string_view missingStoreFileReply = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; "
                                                              "charset=UTF-8\r\n\r\nRequested file not found inside "
                                                              "Zozuzori binary!";

private:
    Folders folders_;
    bool webFolderPresent_ = false;
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> store_;
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> builtins_;
};
