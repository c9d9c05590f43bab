#include "params/AutoSave.h"

#include "foundation/FaultGuard.h"
#include "params/Model.h"
#include "params/SettingsStore.h"

#include <utility>

AutoSave::AutoSave(
    Model& model, SettingsStore& store, std::string settingsFile, const std::atomic<bool>& settingsLoaded)
    : wait([&model](std::chrono::milliseconds timeout) { return model.autoSaveEvent.waitFor(timeout); })
    , model_(model)
    , store_(store)
    , settingsFile_(std::move(settingsFile))
    , settingsLoaded_(settingsLoaded)
{
}

void AutoSave::run()
{
    FaultGuard::runGuarded(FaultGuard::modelAutoSave, [this] {
        while (!model_.stopRequested.load()) {
            const bool signalled = wait(period);
            if (signalled || model_.stopRequested.load() || !model_.settingsChanged.load()) {
                continue;
            }
            model_.settingsChanged.store(false);
            if (settingsLoaded_.load()) {
                store_.saveSettings(settingsFile_.c_str());
            }
        }
    });
}
