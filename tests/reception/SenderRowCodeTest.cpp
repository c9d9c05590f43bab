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
    bool doubt = false; // rows 1 and up of `port` in doubt after the step
};

TEST(SenderRowCodeTest, RowsOneAndUpThatNeverAgreeWhileRowZeroDoesAreAnotherCodes)
{
    using S = Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Change seen = Change::recognised;
    const Change again = Change::recognisedAgain;
    constexpr bool used = true;
    constexpr bool unused = false;
    constexpr bool doubt = true;
    const std::vector<Case> cases{
        {"three blocks in a row",
            {{S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, seen, unused}, {S::foreignBlock, 8854, Change::none, unused}}},
        // A data packet damaged on the way makes row 0 disagree: such a block says nothing.
        {"blocks whose row 0 disagrees are passed over",
            {{S::foreignBlock, 8854, Change::none, used, doubt}, {S::damagedDataBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::damagedDataBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, seen, unused}}},
        // An agreeing block breaks the row, and rows seen to agree are judged again all the same (a
        // sender of another code may take over on the same timeline).
        {"an agreeing block starts the row anew",
            {{S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::agreeingBlock}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, seen, unused}}},
        {"a sender of another code takes over from ours",
            {{S::agreeingBlock}, {S::agreeingBlock}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::damagedDataBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, seen, unused}}},
        // Told once per port: a sender that changes back and forth is logged, not told again.
        {"rows known for another code's that agree again, and then not",
            {{S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, seen, unused}, {S::agreeingBlock, 8854, Change::ours, used},
                {S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, again, unused}}},
        {"a new start judges afresh and tells no more",
            {{S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, seen, unused}, {S::restart, 8854, Change::none, used},
                {S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, again, unused}}},
        {"a new start after rows seen to agree",
            {{S::agreeingBlock}, {S::restart}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, seen, unused}}},
        // Another port is another sender, judged afresh; the operator hears of each port once, also
        // when the stream fails over between them and back.
        {"a failover between ports",
            {{S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, seen, unused}, {S::foreignBlock, 9000, Change::none, used, doubt},
                {S::foreignBlock, 9000, Change::none, used, doubt}, {S::foreignBlock, 9000, seen, unused},
                {S::foreignBlock, 8854, Change::none, used, doubt}, {S::foreignBlock, 8854, Change::none, used, doubt},
                {S::foreignBlock, 8854, again, unused}, {S::foreignBlock, 9000, Change::none, used, doubt},
                {S::foreignBlock, 9000, Change::none, used, doubt}, {S::foreignBlock, 9000, again, unused}}},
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
            EXPECT_EQ(code.inDoubt(s.port), s.doubt);
        }
    }
}

// The ports told about are remembered up to toldPortCount; a port beyond that takes the oldest one's
// place, and that one is told about again.
TEST(SenderRowCodeTest, TheOperatorHearsOfEachPortOnceAsFarAsThePortsRemembered)
{
    SenderRowCode code;
    const auto recognise = [&](std::int32_t port) {
        Change change = Change::none;
        for (int b = 0; b < SenderRowCode::blocksToRecognise; ++b)
            change = code.observe(port, true, false);
        return change;
    };
    constexpr auto count = static_cast<std::int32_t>(SenderRowCode::toldPortCount);
    for (std::int32_t p = 0; p < count; ++p)
        EXPECT_EQ(recognise(9000 + p), Change::recognised) << p;
    for (std::int32_t p = 0; p < count; ++p)
        EXPECT_EQ(recognise(9000 + p), Change::recognisedAgain) << p;
    EXPECT_EQ(recognise(9000 + count), Change::recognised);
    EXPECT_EQ(recognise(9000), Change::recognised); // its place was the oldest
    EXPECT_EQ(recognise(9000 + count), Change::recognisedAgain);
    EXPECT_EQ(recognise(9002), Change::recognisedAgain);
}

} // namespace
