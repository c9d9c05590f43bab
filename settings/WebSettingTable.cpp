#include "settings/WebSettingTable.h"

#include "tables/ParamIds.h"

#include <array>

namespace {

using W = WebSettings;

const std::array<SettingDecl<W>, 5>& webTable()
{
    static const std::array<SettingDecl<W>, 5> decls{{
        {.id = PARAM_WebserverEnable,
            .section = &sectionWebInterface,
            .shortKey = "WebEnab",
            .longName = "Enable web interface",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .field = {.boolean = [](W& w, int) { return &w.enabled; }}},
        // A TCP port: 0 would listen on a port of the system's choice, above 65,535 is no port.
        {.id = PARAM_WebserverPort,
            .section = &sectionWebInterface,
            .shortKey = "WebPort",
            .longName = "Port",
            .type = SettingType::Int,
            .minimum = 1,
            .maximum = 65535,
            .defaultValue = 8080,
            .unit = "TCP port",
            .field = {.integer = [](W& w, int) { return &w.port; }}},
        // Served to every address while it is "/0".
        {.id = PARAM_WebServer_Whitelist,
            .section = &sectionWebInterface,
            .shortKey = "WebWhite",
            .longName = "Whitelist",
            .type = SettingType::Text,
            .defaultText = "/0",
            .capacity = 1024,
            .field = {.text = [](W& w, int) { return std::span<char>(w.whitelist.data(), w.whitelist.size()); }}},
        // The names (as typed into a browser's address bar) by which operators reach the decoder,
        // besides its addresses, localhost and its host name; a request naming another host is
        // refused, so that a page whose name was made to resolve here cannot use the server.
        {.id = PARAM_WebServer_Whitelist2,
            .section = &sectionWebInterface,
            .shortKey = "WebHosts",
            .longName = "Host names",
            .type = SettingType::Text,
            .defaultText = "",
            .capacity = 1024,
            .field = {.text = [](W& w, int) { return std::span<char>(w.hostNames.data(), w.hostNames.size()); }}},
        {.id = PARAM_WebServer_LowBandwidth,
            .section = &sectionWebInterface,
            .shortKey = "WebLowBW",
            .longName = "Low bandwidth",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = {.boolean = [](W& w, int) { return &w.lowBandwidth; }}},
    }};
    return decls;
}

} // namespace

WebSettings::WebSettings() noexcept
{
    Settings::setDefaults(WebSettingTable::all(), *this);
}

namespace WebSettingTable {

std::span<const SettingDecl<WebSettings>> all() noexcept
{
    return webTable();
}

SettingRef<WebSettings> byId(std::int32_t id) noexcept
{
    return Settings::findById(all(), id);
}

} // namespace WebSettingTable
