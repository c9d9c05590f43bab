#pragma once

#include <string_view>

// The widget model library of the classic GUI's objects script: declares WIDGET and the 25
// constructors that build one widget record each, and ends by opening a block that declares T
// and F, which the generated declaration calls use and the script's last line closes. Sent
// unchanged in every reply; it expects WIDGETTYPE and SCALETYPE to be defined before it.
namespace WidgetLibrary {

extern const std::string_view script;

} // namespace WidgetLibrary
