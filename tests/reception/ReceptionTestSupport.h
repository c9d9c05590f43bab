/*
 * Gives tests a hand-moved clock, a reader for operator messages and a sink for stream events.
 * Time stands still until the test advances the clock, so time-dependent behaviour can be driven
 * without sleeping. The sink's overrides store their arguments or count calls in the order they
 * arrive, and a test reads the records back afterwards. Message texts come back stripped, ready to
 * be compared whole.
 */
#pragma once

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zoztest {

// A monotonic clock the test moves by hand.
struct FakeClock {
    std::atomic<std::int64_t> ns{1'000'000'000'000}; // far from 0, as a real boot clock would be
    std::int64_t operator()() const { return ns.load(); }
    // The product is cut to whole nanoseconds: 0.2 adds 200,000,000. The atomic add lets another
    // thread read the clock meanwhile.
    void advanceSeconds(double s) { ns.fetch_add(static_cast<std::int64_t>(s * 1e9)); }
};

// Operator message texts in the status ring, without their time prefix and newline.
inline std::vector<std::string> statusTexts(ZozuzoriInstanceConfig& config)
{
    std::vector<std::string> texts;
    for (const auto& m : config.statusMessages.ringCopy()) {
        std::string t = m.text;
        // A text of 20 characters or fewer has nothing after the prefix, so it is left out of the
        // result.
        if (t.size() <= 20)
            continue;
        t = t.substr(20); // "YYYY/MM/DD hh:mm:ss "
        if (!t.empty() && t.back() == '\n')
            t.pop_back();
        texts.push_back(t);
    }
    return texts;
}

// Counts exact matches only, so pass the full message without time prefix or newline, as
// statusTexts returns it.
inline int countOf(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// A stream-event sink that records the reports the receiver makes.
class RecordingStatus : public ZozuzoriStatus {
public:
    using ZozuzoriStatus::ZozuzoriStatus;

    struct Late {
        std::uint64_t timestamp;
        float ms;
        bool recovered;
    };

    void onNoPackets(std::int64_t seconds) noexcept override
    {
        std::lock_guard lock(mutex);
        noPackets.push_back(seconds);
    }
    void onStreamBack(std::int64_t seconds, std::int32_t undecodable) noexcept override
    {
        std::lock_guard lock(mutex);
        streamBack.push_back({seconds, undecodable});
    }
    void onStreamStart(std::int64_t seconds) noexcept override
    {
        std::lock_guard lock(mutex);
        streamStarts.push_back(seconds);
    }
    void onVersionMismatch(std::int32_t version) noexcept override { versions.push_back(version); }
    void onStreamSwitch() noexcept override { ++switches; }
    void countMissing(std::uint64_t expected, std::uint64_t received) noexcept override
    {
        std::lock_guard lock(mutex);
        missing.push_back({expected, received});
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missingCopy()
    {
        // The copy is complete before the lock is released, so the caller can walk it while
        // further reports arrive.
        std::lock_guard lock(mutex);
        return missing;
    }
    void countLate(std::uint64_t timestamp, float ms, bool recovered) noexcept override
    {
        late.push_back({timestamp, ms, recovered});
    }
    void onPacketFrom(const sockaddr_storage& source, std::int32_t bytes) noexcept override { ++packetsFrom; }

    std::vector<std::int64_t> noPacketsCopy()
    {
        std::lock_guard lock(mutex);
        return noPackets;
    }

    // Guards noPackets, streamBack, streamStarts and missing.
    std::mutex mutex;
    std::vector<std::int64_t> noPackets;
    std::vector<std::pair<std::int64_t, std::int32_t>> streamBack;
    std::vector<std::int64_t> streamStarts;
    std::vector<std::int32_t> versions;
    int switches = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
    std::vector<Late> late;
    // Counts calls whatever their source or size; being atomic, it needs no lock.
    std::atomic<int> packetsFrom{0};
};

} // namespace zoztest
