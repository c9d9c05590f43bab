/*
 * Adds an enabled switch and per-viewer edit rights to a row, and turns real changes of either
 * into change marks. Both paths go through markDirty(), which sets the flag first and then queues
 * the row; takeDirty() reads the flag back for one viewer.
 */
#include "params/EditableRow.h"

EditableRow::EditableRow(Model* ownerModel, std::int32_t identifier, ParamKind paramKind, const ParamItemList& itemList)
    : Param(ownerModel, identifier, paramKind, itemList)
{
}

void EditableRow::applyAccessLevels(int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights editRights)
{
    Param::applyAccessLevels(rowLevel, viewerLevel, rightsMask, viewRights, editRights);
    for (int i = 0; i < viewerCount; ++i) {
        const bool editable = editableFor(i, rightsMask, editRights);
        if (editable != enabledFor.test(i)) {
            // The right is stored even while the row is disabled, so a later setEnabled(true)
            // finds it up to date.
            enabledFor.set(i, editable);
            if (enabled.load(std::memory_order_relaxed)) {
                markDirty(i);
            }
        }
    }
}

bool EditableRow::isEnabledAtLevel(int viewer) const
{
    return enabled.load(std::memory_order_relaxed) && (viewer < 0 || enabledFor.test(viewer));
}

Param& EditableRow::setEnabled(bool flag)
{
    if (enabled.exchange(flag, std::memory_order_relaxed) != flag) {
        markDirty(30);
    }
    return *this;
}

Param& EditableRow::markDirty(int viewer)
{
    dirtyFor.mark(viewer);
    queueChanged();
    return *this;
}

bool EditableRow::takeDirty(int viewer)
{
    return dirtyFor.take(viewer);
}
