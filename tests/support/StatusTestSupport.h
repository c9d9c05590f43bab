#pragma once

#include "foundation/MessageList.h"
#include "platform/Clock.h"
#include "tests/support/ScopedTimeZone.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zoztest {

// 2023-05-07 14:03:09 UTC as 100-ns ticks; in a zone of UTC+2 (summer time in central Europe)
// the same instant reads 16:03:09.
inline constexpr std::int64_t may7Ticks = 1'683'468'189LL * platform::ticksPerSecond;

// A message list with the behaviour the status store relies on: 64 entries of key, text (cut to
// 256 characters) and count, where count 0 marks a free entry that keeps its key and text.
// It also checks the store's promise that the entry operations never run at the same time.
class FakeMessageList : public StatusMessageList {
public:
    struct Entry {
        std::int32_t key = 0;
        std::string text;
        std::int32_t count = 0;
        std::uint64_t condition = 0; // as the store delivered it with the entry's last message
    };
    static constexpr int entryCount = 64;

    bool addMessage(const char* text, std::int32_t key, std::uint64_t condition = 0) noexcept override
    {
        Inside inside(*this);
        ++addCalls;
        const std::string cut = std::string(text).substr(0, entryTextLength);
        if (cut.empty())
            return false;
        for (Entry& e : entries) {
            if (e.text == cut) {
                ++e.count;
                e.condition = condition;
                return true;
            }
        }
        for (Entry& e : entries) {
            if (e.count == 0) {
                e = Entry{key, cut, 1, condition};
                return true;
            }
        }
        return false;
    }

    bool replaceByKey(
        std::int32_t searchKey, const char* text, std::int32_t key, std::uint64_t condition = 0) noexcept override
    {
        Inside inside(*this);
        for (Entry& e : entries) {
            if (e.key == searchKey && !e.text.empty()) {
                e = Entry{key, std::string(text).substr(0, entryTextLength), 1, condition};
                return true;
            }
        }
        return false;
    }

    void publishChange() override { ++publishCount; }

    // Texts of the entries in use, in entry order.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Entry& e : entries)
            if (e.count > 0)
                result.push_back(e.text);
        return result;
    }

    Entry entries[entryCount];
    int addCalls = 0;
    std::atomic<int> publishCount{0};
    std::atomic<bool> overlapped{false}; // two entry operations ran at the same time

private:
    struct Inside {
        explicit Inside(FakeMessageList& list)
            : list(list)
        {
            if (list.busy.exchange(true))
                list.overlapped = true;
        }
        ~Inside() { list.busy = false; }
        FakeMessageList& list;
    };
    std::atomic<bool> busy{false};
};

} // namespace zoztest
