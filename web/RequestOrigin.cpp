#include "web/RequestOrigin.h"

#include "web/AsciiCase.h"

#include <cctype>
#include <optional>

namespace {

std::string_view trimmed(std::string_view text) noexcept
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

struct Authority {
    std::string_view host;
    std::string_view port; // digits, never empty
};

// "host[:port]" (an IPv6 host in brackets); the scheme's port when none is given. Empty when the
// text is no authority.
std::optional<Authority> authorityOf(std::string_view text, std::string_view defaultPort) noexcept
{
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos)
        text.remove_prefix(at + 1);
    if (text.empty())
        return std::nullopt;
    Authority result{text, defaultPort};
    std::size_t colon = std::string_view::npos;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        result.host = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return std::nullopt;
            colon = close + 1;
        }
    } else {
        colon = text.find(':');
        result.host = text.substr(0, colon);
    }
    if (colon != std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        if (port.empty())
            return result; // "host:" names the scheme's port
        for (const char c : port) {
            if (c < '0' || c > '9')
                return std::nullopt;
        }
        result.port = port;
    }
    while (result.port.size() > 1 && result.port.front() == '0')
        result.port.remove_prefix(1);
    return result.host.empty() ? std::nullopt : std::optional(result);
}

// Whether a URL ("scheme://authority[/...]") names the origin the request was sent to.
bool sameOrigin(std::string_view url, const Authority& reached) noexcept
{
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return false; // "null" and anything unreadable
    const std::string_view scheme = url.substr(0, schemeEnd);
    // The server speaks plain HTTP only: a page loaded over any other scheme is another origin.
    if (!equalsIgnoringCase(scheme, "http"))
        return false;
    std::string_view rest = url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const auto authority = authorityOf(rest, "80");
    return authority && equalsIgnoringCase(authority->host, reached.host) && authority->port == reached.port;
}

} // namespace

namespace RequestOrigin {

bool isForeign(const OriginHeaders& headers, std::string_view reachedAt) noexcept
{
    const std::string_view site = trimmed(headers.secFetchSite);
    if (!site.empty() && !equalsIgnoringCase(site, "same-origin") && !equalsIgnoringCase(site, "none"))
        return true;
    const std::string_view origin = trimmed(headers.origin);
    const std::string_view referer = trimmed(headers.referer);
    if (origin.empty() && referer.empty())
        return false;
    const std::string_view host = trimmed(headers.host);
    const auto reached = authorityOf(host.empty() ? reachedAt : host, "80");
    if (!reached)
        return true; // an origin was named but the address reached cannot be told: refuse
    if (!origin.empty() && !sameOrigin(origin, *reached))
        return true;
    return !referer.empty() && !sameOrigin(referer, *reached);
}

bool isUnproven(const OriginHeaders& headers) noexcept
{
    if (!trimmed(headers.control).empty() || !trimmed(headers.secFetchSite).empty() || !trimmed(headers.origin).empty()
        || !trimmed(headers.referer).empty())
        return false;
    return headers.userAgent.find("Mozilla/") != std::string_view::npos
        || !trimmed(headers.upgradeInsecureRequests).empty();
}

bool isNavigation(const OriginHeaders& headers) noexcept
{
    const std::string_view mode = trimmed(headers.secFetchMode);
    if (!mode.empty())
        return equalsIgnoringCase(mode, "navigate");
    // Over plain HTTP to a LAN address or name a browser sends no Sec-Fetch-* at all, but it marks
    // every document it opens in a window or frame with Upgrade-Insecure-Requests, which a script
    // of another page cannot add without a preflight (and a frame of another site's page is
    // refused by the reply's head).
    return !trimmed(headers.upgradeInsecureRequests).empty();
}

} // namespace RequestOrigin
