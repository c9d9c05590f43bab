// The chain of pages from a page up to the top page over the program's page tree.

#include "PageRig.h"

#include "pages/PagePath.h"
#include "params/PSubLevel.h"
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

using pagestest::PageRig;

} // namespace

TEST(PagePathTest, PagePathsFollowTheNestingAndRefuseWhatIsNoPage)
{
    PageRig rig;
    const PagePath security = PagePath::find(*rig.set, ID_SUBLEVEL_CRVL_SECURITY);
    ASSERT_EQ(security.pathLength, 3);
    EXPECT_EQ(security.path[0]->id, ID_SUBLEVEL_CRVL_SECURITY);
    EXPECT_EQ(security.path[1]->id, ID_SUBLEVEL_CRVL);
    EXPECT_EQ(security.path[2]->id, ID_SUBLEVEL_GLOBAL);
    EXPECT_EQ(security.firstListed, 1) << "no sub-pages: shown inside its parent";
    EXPECT_EQ(security.marks[1], 1);

    const PagePath af = PagePath::find(*rig.set, ID_SUBLEVEL_RDS_AF);
    ASSERT_EQ(af.pathLength, 4); // AF, RDS data, stream page, configuration
    EXPECT_EQ(af.path[1]->id, ID_SUBLEVEL_FM_RDS);
    EXPECT_EQ(af.firstListed, 0) << "the AF page has its grid sub-pages";

    const PagePath top = PagePath::find(*rig.set, ID_SUBLEVEL_GLOBAL);
    EXPECT_EQ(top.pathLength, 1);
    EXPECT_EQ(top.firstListed, 0);
    // Rows that are no page, identifiers without a row and out of range: the empty path.
    for (const std::int32_t id :
        std::initializer_list<std::int32_t>{PARAM_WebserverPort, 14648, 14649, -2, NOSAVEPARAM_GPO}) {
        const PagePath none = PagePath::find(*rig.set, id);
        EXPECT_EQ(none.pathLength, 0) << id;
        EXPECT_EQ(none.firstListed, 0) << id;
    }
}
