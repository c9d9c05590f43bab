#include "pages/RowValues.h"

#include "params/PString.h"
#include "params/ValueParam.h"

#include <algorithm>
#include <climits>

namespace {

template <typename T> bool copyAs(Param& from, Param& to)
{
    auto* source = dynamic_cast<ValueParam<T>*>(&from);
    auto* target = dynamic_cast<ValueParam<T>*>(&to);
    if (source == nullptr || target == nullptr) {
        return false;
    }
    target->setValue(source->value(kindLive));
    return true;
}

} // namespace

namespace RowValues {

RowValue of(const Param& row)
{
    if (const auto* b = dynamic_cast<const ValueParam<bool>*>(&row)) {
        return b->value(kindLive);
    }
    if (const auto* i = dynamic_cast<const ValueParam<std::int64_t>*>(&row)) {
        return i->value(kindLive);
    }
    if (const auto* e = dynamic_cast<const ValueParam<std::int32_t>*>(&row)) {
        return static_cast<std::int64_t>(e->value(kindLive));
    }
    if (const auto* f = dynamic_cast<const ValueParam<float>*>(&row)) {
        return static_cast<double>(f->value(kindLive));
    }
    if (const auto* t = dynamic_cast<const ValueParam<std::string>*>(&row)) {
        return t->value(kindLive);
    }
    return {};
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
    if (auto* b = dynamic_cast<ValueParam<bool>*>(&row)) {
        return b->setValue(asBool(v));
    }
    if (auto* i = dynamic_cast<ValueParam<std::int64_t>*>(&row)) {
        return i->setValue(asInt(v));
    }
    if (auto* e = dynamic_cast<ValueParam<std::int32_t>*>(&row)) {
        const std::int64_t n = std::clamp<std::int64_t>(asInt(v), INT32_MIN, INT32_MAX);
        return e->setValue(static_cast<std::int32_t>(n));
    }
    if (auto* f = dynamic_cast<ValueParam<float>*>(&row)) {
        return f->setValue(static_cast<float>(asDouble(v)));
    }
    if (auto* t = dynamic_cast<ValueParam<std::string>*>(&row)) {
        return t->setValue(asText(v));
    }
    return false;
}

void copy(Param* from, Param* to)
{
    if (from == nullptr || to == nullptr) {
        return;
    }
    copyAs<bool>(*from, *to) || copyAs<std::int64_t>(*from, *to) || copyAs<std::int32_t>(*from, *to)
        || copyAs<float>(*from, *to) || copyAs<std::string>(*from, *to);
}

bool takeMark(Param& row)
{
    return row.valueChangedFor.take(walkMark);
}

bool takeEdited(Param& row)
{
    auto* text = dynamic_cast<PString*>(&row);
    return text != nullptr && text->edited.exchange(false, std::memory_order_relaxed);
}

void setWarning(Param* row, bool mark)
{
    auto* field = dynamic_cast<ParamTextfield*>(row);
    if (field == nullptr || field->warning.exchange(mark, std::memory_order_relaxed) == mark) {
        return;
    }
    row->valueChangedFor.setViewers();
    row->queueChanged();
    row->lastSource.store(kindLive, std::memory_order_relaxed);
}

std::string textOf(const Param* row)
{
    const auto* text = dynamic_cast<const ValueParam<std::string>*>(row);
    return text != nullptr ? text->value(kindLive) : std::string();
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
