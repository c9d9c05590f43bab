#pragma once

#include "pages/PageRows.h"
#include "pages/PageSources.h"
#include "pages/PageTable.h"
#include "pages/RequestContext.h"
#include "pages/RunTimeOptions.h"
#include "params/IniFormat.h"
#include "params/ParamRegistry.h"
#include "params/SettingsStore.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class AccountPageRows;
class ListCallbacks;
class RowFactory;
class SettingsStore;

// The row set behind every page of the program: owns every row in display order, registers each
// under its identifier, walks them, and holds each viewer's rights. What the rows show that is
// produced elsewhere (status texts, the ancillary text) comes in through the sources; the list
// callbacks, the log-in page's account rows, the row factory and the run-time option tables are
// parts of their own, which reach the set only through what PageRows offers.
//
// The rows are built from the page table (pageTable()) in its order, and every walk over the rows
// goes through the same table, checking on the way that each row is the one the table declares.
// The row synchronisation is that walk run in one of five modes (WalkMode): each row's
// declaration says what the row is bound to, when it is usable, what rights it needs and what
// extra step it takes, and each mode reads the part it needs.
//
// Threads: built on the start-up thread before any other thread can see it. Afterwards every walk,
// every settings load and save, every list callback and the web interface's changes of rows take
// the rows mutex (recursive: a log-in evaluation re-synchronises inside a load). Lock order:
// settings mutex, then rows mutex; a web request's mutex, then rows mutex. The receiver's thread
// never takes it. The records the walks write (DecoderSettings, CommonBase with its LoginState)
// are read and written by others only under the rows mutex too.
class ParSet : public ParamRegistry, public SettingsFileCheck, public PageRows {
public:
    // Settings files larger than this are refused: the whole tree saves to well under a tenth of it.
    static constexpr std::size_t maxSettingsFileBytes = 4 * 1024 * 1024;

    // The five ways of walking the rows.
    enum class WalkMode : std::uint8_t {
        Access, // every viewer's rights onto every row, then the rows' state rules
        States, // every row's usable state from the rows it depends on, then the state rules
        StatesAfterEdit, // States, and the clamps that follow a viewer's edit
        ToModel, // the rows' values into the records they are bound to, then the state rules
        FromModel, // the records' values into the rows, then the state rules
    };

    // Builds every row from the page table. Throws std::invalid_argument when a required source
    // is missing.
    explicit ParSet(PageSources sources);
    // The same from another page table (tests); the table outlives the row set.
    ParSet(PageSources sources, const PageTable& table);
    // Deletes the rows one by one in row order (never through the registry).
    ~ParSet() override;
    ParSet(const ParSet&) = delete;
    ParSet& operator=(const ParSet&) = delete;

    const PageSources& sources() const noexcept override { return sources_; }
    Param* rowById(std::int32_t id) const noexcept override { return paramById(id); }
    const PageTable& table() const noexcept { return table_; }
    // Rows made by the page builder: every whole-tree walk stops here.
    std::size_t builtRowCount() const noexcept { return builtRowCount_; }
    std::recursive_mutex& rowsMutex() const noexcept override { return rowsMutex_; }

    // Walks every built row with its descriptor. Stops and reports (false) when a row is not the
    // one its descriptor declares (identifier or kind) or the row count differs from the built
    // count.
    template <typename Step> bool walkRows(Step&& step)
    {
        std::lock_guard lock(rowsMutex_);
        if (!rowsMatchTable()) {
            return false;
        }
        for (std::size_t i = 0; i < builtRowCount_; ++i) {
            step(table_.rows()[i], *rows()[i].param, i);
        }
        return true;
    }
    // True when every built row is the one its descriptor declares; reports the first that is not.
    bool rowsMatchTable() const;
    // True when the row is the one the descriptor declares (identifier and kind).
    static bool matches(const RowDecl& decl, const Param& row) noexcept;

    // The walking state of the program's own walks: row count 0, cursor at the first row, the
    // placeholder section, the view index and copies of both rights tables as they stand now.
    RequestContext internalContext() const;

    // The row synchronisation. Each walks every row once, in page order, under the rows mutex,
    // after checking that every row is the one its declaration names and that the row count is
    // the built one: when not, it reports the fault, touches nothing and returns false.
    //
    // After a control request of the web interface, and whenever the program refreshes the pages
    // for itself: each row's usable state, the builder's adjustments, the display rows' values,
    // the used entries of the EON and account lists and the account checks. Its result is the
    // same whoever asks.
    bool syncRowStates(RequestContext& context);
    // syncRowStates, and after a viewer's edit the dropout switch-off threshold is brought down to
    // the switch-on one.
    bool refreshRowStatesAfterEdit(RequestContext& context);
    // The rows' values into DecoderSettings, CommonBase (web interface, the protection switches,
    // the accounts and each viewer's typed log-in) and the RDS settings record. The settings
    // transfers (AudioInterface::applySettings, RdsSettingsTransfer) pass the records on to the
    // running program.
    bool syncWithModel(RequestContext& context);
    // After a whole settings file was loaded and carried into the records: every row shows what
    // its record now holds.
    bool syncValuesFromModel(RequestContext& context);
    // Every viewer's rights (the context's tables) onto every row: listed for a viewer whose view
    // rights share a bit with the row's mask, editable for one whose edit rights do.
    bool syncAccess(RequestContext& context);

    // The same walks with the internal context.
    bool syncAsInternalUser(); // syncRowStates
    bool syncAccessAsInternalUser(); // syncAccess
    bool syncValuesAsInternalUser(); // syncValuesFromModel
    bool syncWithModel() override;
    bool refreshRowStatesAfterEdit();
    // Every bound row of the named page takes its record's value again; the records already hold
    // these values, so no row is left marked as edited.
    void showRecords(std::string_view page) override;

    // The log-in page's rows as the web interface's account operations change them.
    AccountPageRows& accounts() noexcept { return *accounts_; }

    // Stores the viewer's rights and log-in, then runs the access pass and the state walk.
    void publishRights(int viewer, std::int32_t viewRights, std::int32_t editRights, bool loggedIn) override;

    // The option tables of the adapter and sound-card rows.
    const RunTimeOptions& options() const noexcept { return options_; }
    // The sound cards anew (the library looked for them again): the sound-card rows offer them and
    // keep their choices by name, a card that has gone as a choice kept by its name. Takes the rows
    // mutex; the records follow at the next rows-to-records walk.
    void setOutputDevices(std::vector<SoundcardEntry> devices);
    // The card that is the system's default output now (a device number, -1 for none): the FM
    // output's choice of no card names it. Takes the rows mutex.
    void nameDefaultOutput(std::int32_t card);

    // Per-viewer access codes and log-in flags, written by the log-in evaluation.
    std::array<std::int32_t, viewerCount> rightsA{};
    std::array<std::int32_t, viewerCount> rightsB{};
    std::array<bool, viewerCount> loggedIn{};
    int viewIndex = -1;

    // The entry callbacks of the port, EON and account lists.
    ListCallbacks& lists() noexcept { return *lists_; }

    // Checks a settings file's entries against the built rows before they are applied, under the
    // rows mutex (checkSettingsFile of params/SettingsFileCheck.h).
    std::vector<SettingsProblem> checkSettingsFile(IniMap& map) const;
    // The check of every file a store built with this row set as its check loads.
    void checkLoaded(IniMap& map) override { checkSettingsFile(map); }
    // Makes the store save and load exactly the built rows, under the rows mutex, with files above
    // maxSettingsFileBytes refused.
    void connect(SettingsStore& store);

private:
    struct WalkState;
    struct WalkGroup;

    void build();
    // The declaration's adjustments; `atBuild` adds those made once, when the row is created.
    void adjust(Param& row, const RowDecl& decl, bool atBuild, int viewIndex);
    bool walk(RequestContext& context, WalkMode mode);
    void syncRow(WalkState& state, const RowDecl& decl, Param& row);
    void applyUsable(WalkState& state, const RowDecl& decl, Param& row);
    bool condition(WalkState& state, const RowDecl& decl) const;
    void rowToModel(const RowDecl& decl, Param& row);
    void rowFromModel(WalkState& state, const RowDecl& decl, Param& row);
    void extraStep(WalkState& state, const RowDecl& decl, Param& row);
    void flushGroup(const WalkState& state, const WalkGroup& group);
    bool isOn(std::int32_t id) const;
    // The sound-card rows take the tables in force (after the tables moved).
    void giveDeviceTables();
    void reportWalkFault(std::size_t position, const char* what) const;

    PageSources sources_;
    const PageTable& table_;
    std::vector<std::unique_ptr<Param>> owned_;
    std::size_t builtRowCount_ = 0;
    mutable std::recursive_mutex rowsMutex_;

    RunTimeOptions options_{sources_.adapters, sources_.outputDevices};
    std::unique_ptr<ListCallbacks> lists_;
    std::unique_ptr<AccountPageRows> accounts_;
    std::unique_ptr<RowFactory> factory_;
};
