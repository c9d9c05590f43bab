#pragma once

#include <cstdint>

class ReceivedValues;
struct UpdateContext;

// One group of a control request: which parameter and view it is for and what the viewer
// wants sent back.
struct UpdateRecord {
    // Fills the record from a group's first value (identifier in bits 0-15, forced bit 16,
    // initial-description bit 17, view number in bits 18 and up).
    static UpdateRecord fromFirstValue(const UpdateContext& context, std::int32_t value0) noexcept;

    // The canvas size of a display view from values 1 (width) and 2 (height), clamped to
    // 0..maxWidth and 0..maxHeight; a height of 0 makes the width 0. With fewer than two values
    // both stay as they are.
    void readViewSize(const ReceivedValues& values, int maxWidth, int maxHeight) noexcept;

    int identifier = 0;
    int view = 0;
    // Per-viewer slot of this view: the requester's viewer + view, as unsigned, at most 30.
    int viewer = 0;
    int width = 0;
    int height = 0;
    bool forced = false; // the whole value record is wanted now
    bool initial = false; // the widget's initial description goes out with this record
    // The group's leading values that gave a display's canvas size (readViewSize), which the page
    // sends with every request: they change nothing.
    int sizeValues = 0;
};
