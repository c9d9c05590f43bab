#pragma once

// The records a row set is built from, with the row set itself: a whole page tree as the program
// builds it, without sound cards, adapters or a receiver unless a test gives them.

#include "foundation/InstanceConfig.h"
#include "pages/AccountPageRows.h"
#include "pages/AncillaryText.h"
#include "pages/CommonBase.h"
#include "pages/ListCallbacks.h"
#include "pages/ParSet.h"
#include "params/Model.h"
#include "rds/RdsEncoder.h"
#include "settings/DecoderSettings.h"

#include <functional>
#include <memory>

namespace pagestest {

struct PageRig {
    Model model;
    DecoderSettings decoder;
    CommonBase common;
    RdsEncoder rds{RdsEncoder::Options{}};
    RdsSettings rdsSettings;
    ZozuzoriInstanceConfig instance;
    AncillaryText ancillary{&instance.ancillaryData}; // the receiver's ancillary bytes, as the program takes them
    std::unique_ptr<ParSet> set;

    // Builds the row set after `prepare` had its say on the sources and the records; from the
    // program's page tree or from `table`.
    explicit PageRig(std::function<void(PageRig&, PageSources&)> prepare = {}, const PageTable* table = nullptr)
    {
        PageSources sources;
        sources.model = &model;
        sources.decoder = &decoder;
        sources.common = &common;
        sources.rds = &rds;
        sources.rdsSettings = &rdsSettings;
        sources.instance = &instance;
        sources.ancillary = &ancillary;
        sources.versionText = "1.2.3-test-build-with-a-long-suffix";
        if (prepare) {
            prepare(*this, sources);
        }
        set = table != nullptr ? std::make_unique<ParSet>(std::move(sources), *table)
                               : std::make_unique<ParSet>(std::move(sources));
        model.parSet = set.get();
    }
    ~PageRig()
    {
        model.parSet = nullptr;
        set.reset();
    }

    template <typename T = Param> T* row(std::int32_t id) const { return set->paramAs<T>(id); }
};

} // namespace pagestest
