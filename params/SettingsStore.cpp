#include "params/SettingsStore.h"

#include "foundation/FaultGuard.h"
#include "foundation/Logger.h"
#include "foundation/StatusMessageQueue.h"
#include "params/FileOperations.h"
#include "params/Model.h"
#include "params/NumberText.h"
#include "params/Param.h"
#include "params/ParamName.h"
#include "params/ParamRegistry.h"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

// The stored software version from which text values are stored escaped: 9.7 as the largest
// float below it, so that a stored "9.7" counts.
constexpr float escapedTextsSince = 9.699999F;

// Continuation keys of multi-valued rows compare over this many characters.
constexpr std::size_t keyCompareLength = 127;

std::string syncFolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

SettingsStore::SettingsStore(Model& model, const ParamRegistry& rows, FileOperations& files, Listeners listeners)
    : model_(model)
    , rows_(rows)
    , files_(files)
    , listeners_(listeners)
{
}

SettingsStore::SettingsStore(Model& model, const ParamRegistry& rows, FileOperations& files)
    : SettingsStore(model, rows, files, Listeners{})
{
}

std::size_t SettingsStore::coveredRows() const
{
    const std::size_t all = rows_.rows().size();
    return rowCount ? std::min(*rowCount, all) : all;
}

std::string SettingsStore::buildIni() const
{
    IniMap map;
    const auto& rows = rows_.rows();
    for (std::size_t r = 0; r < coveredRows(); ++r) {
        const Param& row = *rows[r].param;
        if (!row.isSavedAtLevel(-1) || row.valueCount() <= 0) {
            continue;
        }
        const std::string section = row.sectionText();
        const std::string firstKey = row.keyText(0);
        const auto kept = keptInFile_.find(row.id);
        for (int i = 0; i < row.valueCount(); ++i) {
            std::string value = i == 0 && kept != keptInFile_.end() ? kept->second : row.valueText(i);
            if (i == 0) {
                if (row.kind == ParamKinds::text) {
                    escapeIniValue(value);
                }
                map[section][firstKey] = std::move(value);
                continue;
            }
            const std::string key = row.keyText(i);
            if (key.compare(0, keyCompareLength, row.keyText(i - 1), 0, keyCompareLength) == 0) {
                continue;
            }
            map[section][firstKey] += "\n" + key + "=" + value;
        }
    }
    return writeIniText(map);
}

void SettingsStore::keepInFile(std::int32_t id, std::string valueText)
{
    keptInFile_[id] = std::move(valueText);
}

void SettingsStore::stopKeepingInFile(std::int32_t id)
{
    keptInFile_.erase(id);
}

int SettingsStore::saveSettings(const char* fileName)
{
    // A change made from now on starts a new 30-second wait of the autosave.
    model_.settingsChanged.store(false);
    model_.autoSaveEvent.signal();

    std::unique_lock lock(settingsMutex, std::defer_lock);
    // A wall-clock deadline: the steady-clock form locks through pthread_mutex_clocklock, which
    // this toolchain's thread sanitizer does not see (it then reports the unlock); a step of the
    // wall clock only moves the bound of the wait.
    if (!lock.try_lock_until(std::chrono::system_clock::now() + settingsWait)) {
        // Another save or a load holds the file: leave this one to the autosave, never write
        // the same ".NEW" from two threads.
        model_.settingsChanged.store(true);
        warnSaveFailed(fileName != nullptr ? fileName : "", "the settings are busy");
        return 0;
    }
    std::unique_lock rows
        = rowsMutex != nullptr ? std::unique_lock(*rowsMutex) : std::unique_lock<std::recursive_mutex>();
    const std::string text = buildIni();
    if (rows.owns_lock()) {
        rows.unlock();
    }
    if (fileName == nullptr) {
        return 0;
    }
    const std::string reason = writeAtomically(fileName, fileText(text));
    if (!reason.empty()) {
        model_.settingsChanged.store(true);
        warnSaveFailed(fileName, reason);
    }
    return 0;
}

std::string SettingsStore::writeAtomically(const std::string& fileName, const std::string& text)
{
    const std::string temporary = fileName + ".NEW";
    const std::string backup = fileName + ".bak";

    const int fd = files_.openForWriting(temporary);
    if (fd < 0) {
        return "cannot create " + temporary + ": " + files_.errorText();
    }
    std::string failure;
    if (!files_.writeAll(fd, text)) {
        failure = "cannot write " + temporary + ": " + files_.errorText();
    } else if (!files_.sync(fd)) {
        failure = "cannot flush " + temporary + ": " + files_.errorText();
    }
    if (!files_.close(fd) && failure.empty()) {
        failure = "cannot close " + temporary + ": " + files_.errorText();
    }
    if (!failure.empty()) {
        files_.remove(temporary);
        return failure;
    }

    if (files_.kind(fileName) == FileOperations::Kind::file) {
        files_.remove(backup); // a missing backup is no error; rename replaces one anyway
        // The backup must be no easier to read than the file that replaces it.
        files_.restrictToOwner(fileName);
        if (!files_.rename(fileName, backup)) {
            return "cannot keep " + fileName + " as " + backup + ": " + files_.errorText();
        }
    }
    if (!files_.rename(temporary, fileName)) {
        return "cannot rename " + temporary + ": " + files_.errorText();
    }
    // Until the folder is on disk the rename may not survive a power cut: keep the backup then.
    if (!files_.syncFolder(syncFolderOf(fileName))) {
        return "cannot flush the folder of " + fileName + ": " + files_.errorText();
    }
    files_.remove(backup);
    return {};
}

void SettingsStore::warnSaveFailed(const std::string& fileName, const std::string& reason)
{
    if (logger != nullptr) {
        logger->log(ZozuzoriLogger::LOG_WARNING, "Settings: saving {} failed: {}", fileName, reason);
    }
}

void SettingsStore::loadSettings(const char* fileName)
{
    std::unique_lock lock(settingsMutex, std::defer_lock);
    // Wall-clock deadlines, as in saveSettings.
    while (!lock.try_lock_until(std::chrono::system_clock::now() + settingsWait)) {
        if (logger != nullptr) {
            logger->log(
                ZozuzoriLogger::LOG_WARNING, "Settings: still waiting to load {}", fileName != nullptr ? fileName : "");
        }
    }
    std::unique_lock rows
        = rowsMutex != nullptr ? std::unique_lock(*rowsMutex) : std::unique_lock<std::recursive_mutex>();
    loading.store(true);
    // A synchronisation that began before the flag was seen finishes first; none starts now.
    while (syncBusy.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    IniMap map;
    IniFileRead found;
    if (fileName != nullptr) {
        const std::string setAside = refuseOversizedFile(fileName);
        found = readIniFileOrBackup(fileName, map, maxFileBytes);
        if (!setAside.empty()) {
            found.fileMissing = false; // it was there, and is missing only because it was set aside
            found.fileProblem = setAside;
        }
        tellUnreadFile(fileName, found);
    }
    if (found.read) {
        FaultGuard::runGuarded(FaultGuard::loadSettings, [&] {
            if (listeners_.check != nullptr) {
                listeners_.check->checkLoaded(map);
            }
            applyLoadedSettings(map);
        });
    }
    loading.store(false);
}

void SettingsStore::tellUnreadFile(const std::string& fileName, const IniFileRead& found)
{
    // A file that is not there and has no backup is a first start, which the caller reports.
    std::string text;
    std::int32_t kind = STATUS_WARNING;
    const std::string backup = fileName + ".bak";
    if (found.fromBackup) {
        text = found.fileMissing
            ? "Settings file " + fileName + " was not found: its backup " + backup + " was read instead"
            : "Settings file " + fileName + " could not be read (" + found.fileProblem + "): its backup " + backup
                + " was read instead";
    } else if (!found.fileProblem.empty() || !found.backupProblem.empty()) {
        kind = STATUS_ERROR;
        text = (found.fileMissing ? "Settings file " + fileName + " was not found"
                                  : "Settings file " + fileName + " could not be read (" + found.fileProblem + ")")
            + (found.backupProblem.empty() ? std::string(" and it has no backup")
                                           : ", nor its backup " + backup + " (" + found.backupProblem + ")")
            + ": no settings were loaded";
    } else {
        return;
    }
    if (logger != nullptr) {
        logger->log(kind == STATUS_ERROR ? ZozuzoriLogger::LOG_ERROR : ZozuzoriLogger::LOG_WARNING, "{}", text);
    }
    if (operatorMessages != nullptr) {
        operatorMessages->post(kind, "{}", text);
    }
}

void SettingsStore::applyLoadedSettings(const IniMap& map)
{
    const std::string version = lookupIniValue(map, ParamName("Preset info"), ParamName("Software version"), "");
    const float storedVersion = version.empty() ? 0.0F : static_cast<float>(NumberText::atof(version));
    const bool escapedTexts = storedVersion == 0.0F || storedVersion >= escapedTextsSince;

    const auto& rows = rows_.rows();
    for (std::size_t r = 0; r < coveredRows(); ++r) {
        Param& row = *rows[r].param;
        if (!row.isPersistent()) {
            continue;
        }
        for (int i = 0; i < row.valueCount(); ++i) {
            const std::string current = row.valueText(i);
            const ParamName* section = row.sectionRecord();
            const ParamName* key = row.keyRecord(i);
            if (section == nullptr || key == nullptr) {
                continue;
            }
            std::string text = current;
            const auto sectionEntry = map.find(section->effective());
            if (sectionEntry != map.end()) {
                const auto keyEntry = sectionEntry->second.find(key->effective());
                if (keyEntry != sectionEntry->second.end()) {
                    text = keyEntry->second;
                    if (row.kind == ParamKinds::text && escapedTexts) {
                        unescapeIniValue(text);
                    }
                }
            }
            row.setValueText(text, i);
        }
    }
    if (listeners_.loaded != nullptr) {
        listeners_.loaded->settingsLoaded();
    }
}

std::string SettingsStore::refuseOversizedFile(const std::string& fileName)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(fileName, error);
    if (maxFileBytes == 0 || error || size <= maxFileBytes) {
        return {};
    }
    // Not read, not lost: the operator finds it beside the file, and the backup is read instead
    // (the reader refuses the oversized file also when it could not be moved).
    const std::string kept = fileName + ".refused";
    if (!files_.rename(fileName, kept)) {
        return {};
    }
    return "it held " + std::to_string(size) + " bytes, more than the " + std::to_string(maxFileBytes)
        + " a settings file may hold, and is kept as " + kept;
}

bool SettingsStore::trySynchronise(const std::function<void()>& synchronise)
{
    std::unique_lock rows
        = rowsMutex != nullptr ? std::unique_lock(*rowsMutex) : std::unique_lock<std::recursive_mutex>();
    // Announce first, then look: with the load doing the opposite (flag, then wait for busy)
    // the two never run at once.
    syncBusy.store(true);
    if (loading.load()) {
        syncBusy.store(false);
        return false;
    }
    synchronise();
    syncBusy.store(false);
    return true;
}
