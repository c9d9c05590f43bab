#include "params/PCopy.h"

PCopy::PCopy(Model* ownerModel, std::int32_t identifier)
    : EditableRow(ownerModel, identifier, ParamKinds::copy, ParamItemList("|"))
{
    // The layout sizes come from the row it shows.
    boxWidth = -1;
    boxHeight = -1;
}
