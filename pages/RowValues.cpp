#include "pages/RowValues.h"

#include "params/PBool.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PWave.h"
#include "params/ParamVisitor.h"
#include "params/ValueParam.h"

#include <algorithm>
#include <climits>
#include <type_traits>
#include <utility>

namespace {

// Calls `use` with a row that holds a value, as the ValueParam of its value's type; a row that holds
// none (headings, buttons, displays) is left alone. Through the visit, so that a row class is
// named once here, by its visit: one without a visit of its own (PHex, PDec, PFloatDb, PTilt, PMpx)
// is reached through its base class's.
template <bool IsConst, typename Use> class ValueVisit final : public BasicParamVisitor<IsConst> {
public:
    template <typename Row> using Ref = typename BasicParamVisitor<IsConst>::template Ref<Row>;

    explicit ValueVisit(Use use)
        : use_(std::move(use))
    {
    }

    void visitRow(Ref<Param>) override { }
    void visitBool(Ref<PBool> row) override { use_(static_cast<Ref<ValueParam<bool>>>(row)); }
    void visitInt(Ref<PInt> row) override { use_(static_cast<Ref<ValueParam<std::int64_t>>>(row)); }
    void visitEnum(Ref<PEnum> row) override { use_(static_cast<Ref<ValueParam<std::int32_t>>>(row)); }
    void visitFloat(Ref<PFloat> row) override { use_(static_cast<Ref<ValueParam<float>>>(row)); }
    void visitWave(Ref<PWave> row) override { use_(static_cast<Ref<ValueParam<float>>>(row)); }
    void visitString(Ref<PString> row) override { use_(static_cast<Ref<ValueParam<std::string>>>(row)); }
    void visitDisplayText(Ref<PDisplayText> row) override { use_(static_cast<Ref<ValueParam<std::string>>>(row)); }

private:
    Use use_;
};

template <typename Row, typename Use> void visitValue(Row& row, Use use)
{
    ValueVisit<std::is_const_v<Row>, Use> visit(std::move(use));
    row.accept(visit);
}

// The row's value in the declarations' form.
template <typename T> RowValue declared(const T& value)
{
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<std::int64_t>(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<double>(value);
    } else {
        return value;
    }
}

// A value in the declarations' form as a row of type T holds it.
template <typename T> T held(const RowValue& v)
{
    if constexpr (std::is_same_v<T, bool>) {
        return asBool(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return asInt(v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(asInt(v), INT32_MIN, INT32_MAX));
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(asDouble(v));
    } else {
        return asText(v);
    }
}

// The text field part of a row that has one (numbers and texts typed in), else null.
class TextfieldOf final : public ParamVisitor {
public:
    ParamTextfield* field = nullptr;

    void visitRow(Param&) override { }
    void visitFloat(PFloat& row) override { field = &row; }
    void visitInt(PInt& row) override { field = &row; }
    void visitString(PString& row) override { field = &row; }
    void visitDisplayText(PDisplayText& row) override { field = &row; }
};

// Reads and clears the typed-into flag of a text row; false for any other row.
class EditedFlag final : public ParamVisitor {
public:
    bool edited = false;

    void visitRow(Param&) override { }
    void visitString(PString& row) override { edited = row.edited.exchange(false, std::memory_order_relaxed); }
};

} // namespace

namespace RowValues {

RowValue of(const Param& row)
{
    RowValue value;
    visitValue(row, [&value](const auto& valued) { value = declared(valued.value(kindLive)); });
    return value;
}

bool holds(const RowValue& row, const RowValue& value)
{
    if (std::holds_alternative<std::string>(row) || std::holds_alternative<std::string>(value)) {
        return asText(row) == asText(value);
    }
    if (std::holds_alternative<double>(row) || std::holds_alternative<double>(value)) {
        return static_cast<float>(asDouble(row)) == static_cast<float>(asDouble(value));
    }
    if (std::holds_alternative<bool>(row)) {
        return asBool(row) == asBool(value);
    }
    return asInt(row) == asInt(value);
}

bool set(Param& row, const RowValue& v)
{
    bool changed = false;
    visitValue(row, [&](auto& valued) {
        using T = std::remove_cvref_t<decltype(valued.value(kindLive))>;
        changed = valued.setValue(held<T>(v));
    });
    return changed;
}

void copy(Param* from, Param* to)
{
    if (from == nullptr || to == nullptr) {
        return;
    }
    const RowValue value = of(*from);
    if (!std::holds_alternative<std::monostate>(value)) {
        set(*to, value);
    }
}

bool takeMark(Param& row)
{
    return row.valueChangedFor.take(walkMark);
}

bool takeEdited(Param& row)
{
    EditedFlag flag;
    row.accept(flag);
    return flag.edited;
}

void setWarning(Param* row, bool mark)
{
    if (row == nullptr) {
        return;
    }
    TextfieldOf text;
    row->accept(text);
    ParamTextfield* field = text.field;
    if (field == nullptr || field->warning.exchange(mark, std::memory_order_relaxed) == mark) {
        return;
    }
    row->valueChangedFor.setViewers();
    row->queueChanged();
    row->lastSource.store(kindLive, std::memory_order_relaxed);
}

std::string textOf(const Param* row)
{
    if (row == nullptr) {
        return {};
    }
    RowValue value = of(*row);
    return std::holds_alternative<std::string>(value) ? std::get<std::string>(std::move(value)) : std::string();
}

bool valueOf(const Param* row)
{
    return row != nullptr && asBool(of(*row));
}

std::int64_t numberOf(const Param* row)
{
    return row != nullptr ? asInt(of(*row)) : 0;
}

} // namespace RowValues
