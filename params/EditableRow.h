#pragma once

#include "params/Param.h"

// A row without a value that still carries the edit state of the value parameters: an enabled
// switch and per-viewer edit rights, with change flags that tell each viewer when its editable
// state changed. The base of the copy rows and the buttons.
class EditableRow : public Param {
public:
    EditableRow(Model* owner, std::int32_t id, ParamKind kind, const ParamItemList& items);

    // The base pass, then enabledFor from the edit rights; a change marks the viewer only while
    // the row is enabled.
    void applyAccessLevels(
        int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights editRights) override;
    bool isEnabledAtLevel(int viewer) const override;
    // A change marks only the any-viewer entry.
    Param& setEnabled(bool flag) override;
    Param& markDirty(int viewer) override;
    bool takeDirty(int viewer) override;

    std::atomic<bool> enabled{true};
    ViewerFlags enabledFor{true};
    ViewerFlags dirtyFor;
};
