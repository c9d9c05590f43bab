#pragma once

#include <atomic>

// Whether the stream-state marker files are written: one when the stream is lost, one when it is
// back. The settings transfer writes them; the marker-file writer reads them when the stream
// state changes.
struct StreamNotifySettings {
    std::atomic<bool> noStream{false};
    std::atomic<bool> streamOk{false};
};
