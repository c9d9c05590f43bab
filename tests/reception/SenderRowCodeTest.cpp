#include "reception/SenderRowCode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Change = SenderRowCode::Change;

// What whole blocks (or a new start of the stream) tell, in order, and what the code says after each.
struct Step {
    enum What { foreignBlock, agreeingBlock, damagedDataBlock, restart } what;
    std::int32_t port = 8854;
    Change change = Change::none;
    bool furtherRows = true; // rows 1 and up of `port` in use after the step
};

TEST(SenderRowCodeTest, RowsOneAndUpThatNeverAgreeWhileRowZeroDoesAreAnotherCodes)
{
    using S = Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"three blocks in a row",
            {{S::foreignBlock}, {S::foreignBlock}, {S::foreignBlock, 8854, Change::recognised, false},
                {S::foreignBlock, 8854, Change::none, false}}},
        // A data packet damaged on the way makes row 0 disagree: such a block says nothing.
        {"blocks whose row 0 disagrees are passed over",
            {{S::foreignBlock}, {S::damagedDataBlock}, {S::foreignBlock}, {S::damagedDataBlock},
                {S::foreignBlock, 8854, Change::recognised, false}}},
        // Rows seen to agree are ours for as long as the stream lasts: later disagreements are damage.
        {"one agreeing block makes them ours",
            {{S::foreignBlock}, {S::foreignBlock}, {S::agreeingBlock}, {S::foreignBlock}, {S::foreignBlock},
                {S::foreignBlock}, {S::foreignBlock}}},
        {"rows known for another code's that agree again",
            {{S::foreignBlock}, {S::foreignBlock}, {S::foreignBlock, 8854, Change::recognised, false},
                {S::agreeingBlock, 8854, Change::ours, true}, {S::foreignBlock}, {S::foreignBlock}, {S::foreignBlock}}},
        // A new start may be another sender; the operator is not told twice about one port.
        {"a new start judges afresh and tells no more",
            {{S::foreignBlock}, {S::foreignBlock}, {S::foreignBlock, 8854, Change::recognised, false},
                {S::restart, 8854, Change::none, true}, {S::foreignBlock}, {S::foreignBlock},
                {S::foreignBlock, 8854, Change::recognisedAgain, false}}},
        {"a new start after rows seen to agree",
            {{S::agreeingBlock}, {S::restart}, {S::foreignBlock}, {S::foreignBlock},
                {S::foreignBlock, 8854, Change::recognised, false}}},
        {"another port is another sender",
            {{S::foreignBlock}, {S::foreignBlock}, {S::foreignBlock, 8854, Change::recognised, false},
                {S::foreignBlock, 9000, Change::none, true}, {S::foreignBlock, 9000},
                {S::foreignBlock, 9000, Change::recognised, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderRowCode code;
        EXPECT_TRUE(code.usesFurtherRows(8854));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            Change change = Change::none;
            switch (s.what) {
            case S::foreignBlock: change = code.observe(s.port, true, false); break;
            case S::agreeingBlock: change = code.observe(s.port, true, true); break;
            case S::damagedDataBlock: change = code.observe(s.port, false, false); break;
            case S::restart: code.restart(); break;
            }
            EXPECT_EQ(change, s.change);
            EXPECT_EQ(code.usesFurtherRows(s.port), s.furtherRows);
        }
    }
}

} // namespace
