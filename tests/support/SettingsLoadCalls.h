#pragma once

#include "params/SettingsStore.h"

#include <functional>

namespace zoztest {

// A settings store's load listener that runs whatever the test puts in `call` when it is told of a
// load (nothing while `call` is empty), so that a test can change the step between loads.
class SettingsLoadCalls : public SettingsLoadListener {
public:
    void settingsLoaded() override
    {
        if (call)
            call();
    }
    std::function<void()> call;
};

} // namespace zoztest
