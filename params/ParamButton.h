#pragma once

#include "params/ParamAction.h"

class Param;

// The action part of a push button row: a press runs the bound operation only while the row is
// operable and enabled for the viewer who pressed it.
class ParamButton : public ParamAction {
public:
    ParamButton(Param& row, Model* instance, Action action);

    void invoke(std::int32_t viewer) override;

    Param& row;
};
