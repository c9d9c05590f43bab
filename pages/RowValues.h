#pragma once

#include "pages/RowDecl.h"

#include <cstdint>
#include <string>

class Param;

// A row's value in the form the declarations use, read and written whatever the row's class: the
// walks, the list callbacks and the account rows reach the rows through these alone.
namespace RowValues {

// The walk's change mark, which the walks read and clear.
inline constexpr int walkMark = 30;

// The row's live value; empty for a row that holds none.
RowValue of(const Param& row);
// Whether the row holds this value: numbers as the row holds them (a float row compares in single
// precision, so that a NaN on either side is a difference), texts byte for byte.
bool holds(const RowValue& row, const RowValue& value);
// Gives the row a value; false when the row refused it or already held it.
bool set(Param& row, const RowValue& value);
// Gives `to` the current value of `from` (rows of one class); nothing when either is missing.
void copy(Param* from, Param* to);

// Reads and clears the change mark the walks share. Every walk that takes it for a row does the
// same with it, so whichever walk comes first acts, once.
bool takeMark(Param& row);
// Reads and clears a text row's typed-into flag; false for any other row.
bool takeEdited(Param& row);
// Sets or clears a text field's warning mark; a change redraws the row for every viewer.
void setWarning(Param* row, bool mark);

// Null-safe readings: a missing row reads as empty, off or 0.
std::string textOf(const Param* row);
bool valueOf(const Param* row);
std::int64_t numberOf(const Param* row);

} // namespace RowValues
