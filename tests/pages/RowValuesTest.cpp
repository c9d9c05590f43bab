// The rows' values as the walks read and write them: RowValues reaches every row class through
// the visit, so a class is answered by its own visit or, without one, by its base class's.

#include "pages/RowValues.h"
#include "PageRig.h"
#include "params/ParamTextfield.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using pagestest::PageRig;

// The form in which each row class holds its value (RowValue's alternative), or none.
enum class Form { none, boolean, whole, number, text };

Form formOf(const RowValue& value)
{
    if (std::holds_alternative<bool>(value))
        return Form::boolean;
    if (std::holds_alternative<std::int64_t>(value))
        return Form::whole;
    if (std::holds_alternative<double>(value))
        return Form::number;
    if (std::holds_alternative<std::string>(value))
        return Form::text;
    return Form::none;
}

struct ClassCase {
    Form form;
    bool textField; // carries a warning mark
};

const std::map<RowClass, ClassCase>& classCases()
{
    static const std::map<RowClass, ClassCase> cases{
        {RowClass::SubLevel, {Form::none, false}},
        {RowClass::Heading, {Form::none, false}},
        {RowClass::Break, {Form::none, false}},
        {RowClass::Bool, {Form::boolean, false}},
        {RowClass::String, {Form::text, true}},
        {RowClass::DisplayText, {Form::text, true}},
        {RowClass::Int, {Form::whole, true}},
        {RowClass::Dec, {Form::whole, true}},
        {RowClass::Hex, {Form::whole, true}},
        {RowClass::ListManager, {Form::whole, true}},
        {RowClass::Float, {Form::number, true}},
        {RowClass::FloatDb, {Form::number, true}},
        {RowClass::Tilt, {Form::number, true}},
        {RowClass::Enum, {Form::whole, false}},
        {RowClass::Button, {Form::none, false}},
        {RowClass::Wave, {Form::number, false}},
        {RowClass::Mpx, {Form::number, false}},
        {RowClass::Copy, {Form::none, false}},
        {RowClass::ReceiverStatus, {Form::none, false}},
        {RowClass::MessageList, {Form::none, false}},
    };
    return cases;
}

} // namespace

// Every row of the page tree is read in its class's form; a row that holds no value takes none,
// and the warning mark reaches exactly the rows with a text field.
TEST(RowValuesTest, EveryRowOfThePageTreeIsReadInItsClassFormAndMarkedOnlyWhereItHasATextField)
{
    PageRig rig;
    const auto& decls = rig.set->table().rows();
    const auto& rows = rig.set->rows();
    std::map<RowClass, int> seen;
    for (std::size_t i = 0; i < rig.set->builtRowCount(); ++i) {
        const RowClass cls = decls[i].cls;
        const auto found = classCases().find(cls);
        ASSERT_NE(found, classCases().end()) << "row class " << static_cast<int>(cls) << " has no stated form";
        Param& row = *rows[i].param;
        const RowValue value = RowValues::of(row);
        EXPECT_EQ(formOf(value), found->second.form) << "row " << row.id;
        if (found->second.form == Form::none) {
            EXPECT_FALSE(RowValues::set(row, RowValue{true})) << "row " << row.id;
        } else {
            EXPECT_FALSE(RowValues::set(row, value)) << "row " << row.id << " already holds its own value";
        }
        if (seen[cls]++ == 0) {
            const auto* field = rowAs<ParamTextfield>(&row);
            const bool before = field != nullptr && field->warning.load();
            RowValues::setWarning(&row, !before);
            EXPECT_EQ(field != nullptr && field->warning.load() != before, found->second.textField) << "row " << row.id;
            RowValues::setWarning(&row, before);
        }
    }
    // Every class the table declares appears in the program's page tree.
    for (const auto& [cls, expected] : classCases())
        EXPECT_GT(seen[cls], 0) << "row class " << static_cast<int>(cls) << " not in the page tree";
}
