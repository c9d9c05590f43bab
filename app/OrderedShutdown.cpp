#include "app/OrderedShutdown.h"

#include "platform/PopupSlot.h"
#include "platform/Threads.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace app {

void OrderedShutdown::add(std::string name, std::function<void()> step, bool saves)
{
    steps_.push_back(Step{std::move(name), std::move(step), saves});
}

OrderedShutdown::Result OrderedShutdown::run(std::chrono::milliseconds budget)
{
    // Shared with the stopping thread, which may outlive this call when a step hangs.
    struct Progress {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t current = 0; // index of the step running; steps.size() when all ended
    };
    auto progress = std::make_shared<Progress>();
    auto steps = std::make_shared<std::vector<Step>>(std::move(steps_));
    steps_.clear();

    std::thread worker = platform::startThread(platform::ThreadOptions{"zoz-stop"}, [progress, steps] {
        for (std::size_t i = 0; i < steps->size(); ++i) {
            {
                std::lock_guard lock(progress->mutex);
                progress->current = i;
            }
            try {
                (*steps)[i].run();
            } catch (const std::exception&) {
                // A step that fails has ended: the next one still runs.
            }
        }
        std::lock_guard lock(progress->mutex);
        progress->current = steps->size();
        progress->done.notify_all();
    });

    Result result;
    std::unique_lock lock(progress->mutex);
    if (progress->done.wait_for(lock, budget, [&] { return progress->current == steps->size(); })) {
        lock.unlock();
        worker.join();
        return result;
    }
    const std::size_t stuck = progress->current;
    lock.unlock();
    worker.detach();
    // The alert a desktop program would pop up; here it stays in the process's alert record for
    // the fault report, beside the line the caller prints.
    platform::postPopupMessage("Thread didn't close in the normal way: the " + (*steps)[stuck].name
        + " did not stop within its time and was left behind");
    result.completed = false;
    result.stuckStep = (*steps)[stuck].name;
    for (std::size_t i = stuck; i < steps->size(); ++i)
        result.unsaved = result.unsaved || (*steps)[i].saves;
    return result;
}

} // namespace app
