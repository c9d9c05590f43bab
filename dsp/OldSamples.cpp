#include "dsp/OldSamples.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <ctime>
#include <new>
#include <thread>

namespace {

// Samples are read while the writer may store them; relaxed atomic accesses keep that defined
// (they compile to plain loads and stores).
inline float loadSample(const float* sample) noexcept
{
    return std::atomic_ref<float>(*const_cast<float*>(sample)).load(std::memory_order_relaxed);
}

inline void storeSample(float* sample, float value) noexcept
{
    std::atomic_ref<float>(*sample).store(value, std::memory_order_relaxed);
}

// Non-negative position modulo length, for any (also negative) position.
inline std::int32_t wrap(std::int64_t position, std::int32_t length) noexcept
{
    const std::int64_t r = position % length;
    return static_cast<std::int32_t>(r < 0 ? r + length : r);
}

// Smallest multiple of 16 above the request, plus the margin.
std::int32_t grownLength(std::int32_t requested) noexcept
{
    const std::int64_t rounded = (static_cast<std::int64_t>(requested) + 16) & ~std::int64_t{15};
    return static_cast<std::int32_t>(rounded + OldSamples::lengthMargin);
}

bool isViewer(int g) noexcept
{
    return g >= 0 && g < OldSamples::viewerCount;
}

} // namespace

OldSamples::Reader::Reader(OldSamples& history, int viewer) noexcept
    : history_(history)
    , viewer_(viewer)
{
    if (!isViewer(viewer)) {
        return;
    }
    const auto g = static_cast<std::size_t>(viewer);
    history.viewerBusy[g].store(true);
    RingBlock* block = history.currentBlock.load();
    if (block != nullptr) {
        block->readers[g].fetch_add(1);
    }
    history.viewerBusy[g].store(false);
    if (block != nullptr) {
        block_ = block;
        // While a growth is pending the storage is longer than the positions in use.
        length_ = std::min(history.historyLength.load(), block->length);
    }
}

OldSamples::Reader::~Reader()
{
    if (block_ != nullptr) {
        block_->readers[static_cast<std::size_t>(viewer_)].fetch_sub(1);
    }
}

float OldSamples::Reader::at(std::int64_t position) const noexcept
{
    if (block_ == nullptr || length_ <= 0) {
        return 0.0F;
    }
    return loadSample(block_->samples + wrap(position, length_));
}

bool OldSamples::Reader::copy(
    std::int64_t start, std::int32_t step, std::int32_t count, float multiplier, float* dest) const noexcept
{
    if (block_ == nullptr || length_ <= 0 || dest == nullptr) {
        return false;
    }
    history_.accessBusy.fetch_add(1);
    const bool copying = !history_.swapping.load();
    if (copying) {
        std::int32_t p = wrap(start, length_);
        const std::int32_t stride = wrap(step, length_);
        for (std::int32_t i = 0; i < count; ++i) {
            dest[i] = loadSample(block_->samples + p) * multiplier;
            p += stride;
            if (p >= length_) {
                p -= length_;
            }
        }
    }
    history_.accessBusy.fetch_sub(1);
    return copying;
}

OldSamples::OldSamples(std::int32_t nominalLength, bool withViewerEvents)
    : multiReader(withViewerEvents)
{
    advance.fill(-1);
    lastOffset.fill(-1);
    if (multiReader) {
        for (sem_t& event : viewerEvents_) {
            sem_init(&event, 0, 0);
        }
    }
    const std::int32_t length = std::max(nominalLength, 0) / 8 + lengthMargin;
    historyLength.store(length);
    pendingLength.store(length);
    RingBlock* block = allocateBlock(length);
    if (block != nullptr) {
        currentBlock.store(block);
        growthPending.store(true);
        commitGrowth();
    }
}

OldSamples::~OldSamples()
{
    releaseBlock(currentBlock.load());
    releaseBlock(oldBlock.load());
    releaseBlock(preparedBlock_.load());
    if (multiReader) {
        for (sem_t& event : viewerEvents_) {
            sem_destroy(&event);
        }
    }
}

OldSamples::RingBlock* OldSamples::allocateBlock(std::int32_t length) noexcept
{
    void* record = AlignedAllocation::allocate(sizeof(RingBlock));
    if (record == nullptr) {
        return nullptr;
    }
    auto* samples = static_cast<float*>(AlignedAllocation::allocate(static_cast<std::size_t>(length) * sizeof(float)));
    if (samples == nullptr) {
        AlignedAllocation::release(record);
        return nullptr;
    }
    auto* block = new (record) RingBlock;
    block->samples = samples;
    block->length = length;
    std::fill(samples, samples + length, emptySample);
    return block;
}

void OldSamples::releaseBlock(RingBlock* block) noexcept
{
    if (block == nullptr) {
        return;
    }
    AlignedAllocation::release(block->samples);
    block->~RingBlock();
    AlignedAllocation::release(block);
}

void OldSamples::write(const float* samples, std::int32_t count, float scale) noexcept
{
    accessBusy.fetch_add(1);
    RingBlock* block = currentBlock.load();
    if (!swapping.load() && count > 0 && block != nullptr && samples != nullptr) {
        // During a pending growth the storage is longer; positions still wrap at the old length.
        const std::int32_t length = historyLength.load();
        std::int32_t position = writePos.load(std::memory_order_relaxed);
        std::int32_t done = 0;
        while (done < count) {
            const std::int32_t run = std::min(length - position, count - done);
            for (std::int32_t i = 0; i < run; ++i) {
                storeSample(block->samples + position + i, samples[done + i] * scale);
            }
            position += run;
            done += run;
            if (position >= length) {
                position = 0;
                wrapCount.fetch_add(1);
            }
        }
        writePos.store(position);
    }
    accessBusy.fetch_sub(1);

    if (multiReader) {
        wakeViewers();
    }

    // Growth: swap in the storage a reader prepared. Only the copy of the positions in use runs
    // here; the allocation happened on the reader's thread.
    if (block != nullptr && requestedLength.load() > historyLength.load() && oldBlock.load() == nullptr
        && !growthPending.load()) {
        RingBlock* grown = preparedBlock_.exchange(nullptr);
        if (grown != nullptr) {
            const std::int32_t length = historyLength.load();
            if (grown->length > length) {
                for (std::int32_t i = 0; i < length; ++i) {
                    storeSample(grown->samples + i, loadSample(block->samples + i));
                }
                pendingLength.store(grown->length);
                oldBlock.store(block);
                currentBlock.store(grown);
                growthPending.store(true);
            } else {
                // Cannot happen while request() prepares one block at a time (the length only
                // changes in a commit, which needs a swap first); keep it rather than free here.
                preparedBlock_.store(grown);
            }
        }
    }

    readPos.store(writePos.load());
}

bool OldSamples::request(std::int32_t samples)
{
    const std::int32_t wanted = std::clamp(samples, 0, maxRequestedLength);
    std::lock_guard lock(requestMutex_);
    std::int32_t known = requestedLength.load();
    while (known < wanted && !requestedLength.compare_exchange_weak(known, wanted)) { }
    const std::int32_t requested = requestedLength.load();
    if (requested > historyLength.load() && !growthPending.load() && oldBlock.load() == nullptr
        && preparedBlock_.load() == nullptr && currentBlock.load() != nullptr) {
        RingBlock* grown = allocateBlock(grownLength(requested));
        if (grown != nullptr) {
            RingBlock* previous = preparedBlock_.exchange(grown);
            releaseBlock(previous);
        }
    }
    return samples <= historyLength.load();
}

void OldSamples::commitGrowth()
{
    commit(false);
}

void OldSamples::commit(bool onlyWhenUnused)
{
    std::unique_lock lock(commitMutex_, std::defer_lock);
    // A wall-clock deadline: the steady-clock form locks through pthread_mutex_clocklock, which
    // this toolchain's thread sanitizer does not see (it then reports the unlock); a step of the
    // wall clock only moves the bound of the wait.
    if (!lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(1000))) {
        return; // the growth stays pending for a later refresh
    }
    if (onlyWhenUnused) {
        // Checked under the commit mutex, so that no other committer frees the storage between
        // the check and the commit. growthPending is set after the writer installed the grown
        // storage, so a reader that could still take the old one is already busy or counted.
        RingBlock* old = growthPending.load() ? oldBlock.load() : nullptr;
        if (old == nullptr) {
            return;
        }
        for (int v = 0; v < viewerCount; ++v) {
            if (viewerBusy[static_cast<std::size_t>(v)].load()
                || old->readers[static_cast<std::size_t>(v)].load() != 0) {
                return;
            }
        }
    }
    swapping.store(true);
    if (growthPending.load()) {
        if (RingBlock* old = oldBlock.load(); old != nullptr) {
            for (int poll = 0; poll < 1000 && accessBusy.load() != 0; ++poll) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            oldBlock.store(nullptr);
            releaseBlock(old);
        }
        historyLength.store(pendingLength.load());
        growthPending.store(false);
    }
    swapping.store(false);
}

void OldSamples::markViewer(int g)
{
    if (growthPending.load() && oldBlock.load() != nullptr) {
        commit(true);
    }
    const std::int32_t position = readPos.load();
    for (int index : {g, g + 1}) {
        if (isViewer(index)) {
            markers[static_cast<std::size_t>(index)].store(position);
        }
    }
}

void OldSamples::wakeViewers() noexcept
{
    // Auto-reset semantics with one producer: post only while the event is clear, so a viewer
    // that did not wait meanwhile finds exactly one wake-up. One load per block while no viewer
    // waits, instead of reading all 31 semaphores.
    if (clearEvents_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::uint32_t clear = clearEvents_.exchange(0);
    while (clear != 0) {
        const int g = std::countr_zero(clear);
        clear &= clear - 1;
        sem_post(&viewerEvents_[static_cast<std::size_t>(g)]);
    }
}

bool OldSamples::waitForViewer(int g, std::chrono::milliseconds timeout)
{
    if (!multiReader || !isViewer(g)) {
        return false;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto ms = std::max<std::int64_t>(timeout.count(), 0);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>((ms % 1000) * 1'000'000);
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    sem_t& event = viewerEvents_[static_cast<std::size_t>(g)];
    while (sem_clockwait(&event, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // The post is taken: the event is clear again, and the next block posts it.
    clearEvents_.fetch_or(1u << g);
    return true;
}
