/*
 * Runs enable and disable on one control thread, driven by two atomics and a counting signal.
 * Requests and stops change their atomic first and then add a count, so the woken thread finds the
 * new value. Starting first joins an earlier thread, and blocks for as long as that one has not
 * been stopped.
 */
#include "app/ZozuzoriStandaloneController.h"

#include "foundation/InstanceConfig.h"
#include "platform/Threads.h"

#include <system_error>

namespace {

constexpr int controlThreadPriority = 0; // normal: it only starts and stops other threads

} // namespace

ZozuzoriStandaloneController::ZozuzoriStandaloneController(ZozuzoriInstanceConfig* config)
    : ZozuzoriController(config)
{
}

ZozuzoriStandaloneController::~ZozuzoriStandaloneController()
{
    stopControlThread();
    joinControlThread();
}

void ZozuzoriStandaloneController::startControlThread()
{
    // An earlier thread must have been told to end; it is waited for before it is replaced.
    joinControlThread();
    // Set before the thread exists, because runControlThread returns at once when it reads false.
    controlThreadRunning.store(true);
    // Keeps the low 32 bits: 0x100000003 becomes 3.
    const unsigned long long mask = config->threadAffinityMask.load() & 0xffff'ffffull;
    controlThread = std::make_unique<std::thread>(
        platform::startThread({"zoz-control", controlThreadPriority, mask}, [this] { runControlThread(); }));
}

void ZozuzoriStandaloneController::stopControlThread()
{
    bool running = true;
    if (controlThreadRunning.compare_exchange_strong(running, false))
        controlSignal.add(1);
}

void ZozuzoriStandaloneController::requestEnabled(bool enabled)
{
    enableRequested.store(enabled);
    controlSignal.add(1);
}

void ZozuzoriStandaloneController::joinControlThread()
{
    if (!controlThread || !controlThread->joinable())
        return;
    try {
        controlThread->join();
    } catch (const std::system_error& e) {
        config->logger.logWarning("Failed to join thread: {}", e.what());
        // Destroying a std::thread that is still joinable would end the program.
        controlThread->detach();
    }
    controlThread.reset();
}

void ZozuzoriStandaloneController::runControlThread()
{
    if (!controlThreadRunning.load())
        return;
    bool current = false; // the chain is stopped after construction
    for (;;) {
        controlSignal.wait();
        if (!controlThreadRunning.load())
            break;
        // On then off before the first wake: both counts read off, and nothing is called.
        const bool requested = enableRequested.load();
        if (requested && !current) {
            // A failed enable leaves current false, so the next count tries again while the wish
            // stands.
            current = enable();
        } else if (!requested && current) {
            disable();
            current = false;
        }
    }
}
