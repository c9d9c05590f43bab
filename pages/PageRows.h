#pragma once

#include "params/ParamRegistry.h"
#include "rds/RdsSettingTable.h"

#include <cstdint>
#include <mutex>
#include <string_view>

struct PageSources;

// What the row set's parts (the list callbacks, the log-in page's account rows, the row factory,
// the buttons' operations) use of it: the rows by identifier, the rows' lock and the sources, and
// the three walks they start. The row set implements it; a part never holds the whole set.
class PageRows {
public:
    static constexpr int viewerCount = 31;
    static constexpr int portEntries = 8;
    static constexpr int eonEntries = RdsSettingTable::eonEntries;
    static constexpr int accountEntries = 10;

    // The registered row, or null.
    virtual Param* rowById(std::int32_t id) const noexcept = 0;
    // The registered row as a given class; null when absent or of another class.
    template <typename T> T* rowAs(std::int32_t id) const noexcept { return ::rowAs<T>(rowById(id)); }
    // The rows mutex (recursive), which guards every row and the records the walks write.
    virtual std::recursive_mutex& rowsMutex() const noexcept = 0;
    virtual const PageSources& sources() const noexcept = 0;

    // The rows' values into their records (before an operation that reads the records).
    virtual bool syncWithModel() = 0;
    // Every bound row of the named page takes its record's value again, as a change the records
    // already hold.
    virtual void showRecords(std::string_view page) = 0;
    // Stores the viewer's rights and log-in, then runs the access pass and the state walk.
    virtual void publishRights(int viewer, std::int32_t viewRights, std::int32_t editRights, bool loggedIn) = 0;

protected:
    PageRows() = default;
    ~PageRows() = default;
    PageRows(const PageRows&) = default;
    PageRows& operator=(const PageRows&) = default;
};
