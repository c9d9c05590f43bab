#pragma once

#include "params/EditableRow.h"
#include "params/ParamButton.h"

// A push button that runs a bound Model operation for the viewer who pressed it, for example
// "Log in|" or "RESET COUNTERS|".
class PButton : public EditableRow {
public:
    void accept(ParamVisitor& visitor) override { visitor.visitButton(*this); }
    void accept(ConstParamVisitor& visitor) const override { visitor.visitButton(*this); }

    PButton(Model* owner, std::int32_t id, ParamAction::Action action, const ParamItemList& items);

    // Any word command presses the button for the requesting viewer; false (and nothing runs)
    // without received values.
    bool readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord& record) override;

    ParamButton button;
};
