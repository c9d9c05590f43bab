#pragma once

#include "params/Param.h"
#include "params/ParamName.h"
#include "params/ParamRegistry.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

// A page or sub-page node of the row list. The rows that follow it belong to it up to the next
// node of the same or a lower depth. Display text 0 is the menu name; the title, when given, is
// the page heading.
class PSubLevel : public Param {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitSubLevel(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitSubLevel(*this); }

    PSubLevel(Model* owner, std::int32_t id, int depth, const char* title, const ParamName& pageName,
        const ParamItemList& items);

    // The base pass, then enabledFor from the edit rights; every change marks the viewer.
    void applyAccessLevels(
        int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights editRights) override;
    // enabledFor of the viewer; true for "any viewer" (-1).
    bool isEnabledAtLevel(int viewer) const override;
    Param& markDirty(int viewer) override;
    bool takeDirty(int) override { return false; }
    const ParamName* sectionRecord() const override { return &pageName; }
    bool isAtDefault() const override { return true; }

    // The rows of the page whose node stands at `position` in `rows`: from the row after the node
    // up to (not including) the next node whose depth is not greater, or the end. Returns
    // {first, end}; an empty range when `position` holds no page node.
    static std::pair<std::size_t, std::size_t> subtree(std::span<const ParamRegistry::Row> rows, std::size_t position);

    const bool hasTitle;
    const std::optional<std::string> title;
    const ParamName pageName;
    const int depth; // 0 for the top page, 1 to 4 below it
    ViewerFlags enabledFor{true};
    ViewerFlags changedFor;
};
