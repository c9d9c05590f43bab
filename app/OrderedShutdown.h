#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace app {

// The program's stop: named steps run in order on a thread of their own, while the caller waits
// for them at most a fixed time in all. A step that does not end by then (a library call that
// never returns, say) is named, and the caller ends the process anyway: an unmanned box must not
// hang in its stop, where only SIGKILL would end it and a service manager could not restart it.
class OrderedShutdown {
public:
    struct Result {
        bool completed = true;
        std::string stuckStep; // the step still running when the time was up
        bool unsaved = false; // a step that saves data had not ended
    };

    // `saves`: the step writes what must not be lost (settings); a stop that leaves it unfinished
    // ends the process with a failure status.
    void add(std::string name, std::function<void()> step, bool saves = false);

    // Runs the steps and waits at most `budget`. On time-out the thread is let go with the step it
    // is in; the caller is expected to end the process.
    Result run(std::chrono::milliseconds budget);

private:
    struct Step {
        std::string name;
        std::function<void()> run;
        bool saves = false;
    };
    std::vector<Step> steps_;
};

} // namespace app
