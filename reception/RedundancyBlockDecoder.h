#pragma once

#include <cstdint>

// One block of k data rows and m recovery rows, named by the timestamp of row 0.
struct RedundancyBlockDecoder {
    enum RowKind : std::int32_t { recoveryRow = 0, normalRow = 1, emptyRow = 2 };
    struct RowSlot {
        std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
        std::int32_t state = emptyRow;
        std::int32_t row = -1;
        std::int32_t slot = -1; // index of the packet slot that holds the bytes
    };
    static constexpr int maxRows = 256;
    // What a recovery row says of its block: rows that agree on all of it belong together.
    struct Geometry {
        std::uint8_t k = 0;
        std::uint8_t m = 0;
        std::uint32_t length = 0;
        std::uint64_t duration = 0;
        std::uint64_t end = 0;
    };

    bool isFree = true;
    // Its data packets need not wait any longer: its rows were checked against each other (and
    // rebuilt what was missing), or no more rows are to be expected. A row that still comes is
    // used all the same.
    bool settled = false;
    bool checked = false; // every data row present and the rows agree (a damaged one left out)
    std::uint64_t start = 0;
    std::uint64_t end = 0; // start + k * duration - 1, plus 2^32 when the block crosses the wrap
    std::uint32_t blockLength = 0;
    std::uint8_t k = 0;
    std::uint8_t m = 0;
    std::uint64_t packetDuration = 0;
    std::int32_t normalCount = 0;
    std::int32_t recoveryCount = 0;
    std::int32_t port = -1;
    bool recovered = false;
    std::int64_t created = 0; // monotonic ns at set-up
    std::uint64_t rowDuration = 0; // the packet duration the recovery rows give
    std::int32_t agreeingRows = 0; // recovery rows filed under the present geometry
    std::int32_t refusedRows = 0; // recovery rows of this block refused, summarised at release
    bool adoptPending = false; // (re)configured: held packets of its range are to be filed
    bool passed = false; // a data packet beyond the block's end arrived after its first row
    // A second row that disagreed with the first while nothing could tell which is damaged; the
    // block rebuilds nothing until a later row or the data packets settle it.
    bool hasRival = false;
    bool disagreementReported = false; // its rows disagreed with each other: said once
    bool contradicted = false; // its rows disagree with nothing to tell which is damaged: it is lost
    bool codeNoted = false; // what its rows say of the code of the sender's rows 1 and up was noted
    // Its rows contradict each other only as rows 1 and up of another code would (row 0 and the
    // data packets do not disagree, every row 1 and up does): it waits for the next whole block's
    // word on the code before it is rebuilt from row 0 or lost.
    bool awaitsCode = false;
    Geometry rival;
    std::int32_t rivalRow = -1;
    std::int32_t rivalSlot = -1;
    RowSlot rows[maxRows];

    // Back to the free state; `created` stays, set-up writes it again.
    void reset() noexcept;
    // Wrap-aware: t lies in [start, end] of the 32-bit timestamp circle.
    bool holds(std::uint64_t t) const noexcept;
};
