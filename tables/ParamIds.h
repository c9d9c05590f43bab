#pragma once

#include <cstdint>

// Identifier of a parameter of the parameter model: every setting, value, display, button,
// heading and page. The identifier space is shared with the processor whose parameter model
// this program reuses, so it is fixed as a whole even though the program builds rows for a
// small part of it: 0 to 14,648 name parameters, ID_IDCOUNT is their number and the size of
// every per-identifier table, ID_NONE means no parameter. The web interface addresses
// parameters by these numbers, so the values are part of the wire format.
enum ParamId : std::int32_t {
    ID_NONE = -1,
#define ZOZ_PARAM_ID(identifier, name) name = identifier,
#include "tables/data/ParamIds.def"
#undef ZOZ_PARAM_ID
    ID_IDCOUNT = 14649,
};

// True for 0 to ID_IDCOUNT - 1. Compared as unsigned so that ID_NONE and every other negative
// value fail the same test as the values past the space; per-identifier tables index only
// after this test.
constexpr bool isParamIdInRange(std::int32_t id) noexcept
{
    return static_cast<std::uint32_t>(id) < static_cast<std::uint32_t>(ID_IDCOUNT);
}

// Symbolic name of an identifier, for diagnostics only: the enumerator's name for a named
// identifier, "ID_NONE" for -1, "ID_IDCOUNT" for 14,649 and "Unknown ID" for every other value.
// Never null; the text is constant and lives as long as the program. Pure and lock-free.
const char* paramIdName(std::int32_t id) noexcept;
