/*
 * Marking calls raise a viewer's atomic flag together with its partners, and take lowers it for
 * one viewer alone; set, test and take check the index, so one out of range changes nothing and
 * reads false.
 */
#include "params/ViewerFlags.h"

namespace {

bool isViewer(int viewer) noexcept
{
    return viewer >= 0 && viewer < ViewerFlags::count;
}

} // namespace

ViewerFlags::ViewerFlags(bool initial) noexcept
{
    setAll(initial);
}

void ViewerFlags::mark(int viewer) noexcept
{
    if (viewer < -1 || viewer >= count) {
        return;
    }
    if (viewer == 30) {
        set(30, true);
        return;
    }
    markPair(viewer);
    set(30, true);
}

// Above 2 an odd viewer pairs with the next and an even one with the previous: 7 sets 7 and 8, and
// so does 8.
void ViewerFlags::markPair(int viewer) noexcept
{
    if (viewer == -1) {
        setViewers();
    } else if (viewer >= 0 && viewer <= 2) {
        set(0, true);
        set(1, true);
        set(2, true);
    } else if (viewer >= 3 && viewer <= 29) {
        set(viewer, true);
        set(viewer % 2 == 1 ? viewer + 1 : viewer - 1, true);
    }
}

void ViewerFlags::setAll(bool value) noexcept
{
    for (auto& flag : flags_) {
        flag.store(value, std::memory_order_relaxed);
    }
}

void ViewerFlags::setViewers() noexcept
{
    for (int i = 0; i < 30; ++i) {
        flags_[i].store(true, std::memory_order_relaxed);
    }
}

void ViewerFlags::set(int viewer, bool value) noexcept
{
    if (isViewer(viewer)) {
        flags_[viewer].store(value, std::memory_order_relaxed);
    }
}

bool ViewerFlags::test(int viewer) const noexcept
{
    return isViewer(viewer) && flags_[viewer].load(std::memory_order_relaxed);
}

// The exchange reads and clears in one step, so a mark landing between the two cannot be lost.
bool ViewerFlags::take(int viewer) noexcept
{
    return isViewer(viewer) && flags_[viewer].exchange(false, std::memory_order_relaxed);
}
