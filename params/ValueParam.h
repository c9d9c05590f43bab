#pragma once

#include "params/Model.h"
#include "params/Param.h"
#include "params/ParamKey.h"
#include "params/ParamName.h"
#include "params/ParamRegistry.h"
#include "params/ValueCell.h"
#include "tables/ParamIds.h"

#include <cstdio>
#include <optional>
#include <string>

// Selector of a value copy: 0 and 1 the default, 2 the stored copy, 3 and 4 the preset, 5 and
// above (and any negative selector) the live value.
using ParamValueKind = std::int32_t;
inline constexpr ParamValueKind kindLive = 5;

// A parameter that holds a value, in four copies: the live value in effect, the default, the
// preset (never changed after construction) and the stored copy (the value last taken from
// text or adopted from another copy). Every accepted change marks the value changed for every
// viewer, queues the row on the Model and re-checks the row's visibility. The concrete classes
// supply formatting, parsing, comparison and normalisation.
template <typename T> class ValueParam : public Param {
public:
    using Arg = typename ValueCell<T>::Arg;

    ValueParam(Model* owner, std::int32_t id, ParamKind kind, const ParamItemList& items, Arg initial,
        const ParamKey& key = {}, const ParamName& section = {}, const ParamName& keyName = {})
        : Param(owner, id, kind, items)
        , liveValue(initial)
        , defaultValue(initial)
        , presetValue(initial)
        , storedValue(initial)
        , section(section)
        , key(keyName)
        , shortKeyRecord(key)
        , sectionName(section.effective())
        , keyName(keyName.effective())
    {
    }

    // The copy a selector names.
    T value(ParamValueKind kind) const { return cell(kind).get(); }

    // Stores a new live value; false (and nothing else) when it equals the live value or the
    // row refuses values. Does not check isInRange: callers that take user input do.
    virtual bool setValue(Arg v)
    {
        if (equals(liveValue.get(), v) || !acceptsValues.load(std::memory_order_relaxed)) {
            return false;
        }
        const bool visibleBefore = visibleState();
        const bool activeBefore = activeState();
        store(liveValue, v);
        valueChangedFor.setAll(true);
        queueChanged();
        lastSource.store(kindLive, std::memory_order_relaxed);
        refreshVisibility(visibleBefore, activeBefore);
        return true;
    }

    virtual std::optional<std::string> formatItem(int viewer, int item, Arg v) const = 0;
    virtual bool acceptsKind() const = 0;
    virtual bool equals(Arg a, Arg b) const = 0;
    virtual void store(ValueCell<T>& copy, Arg v) { copy.set(v); }
    // The value a settings text stands for; no value refuses the text.
    virtual std::optional<T> parse(std::string_view text, int valueIndex) = 0;
    virtual T fromNormalized(float position, int valueIndex) const = 0;
    virtual bool isInRange(Arg) const { return true; }

    void applyAccessLevels(int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights editRights) override
    {
        Param::applyAccessLevels(rowLevel, viewerLevel, rightsMask, viewRights, editRights);
        for (int j = 0; j < viewerCount; ++j) {
            const bool editable = editableFor(j, rightsMask, editRights);
            if (editable != enabledFor.test(j)) {
                enabledFor.set(j, editable);
                if (enabled.load(std::memory_order_relaxed)) {
                    markDirty(j);
                }
            }
        }
    }

    bool revertIfFlagged() override
    {
        if (operable.load(std::memory_order_relaxed) || !revertArmed) {
            return false;
        }
        if (!equals(liveValue.get(), presetValue.get())) {
            return false;
        }
        setFromUser(1, false);
        return true;
    }

    std::optional<std::string> itemText(int viewer, int item) const override
    {
        return formatItem(viewer, item, liveValue.get());
    }

    bool modeBit1() const override { return mode == 2 || mode == 3; }
    int modeBit0() const override { return (mode == 1 || mode == 3) ? 1 : 0; }
    Param& setMode(int newMode) override
    {
        mode = newMode;
        return *this;
    }

    // Selector 0 resets to the default and makes it the stored copy; 1 shows the default and
    // keeps the stored copy; 2 (and any other) re-applies the stored copy; 3 adopts the
    // preset; 4 adopts the preset only when it differs from the default.
    bool setFromUser(int selector, bool notify) override
    {
        if (!acceptsValues.load(std::memory_order_relaxed) || mode == 0) {
            return false;
        }
        if (selector == 4 && equals(presetValue.get(), defaultValue.get())) {
            lastSource.store(4, std::memory_order_relaxed);
            return false;
        }
        if (selector == 0 || selector == 3 || selector == 4) {
            const T source = selector == 0 ? defaultValue.get() : presetValue.get();
            if (!equals(storedValue.get(), source)) {
                const bool visibleBefore = visibleState();
                const bool activeBefore = activeState();
                store(storedValue, source);
                valueChangedFor.setAll(true);
                queueChanged();
                lastSource.store(kindLive, std::memory_order_relaxed);
                refreshVisibility(visibleBefore, activeBefore);
            }
        }
        const T target = selector == 1 ? defaultValue.get() : storedValue.get();
        const bool changed = setValue(target);
        if (changed && notify) {
            commitUserEdit();
        }
        lastSource.store(selector, std::memory_order_relaxed);
        return changed;
    }

    bool isListed(bool advanced) const override { return listed || (advanced && listedAdvanced); }
    bool isListedAtLevel(bool advanced, int viewer) const override
    {
        return isListed(advanced) && (viewer < 0 || enabledFor.test(viewer));
    }
    Param& setListed(bool flag) override
    {
        listed = flag;
        return *this;
    }
    Param& setListedAdvanced(bool flag) override
    {
        listedAdvanced = flag;
        return *this;
    }
    bool isEnabledAtLevel(int viewer) const override
    {
        return enabled.load(std::memory_order_relaxed) && (viewer < 0 || enabledFor.test(viewer));
    }
    Param& setEnabled(bool flag) override
    {
        if (enabled.exchange(flag, std::memory_order_relaxed) != flag) {
            markDirty(-1);
        }
        return *this;
    }
    Param& markDirty(int viewer) override
    {
        dirtyFor.mark(viewer);
        queueChanged();
        return *this;
    }
    bool takeDirty(int viewer) override { return dirtyFor.take(viewer); }
    std::string sectionText() const override { return sectionName; }
    const ParamName* sectionRecord() const override { return &section; }
    const ParamName* keyRecord(int) const override { return &key; }
    int valueCount() const override { return 1; }
    std::string keyText(int) const override { return keyName; }
    bool isPersistent() const override { return persistent; }
    bool isSavedAtLevel(int viewer) const override { return isPersistent() && (viewer < 0 || allowedFor.test(viewer)); }
    Param& setPersistent(bool flag) override
    {
        persistent = flag;
        return *this;
    }

    // Used by the settings loader: parses the text and sets the value; the stored copy follows
    // the live value. A text the class refuses changes nothing.
    bool setValueText(std::string_view text, int valueIndex) override
    {
        const std::optional<T> parsed = parse(text, valueIndex);
        if (!parsed) {
            return false;
        }
        const bool changed = setValue(*parsed);
        if (!equals(storedValue.get(), liveValue.get())) {
            const bool visibleBefore = visibleState();
            const bool activeBefore = activeState();
            store(storedValue, liveValue.get());
            if (!changed) {
                // The live value was already the parsed one: tell the viewers, but leave the
                // any-viewer entry as it was.
                valueChangedFor.setViewers();
                queueChanged();
                lastSource.store(kindLive, std::memory_order_relaxed);
            }
            refreshVisibility(visibleBefore, activeBefore);
        }
        lastSource.store(2, std::memory_order_relaxed);
        return changed;
    }

    std::string shortKeyAlias() const override { return shortKeyRecord.alias; }
    bool hasValue() const override { return true; }
    std::string shortKey() const override { return shortKeyRecord.key; }
    bool isSkippable() const override { return skippable && isPersistent(); }
    Param& setSkippable(bool flag) override
    {
        skippable = flag;
        return *this;
    }
    bool setNormalized(float position, int valueIndex) override
    {
        return setValue(fromNormalized(position, valueIndex));
    }
    bool isAtDefault() const override
    {
        return equals(liveValue.get(), defaultValue.get()) && equals(storedValue.get(), defaultValue.get());
    }

    // The end of every change a viewer makes: press the popup row when one is named, then
    // tell the Model that the pages and the settings file need updating.
    void commitUserEdit()
    {
        if (popupId != -1) {
            Param* popup = nullptr;
            if (owner != nullptr && owner->parSet != nullptr) {
                popup = owner->parSet->paramById(popupId);
            }
            if (popup != nullptr) {
                popup->press(true);
            } else {
                std::fprintf(stderr, "Popup %s does not exist\n", paramIdName(popupId));
            }
        }
        if (owner != nullptr) {
            owner->noteUserChange();
        }
    }

    ValueCell<T> liveValue;
    ValueCell<T> defaultValue;
    ValueCell<T> presetValue;
    ValueCell<T> storedValue;
    std::atomic<bool> enabled{true}; // the row may be edited
    ViewerFlags enabledFor{true}; // the viewer's edit rights allow editing
    ViewerFlags dirtyFor; // editability changed and the viewer was not told
    int mode = 3; // 0 refuses setFromUser
    bool persistent = true;
    bool listed = true;
    bool listedAdvanced = false;
    const ParamName section;
    const ParamName key;
    const ParamKey shortKeyRecord;
    const std::string sectionName; // effective section name
    const std::string keyName; // effective key name (the long name)
    bool skippable = true;
    std::int32_t popupId = -1;
    bool revertArmed = false;

protected:
    const ValueCell<T>& cell(ParamValueKind kind) const
    {
        switch (kind) {
        case 0:
        case 1: return defaultValue;
        case 2: return storedValue;
        case 3:
        case 4: return presetValue;
        default: return liveValue;
        }
    }
};
