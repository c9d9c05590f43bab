// Fuzzes the binary control API on a small page tree with a row of every kind: the group parser,
// the record writer and every class's word reader behind it, on whatever a request may carry.
// Besides crashes and sanitizer reports it checks the framing of the reply: whole records, each
// with its stated length and its end mark.
#include "tests/web/ControlRig.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

webtest::ControlRig& rig()
{
    static webtest::ControlRig instance;
    static bool quiet = [] {
        instance.app->updateApi().reportStream = std::fopen("/dev/null", "w");
        return instance.app->updateApi().reportStream != nullptr;
    }();
    (void)quiet;
    return instance;
}

const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    webtest::ControlRig& r = rig();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool ownSession = size > 0 && data[0] == '!';
    const std::string path = ownSession ? "/update" + text.substr(1) : "/update-1/" + text;
    // One connection for every input: a reply writer's buffer is large, and allocating it per input
    // would cost more than the request.
    static webtest::FakeConnection connection(false);
    static ReplyWriter writer(connection, false);
    connection.raw.clear();
    writer.resetForRequest();
    WebRequest request;
    request.path = path;
    r.app->serve(ApplicationRoute::update, request, writer, *r.sessions);
    const std::string& reply = connection.raw;
    if (!ownSession) {
        if (!reply.starts_with(header))
            std::abort();
        const auto words = webtest::wordsOf(std::string_view(reply).substr(header.size()));
        std::size_t at = 0;
        while (at < words.size()) {
            if (at + 6 > words.size())
                std::abort();
            const std::size_t length = words[at + 1] | (static_cast<std::size_t>(words[at + 2]) << 16);
            at += 6 + length;
            if (at >= words.size() || words[at] != 9999)
                std::abort();
            ++at;
        }
    }
    if (size % 7 == 0) {
        static webtest::FakeConnection channel(true);
        static ReplyWriter framed(channel, true);
        channel.frames.clear();
        framed.resetForRequest();
        request.webSocket = true;
        r.app->serve(ApplicationRoute::update, request, framed, *r.sessions);
    }
    r.presses.clear();
    r.host.popups.clear();
    return 0;
}
