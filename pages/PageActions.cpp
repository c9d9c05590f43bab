/*
 * Dispatches a pressed button to its operation. The group-counter reset goes straight to the
 * encoder, so it works without an action set, while the other buttons need one.
 */
#include "pages/PageActions.h"

#include "pages/PageRows.h"
#include "pages/PageSources.h"
#include "pages/RowDecl.h"
#include "rds/RdsEncoder.h"

#include <mutex>

void runButtonAction(PageRows& rows, ButtonAction action, std::int32_t viewer)
{
    PageActions* actions = rows.sources().actions;
    switch (action) {
    case ButtonAction::ResetRdsGroupCounters: rows.sources().rds->resetGroupCounters(); break;
    case ButtonAction::HashStreamPassword:
        if (actions != nullptr) {
            actions->hashStreamPassword(viewer);
        }
        break;
    case ButtonAction::ActivateStreamKey:
        if (actions != nullptr) {
            actions->activateStreamKey(viewer);
        }
        break;
    // The log-in operations read what was typed from the log-in records: whatever
    // the rows hold goes there first, whether or not a change pass ran since.
    case ButtonAction::LogIn:
        if (actions != nullptr) {
            // The lock is held until the operation returns, so no holder of this mutex can change
            // the rows or records between the copy into the records and their use. The mutex is
            // recursive, so syncWithModel and the operation may take it again on this thread.
            std::lock_guard lock(rows.rowsMutex());
            rows.syncWithModel();
            actions->logIn(viewer);
        }
        break;
    case ButtonAction::LogOut:
        if (actions != nullptr) {
            std::lock_guard lock(rows.rowsMutex());
            rows.syncWithModel();
            actions->logOut(viewer);
        }
        break;
    case ButtonAction::ApplyAccountChanges:
        if (actions != nullptr) {
            std::lock_guard lock(rows.rowsMutex());
            rows.syncWithModel();
            actions->applyAccountChanges(viewer);
        }
        break;
    case ButtonAction::None: break;
    }
}
