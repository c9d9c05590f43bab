#pragma once

#include <cstdint>

// The operator message list that the web interface shows (64 entries of key, text of 256
// characters and a repeat count). The status-message store hands its messages to it once the
// pages exist.
//
// The store calls the two entry operations from whatever thread posts, the sound-card callback
// included, but never two at once: it serialises them itself. So they must not wait, allocate or
// log; they change entries, mark the list changed for every viewer and return at once. Queueing
// the list on the model (which may wait for the model's mutex) is a separate step that the store
// runs only from a non-real-time thread, through publishChange.
class StatusMessageList {
public:
    static constexpr std::int32_t entryTextLength = 256;

    virtual ~StatusMessageList() = default;

    // Messages of one condition (StatusMessage::condition; 0 stands for "the same text", compared
    // over its first 256 characters) share one entry: a flood of one state (a buffer reset every
    // few seconds, refused values of one setting) is one line with a count, and the rest of the
    // list stays. The entry reads as the newest of them, with its key, and moves behind every other
    // message, as it is the newest thing that happened.

    // Does nothing for an empty text. When an entry holds the condition, its count goes up by one
    // (an entry the operator cleared comes back with count 1) and it takes the text cut to 256
    // characters and the key; otherwise the message takes count 1 in an entry never used, else in
    // the oldest entry the operator cleared, else in the oldest entry: the newest message is never
    // dropped. Returns true when an entry changed.
    virtual bool addMessage(const char* text, std::int32_t key, std::uint64_t condition = 0) noexcept = 0;

    // Looks for the newest message whose key equals searchKey; an entry that the operator cleared
    // but that still holds the key counts. When found, that entry takes `key` and the text cut to
    // 256 characters and becomes the newest message, keeping its count while the condition stays
    // (an outage that grows longer); a message that turns into a condition another entry holds
    // (an outage that ended, like those before it) is counted there instead, and its own entry is
    // freed. An update of a message that was counted on an entry of its condition under another
    // key since changes nothing. The result is true in all these cases; when no entry knows the
    // key, nothing changes and the result is false (the store then adds the message).
    virtual bool replaceByKey(
        std::int32_t searchKey, const char* text, std::int32_t key, std::uint64_t condition = 0) noexcept = 0;

    // Queues the list on the model's list of changed parameters. May wait for the model's mutex;
    // never called from a real-time thread.
    virtual void publishChange() = 0;
};
