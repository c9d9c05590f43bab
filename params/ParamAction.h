#pragma once

#include <cstdint>
#include <functional>

class Model;

// An operation bound to an object, run with one integer argument: the Model operation behind a
// button, run with the viewer (GuiIndex) who pressed it.
class ParamAction {
public:
    using Action = std::function<void(Model&, std::int32_t)>;

    ParamAction(Model* instance, Action action);
    virtual ~ParamAction();
    ParamAction(const ParamAction&) = delete;
    ParamAction& operator=(const ParamAction&) = delete;

    // Runs the bound operation with the argument.
    virtual void invoke(std::int32_t argument);
    // Runs the bound operation on the instance with the argument; nothing without an operation
    // or an instance.
    void callMember(std::int32_t argument) const;

    Model* const instance;
    const Action action;
};
