/*
 * Translates a kind code into the web widget that draws it, sliders by a range test and the rest
 * by a switch.
 */
#include "params/ParamKind.h"

WidgetType widgetTypeForKind(ParamKind kind) noexcept
{
    // Kinds 3 to 8 end here, so the switch needs no cases for them.
    if (ParamKinds::isSlider(kind))
        return WidgetType::SLIDER;
    switch (kind) {
    case 9: return WidgetType::HEX;
    case 10: return WidgetType::DEC;
    case 11: return WidgetType::ENUMACTION2A;
    case 12:
    case 13: return WidgetType::ENUM;
    case 15: return WidgetType::HEADER;
    // Several kinds share a widget (16, 34 and 46 give STRING), so a kind cannot be told from its
    // widget.
    case 16: return WidgetType::STRING;
    case 17: return WidgetType::PEQ;
    case 18: return WidgetType::DISPLAYONE;
    case 19: return WidgetType::DISPLAYTWO;
    case 20: return WidgetType::DISPLAYDBS;
    case 21: return WidgetType::WAVE;
    case 22: return WidgetType::DCWAVE;
    case 23: return WidgetType::MPX;
    case 26: return WidgetType::MBBANDS;
    case 30: return WidgetType::BUTTON;
    case 34: return WidgetType::STRING;
    case 40: return WidgetType::HEADER;
    case 45: return WidgetType::RF;
    case 46: return WidgetType::STRING;
    case 48: return WidgetType::SPECTRUM;
    case 49: return WidgetType::ZELTRAKOEKERROR;
    case 50: return WidgetType::ZOZUZORIRECEIVER;
    case 52: return WidgetType::LINK;
    case 53: return WidgetType::LISTMANAGER;
    // Kind 14 also lands here, unlike the enumerations 12 and 13.
    default: return WidgetType::OMITTED;
    }
}
