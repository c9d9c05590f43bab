/*
 * Sets up a layout break with the single item "|"; itemText answers nullopt for an index outside
 * the items.
 */
#include "params/PBr.h"

PBr::PBr(Model* ownerModel, bool lineBreak, bool columnStart, int columnCount)
    : Param(ownerModel, -1, ParamKinds::lineBreak, ParamItemList("|"))
    , newLine(lineBreak)
    , startsColumns(columnStart)
    , columns(columnCount)
{
}

std::optional<std::string> PBr::itemText(int, int item) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    return std::string();
}
