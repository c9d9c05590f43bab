// Fuzzes the JSON control API on a small page tree with a row of every kind: the URL decoding,
// the parser and its errors, the number readers and the setters, on whatever a request may carry.
// Besides crashes and sanitizer reports it checks that every reply without an error member is
// valid JSON, whatever texts the rows have been given by earlier inputs.
#include "tests/web/ControlRig.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

webtest::ControlRig& rig()
{
    static webtest::ControlRig instance;
    return instance;
}

const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    webtest::ControlRig& r = rig();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Most inputs are the object of a remote-control request; some carry their own session part.
    const bool ownSession = size > 0 && data[0] == '!';
    const std::string path = ownSession ? "/json" + text.substr(1) : "/json-1/" + text;
    // One connection for every input: a reply writer's buffer is large, and allocating it per input
    // would cost more than the request.
    static webtest::FakeConnection connection(false);
    static ReplyWriter writer(connection, false);
    connection.raw.clear();
    writer.resetForRequest();
    WebRequest request;
    request.path = path;
    r.app->serve(ApplicationRoute::json, request, writer, *r.sessions);
    const std::string& reply = connection.raw;
    if (!ownSession) {
        if (!reply.starts_with(header))
            std::abort();
        const std::string body = reply.substr(header.size());
        if (!body.starts_with("{ ") || !body.ends_with(" }\n"))
            std::abort();
        if (!nlohmann::json::accept(body))
            std::abort();
    }
    if (size % 7 == 0) {
        static webtest::FakeConnection channel(true);
        static ReplyWriter framed(channel, true);
        channel.frames.clear();
        framed.resetForRequest();
        request.webSocket = true;
        r.app->serve(ApplicationRoute::json, request, framed, *r.sessions);
    }
    r.presses.clear();
    r.host.popups.clear();
    return 0;
}
