#include "web/RequestOrigin.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// How a request's origin headers are read against the address it was sent to: the forms of host
// and port a browser writes, and the forms that must never count as the interface's own page.
TEST(RequestOriginTest, OnlyTheSameSchemeHostAndPortCountAsTheInterfacesOwnPage)
{
    struct Case {
        const char* what;
        OriginHeaders headers;
        bool foreign;
    };
    const Case cases[] = {
        {"no headers at all", {"", "", "", "", "station:8080"}, false},
        {"same origin", {"", "", "http://station:8080", "", "station:8080"}, false},
        {"default port written out", {"", "", "http://station:80", "", "station"}, false},
        {"default port left out", {"", "", "http://station", "", "station:80"}, false},
        {"host in capitals", {"", "", "http://STATION:8080", "", "station:8080"}, false},
        {"referrer with path and query", {"", "", "", "http://station:8080/ov?x#y", "station:8080"}, false},
        {"IPv6 literal", {"", "", "http://[::1]:8080", "", "[::1]:8080"}, false},
        {"user information in the referrer", {"", "", "", "http://u@station:8080/", "station:8080"}, false},
        {"blanks around the values", {" same-origin ", "", " http://station:8080 ", "", " station:8080 "}, false},
        {"leading zeros in the port", {"", "", "http://station:08080", "", "station:8080"}, false},
        {"another port", {"", "", "http://station:8081", "", "station:8080"}, true},
        {"another host", {"", "", "http://evil:8080", "", "station:8080"}, true},
        {"a host that ends like it", {"", "", "http://evilstation:8080", "", "station:8080"}, true},
        {"https", {"", "", "https://station:8080", "", "station:8080"}, true},
        {"null origin", {"", "", "null", "", "station:8080"}, true},
        {"no scheme", {"", "", "station:8080", "", "station:8080"}, true},
        {"a port that is no number", {"", "", "http://station:80x", "", "station:8080"}, true},
        {"same origin but a foreign referrer", {"", "", "http://station:8080", "http://evil/", "station:8080"}, true},
        {"cross-site fetch metadata", {"cross-site", "", "", "", "station:8080"}, true},
        {"same-site fetch metadata", {"same-site", "", "", "", "station:8080"}, true},
        {"typed address", {"none", "navigate", "", "", "station:8080"}, false},
        {"no Host: the listener's address stands in", {"", "", "http://127.0.0.1:8080", "", ""}, false},
        {"no Host and another port", {"", "", "http://127.0.0.1:9090", "", ""}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RequestOrigin::isForeign(c.headers, "127.0.0.1:8080"), c.foreign) << c.what;
}

// A page opened in a window or frame, as each browser marks it: with fetch metadata where it sends
// them, by Upgrade-Insecure-Requests over plain HTTP to a LAN address or name, where it sends none.
TEST(RequestOriginTest, NavigationsAreKnownWithAndWithoutFetchMetadata)
{
    struct Case {
        const char* what;
        OriginHeaders headers;
        bool navigation;
    };
    const Case cases[] = {
        {"a link followed, with fetch metadata", {"cross-site", "navigate", "", "", ""}, true},
        {"an image, with fetch metadata", {"cross-site", "no-cors", "", "", ""}, false},
        {"a script's fetch that adds the mark", {"cross-site", "cors", "", "", "", "", "1"}, false},
        {"a link followed over plain HTTP to a LAN name", {"", "", "", "http://intranet/", "", "Mozilla/5.0", "1"},
            true},
        {"an image over plain HTTP to a LAN name", {"", "", "", "http://intranet/", "", "Mozilla/5.0", ""}, false},
        {"a script", {"", "", "", "", "", "curl/7.88.1", ""}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RequestOrigin::isNavigation(c.headers), c.navigation) << c.what;
}

} // namespace
