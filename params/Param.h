#pragma once

#include "params/ParamItemList.h"
#include "params/ParamKind.h"
#include "params/ParamVisitor.h"
#include "params/ViewerFlags.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class Model;
class ParamName;
class ReceivedValues;
class WordWriter;
struct UpdateContext;
struct UpdateRecord;

// Every setting, read-out, heading, button and display of the pages is a Param. The page
// builders create them; the web interface, the settings files and the row synchronisation
// reach them through the virtual operations below, whose base versions are those of a row
// without a value (not listed, not persistent, no settings-file identity).
//
// Per-viewer state is kept in arrays of 31 entries indexed by GuiIndex. Texts are returned as
// owned strings, so a result stays valid whatever other viewers or threads do meanwhile.
class Param {
public:
    static constexpr int viewerCount = 31;
    using Rights = std::span<const std::int32_t, viewerCount>;

    Param(Model* owner, std::int32_t id, ParamKind kind, const ParamItemList& items);
    virtual ~Param();
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    // Calls the visitor's visit of the row's own class; a row of a class without a visit of its
    // own goes to visitRow.
    virtual void accept(ParamVisitor& visitor);
    virtual void accept(ConstParamVisitor& visitor) const;

    // Recomputes allowedFor and shownFor for every viewer from the rights; a change of a
    // viewer's allowed state marks its stateChangedFor (when the row is active) and queues
    // the row. Value parameters add a pass over the edit rights.
    virtual void applyAccessLevels(int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights editRights);
    // Whether viewer `viewer` may edit the row under these rights. A row that belongs to one
    // viewer (its typed log-in entries) is that viewer's alone, whatever rights another holds.
    bool editableFor(int viewer, int rightsMask, Rights editRights) const noexcept
    {
        return (rightsMask & editRights[static_cast<std::size_t>(viewer)]) != 0
            && (!onlyForViewer || viewer == onlyViewer);
    }
    virtual bool revertIfFlagged();
    // Item text number item for a viewer (cut at 100 characters); no value past the count.
    virtual std::optional<std::string> itemText(int viewer, int item) const;
    // Applies received values of a control-request group; true when a value was applied.
    virtual bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record);
    // Appends the parameter's value record for the record's viewer.
    virtual void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words);
    // Appends the widget's static description.
    virtual void writeWidgetWords(WordWriter& words);
    virtual WidgetType widgetType() const;
    // Called once by the page builder right after construction.
    virtual void widgetHook();
    // Characters of item 0 (as the class formats it for the viewer) up to and including its
    // first '|'; its whole length without '|'; 0 without items.
    virtual int labelLength(int viewer) const;
    virtual int itemState(int viewer);
    virtual int itemValue(int viewer) const;
    virtual bool isGraph() const;
    virtual bool isScope() const;
    virtual void graphData(int viewer, float viewerSeconds);
    virtual bool modeBit1() const;
    virtual int modeBit0() const;
    virtual Param& setMode(int mode);
    // Restores a stored copy of the value (ParamValueKind selector); see ValueParam.
    virtual bool setFromUser(int selector, bool notify);
    virtual bool isListed(bool advanced) const;
    virtual bool isListedAtLevel(bool advanced, int viewer) const;
    virtual Param& setListed(bool flag);
    virtual Param& setListedAdvanced(bool flag);
    virtual bool isEnabledAtLevel(int viewer) const;
    virtual Param& setEnabled(bool flag);
    virtual Param& markDirty(int viewer);
    virtual bool takeDirty(int viewer);
    virtual std::string sectionText() const;
    virtual const ParamName* sectionRecord() const;
    virtual const ParamName* keyRecord(int valueIndex) const;
    virtual int valueCount() const;
    virtual std::string keyText(int valueIndex) const;
    virtual bool isPersistent() const;
    virtual bool isSavedAtLevel(int viewer) const;
    virtual Param& setPersistent(bool flag);
    // The value in its settings-file form.
    virtual std::string valueText(int valueIndex) const;
    // Sets the value from its settings-file form.
    virtual bool setValueText(std::string_view text, int valueIndex);
    virtual std::string displayText() const;
    virtual std::string shortKeyAlias() const;
    virtual bool hasValue() const;
    virtual std::string shortKey() const;
    virtual bool isSkippable() const;
    virtual Param& setSkippable(bool flag);
    virtual float normalizedValue(int valueIndex) const;
    virtual bool setNormalized(float position, int valueIndex);
    virtual Param& refreshHook(int viewer);
    virtual bool isAtDefault() const;
    // Pressing the row as another row's popup: shows and activates it (buttons run their
    // action instead).
    virtual void press(bool flag);

    void setActive(bool flag);
    void setShown(bool flag);
    void setShownAndActive(bool flag);
    // Whether the row can be used now (operable), as the row synchronisation decides from the rows
    // it depends on. A change re-checks the row's visibility and marks its state changed for every
    // viewer; an unchanged state changes nothing. Returns the state after the call.
    bool setUsable(bool usable);
    // The row's visible and active states as the value setters capture them before a change.
    bool visibleState() const;
    bool activeState() const;
    // Compares the states after a change with those captured before it: a visibility change
    // marks every page dirty, an activity change marks stateChangedFor for all viewers.
    void refreshVisibility(bool visibleBefore, bool activeBefore);
    // Appends the row once to the Model's list of changed parameters. The wait for the list's
    // mutex is bounded; when it times out the row stays queueable for its next change.
    void queueChanged();
    // What a request may give as the row's value, in the units its value is reported in (the
    // control API's): "0.022 to 14"; empty when the row takes any value of its type.
    virtual std::string valueRange() const;
    // Tells the operator, through the Model's message list, that `given` (a value a viewer typed
    // or a request gave) was not taken: one message that names the setting as the pages name it
    // (its label, list entry and page; without a page, its settings-file key in its section, else
    // its label) and what it takes (`takes`, empty when nothing is to be said). A field that jumps
    // back to its old value without a word leaves the operator guessing.
    void tellNotTaken(std::string_view given, std::string_view takes) const;
    // The setting as the operator messages name it: "\"Port\" on page \"Web interface\"" (with
    // "of Port 2" for a list entry), or for a row no page shows "\"Port\" in [Web interface]".
    std::string settingName() const;
    // A range followed by the unit the row's first item writes behind its number, when it has one.
    std::string withUnit(std::string range) const;
    // "low to high" with the unit: each number as the field shows it, without the blanks a field
    // width pads it with ("%6.1f" shows 0 as "   0.0"), which a sentence would carry as a gap.
    std::string rangeWithUnit(std::string_view low, std::string_view high) const;
    // Marks every page dirty for a viewer (-1 all) while the Model is ready.
    void markPagesDirty(int viewer);
    // The row's two states that a record header reports to a requester: enabled (operable) and
    // active for that viewer. Display records carry their picture only while both hold.
    bool showsContentTo(int requester) const;

    Model* const owner;
    const std::int32_t id; // 0 to 14,648, or -1 for rows without identity
    const ParamKind kind;
    std::atomic<bool> shown{true};
    ViewerFlags shownFor{true}; // rights allow it and the viewer's level reaches the row's
    ViewerFlags allowedFor{true}; // the viewer's rights allow the row
    std::atomic<bool> operable{true}; // reported to web clients as the widget's enabled state
    ParamItemList items;
    // How the value last changed (ParamValueKind): 2 from text, 5 by a value setter.
    std::atomic<std::int32_t> lastSource{0};
    ViewerFlags valueChangedFor;
    ViewerFlags stateChangedFor;
    // Where the pages show the row: its page's menu label and its list entry's title ("Port 2");
    // empty for a row that no page shows.
    std::string pageName;
    std::string entryTitle;
    std::int32_t boxWidth = 100; // layout sizes for the page generators
    std::int32_t boxHeight = 50;
    bool foldable = false;
    std::atomic<bool> unfolded{false};
    std::atomic<bool> active{true};
    bool shownLocked = false;
    bool onlyForViewer = false; // the row belongs to onlyViewer alone
    std::int32_t onlyViewer = -1;
    std::atomic<bool> queued{false};
    std::atomic<bool> attached{false}; // registered: queueChanged may append it
    std::atomic<bool> held{false}; // owned by the web interface's update API
    std::atomic<bool> acceptsValues{true};

protected:
    // A row in its fold state is neither visible nor active.
    bool inFoldState() const;
};
