#include "pages/DisplayHistories.h"

#include "dsp/OldSamples.h"
#include "pages/PageSources.h"

namespace DisplayHistories {

void waitForGuiRefresh(const PageSources& sources, int g, std::chrono::milliseconds timeout)
{
    if (sources.outputHistory != nullptr) {
        sources.outputHistory->waitForViewer(g, timeout);
    }
}

void markSampleHistory(const PageSources& sources, int g)
{
    // A viewer's displays read at its own index and its partner's (g and g + 1); marking g + 1
    // too keeps the partner's second view in step.
    for (int k = 0; k < 2; ++k) {
        for (OldSamples* history : {sources.outputHistory, sources.secondHistory}) {
            if (history != nullptr) {
                history->markViewer(g + k);
            }
        }
    }
}

} // namespace DisplayHistories
