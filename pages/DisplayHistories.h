#pragma once

#include <chrono>

struct PageSources;

// The part of a viewer's refresh that concerns the two display histories of the row set's
// sources (the output history, which wakes its viewers after every block, and the second
// history): a control request first waits for the viewer's next block, so that the replies follow
// the pace of the signal, and then fixes the point from which the viewer's displays read.
namespace DisplayHistories {

// Waits at most `timeout` for the next block of the output history after viewer g's last wait;
// returns at once when there is no output history or it has no viewer events.
void waitForGuiRefresh(const PageSources& sources, int g, std::chrono::milliseconds timeout);

// Sets markers g, g + 1 and g + 2 (those up to 30) of both histories to the end of their newest
// block, after completing a pending growth that no viewer holds any more. Histories that are not
// there are skipped.
void markSampleHistory(const PageSources& sources, int g);

} // namespace DisplayHistories
