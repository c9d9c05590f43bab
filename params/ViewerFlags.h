#pragma once

#include <array>
#include <atomic>

// One flag per viewer of the pages (GuiIndex 0 to 30). Entries 0 to 29 belong to viewers;
// entry 30 also stands for "some viewer" and is set by every marking. Viewers pair up for
// marking: 0, 1 and 2 are always marked together, then 3 with 4, 5 with 6, ..., 29 with 30.
// The flags are written by setters on one thread and taken by the web workers on another,
// so they are atomics (relaxed: a late flag only delays a refresh).
class ViewerFlags {
public:
    static constexpr int count = 31;

    explicit ViewerFlags(bool initial = false) noexcept;
    ViewerFlags(const ViewerFlags&) = delete;
    ViewerFlags& operator=(const ViewerFlags&) = delete;

    // The marking rule: -1 sets all 31; 0 to 2 set 0, 1 and 2; 3 to 29 set the viewer and its
    // partner; 30 sets nothing in this step; then entry 30 is set in every case. Viewers
    // outside -1 to 30 are ignored.
    void mark(int viewer) noexcept;
    // The pair rule of option lists: -1 sets 0 to 29; 0 to 2 set 0, 1 and 2; 3 to 29 set the
    // viewer and its partner (29 with 30); 30 sets nothing. Entry 30 is not set otherwise.
    void markPair(int viewer) noexcept;
    void setAll(bool value) noexcept;
    // Sets entries 0 to 29; entry 30 keeps its state.
    void setViewers() noexcept;
    void set(int viewer, bool value) noexcept;
    bool test(int viewer) const noexcept;
    // Returns the flag and clears it.
    bool take(int viewer) noexcept;

private:
    std::array<std::atomic<bool>, count> flags_;
};
