/*
 * Keeps a page node's enabled state for each viewer and finds the rows that belong to a node in
 * the flat row list. A change of rights runs the base pass first and then marks the viewers whose
 * state flipped. Page membership is not stored: it follows from row order and node depth alone, so
 * moving a row can move it to another page.
 */
#include "params/PSubLevel.h"

PSubLevel::PSubLevel(Model* ownerModel, std::int32_t identifier, int nodeDepth, const char* titleText,
    const ParamName& name, const ParamItemList& itemList)
    : Param(ownerModel, identifier, ParamKinds::subLevel, itemList)
    , hasTitle(titleText != nullptr)
    , title(titleText != nullptr ? std::optional<std::string>(titleText) : std::nullopt)
    , pageName(name)
    , depth(nodeDepth)
{
}

void PSubLevel::applyAccessLevels(int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights editRights)
{
    Param::applyAccessLevels(rowLevel, viewerLevel, rightsMask, viewRights, editRights);
    for (int i = 0; i < viewerCount; ++i) {
        const bool editable = editableFor(i, rightsMask, editRights);
        if (editable != enabledFor.test(i)) {
            enabledFor.set(i, editable);
            markDirty(i);
        }
    }
}

bool PSubLevel::isEnabledAtLevel(int viewer) const
{
    return viewer < 0 || enabledFor.test(viewer);
}

Param& PSubLevel::markDirty(int viewer)
{
    changedFor.mark(viewer);
    queueChanged();
    return *this;
}

std::pair<std::size_t, std::size_t> PSubLevel::subtree(std::span<const ParamRegistry::Row> rows, std::size_t position)
{
    const auto* node = position < rows.size() ? dynamic_cast<const PSubLevel*>(rows[position].param) : nullptr;
    if (node == nullptr) {
        return {position, position};
    }
    // With nodes of depth 1, 2 and 1 at positions 0, 2 and 4, position 0 gives {1, 4}: the deeper
    // node belongs to the page, the equal one ends it.
    std::size_t end = position + 1;
    while (end < rows.size()) {
        const auto* next = dynamic_cast<const PSubLevel*>(rows[end].param);
        if (next != nullptr && next->depth <= node->depth) {
            break;
        }
        ++end;
    }
    return {position + 1, end};
}
