// Rebuilding lost packets of a recovery block through the erasure code, per block size k (m
// recovery rows, 1,024-byte rows): one lost data row with recovery row 0 at hand (the common
// case), and several lost rows. Reported as microseconds per rebuild (process CPU time); each
// iteration also restores the consumed recovery rows, a copy of about 1 kB per lost row.
#include "reception/ErasureCode.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

void rebuildLostRows(benchmark::State& state)
{
    const auto k = static_cast<int>(state.range(0));
    const auto m = static_cast<int>(state.range(1));
    const auto lost = static_cast<int>(state.range(2));
    constexpr std::size_t length = 1024;
    ErasureCode code(length);
    std::vector<std::vector<std::uint8_t>> rows(static_cast<std::size_t>(k + m), std::vector<std::uint8_t>(length));
    std::mt19937 random(9);
    for (int j = 0; j < k; ++j)
        for (auto& b : rows[static_cast<std::size_t>(j)])
            b = static_cast<std::uint8_t>(random());
    std::vector<const std::uint8_t*> data;
    std::vector<std::uint8_t*> recovery;
    for (int j = 0; j < k; ++j)
        data.push_back(rows[static_cast<std::size_t>(j)].data());
    for (int r = 0; r < m; ++r)
        recovery.push_back(rows[static_cast<std::size_t>(k + r)].data());
    if (code.encode(k, m, data, recovery, length) != ErasureCode::ok) {
        state.SkipWithError("encode failed");
        return;
    }
    const std::vector<std::vector<std::uint8_t>> saved(rows.begin() + k, rows.begin() + k + lost);
    // Data rows 1 .. lost are missing (spread over the block for the XOR case as well).
    std::vector<ErasureCode::Row> given(static_cast<std::size_t>(k));
    for (auto _ : state) {
        std::size_t e = 0;
        given[e++] = {rows[0].data(), 0};
        for (int j = lost + 1; j < k; ++j)
            given[e++] = {rows[static_cast<std::size_t>(j)].data(), static_cast<std::uint8_t>(j)};
        for (int r = 0; r < lost; ++r) {
            std::memcpy(
                rows[static_cast<std::size_t>(k + r)].data(), saved[static_cast<std::size_t>(r)].data(), length);
            given[e++] = {rows[static_cast<std::size_t>(k + r)].data(), static_cast<std::uint8_t>(k + r)};
        }
        if (code.rebuild(k, m, given, length) != ErasureCode::ok) {
            state.SkipWithError("rebuild failed");
            return;
        }
        benchmark::DoNotOptimize(rows[static_cast<std::size_t>(k)].data());
    }
    if (std::memcmp(rows[static_cast<std::size_t>(k)].data(), rows[1].data(), length) != 0)
        state.SkipWithError("the rebuilt row is wrong");
}

} // namespace

BENCHMARK(rebuildLostRows)
    ->ArgNames({"k", "m", "lost"})
    ->Args({4, 2, 1})
    ->Args({20, 4, 1})
    ->Args({50, 8, 1})
    ->Args({100, 16, 1})
    ->Args({20, 4, 3})
    ->Args({100, 16, 4})
    ->Args({100, 16, 16})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
