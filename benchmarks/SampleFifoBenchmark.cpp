// Cost of the sample FIFO transfers at the window sizes the modulators and the stereo decoder use.
// Run: build/benchmarks/zoz_benchmarks --benchmark_filter=Fifo
#include "foundation/InstanceConfig.h"
#include "foundation/MultiChannelSampleFifo.h"
#include "foundation/SampleFifo.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Plain write of one hop, then a read of the same amount: the steady state of a FIFO that a stage
// fills and the next drains. Arg: the hop in samples.
template <std::uint32_t N> void BM_FifoWriteThenRead(benchmark::State& state)
{
    ZozuzoriInstanceConfig config; // logger disabled: no transfer here logs anyway
    auto fifo = std::make_unique<SampleFifo<float, N>>("bench", &config);
    const auto hop = static_cast<std::uint32_t>(state.range(0));
    std::vector<float> in(hop, 0.5f), out(hop);
    for (auto _ : state) {
        fifo->write(in.data(), hop);
        benchmark::DoNotOptimize(fifo->read(out.data(), hop, hop));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * hop);
}
BENCHMARK(BM_FifoWriteThenRead<32'768>)->Arg(512)->Arg(7'680);
BENCHMARK(BM_FifoWriteThenRead<192'000>)->Arg(3'072);

// Overlap-add frame in, the published hop out: the modulator output (1,024 / 512 and
// 8,192 / 7,680) and the stereo decoder's reconstruction FIFOs (4,096 / 3,072).
template <std::uint32_t N> void BM_FifoSlidingWriteThenRead(benchmark::State& state)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<SampleFifo<float, N>>("bench", &config);
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const auto slide = static_cast<std::uint32_t>(state.range(1));
    std::vector<float> frame(count, 0.25f), out(slide);
    for (auto _ : state) {
        fifo->writeSliding(frame.data(), count, slide);
        benchmark::DoNotOptimize(fifo->read(out.data(), slide, slide));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FifoSlidingWriteThenRead<32'768>)->Args({1'024, 512})->Args({8'192, 7'680});
BENCHMARK(BM_FifoSlidingWriteThenRead<192'000>)->Args({4'096, 3'072});

// Analysis windows that overlap: write one hop, read a whole window that consumes the hop.
template <std::uint32_t N> void BM_FifoOverlappingRead(benchmark::State& state)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<SampleFifo<float, N>>("bench", &config);
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const auto slide = static_cast<std::uint32_t>(state.range(1));
    std::vector<float> in(count, 0.5f), out(count);
    fifo->write(in.data(), count - slide); // the overlap every window shares with the one before
    for (auto _ : state) {
        fifo->write(in.data(), slide);
        benchmark::DoNotOptimize(fifo->read(out.data(), count, slide));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_FifoOverlappingRead<32'768>)->Args({1'024, 512})->Args({8'192, 7'680});
BENCHMARK(BM_FifoOverlappingRead<192'000>)->Args({4'096, 3'072});

// The modulators' five-channel audio frames: 7,680 frames in, a window of 8,192 out.
void BM_MultiChannelFifoWriteThenRead(benchmark::State& state)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<MultiChannelSampleFifo>("bench", &config);
    constexpr std::uint32_t count = 8'192, slide = 7'680;
    std::vector<float> in(MultiChannelSampleFifo::channelCount * MultiChannelSampleFifo::planeStride, 0.5f);
    std::vector<float> out(in.size());
    fifo->write(in.data(), count - slide);
    for (auto _ : state) {
        fifo->write(in.data(), slide);
        benchmark::DoNotOptimize(fifo->read(out.data(), count, slide));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count * MultiChannelSampleFifo::channelCount);
}
BENCHMARK(BM_MultiChannelFifoWriteThenRead);

} // namespace
