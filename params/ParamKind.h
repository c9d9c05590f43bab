#pragma once

#include <cstdint>

// Kind code of a parameter: fixed at construction; selects the web widget, the control API's
// reply form and the value parser. The codes are shared with the web client.
using ParamKind = std::int32_t;

namespace ParamKinds {
// A row that shows its label in an empty box; no class of this program builds it.
inline constexpr ParamKind labelOnly = 1;
inline constexpr ParamKind boolean = 2;
inline constexpr ParamKind floatValue = 3;
inline constexpr ParamKind floatDb = 4;
inline constexpr ParamKind tilt = 7;
inline constexpr ParamKind integer = 8;
inline constexpr ParamKind hex = 9;
inline constexpr ParamKind dec = 10;
inline constexpr ParamKind enumeration = 12;
inline constexpr ParamKind enumeration13 = 13;
inline constexpr ParamKind enumeration14 = 14;
inline constexpr ParamKind subLevel = 15;
inline constexpr ParamKind text = 16;
inline constexpr ParamKind peq = 17;
inline constexpr ParamKind displayOne = 18;
inline constexpr ParamKind displayTwo = 19;
inline constexpr ParamKind displayDbs = 20;
inline constexpr ParamKind wave = 21;
inline constexpr ParamKind dcWave = 22;
inline constexpr ParamKind mpx = 23;
inline constexpr ParamKind multiband = 26;
inline constexpr ParamKind button = 30;
inline constexpr ParamKind heading = 40;
inline constexpr ParamKind lineBreak = 41;
inline constexpr ParamKind copy = 43;
inline constexpr ParamKind rf = 45;
inline constexpr ParamKind displayText = 46;
inline constexpr ParamKind spectrum = 48;
inline constexpr ParamKind messageList = 49;
inline constexpr ParamKind receiverStatus = 50;
inline constexpr ParamKind link = 52;
inline constexpr ParamKind listManager = 53;

// The kind families, named here once. Kind 8 is in two of them: an integer slider is drawn and
// declared as a slider, like the float kinds, but its value is a 64-bit integer.

// Floating-point values: PFloat (3), PFloatDb (4), PTilt (7) and two float kinds no class of
// this program builds (5, 6).
constexpr bool isFloat(ParamKind kind) noexcept
{
    return kind >= floatValue && kind <= tilt;
}
// Sliders: the float kinds and the integer slider (8).
constexpr bool isSlider(ParamKind kind) noexcept
{
    return isFloat(kind) || kind == integer;
}
// Float sliders whose step sizes the row gives (3, 4, 6); kinds 5 and 7 step by 1, 1 and 10.
constexpr bool hasOwnStepSizes(ParamKind kind) noexcept
{
    return kind == floatValue || kind == floatDb || kind == 6;
}
// 64-bit integer values: PInt (8), PHex (9), PDec (10), an integer kind no class of this program
// builds (11) and the list count PListManager (53).
constexpr bool isInteger(ParamKind kind) noexcept
{
    return (kind >= integer && kind <= 11) || kind == listManager;
}
// Choices: PEnum (12, 13 with a per-viewer hook, 14 with empty entries).
constexpr bool isEnumeration(ParamKind kind) noexcept
{
    return kind >= enumeration && kind <= enumeration14;
}
// Displays the pages draw on a canvas of their own: the PEQ, the meters, the waves and the other
// graphs, the receiver's display.
constexpr bool isCanvas(ParamKind kind) noexcept
{
    return kind == peq || kind == displayOne || kind == displayTwo || (kind >= wave && kind <= 28) || kind == 31
        || kind == 32 || kind == rf || kind == spectrum || kind == receiverStatus;
}
} // namespace ParamKinds

// Web widget types; the generated page scripts publish them as WIDGETTYPE with these names
// and values, so the numbering is part of the wire format.
enum class WidgetType : std::int32_t {
    OMITTED = 0,
    WAVE = 1,
    MPX = 2,
    RF = 3,
    PEQ = 4,
    DISPLAYONE = 5,
    DISPLAYTWO = 6,
    SLIDER = 7,
    BOOL_CHECK = 8,
    HEX = 9,
    DEC = 10,
    STRING = 11,
    ENUM = 12,
    BOOL_SWITCH = 13,
    ENUMACTION2 = 14,
    MBBANDS = 15,
    BUTTON = 16,
    SPECTRUM = 17,
    ENUMACTION2A = 18,
    ZELTRAKOEKERROR = 19,
    ZOZUZORIRECEIVER = 20,
    HEADER = 21,
    DISPLAYDBS = 22,
    LINK = 23,
    BOOL_STATUS = 24,
    LISTMANAGER = 25,
    DCWAVE = 26,
};
static_assert(static_cast<int>(WidgetType::SLIDER) == 7 && static_cast<int>(WidgetType::ENUM) == 12);
static_assert(static_cast<int>(WidgetType::BOOL_STATUS) == 24 && static_cast<int>(WidgetType::DCWAVE) == 26);

// The kind table: every code not listed (and every code above 53) gives OMITTED; kind 2 gives
// OMITTED here because the boolean class decides its widget itself.
WidgetType widgetTypeForKind(ParamKind kind) noexcept;
