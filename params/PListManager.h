#pragma once

#include "params/PInt.h"

#include <functional>
#include <vector>

// The number of groups in use of a page's variable-length list (stream input ports, RDS EON
// lines, user accounts). Besides the count it shows and hides the groups as the count changes
// and, when a viewer inserts or deletes a group, moves, clears and re-shows the groups through
// three operations that the page builder supplies for the list.
//
// Until the first insert or delete the list is addressed by slot: used slots may have gaps, and
// a count above the used slots shows the lowest free slots. The first insert or delete compacts
// the used groups to the front; from then on entries 0 to count - 1 are the list. Restoring a
// stored copy (setFromUser) goes back to slot addressing.
class PListManager : public PInt {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitListManager(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitListManager(*this); }

    using ClearEntry = std::function<void(std::int64_t entry)>;
    using CopyEntry = std::function<void(std::int64_t from, std::int64_t to)>;
    using EnableEntry = std::function<void(std::int64_t entry, bool on)>;

    // Word commands of the list widget.
    static constexpr std::int32_t deleteCommand = 1;
    static constexpr std::int32_t insertCommand = 2;

    // minimum 1, maximum = the groups the page provides; entries 0 to fixedCount - 1 always
    // exist and start used.
    PListManager(Model* owner, std::int32_t id, std::int32_t fixedCount, std::int32_t maximum, std::int32_t normScale,
        std::int32_t defaultCount, const ParamKey& key, const ParamName& section, const ParamName& keyName,
        const char* item, ClearEntry clearEntry, CopyEntry copyEntry, EnableEntry enableEntry);

    // The page builder found a group in use: marks the slot used (or, once compacted, raises the
    // count to cover it). Entries outside 0 to maximum - 1 are ignored.
    void markUsedAndAdvance(std::int64_t entry);

    // Shows and hides the groups for the count, then sets the count as an integer parameter.
    bool setValue(std::int64_t count) override;
    // Shows the groups the count covers and hides the others, the count unchanged: once every
    // group's rows exist, so that a list that was never edited shows no more groups than it counts.
    void showEntries();
    // Back to slot addressing, then the restore of a stored copy.
    bool setFromUser(int selector, bool notify) override;
    // Command 1 deletes, command 2 inserts the entry at the position in values 2 (low) and 3
    // (high). True for both commands, also when the position or the count stops them.
    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    // The count as two words when it changed for the viewer (or on a full transfer).
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;
    // Minimum and maximum, two words each.
    void writeWidgetWords(WordWriter& words) override;
    bool acceptsKind() const override { return kind == ParamKinds::listManager; }

    bool isUsed(std::int64_t entry) const;

    const std::int32_t fixedCount;
    const ClearEntry clearEntry;
    const CopyEntry copyEntry;
    const EnableEntry enableEntry;
    std::int64_t usedCount = 0;
    bool compacted = false;

private:
    // Moves the used groups to the front (once) and sets the count to the groups kept.
    void compact();
    void showEntriesFor(std::int64_t count);
    void insertAt(std::int64_t position);
    void deleteAt(std::int64_t position);
    std::int64_t slotCount() const noexcept { return static_cast<std::int64_t>(usedFlags_.size()); }

    std::vector<std::uint8_t> usedFlags_;
};
