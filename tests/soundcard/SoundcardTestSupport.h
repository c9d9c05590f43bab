#pragma once

#include "foundation/InstanceConfig.h"
#include "foundation/StatusMessage.h"
#include "tests/support/CapturingLogSink.h"

#include <string>
#include <utility>
#include <vector>

namespace zoztest {

// The operator messages posted so far (kind, text without the time prefix and newline), oldest
// first as far as the ring of 16 still holds them.
inline std::vector<std::pair<int, std::string>> postedMessages(ZozuzoriInstanceConfig& config)
{
    std::vector<std::pair<int, std::string>> result;
    const auto ring = config.statusMessages.ringCopy();
    const int start = config.statusMessages.index();
    for (int i = 0; i < StatusMessageQueue::ringSize; ++i) {
        const StatusMessage& m = ring[static_cast<std::size_t>((start + i) % StatusMessageQueue::ringSize)];
        if (m.kind == STATUS_EMPTY || m.text[0] == 0)
            continue;
        std::string text(m.text);
        if (text.size() >= 20)
            text = text.substr(20); // "YYYY/MM/DD hh:mm:ss "
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        result.emplace_back(m.kind, text);
    }
    return result;
}

// The captured messages that contain one of `parts`, in order.
inline std::vector<std::string> messagesWithAnyOf(
    const CapturingLogSink& capture, const std::vector<std::string>& parts)
{
    std::vector<std::string> result;
    for (const std::string& m : capture.messages()) {
        for (const std::string& part : parts) {
            if (m.find(part) != std::string::npos) {
                result.push_back(m);
                break;
            }
        }
    }
    return result;
}

// The level of the first captured message equal to `message`, or -1.
inline int levelOf(const CapturingLogSink& capture, const std::string& message)
{
    for (const CapturedEntry& e : capture.entries())
        if (e.message == message)
            return e.level;
    return -1;
}

} // namespace zoztest
