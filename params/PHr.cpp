/*
 * Makes a heading line whose item text gets a closing "|", added only when Param supplies a text.
 */
#include "params/PHr.h"

PHr::PHr(Model* ownerModel, std::int32_t identifier, const char* heading, int columnCount)
    : Param(ownerModel, identifier, ParamKinds::heading, ParamItemList(heading))
    , columns(columnCount)
{
}

std::optional<std::string> PHr::itemText(int viewer, int item) const
{
    auto text = Param::itemText(viewer, item);
    if (text) {
        *text += '|';
    }
    return text;
}
