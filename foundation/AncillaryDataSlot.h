#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// Where the stream receiver hands the ancillary bytes of reset packets: a function and a context,
// empty until a consumer installs itself. The receiver's thread calls deliver(); install and clear
// come from other threads. Clearing waits for a delivery in progress to end, so that the consumer
// may go away as soon as clear() returns.
class AncillaryDataSlot {
public:
    using Function = void (*)(std::uint64_t timestamp, const std::uint8_t* data, std::int32_t length, void* context);

    void install(Function function, void* context) noexcept
    {
        context_.store(context);
        function_.store(function);
    }

    void clear() noexcept
    {
        function_.store(nullptr);
        while (calls_.load() != 0)
            std::this_thread::yield();
    }

    bool installed() const noexcept { return function_.load() != nullptr; }

    // Passes one block on; false when nothing is installed.
    bool deliver(std::uint64_t timestamp, const std::uint8_t* data, std::int32_t length) noexcept
    {
        calls_.fetch_add(1);
        const Function function = function_.load();
        if (function != nullptr)
            function(timestamp, data, length, context_.load());
        calls_.fetch_sub(1);
        return function != nullptr;
    }

private:
    std::atomic<Function> function_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<std::int32_t> calls_{0};
};
