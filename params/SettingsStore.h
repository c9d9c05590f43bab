#pragma once

#include "params/IniFormat.h"
#include "params/SettingsFileCheck.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class FileOperations;
class Model;
class ParamRegistry;
class StatusMessageQueue;

namespace ZozuzoriLogger {
class Logger;
}

// The settings side of the row set: writes the whole parameter tree to its INI file and loads
// it back. Every persistent row is saved under its section's and key's long names; text
// parameters are escaped.
//
// A save builds the whole text first, writes it to "<file>.NEW" and flushes it to disk, keeps
// the previous file as "<file>.bak", renames the new file into place, flushes the folder and
// then drops the backup; the reader falls back to the backup. So a save stopped at any step
// leaves the old or the new settings complete, and a failed save marks the settings changed
// again so that the autosave retries it.
//
// One settings mutex serialises saves and loads; the row synchronisation never runs while a
// load changes values (trySynchronise). When the row set's rows mutex is given, a load applies
// its values and a save reads the rows while holding it (after the settings mutex), and a
// synchronisation runs under it: no walk over the rows overlaps a load.
//
// Told at the end of every load that applied a file, with the settings mutex and the rows mutex
// held: the refresh that brings the pages and the processing chain up to date with the loaded
// values (the application's road).
class SettingsLoadListener {
public:
    virtual void settingsLoaded() = 0;

protected:
    ~SettingsLoadListener() = default;
};

// A load never writes the settings file. A file larger than maxFileBytes is not read: it is kept
// beside as "<file>.refused" and the backup, when there is one, is read instead. A file that is
// there but cannot be read (or is missing while its backup is there) is told once, in the log and
// as an operator message, naming the file, why, and whether its backup was read instead.
class SettingsStore {
public:
    // Whom a load calls, fixed for the store's life; none where null.
    struct Listeners {
        SettingsFileCheck* check = nullptr;
        SettingsLoadListener* loaded = nullptr;
    };

    SettingsStore(Model& model, const ParamRegistry& rows, FileOperations& files, Listeners listeners);
    // A store that checks nothing and tells no one of its loads.
    SettingsStore(Model& model, const ParamRegistry& rows, FileOperations& files);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Saves the whole tree to the file; a null name builds the text and writes nothing. Always
    // returns 0 (callers ignore the result). Waits at most settingsWait for the mutex: a save
    // that does not get it is skipped and left to the autosave (the flag stays set).
    int saveSettings(const char* fileName);
    // The built text of the whole tree (LF line ends; the file has CR LF).
    std::string buildIni() const;

    // The file keeps `valueText` for row `id` in place of the row's own first value: an operator's
    // choice that the program cannot take for now, while the row shows what is in force, so that a
    // save never writes the refusal over the choice. Until stopKeepingInFile. Rows mutex held (or
    // before any save runs).
    void keepInFile(std::int32_t id, std::string valueText);
    void stopKeepingInFile(std::int32_t id);

    // Loads the whole tree from the file (or its backup). Waits for the mutex as long as it
    // takes, in steps of settingsWait: the start-up load must happen.
    void loadSettings(const char* fileName);
    // Sets every persistent row from the map (rows without an entry from their own current
    // text), then tells the load listener. Runs under the fault guard "LoadSts".
    void applyLoadedSettings(const IniMap& map);

    // Runs the periodic row synchronisation unless a load is changing values; false when it was
    // skipped (the next period tries again).
    bool trySynchronise(const std::function<void()>& synchronise);

    // Rows covered by saving and loading: the first rowCount rows of the row list (every row
    // while it is unset). The page builder sets it when the page tree is complete.
    std::optional<std::size_t> rowCount;
    std::chrono::milliseconds settingsWait{10000};
    // Receives the warnings of failed saves and of files that could not be read; none when null.
    ZozuzoriLogger::Logger* logger = nullptr;
    // Where the operator is told of a settings file that could not be read; none when null.
    StatusMessageQueue* operatorMessages = nullptr;
    // The rows' own mutex, taken after the settings mutex; none when null.
    std::recursive_mutex* rowsMutex = nullptr;
    // Largest settings file read, in bytes; 0 for no bound.
    std::uintmax_t maxFileBytes = 0;

    std::timed_mutex settingsMutex;
    std::atomic<bool> loading{false};
    std::atomic<bool> syncBusy{false};

private:
    // Writes the text by the atomic protocol; an empty result on success, else the reason.
    std::string writeAtomically(const std::string& fileName, const std::string& text);
    std::size_t coveredRows() const;
    void warnSaveFailed(const std::string& fileName, const std::string& reason);
    // Moves a file above maxFileBytes aside; why it did, or empty when it did not.
    std::string refuseOversizedFile(const std::string& fileName);
    // Tells the log and the operator once of a file that could not be read and what was read.
    void tellUnreadFile(const std::string& fileName, const IniFileRead& found);

    Model& model_;
    const ParamRegistry& rows_;
    FileOperations& files_;
    const Listeners listeners_;
    std::map<std::int32_t, std::string> keptInFile_; // rows mutex
};
