#pragma once

#include "pages/PageRows.h"
#include "pages/RowDecl.h"
#include "params/PListManager.h"

#include <array>
#include <cstdint>

// The entry callbacks of the three lists whose length a list row sets: the stream ports, the EON
// entries and the user accounts. The list row calls them while its own value changes (enabling the
// entries below its count, clearing and disabling those above; copying entries one place up or
// down when one is inserted or removed). They keep the rows and the records behind them in step;
// the receiver's destinations follow the port entries through the settings transfer. Each call
// takes the rows mutex.
class ListCallbacks {
public:
    explicit ListCallbacks(PageRows& rows) noexcept
        : rows_(rows)
    {
    }
    ListCallbacks(const ListCallbacks&) = delete;
    ListCallbacks& operator=(const ListCallbacks&) = delete;

    // The three callbacks a list row of this kind is built with (ones that do nothing for a list
    // of no entries).
    struct Callbacks {
        PListManager::ClearEntry clear;
        PListManager::CopyEntry copy;
        PListManager::EnableEntry enable;
    };
    Callbacks forList(ListKind kind);

    // Once every row is built: the lists show their first entries, as many as they count.
    void showFirstEntries();

    void clearDecoderPort(std::int64_t entry);
    void copyDecoderPort(std::int64_t from, std::int64_t to);
    void enableDecoderPort(std::int64_t entry, bool on);
    void clearEonEntry(std::int64_t entry);
    void copyEonEntry(std::int64_t from, std::int64_t to);
    void enableEonEntry(std::int64_t entry, bool on);
    void clearUserAccount(std::int64_t entry);
    void copyUserAccount(std::int64_t from, std::int64_t to);
    void enableUserAccount(std::int64_t entry, bool on);

private:
    // A port entry shown again after it was cleared takes a number of its own.
    void numberNewPort(std::int64_t entry);

    PageRows& rows_;
    // Which entries of the account and EON lists are shown: an entry's enable row follows the list
    // only when the entry comes or goes, so that showing the list again never switches an entry
    // back on that the operator switched off (an account revoked in place stays revoked).
    std::array<bool, PageRows::accountEntries> accountShown_{};
    std::array<bool, PageRows::eonEntries> eonShown_{};
    // Port entries cleared since they were last shown: the entry an Add shows, or one a longer
    // count shows again.
    std::array<bool, PageRows::portEntries> portCleared_{};
};
