#pragma once

#include "codec/BinnedEntropyDecoder.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zoztools {

// Codes one binned entropy block of quantiser indices as a sender does: a histogram over the
// decoder's magnitude bins, then each value with the prefix code the decoder rebuilds from that
// histogram (its own tree construction is used, so the two can never disagree), escapes for
// magnitudes above 254 and zero runs where a run code is cheaper than single zeros.
class BinnedBlockWriter {
public:
    BinnedBlockWriter();

    // Appends the block to `out`. rate: kbit/s as the decoder shapes the bins with it;
    // escapeBits: raw bits after an escape (from the rate set-up).
    void write(std::span<const std::int32_t> values, std::int32_t version, std::int32_t rate, std::uint32_t escapeBits,
        std::vector<std::uint8_t>& out);

private:
    std::unique_ptr<BinnedEntropyDecoder> tree_; // large: kept on the heap
    std::vector<std::uint32_t> binOf_;
    std::vector<std::uint32_t> counts_;
};

} // namespace zoztools
