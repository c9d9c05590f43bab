#pragma once

#include "params/ViewerFlags.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class Param;

// The row as a given class; null when it is null or of another class. The one place a row's class
// is tested: whatever writes something per class visits the row instead (ParamVisitor.h).
template <typename T> T* rowAs(Param* row) noexcept
{
    return dynamic_cast<T*>(row);
}
template <typename T> const T* rowAs(const Param* row) noexcept
{
    return rowAs<T>(const_cast<Param*>(row));
}

// The parameters of the pages by identifier, and the per-viewer page-dirty flags they mark.
// The row set derives from it and owns the rows; the registry only refers to them.
class ParamRegistry {
public:
    static constexpr std::int32_t idCount = 14649;

    struct Row {
        Param* param;
        int position;
    };

    ParamRegistry();
    virtual ~ParamRegistry();
    ParamRegistry(const ParamRegistry&) = delete;
    ParamRegistry& operator=(const ParamRegistry&) = delete;

    // Appends the row; registers it under its identifier when the identifier is 0 to 14,648,
    // the row is not a copy (kind 43) and nothing is registered under it yet (the first row
    // wins). A registered row takes part in change queueing.
    void addRow(Param* param, int position);
    // The registered row, or null for an identifier outside 0 to 14,648 or not registered.
    Param* paramById(std::int32_t id) const noexcept;
    int rowIndexById(std::int32_t id) const noexcept;
    // The registered row as a given class; null when absent or of another class.
    template <typename T> T* paramAs(std::int32_t id) const noexcept { return rowAs<T>(paramById(id)); }
    const std::vector<Row>& rows() const noexcept { return rows_; }

    // Page-dirty flags by the viewer pair rule (-1 marks viewers 0 to 29); entry 30 is the
    // remote-control session's partner, so all 31 entries exist. Also raises the redraw flag.
    void markPageDirty(int viewer) noexcept;
    ViewerFlags pageDirty;
    std::atomic<bool> redraw{false};

private:
    std::vector<Row> rows_;
    std::unique_ptr<std::array<Param*, idCount>> table_;
    std::unique_ptr<std::array<int, idCount>> rowIndex_;
};
