#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

class Model;
class SettingsStore;

// The body of the Model's autosave thread: writes the settings file `period` (30 s) after the
// last change a viewer made, and at the latest `longestDelay` (60 s) after the first change not
// yet saved, so that a steady stream of changes (a playout system sending a text every few
// seconds) cannot postpone the save for ever. Every such change sets the Model's
// settings-changed flag and signals its autosave event.
//
// Nothing is saved before the settings file was loaded once (settingsLoaded): a change made
// before that clears the flag at the next time-out without a save.
class AutoSave {
public:
    // Waits for the autosave event at most the given time; true when the event came. Tests
    // replace it with a simulated clock.
    using EventWait = std::function<bool(std::chrono::milliseconds)>;
    // The time on a clock that never steps back; tests replace it with the simulated clock.
    using Clock = std::function<std::chrono::milliseconds()>;

    AutoSave(Model& model, SettingsStore& store, std::string settingsFile, const std::atomic<bool>& settingsLoaded);

    // Loops until the Model's stop flag is set; runs under the fault guard "Model AutoSave", so
    // an exception ends the autosave (the shut-down save still runs).
    void run();

    std::chrono::milliseconds period{30000};
    std::chrono::milliseconds longestDelay{60000};
    EventWait wait;
    Clock now;

private:
    Model& model_;
    SettingsStore& store_;
    const std::string settingsFile_;
    const std::atomic<bool>& settingsLoaded_;
};
