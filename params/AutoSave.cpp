/*
 * Runs the loop that decides when changed settings go to disk. run() alternates between waiting on
 * `wait` and reading the Model's change flag, and saves through the store once changes pause or
 * the oldest has waited long enough. The Model, the store and the loaded flag are held by
 * reference, so they must outlive this object.
 */
#include "params/AutoSave.h"

#include "foundation/FaultGuard.h"
#include "params/Model.h"
#include "params/SettingsStore.h"

#include <algorithm>
#include <utility>

AutoSave::AutoSave(
    Model& model, SettingsStore& store, std::string settingsFile, const std::atomic<bool>& settingsLoaded)
    : wait([&model](std::chrono::milliseconds timeout) { return model.autoSaveEvent.waitFor(timeout); })
    , now([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    })
    , model_(model)
    , store_(store)
    , settingsFile_(std::move(settingsFile))
    , settingsLoaded_(settingsLoaded)
{
}

void AutoSave::run()
{
    FaultGuard::runGuarded(FaultGuard::modelAutoSave, [this] {
        // When the oldest change not yet saved was seen (while `unsaved` is set).
        bool unsaved = false;
        std::chrono::milliseconds firstUnsaved{0};
        while (!model_.stopRequested.load()) {
            std::chrono::milliseconds timeout = period;
            if (unsaved) {
                // With a first change at 100 s and now at 150 s, 10 s are left, so the wait
                // shrinks from 30 s to 10 s.
                const std::chrono::milliseconds left = firstUnsaved + longestDelay - now();
                timeout = std::clamp(left, std::chrono::milliseconds(0), period);
            }
            const bool signalled = wait(timeout);
            if (model_.stopRequested.load()) {
                continue;
            }
            if (!model_.settingsChanged.load()) {
                unsaved = false; // saved elsewhere, or nothing changed
                continue;
            }
            if (!unsaved) {
                unsaved = true;
                firstUnsaved = now();
            }
            if (signalled && now() - firstUnsaved < longestDelay) {
                continue;
            }
            unsaved = false;
            // Cleared before the save, so a change arriving while the file is written sets it
            // again and gets its own save.
            model_.settingsChanged.store(false);
            if (settingsLoaded_.load()) {
                store_.saveSettings(settingsFile_.c_str());
            }
        }
    });
}
