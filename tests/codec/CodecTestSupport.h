#pragma once

#include "codec/DecodeContext.h"
#include "foundation/InstanceConfig.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zoztest {

// Operator messages in the status ring as (kind, text), the text without its time prefix and
// final newline.
inline std::vector<std::pair<std::int32_t, std::string>> operatorMessages(ZozuzoriInstanceConfig& config)
{
    std::vector<std::pair<std::int32_t, std::string>> out;
    for (const auto& m : config.statusMessages.ringCopy()) {
        std::string t = m.text;
        if (m.kind == STATUS_EMPTY || t.size() <= 20)
            continue;
        t = t.substr(20); // "YYYY/MM/DD hh:mm:ss "
        if (!t.empty() && t.back() == '\n')
            t.pop_back();
        out.emplace_back(m.kind, t);
    }
    return out;
}

inline int count(const std::vector<std::string>& texts, const std::string& text)
{
    int n = 0;
    for (const auto& t : texts)
        n += t == text ? 1 : 0;
    return n;
}

// A context as the receiver hands it to a reset packet: taken, expecting the packet's timestamp.
inline std::unique_ptr<DecodeContext> openContext(std::uint64_t timestamp)
{
    auto context = std::make_unique<DecodeContext>();
    context->free = false;
    context->openTimestamp = timestamp;
    context->expectedTimestamp = timestamp;
    return context;
}

} // namespace zoztest
