/*
 * Ties a Model action to a row and runs it for the viewer whose command arrives; only the presence
 * of values counts, their contents are not read.
 */
#include "params/PButton.h"

#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"

#include <utility>

PButton::PButton(Model* ownerModel, std::int32_t identifier, ParamAction::Action action, const ParamItemList& itemList)
    : EditableRow(ownerModel, identifier, ParamKinds::button, itemList)
    , button(*this, ownerModel, std::move(action))
{
}

bool PButton::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    if (values.count() <= 0) {
        return false;
    }
    button.invoke(context.viewer);
    return true;
}
