#pragma once

#include "app/ZozuzoriController.h"
#include "foundation/CountingSignal.h"

#include <atomic>
#include <memory>
#include <thread>

// A controller that runs the decoder chain from a thread of its own. Whoever decides whether the
// decoder runs (the settings transfer) only states the wish: it writes enableRequested and raises
// controlSignal (requestEnabled does both). The control thread wakes once per count, reads the
// latest wish and calls enable or disable when it differs from the state the chain is in, so
// several requests that arrive before it wakes collapse into one, and the requesting thread never
// waits for a sound card to open or a receiver to stop.
class ZozuzoriStandaloneController : public virtual ZozuzoriController {
public:
    explicit ZozuzoriStandaloneController(ZozuzoriInstanceConfig* config);
    // Ends and joins the control thread when it still runs.
    ~ZozuzoriStandaloneController() override;

    // Whether a sound card that fails to open ends the control thread (true) or is re-initialised
    // and tried again for as long as it takes (false, the default of every new stream).
    virtual void setSoundcardFailureMode(bool mode) = 0;
    // Starts the chain; false when it could not (it then stays stopped and a later request or a
    // new sink tries again).
    virtual bool enable() = 0;
    virtual void disable() = 0;

    // Starts the control thread (once, right after construction) at normal priority on the
    // instance's processors.
    void startControlThread();
    // Asks the control thread to end; a request still pending is not applied. Does nothing when
    // the thread was already told to end (also by the sound card's failure path).
    void stopControlThread();
    // The request protocol: the wish first, then one count of the signal.
    void requestEnabled(bool enabled);

    // Read by the control thread after it took a count; the signal's mutex orders the two.
    std::atomic<bool> enableRequested{false};
    CountingSignal controlSignal;
    // True while the control thread is meant to run. Shared with the sound-card stream, whose
    // failure path clears it and raises controlSignal.
    std::atomic<bool> controlThreadRunning{false};

protected:
    // Waits for the control thread to end. Called from that thread itself (the join cannot
    // succeed), it logs "Failed to join thread: {}" and lets the thread go.
    void joinControlThread();

private:
    void runControlThread();

    std::unique_ptr<std::thread> controlThread;
};
