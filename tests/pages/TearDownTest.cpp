// Building and tearing down the whole page tree gives back everything it took, however full its
// lists were: the program builds it once, but the tests and a rebuilt row set build it again and
// again. (In the AddressSanitizer build the leak checker looks at the same at exit.)

#include "PageRig.h"

#include "params/PBool.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "tables/ParamIds.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>

namespace {

using pagestest::PageRig;

// One life of a row set: every list filled to its maximum, the walks run, its settings saved and
// loaded again.
void liveAndDie(const std::string& file)
{
    PageRig rig([](PageRig&, PageSources& sources) {
        sources.adapters = {{"eth0", "192.168.7.3"}, {"lan2", "10.1.2.3"}};
        sources.outputDevices = {{0, "Built-in", "Built-in"}, {3, "Card (hw:1)", "Card (hw:1)"}};
    });
    for (const std::int32_t id : {PARAM_LISTMANAGER_Login, PARAM_LISTMANAGER_EON}) {
        auto* list = rig.row<PListManager>(id);
        ASSERT_NE(list, nullptr) << id;
        ASSERT_TRUE(list->setValue(list->maximum)) << id;
    }
    rig.row<PString>(PARAM_PASSWORD_USERNAME_0 + 1)->setValue("ops");
    rig.row<PBool>(PARAM_UECP_EonOn_S000 + 2)->setValue(true);
    ASSERT_TRUE(rig.set->syncWithModel());
    RequestContext context = rig.set->internalContext();
    ASSERT_TRUE(rig.set->syncRowStates(context));

    SettingsStore store(rig.model, *rig.set, SystemFileOperations::instance(), SettingsStore::Listeners{rig.set.get()});
    rig.set->connect(store);
    store.saveSettings(file.c_str());
    store.loadSettings(file.c_str());
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
}

std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

} // namespace

TEST(PageTreeTearDown, EveryBuildGivesBackWhatItTook)
{
    zoztest::TemporaryFolder folder;
    const std::string file = folder / "decoder.ini";
    // The first life warms what lives for the process (the allocator's own tables, static
    // tables built on first use).
    liveAndDie(file);
    const std::size_t afterFirst = heapInUse();
    for (int i = 0; i < 3; ++i) {
        liveAndDie(file);
    }
    // A leak of even one row a life would show many times over: a row set holds some thousand
    // rows of at least a hundred bytes each.
    EXPECT_LE(heapInUse(), afterFirst + 16 * 1024) << "heap in use grew over three more lives";
}
