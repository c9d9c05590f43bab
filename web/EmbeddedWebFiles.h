#pragma once

#include <cstdint>
#include <span>
#include <string_view>

class WebFiles;

// The web interface's files built into the program: the embedded web application (store members,
// gzip files served compressed) and the classic pages' built-in images and scripts. Defined in a
// source generated at build time from web/app/ and web/classic/ (web/build/EmbedFiles.cpp).
struct EmbeddedWebFile {
    bool store; // a store member (under "/", "/modern/"), else a built-in file ("/image/", "/files/")
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

// Hands every file to the server's tables.
void addEmbeddedWebFiles(WebFiles& files);
