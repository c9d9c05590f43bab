#pragma once

#include "foundation/MessageList.h"
#include "params/Param.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

// The operator message list of the pages: 64 entries of a key, a text of at most 256 characters
// and a repeat count (0 marks a free entry). A repeated text counts up instead of taking a new
// entry; the operator dismisses entries from the web interface, which frees them but keeps their
// key and text (the same text arriving again revives the entry).
//
// Messages of one condition (a buffer reset every few seconds, the refusals of one setting, the
// outages of a link that comes and goes) count up on one entry, which reads as the newest of
// them: a flood of one state is one line with its count, and everything else stays listed.
//
// The newest message always finds room: on a busy machine the list may still fill, and an outage
// or a refused value that came after that must still be shown. A new message takes an entry never
// used, else the oldest dismissed one, else the oldest in use. Every message written into an entry
// (a new one, one counted on its condition's entry, or one brought up to date by key) is stamped
// with a rising sequence number, and readers get the entries in that order, oldest first: the list
// reads in the order things happened. The entry's index stays its identity for dismissing.
//
// Threads: the status-message store delivers messages from any thread, the sound-card callback
// included, one at a time; web workers dismiss entries and read the list at the same time. Only
// the store writes keys and texts; web workers only zero counts. So the store's side needs no
// lock: counts are atomics, and each entry's key and text sit behind a version counter that
// readers check (odd while the store rewrites the entry) to copy them whole.
class PZeltraKoekError : public Param, public StatusMessageList {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitMessageList(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitMessageList(*this); }

    static constexpr int entryCount = 64;
    static constexpr std::int32_t identifier = 11086;

    // A consistent copy of one entry.
    struct EntryView {
        std::int32_t index = 0; // 0 to 63, what dismissing names
        std::int32_t key = 0;
        std::string text; // at most 256 characters
        std::int32_t count = 0;
        std::uint64_t sequence = 0; // when its message was written: higher is newer, 0 never used
    };

    explicit PZeltraKoekError(Model* owner);

    bool addMessage(const char* text, std::int32_t key, std::uint64_t condition = 0) noexcept override;
    bool replaceByKey(
        std::int32_t searchKey, const char* text, std::int32_t key, std::uint64_t condition = 0) noexcept override;
    void publishChange() override;

    // Index -1 frees every entry in use, 0 to 63 that entry; any other index nothing. True when
    // an entry was freed; then every viewer is told and the list is queued.
    bool clearMessages(std::int32_t index);

    EntryView entry(int index) const;
    // All 64 entries, oldest message first (entries never used come before every other).
    std::array<EntryView, entryCount> entriesInTimeOrder() const;

    // Dismissing messages is an operator's action: it needs an edit right beyond the one every
    // viewer holds (so, under protection, a viewer logged in with edit rights).
    void applyAccessLevels(
        int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights editRights) override;
    bool mayClear(int viewer) const noexcept { return viewer < 0 || clearableFor_.test(viewer); }
    // What the pages offer a viewer: "Clear" where it may dismiss messages.
    bool isEnabledAtLevel(int viewer) const override { return mayClear(viewer); }

    // Values 1 to count are indexes to dismiss, when the context's viewer may.
    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;
    // The whole list, entry by entry in time order: index (2 words), count (2 words) and, for an
    // entry in use, its text.
    void writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words) override;

private:
    ViewerFlags clearableFor_{true};
    // Keys of earlier messages counted on an entry: a late update of one of them is already
    // counted there.
    static constexpr std::size_t earlierKeyCount = 8;

    struct Entry {
        std::atomic<std::int32_t> key{0};
        std::array<char, entryTextLength> text{}; // not terminated when full
        std::atomic<std::int32_t> count{0};
        std::atomic<std::uint64_t> sequence{0};
        std::atomic<std::uint32_t> version{0};
        // The store's side only.
        std::uint64_t condition = 0;
        std::array<std::int32_t, earlierKeyCount> earlierKeys{};
        std::size_t nextEarlierKey = 0;
    };

    // Tells every viewer; the queueing waits for publishChange (the store) or follows at once
    // (web workers).
    void markChanged() noexcept;
    void store(Entry& entry, std::int32_t key, const char* text, std::size_t length, std::uint64_t condition,
        std::int32_t count) noexcept;
    // Counts a message on the entry of its condition; a cleared entry comes back with count 1.
    void countOn(Entry& entry, std::int32_t key, const char* text, std::size_t length) noexcept;
    // The entry of a condition: one in use, else the newest cleared one; null when none.
    Entry* entryOf(std::uint64_t condition, const Entry* besides = nullptr) noexcept;
    // The entry a new message takes: never used, else the oldest dismissed, else the oldest.
    Entry& roomForNewest() noexcept;

    std::array<Entry, entryCount> entries_;
    std::uint64_t lastSequence_ = 0; // written by the store's side only
};
