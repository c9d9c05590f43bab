#pragma once

#include "platform/Threads.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Param;
class ParamRegistry;
class ModelCommon;
class StatusMessageQueue;

// The application's root object. This header holds only what the parameter classes use: the
// list of changed parameters under its bounded-wait mutex, the flags through which a change
// made by a viewer reaches the pages and the autosave thread, and the autosave event. It is
// header-only because the parameter library must not link the application library. The
// autosave thread's body is the settings side's (AutoSave); the Model only starts and stops it.
class Model {
public:
    static constexpr int viewerCount = 31; // GuiIndex 0 to 30

    // Auto-reset event: signal() wakes one wait (or the next one to come); a wait that
    // consumes the signal resets it.
    class AutoResetEvent {
    public:
        void signal()
        {
            {
                std::lock_guard lock(mutex_);
                signalled_ = true;
            }
            cv_.notify_one();
        }

        // True when the event was signalled within the time-out (and is now reset).
        bool waitFor(std::chrono::milliseconds timeout)
        {
            std::unique_lock lock(mutex_);
            const bool got = cv_.wait_for(lock, timeout, [this] { return signalled_; });
            signalled_ = false;
            return got;
        }

        bool isSignalled() const
        {
            std::lock_guard lock(mutex_);
            return signalled_;
        }

    private:
        mutable std::mutex mutex_;
        std::condition_variable cv_;
        bool signalled_ = false;
    };

    Model() { reset(); }
    ~Model() { stop(); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // A value change made by a viewer: the pages must be brought up to date and the settings
    // saved 30 s after the last such change.
    void noteUserChange()
    {
        updatePending.store(true, std::memory_order_relaxed);
        settingsChanged.store(true, std::memory_order_relaxed);
        autoSaveEvent.signal();
    }

    // Starts the autosave thread at the lowest priority with the given body (the settings side's
    // autosave loop), after clearing the settings-changed and stop flags. Once: a second call
    // while the thread runs does nothing.
    void startAutoSave(std::function<void()> body)
    {
        if (autoSaveThread.joinable()) {
            return;
        }
        settingsChanged.store(false);
        stopRequested.store(false);
        autoSaveThread = platform::startThread({"Model AutoSave", -2, 0}, std::move(body));
    }

    // Stops the model: pages are no longer marked, and the autosave thread ends at its next
    // check (a save under way completes first); waits for it without a time limit.
    void stop()
    {
        ready.store(false, std::memory_order_relaxed);
        stopRequested.store(true);
        autoSaveEvent.signal();
        if (autoSaveThread.joinable()) {
            autoSaveThread.join();
        }
    }

    // Back to the start values; deletes nothing (the caller owns what common and parSet
    // point to) and keeps the list's storage.
    void reset()
    {
        updatePending.store(false, std::memory_order_relaxed);
        for (auto& flag : redrawFlags) {
            flag.store(0, std::memory_order_relaxed);
        }
        common = nullptr;
        parSet = nullptr;
        ready.store(false, std::memory_order_relaxed);
        std::unique_lock lock(changedParamsMutex, std::defer_lock);
        // A wall-clock deadline: the steady-clock form locks through pthread_mutex_clocklock, which
        // this toolchain's thread sanitizer does not see (it then reports the unlock); a step of the
        // wall clock only moves the bound of the wait.
        if (lock.try_lock_until(std::chrono::system_clock::now() + changedParamsWait)) {
            changedParams.clear();
        }
    }

    // Set after a change made by a viewer; cleared when the pages have been brought up to date.
    std::atomic<bool> updatePending{false};
    // Per-viewer redraw word, indexed by GuiIndex.
    std::array<std::atomic<std::int32_t>, viewerCount> redrawFlags{};
    // Asks the autosave thread to end.
    std::atomic<bool> stopRequested{false};
    ModelCommon* common = nullptr; // the parameter root, owned
    // The row set and registry by identifier (the row set derives from ParamRegistry), owned.
    ParamRegistry* parSet = nullptr;
    // True while both common and parSet exist; pages are marked dirty only while it is set.
    std::atomic<bool> ready{false};
    // Parameters whose state changed, each at most once while it stays queued; guarded by
    // changedParamsMutex.
    std::vector<Param*> changedParams;
    std::timed_mutex changedParamsMutex;
    // Every wait for changedParamsMutex is bounded by this.
    std::chrono::milliseconds changedParamsWait{1000};
    AutoResetEvent autoSaveEvent;
    // A persistent value changed since the last save.
    std::atomic<bool> settingsChanged{false};
    // Where a row tells the operator that a value a viewer typed or a request gave was not
    // taken (the operator message list); none when null. Set before the web interface serves.
    StatusMessageQueue* operatorMessages = nullptr;
    // Per GuiIndex: seconds by which the viewer's wave displays look back from the newest
    // sample (0 = live).
    std::array<std::atomic<float>, viewerCount> viewerTimeOffset{};
    std::thread autoSaveThread;
};
