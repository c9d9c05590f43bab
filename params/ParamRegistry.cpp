/*
 * Keeps the added rows in order of arrival and, beside that list, two tables indexed by
 * identifier. addRow is what fills them, and the lookups test the identifier's range before they
 * index, so an unregistered or out-of-range identifier gives null or -1.
 */
#include "params/ParamRegistry.h"

#include "params/Param.h"
#include "params/ParamKind.h"

ParamRegistry::ParamRegistry()
    : table_(std::make_unique<std::array<Param*, idCount>>())
    , rowIndex_(std::make_unique<std::array<int, idCount>>())
{
    table_->fill(nullptr);
    rowIndex_->fill(-1);
}

ParamRegistry::~ParamRegistry() = default;

void ParamRegistry::addRow(Param* param, int position)
{
    if (param == nullptr) {
        return;
    }
    // The list takes the row before the identifier is looked at, so copies and rows with an
    // identifier out of range are still listed.
    rows_.push_back({param, position});
    const std::int32_t id = param->id;
    if (id < 0 || id >= idCount || param->kind == ParamKinds::copy) {
        return;
    }
    auto& slot = (*table_)[static_cast<std::size_t>(id)];
    if (slot == nullptr) {
        slot = param;
        (*rowIndex_)[static_cast<std::size_t>(id)] = position;
        // Set only for the row that won the slot; a later row with the same identifier stays
        // listed but is not marked here.
        param->attached.store(true, std::memory_order_relaxed);
    }
}

Param* ParamRegistry::paramById(std::int32_t id) const noexcept
{
    if (id < 0 || id >= idCount) {
        return nullptr;
    }
    return (*table_)[static_cast<std::size_t>(id)];
}

int ParamRegistry::rowIndexById(std::int32_t id) const noexcept
{
    if (id < 0 || id >= idCount) {
        return -1;
    }
    return (*rowIndex_)[static_cast<std::size_t>(id)];
}

void ParamRegistry::markPageDirty(int viewer) noexcept
{
    pageDirty.markPair(viewer);
    redraw.store(true, std::memory_order_relaxed);
}
