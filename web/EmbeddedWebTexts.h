#pragma once

#include <string_view>

// Texts the classic pages write into their own replies, kept as files of web/classic/ and built
// into the program (web/build/EmbedFiles.cpp --texts).
namespace EmbeddedWebTexts {

// The widget model library of the classic GUI's objects script (widgets.js): declares WIDGET and
// the 25 constructors that build one widget record each, and ends by opening a block that
// declares T and F, which the generated declaration calls use and the script's last line closes.
// Sent unchanged in every reply; it expects WIDGETTYPE and SCALETYPE to be defined before it.
extern const std::string_view widgetLibrary;

// The skin style sheet of the settings page (skin.css), its "<style>" element. The metrics that
// follow the frame's column width stand as @name@ placeholders: column1 to column8 (the width of
// that many columns, four places), columnWidth, boxWidth and boxHeight (three places).
extern const std::string_view skinStyleSheet;

// The widget script of the settings page (settings-page.js): the box builders, with @boxWidth@ and
// @boxHeight@ standing for the box size, then, after the line "// ---- page state and input
// handlers ----", the page state and the handlers. The page writes each part in a script element
// of its own.
extern const std::string_view settingsPageScript;

} // namespace EmbeddedWebTexts
