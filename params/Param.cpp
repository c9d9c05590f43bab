/*
 * Keeps the state that rows have in common and announces its changes; the value operations here
 * are neutral stubs (false, 0, empty text, null or the row itself) for row classes with a value to
 * override. A change goes out in two ways: visibility marks pages dirty through the Model, while
 * rights, activity and usability mark stateChangedFor and put the row on the Model's changedParams
 * list. Because folding depends on several flags, setUsable captures the visible and active states
 * first and refreshVisibility compares them afterwards. The flags shown, active, operable and
 * queued are atomics; the list is appended to under its mutex.
 */
#include "params/Param.h"

#include "foundation/StatusMessageQueue.h"
#include "params/ItemFormat.h"
#include "params/Model.h"
#include "params/ParamRegistry.h"

#include <algorithm>
#include <mutex>

Param::Param(Model* ownerModel, std::int32_t identifier, ParamKind paramKind, const ParamItemList& itemList)
    : owner(ownerModel)
    , id(identifier)
    , kind(paramKind)
    , items(itemList)
{
    // A count of 7 becomes 4 and -1 becomes 0, so an index below count stays inside the four-entry
    // array.
    items.count = std::clamp(items.count, 0, ParamItemList::maxItems);
}

Param::~Param() = default;

void Param::accept(ParamVisitor& visitor)
{
    visitor.visitRow(*this);
}

void Param::accept(ConstParamVisitor& visitor) const
{
    visitor.visitRow(*this);
}

void Param::applyAccessLevels(int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights)
{
    // One shared bit is enough: rightsMask 4 against view rights 6 gives 4, so the viewer is
    // allowed. A row with onlyForViewer set also needs i to be onlyViewer.
    for (int i = 0; i < viewerCount; ++i) {
        const bool allowed
            = (rightsMask & viewRights[static_cast<std::size_t>(i)]) != 0 && (!onlyForViewer || i == onlyViewer);
        if (allowed != allowedFor.test(i)) {
            allowedFor.set(i, allowed);
            // An inactive row records the new right without a mark; setActive marks every viewer
            // when the row becomes active again.
            if (active.load(std::memory_order_relaxed)) {
                stateChangedFor.mark(i);
                queueChanged();
            }
        }
        // Equal levels suffice: a row of level 2 is shown at viewer level 2 but not at 1. Only
        // this viewer's page is marked, and only if the row is shown at all.
        const bool shownNow = allowed && viewerLevel >= rowLevel;
        if (shownNow != shownFor.test(i)) {
            shownFor.set(i, shownNow);
            if (shown.load(std::memory_order_relaxed)) {
                markPagesDirty(i);
            }
        }
    }
}

bool Param::revertIfFlagged()
{
    return false;
}

std::optional<std::string> Param::itemText(int, int item) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    // The list is a public member and can be filled without assign, so the length limit is applied
    // here again.
    return items.item[static_cast<std::size_t>(item)].substr(0, ParamItemList::maxLength);
}

bool Param::readWords(const UpdateContext&, const ReceivedValues&, UpdateRecord&)
{
    return false;
}
void Param::writeWords(const UpdateContext&, UpdateRecord&, WordWriter&)
{
}
void Param::writeWidgetWords(WordWriter&)
{
}
WidgetType Param::widgetType() const
{
    return widgetTypeForKind(kind);
}
void Param::widgetHook()
{
}

int Param::labelLength(int viewer) const
{
    // The virtual itemText is asked, so a class that formats its text has the formatted form
    // measured. "Port|%d" gives 5, the bar included, and "Port" gives 4.
    const auto text = itemText(viewer, 0);
    if (!text) {
        return 0;
    }
    const std::size_t bar = text->find('|');
    return static_cast<int>(bar == std::string::npos ? text->size() : bar + 1);
}

int Param::itemState(int)
{
    return 0;
}
int Param::itemValue(int) const
{
    return 0;
}
bool Param::isGraph() const
{
    return false;
}
bool Param::isScope() const
{
    return false;
}
void Param::graphData(int, float)
{
}
bool Param::modeBit1() const
{
    return false;
}
int Param::modeBit0() const
{
    return 0;
}
Param& Param::setMode(int)
{
    // Returning the row lets a caller chain setters on any row, even one that ignores them.
    return *this;
}
bool Param::setFromUser(int, bool)
{
    return false;
}
bool Param::isListed(bool) const
{
    return false;
}
bool Param::isListedAtLevel(bool, int) const
{
    return false;
}
Param& Param::setListed(bool)
{
    return *this;
}
Param& Param::setListedAdvanced(bool)
{
    return *this;
}
bool Param::isEnabledAtLevel(int) const
{
    return false;
}
Param& Param::setEnabled(bool)
{
    return *this;
}
Param& Param::markDirty(int)
{
    return *this;
}
bool Param::takeDirty(int)
{
    return false;
}
std::string Param::sectionText() const
{
    return {};
}
const ParamName* Param::sectionRecord() const
{
    return nullptr;
}
const ParamName* Param::keyRecord(int) const
{
    return nullptr;
}
int Param::valueCount() const
{
    return 0;
}
std::string Param::keyText(int) const
{
    return {};
}
bool Param::isPersistent() const
{
    return false;
}
bool Param::isSavedAtLevel(int) const
{
    return false;
}
Param& Param::setPersistent(bool)
{
    return *this;
}
std::string Param::valueText(int) const
{
    return {};
}
bool Param::setValueText(std::string_view, int)
{
    return false;
}
std::string Param::displayText() const
{
    return {};
}
std::string Param::shortKeyAlias() const
{
    return {};
}
bool Param::hasValue() const
{
    return false;
}
std::string Param::shortKey() const
{
    return {};
}
bool Param::isSkippable() const
{
    return false;
}
Param& Param::setSkippable(bool)
{
    return *this;
}
float Param::normalizedValue(int) const
{
    return 0.0F;
}
bool Param::setNormalized(float, int)
{
    return false;
}
Param& Param::refreshHook(int)
{
    return *this;
}
bool Param::isAtDefault() const
{
    return false;
}

void Param::press(bool flag)
{
    setShownAndActive(flag);
}

void Param::setActive(bool flag)
{
    // Exchange stores and compares in one step, so when two threads set the same new state only
    // one of them goes on to mark and queue.
    if (active.exchange(flag, std::memory_order_relaxed) == flag) {
        return;
    }
    // The marks go in before the row is queued, since it may be taken from the list as soon as it
    // is there.
    stateChangedFor.setAll(true);
    queueChanged();
}

void Param::setShown(bool flag)
{
    // The lock is tested first, so a locked row keeps its stored state untouched.
    if (shownLocked || shown.exchange(flag, std::memory_order_relaxed) == flag) {
        return;
    }
    markPagesDirty(-1);
}

void Param::setShownAndActive(bool flag)
{
    // Each setter checks for a change on its own: a row with shownLocked set still takes the new
    // active state.
    setShown(flag);
    setActive(flag);
}

bool Param::setUsable(bool usable)
{
    if (operable.load(std::memory_order_relaxed) == usable) {
        return usable;
    }
    // Both states must be read before the store, because operable feeds inFoldState. A foldable
    // row that is not unfolded, holds a changed value and becomes unusable goes from visible to
    // folded, which only this earlier reading reveals.
    const bool visibleBefore = visibleState();
    const bool activeBefore = activeState();
    operable.store(usable, std::memory_order_relaxed);
    refreshVisibility(visibleBefore, activeBefore);
    // Needed even if refreshVisibility found no difference, because operable itself is reported to
    // clients. A second queueChanged call adds no second entry.
    stateChangedFor.setAll(true);
    queueChanged();
    return usable;
}

bool Param::inFoldState() const
{
    // A foldable row folds while it is unusable or at its default, unless it was unfolded. The
    // base isAtDefault returns false, so a class that keeps it folds only when unusable.
    return foldable && !unfolded.load(std::memory_order_relaxed)
        && (!operable.load(std::memory_order_relaxed) || isAtDefault());
}

bool Param::visibleState() const
{
    return shown.load(std::memory_order_relaxed) && !inFoldState();
}

bool Param::activeState() const
{
    return active.load(std::memory_order_relaxed) && !inFoldState();
}

void Param::refreshVisibility(bool visibleBefore, bool activeBefore)
{
    // Evaluated once, so that both comparisons below rest on the same fold state.
    const bool fold = inFoldState();
    if ((shown.load(std::memory_order_relaxed) && !fold) != visibleBefore) {
        markPagesDirty(-1);
    }
    if ((active.load(std::memory_order_relaxed) && !fold) != activeBefore) {
        stateChangedFor.setAll(true);
        queueChanged();
    }
}

std::string Param::valueRange() const
{
    return {};
}

std::string Param::withUnit(std::string range) const
{
    // Only the first item is asked for a unit; with "kHz" the range "0.022 to 14" becomes "0.022
    // to 14 kHz".
    const std::string unit = items.count > 0 ? ItemFormat::unitAfterFirstConversion(items.item[0]) : std::string();
    return unit.empty() ? range : range + " " + unit;
}

std::string Param::rangeWithUnit(std::string_view low, std::string_view high) const
{
    const auto trimmed = [](std::string_view number) {
        // For "   0.0" the first non-blank is at 3 and the last at 5, so three characters remain.
        // A text of blanks alone gives an empty view.
        const auto first = number.find_first_not_of(' ');
        return first == std::string_view::npos ? std::string_view()
                                               : number.substr(first, number.find_last_not_of(' ') - first + 1);
    };
    return withUnit(std::string(trimmed(low)) + " to " + std::string(trimmed(high)));
}

std::string Param::settingName() const
{
    // Without a '|' find returns npos and substr takes the whole item as the label.
    const std::string label = items.count > 0 ? items.item[0].substr(0, items.item[0].find('|')) : std::string();
    std::string name;
    if (!pageName.empty()) {
        // As the operator finds it: "Port" of Port 2 on page "Crvl".
        name = "\"" + (label.empty() ? keyText(0) : label) + "\"";
        if (!entryTitle.empty()) {
            name += " of " + entryTitle;
        }
        return name + " on page \"" + pageName + "\"";
    }
    // A row no page shows, as the settings file names it, "Port" in [Web interface]: a key alone
    // may be named in several sections. A row not saved goes by its label.
    name = keyText(0);
    // The section is fetched only for a key, so a row named by its label or number gets no "in
    // [...]" part.
    const std::string section = name.empty() ? std::string() : sectionText();
    if (name.empty()) {
        name = label;
    }
    if (name.empty()) {
        name = "row " + std::to_string(id);
    }
    name = "\"" + name + "\"";
    if (!section.empty()) {
        name += " in [" + section + "]";
    }
    return name;
}

void Param::tellNotTaken(std::string_view given, std::string_view takes) const
{
    if (owner == nullptr || owner->operatorMessages == nullptr) {
        return;
    }
    const std::string name = settingName();
    // What was given, as given, but short and on one line: it may come from any script.
    constexpr std::size_t shownLength = 40;
    std::string shown;
    for (const char c : given.substr(0, shownLength)) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // turn into '?'. A line feed (0x0a) does become '?'.
        shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    // 40 characters are shown whole; with 41 the first 40 are followed by dots.
    if (given.size() > shownLength) {
        shown += "...";
    }
    // The refusals of one setting are one condition, whatever was given and whatever its range
    // reads as now: the newest is told, with how many came.
    const statusText::Figure value{shown};
    if (takes.empty()) {
        owner->operatorMessages->post(STATUS_WARNING, "Setting {}: \"{}\" not taken", name, value);
    } else {
        owner->operatorMessages->post(
            STATUS_WARNING, "Setting {}: \"{}\" not taken, it takes {}", name, value, statusText::Figure{takes});
    }
}

void Param::queueChanged()
{
    if (!attached.load(std::memory_order_relaxed) || owner == nullptr) {
        return;
    }
    // The thread that turns queued from false to true does the append; others return, as the row
    // is already listed or about to be. Whoever takes the row off the list must clear the flag, or
    // later changes stop here.
    if (queued.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // Built unlocked, so that the timed attempt below is the one that locks; the mutex is then
    // held until the function returns.
    std::unique_lock lock(owner->changedParamsMutex, std::defer_lock);
    // A wall-clock deadline: the steady-clock form locks through pthread_mutex_clocklock, which
    // this toolchain's thread sanitizer does not see (it then reports the unlock); a step of the
    // wall clock only moves the bound of the wait.
    if (!lock.try_lock_until(std::chrono::system_clock::now() + owner->changedParamsWait)) {
        // Not queued after all: the next change tries again instead of being lost for good.
        queued.store(false, std::memory_order_release);
        return;
    }
    owner->changedParams.push_back(this);
}

void Param::markPagesDirty(int viewer)
{
    // Until the Model is ready the mark is dropped, not kept for later.
    if (owner != nullptr && owner->ready.load(std::memory_order_relaxed) && owner->parSet != nullptr) {
        owner->parSet->markPageDirty(viewer);
    }
}

bool Param::showsContentTo(int requester) const
{
    // This tests allowedFor, not shownFor, so a row above the viewer's level still passes, and
    // folding plays no part.
    return operable.load(std::memory_order_relaxed) && active.load(std::memory_order_relaxed)
        && allowedFor.test(requester);
}
