// The visit over the row classes: every class reaches the visit of its own class, a class without
// one its base class's, and a visit a visitor leaves out goes on to its base class's visit and at
// last to visitRow. The kind families agree with the classes that hold their values.

#include "params/ParamVisitor.h"
#include "foundation/PacketTimingHistory.h"
#include "params/Model.h"
#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PButton.h"
#include "params/PCopy.h"
#include "params/PCrvlReceiver.h"
#include "params/PDec.h"
#include "params/PDisplayOne.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloatDb.h"
#include "params/PHex.h"
#include "params/PHr.h"
#include "params/PListManager.h"
#include "params/PMpx.h"
#include "params/PString.h"
#include "params/PSubLevel.h"
#include "params/PTilt.h"
#include "params/PZeltraKoekError.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lives as long as the program, so the enumeration row may keep a view of these entries instead of
// a copy.
const std::array<OptionEntry, 2> options{{{0, "off", "Off"}, {1, "on", "On"}}};

// Names the visit each row reached, through the changing and the reading interface alike.
template <bool IsConst> class Naming : public BasicParamVisitor<IsConst> {
public:
    // Takes the parameter type from the base class, so one set of overrides fits both the changing
    // and the reading interface. The base depends on IsConst, which is why typename and template
    // must be spelled out.
    template <typename Row> using Ref = typename BasicParamVisitor<IsConst>::template Ref<Row>;
    // Stays empty when accept reaches no visit at all, and no expected name in Rows is empty, so
    // that case fails too.
    std::string name;
    // No override calls its base class's visit, so name holds exactly the visit where the dispatch
    // ended and is not overwritten by a more general one.
    void visitRow(Ref<Param>) override { name = "row"; }
    void visitBool(Ref<PBool>) override { name = "bool"; }
    void visitFloat(Ref<PFloat>) override { name = "float"; }
    void visitInt(Ref<PInt>) override { name = "int"; }
    void visitListManager(Ref<PListManager>) override { name = "list"; }
    void visitEnum(Ref<PEnum>) override { name = "enum"; }
    void visitString(Ref<PString>) override { name = "string"; }
    void visitDisplayText(Ref<PDisplayText>) override { name = "display text"; }
    void visitWave(Ref<PWave>) override { name = "wave"; }
    void visitButton(Ref<PButton>) override { name = "button"; }
    void visitMessageList(Ref<PZeltraKoekError>) override { name = "messages"; }
    void visitMeter(Ref<PDisplayOne>) override { name = "meter"; }
    void visitPeq(Ref<PPeq>) override { name = "peq"; }
    void visitLink(Ref<PLink>) override { name = "link"; }
    void visitReceiver(Ref<PCrvlReceiver>) override { name = "receiver"; }
    void visitSubLevel(Ref<PSubLevel>) override { name = "page"; }
    void visitHeading(Ref<PHr>) override { name = "heading"; }
    void visitLineBreak(Ref<PBr>) override { name = "break"; }
};

// Leaves out every visit but two: the others must end at their base class's visit.
class IntsAndRows : public ConstParamVisitor {
public:
    std::string name;
    void visitRow(const Param&) override { name = "row"; }
    // List manager rows end here as well: their own visit is left out and passes them on to the
    // integer visit.
    void visitInt(const PInt&) override { name = "int"; }
};

// Sample rows, each paired with the name of the visit it must reach. The tests loop over this set
// alone, so a new row class is covered only once it has a line in the constructor. The model and
// the history are declared before the rows, so they are built earlier and destroyed later than the
// rows that receive them.
struct Rows {
    Model model;
    PacketTimingHistory history{1024, 1024};
    std::vector<std::pair<std::unique_ptr<Param>, std::string>> rows;

    // The expected name comes first and is not passed on; the other arguments follow the model
    // into the constructor of T. The row is then held as a Param pointer, so the tests know it
    // only by its base class and accept has to find the real class at run time.
    template <typename T, typename... Args> void add(const char* visit, Args&&... args)
    {
        rows.emplace_back(std::make_unique<T>(&model, std::forward<Args>(args)...), visit);
    }

    Rows()
    {
        const ParamName s("S");
        add<Param>("row", 1, 47, ParamItemList("Plain|"));
        // A copy has no visit of its own, so it is expected at the general row visit, like the
        // plain Param above.
        add<PCopy>("row", 2);
        add<PBool>("bool", 3, false, 0, ParamKey(), s, ParamName("B"), ParamItemList("B|%s"));
        add<PFloat>("float", 4, ParamKinds::floatValue, 0.0F, 1.0F, 1.0F, 0.0F, 2, 1.0F, ParamKey(), s, ParamName("F"),
            ParamItemList("F|%f"), 1.0F);
        // This class and PTilt are expected at the visit of PFloat, as PHex and PDec are at that
        // of PInt and PMpx at that of PWave.
        add<PFloatDb>("float", 5, -6.0F, 1, ParamKey(), s, ParamName("D"), ParamItemList("D|%s"));
        add<PTilt>("float", 6, 5.0F, ParamKey(), s, ParamName("T"), ParamItemList("T|%s"));
        add<PInt>("int", 7, ParamKinds::integer, 0, 10, 10, 0, ParamKey(), s, ParamName("I"), ParamItemList("I|%d"));
        add<PHex>("int", 8, 4, 0, ParamKey(), s, ParamName("H"), ParamItemList("H|%s"));
        add<PDec>("int", 9, 0, ParamKey(), s, ParamName("C"), ParamItemList("C|%d"));
        // Expected as "list" although it holds an integer; the later tests therefore accept "int"
        // or "list" wherever integers are meant. The callbacks are empty because no test here
        // triggers them.
        add<PListManager>(
            "list", 10, 0, 8, 8, 1, ParamKey(), s, ParamName("L"), "L|", [](std::int64_t) {},
            [](std::int64_t, std::int64_t) {}, [](std::int64_t, bool) {});
        add<PEnum>("enum", 11, options, false, 1, 0, ParamKey(), s, ParamName("E"), ParamItemList("E|%s"));
        add<PString>("string", 12, 8, "", ParamKey(), s, ParamName("S"), ParamItemList("S|%s"));
        add<PDisplayText>("display text", 13, 8, "x", ParamItemList("X|%s"));
        // The null pointers are enough because the tests only call accept and read the identifier
        // and kind.
        add<PWave>("wave", 14, ParamKinds::wave, nullptr, nullptr, 1.0F);
        add<PMpx>("wave", 15, nullptr, 1.0F);
        add<PButton>("button", 16, ParamAction::Action([](Model&, std::int32_t) {}), ParamItemList("Go|"));
        add<PZeltraKoekError>("messages");
        // The kind is an argument here, so it is not fixed by the class; the visit must follow the
        // class, not the kind.
        add<PDisplayOne>("meter", 17, ParamKinds::displayTwo, ParamItemList("M|"), PDisplayOne::Scale{});
        add<PPeq>("peq", 18, ParamItemList("Q|"), false);
        add<PLink>("link", 19, ParamItemList("K|"), "x", false);
        add<PCrvlReceiver>("receiver", history);
        add<PSubLevel>("page", 20, 1, nullptr, ParamName("P"), ParamItemList("P"));
        add<PHr>("heading", 21, "H", 1);
        add<PBr>("break", false, false, 0);
    }
};

TEST(ParamVisitorTest, EveryRowReachesTheVisitOfItsClass)
{
    Rows set;
    for (auto& [row, visit] : set.rows) {
        // A new visitor for each row, so that a name left by the row before cannot pass for this
        // one's.
        Naming<false> changing;
        row->accept(changing);
        EXPECT_EQ(changing.name, visit) << row->id << " kind " << row->kind;
        Naming<true> reading;
        // The set hands out changeable rows; the cast sends this call through a const reference,
        // as a caller with read access alone would make it.
        static_cast<const Param&>(*row).accept(reading);
        EXPECT_EQ(reading.name, visit) << row->id << " kind " << row->kind;
    }
}

TEST(ParamVisitorTest, AVisitLeftOutGoesToItsBaseClassAndAtLastToTheRow)
{
    Rows set;
    for (auto& [row, visit] : set.rows) {
        IntsAndRows visitor;
        static_cast<const Param&>(*row).accept(visitor);
        // A "float" row finds its visit left out and falls through to "row", while a "list" row
        // stops one step earlier, at "int".
        EXPECT_EQ(visitor.name, visit == "int" || visit == "list" ? "int" : "row") << row->id << " kind " << row->kind;
    }
}

TEST(ParamVisitorTest, TheKindFamiliesHoldTheKindsTheirClassesAccept)
{
    Rows set;
    for (auto& [row, visit] : set.rows) {
        const ParamKind kind = row->kind;
        // These compare for equality in both directions: a family fails when it misses a kind of
        // its own class and also when it takes in the kind of another, such as isFloat holding for
        // a "wave" row.
        EXPECT_EQ(ParamKinds::isFloat(kind), visit == "float") << kind;
        EXPECT_EQ(ParamKinds::isInteger(kind), visit == "int" || visit == "list") << kind;
        EXPECT_EQ(ParamKinds::isEnumeration(kind), visit == "enum") << kind;
        // Every slider is a float or the integer slider, whose value is an integer.
        EXPECT_EQ(ParamKinds::isSlider(kind), visit == "float" || kind == ParamKinds::integer) << kind;
    }
}

} // namespace
