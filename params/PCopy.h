#pragma once

#include "params/EditableRow.h"

// A row that shows, at its place, the parameter registered elsewhere under the same identifier.
// The registry never enters it, so a lookup by its identifier finds the row it shows; code that
// walks the rows for display replaces it by that row.
class PCopy : public EditableRow {
public:
    PCopy(Model* owner, std::int32_t id);
};
