#pragma once

#include <cstdint>
#include <string_view>

class PageRows;
enum class ButtonAction : std::uint8_t;

// The operations behind the buttons of the pages that belong to the application and the web
// interface. Each receives the viewer (GuiIndex) who pressed the button.
class PageActions {
public:
    virtual ~PageActions() = default;

    // Derives a stream key from the typed password and makes it the active key.
    virtual void hashStreamPassword(std::int32_t viewer) = 0;
    // Makes the typed key the active key when it is 32 hexadecimal characters.
    virtual void activateStreamKey(std::int32_t viewer) = 0;
    virtual void logIn(std::int32_t viewer) = 0;
    virtual void logOut(std::int32_t viewer) = 0;
    // Validates and applies the pending account edits ("Apply changes").
    virtual void applyAccountChanges(std::int32_t viewer) = 0;
};

// What a button of the pages does when a viewer presses it: the operation its declaration names,
// through the row set's actions (none without them). The log-in operations read what was typed
// from the log-in records, so the rows go to the records first, under the rows mutex.
void runButtonAction(PageRows& rows, ButtonAction action, std::int32_t viewer);
