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

    // Does nothing for an empty text. When some entry's text equals the text in its first 256
    // characters (in use or cleared by the operator) that entry's count goes up by one; otherwise
    // the message takes count 1, the key and the text cut to 256 characters in an entry never
    // used, else in the oldest entry the operator cleared, else in the oldest entry: the newest
    // message is never dropped. Returns true when an entry changed.
    virtual bool addMessage(const char* text, std::int32_t key) noexcept = 0;

    // Looks for the newest message whose key equals searchKey; an entry that the operator cleared
    // but that still holds the key counts. When found, that entry gets count 1, `key` and the text
    // cut to 256 characters, and becomes the newest message; the result is true. When none holds
    // the key, nothing changes and the result is false (the store then adds the message).
    virtual bool replaceByKey(std::int32_t searchKey, const char* text, std::int32_t key) noexcept = 0;

    // Queues the list on the model's list of changed parameters. May wait for the model's mutex;
    // never called from a real-time thread.
    virtual void publishChange() = 0;
};
