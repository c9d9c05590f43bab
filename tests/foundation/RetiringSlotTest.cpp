/*
 * Checks that RetiringSlot hands out leases on its current object, keeps a replaced object alive
 * while a lease is out, and leaves its destruction to the storing or collecting thread. Every
 * Object notes in a shared Deaths which thread ran its destructor, so the tests can tell both how
 * many objects are gone and where they went. One test steps through a held lease, one covers
 * stores with no lease out, and the last runs two readers against a busy writer.
 */
#include "foundation/RetiringSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Where each object's destructor ran.
struct Deaths {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return threads.size();
    }
    bool anyOn(std::thread::id id)
    {
        std::lock_guard lock(mutex);
        for (const auto& t : threads)
            if (t == id)
                return true;
        return false;
    }
};

// Keeps a reference to its Deaths, so each test declares the Deaths before the slot: the slot goes
// first and its last object can still record its end.
struct Object {
    static constexpr std::uint32_t aliveMark = 0x600d'cafe;
    Object(Deaths& d, int v)
        : deaths(d)
        , value(v)
    {
    }
    ~Object()
    {
        // Cleared first, so a reader still using the object during its destruction finds something
        // other than aliveMark.
        mark.store(0);
        std::lock_guard lock(deaths.mutex);
        deaths.threads.push_back(std::this_thread::get_id());
    }
    Deaths& deaths;
    int value;
    std::atomic<std::uint32_t> mark{aliveMark};
};

TEST(RetiringSlot, AReplacedObjectOutlivesItsLeaseAndGoesOnTheReplacingThread)
{
    Deaths deaths;
    RetiringSlot<Object> slot;
    EXPECT_TRUE(slot.lease() == nullptr);

    slot.store(std::make_shared<Object>(deaths, 1));
    std::weak_ptr<Object> first;
    {
        const auto lease = slot.lease();
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->value, 1);
    }

    // A reader on another thread holds the first object while it is replaced twice.
    std::atomic<bool> leased{false};
    std::atomic<bool> release{false};
    std::thread::id readerId;
    std::thread reader([&] {
        readerId = std::this_thread::get_id();
        const auto lease = slot.lease();
        EXPECT_EQ(lease->value, 1);
        leased = true;
        while (!release.load())
            std::this_thread::yield();
        EXPECT_EQ(lease->mark.load(), Object::aliveMark) << "still alive at the end of its lease";
    });
    // Without this wait the reader might lease the second object or none, and the first would not
    // be held at all.
    while (!leased.load())
        std::this_thread::yield();
    slot.store(std::make_shared<Object>(deaths, 2));
    slot.store(nullptr);
    EXPECT_EQ(deaths.count(), 0u) << "a lease taken before the replacement holds the object";
    // Both count, though the lease is on object 1 only: object 2 was replaced while that lease was
    // out.
    EXPECT_EQ(slot.retiredCount(), 2u);
    // The result is what remains retired: 2 while the reader holds its lease, 0 once it has ended.
    EXPECT_EQ(slot.collect(), 2u);
    EXPECT_TRUE(slot.lease() == nullptr) << "new leases see the replacement at once";

    release = true;
    reader.join();
    EXPECT_EQ(deaths.count(), 0u) << "the reader's lease ended without releasing anything";
    EXPECT_EQ(slot.collect(), 0u);
    EXPECT_EQ(deaths.count(), 2u);
    // Reading readerId is free of a race here because the reader has been joined.
    EXPECT_FALSE(deaths.anyOn(readerId));
    EXPECT_TRUE(deaths.anyOn(std::this_thread::get_id()));
}

TEST(RetiringSlot, AStoreBetweenUsesReleasesAtOnceAndTheSlotReleasesTheRestWhenItGoes)
{
    Deaths deaths;
    {
        RetiringSlot<Object> slot;
        slot.store(std::make_shared<Object>(deaths, 1));
        slot.store(std::make_shared<Object>(deaths, 2));
        EXPECT_EQ(deaths.count(), 1u) << "no lease was out: the first goes with the store";
        EXPECT_EQ(slot.retiredCount(), 0u);
        // An owner that keeps its own reference keeps the object; the slot only lets go of it.
        auto kept = std::make_shared<Object>(deaths, 3);
        slot.store(kept);
        slot.store(std::make_shared<Object>(deaths, 4));
        // Objects 1 and 2 are gone; object 3 has left the slot but lives on through kept.
        EXPECT_EQ(deaths.count(), 2u);
        EXPECT_EQ(kept.use_count(), 1);
        EXPECT_EQ(slot.lease()->value, 4);
    }
    EXPECT_EQ(deaths.count(), 4u) << "the owner's own and the slot's current one";
}

// Readers on two threads lease and use the object without a pause while the writer replaces it
// thousands of times: every use sees a live object, and no reader thread ever runs a destructor.
TEST(RetiringSlot, ReadersNeverSeeADeadObjectNorReleaseOne)
{
    Deaths deaths;
    RetiringSlot<Object> slot;
    slot.store(std::make_shared<Object>(deaths, 0));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> deadSeen{0};
    std::atomic<std::uint64_t> uses{0};
    // Sized up front, so each reader writes its own element and nothing is reallocated under it.
    std::vector<std::thread::id> readerIds(2);
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, r] {
            readerIds[static_cast<std::size_t>(r)] = std::this_thread::get_id();
            while (!stop.load(std::memory_order_relaxed)) {
                const auto lease = slot.lease();
                if (lease && lease->mark.load() != Object::aliveMark)
                    deadSeen.fetch_add(1);
                uses.fetch_add(1, std::memory_order_relaxed);
            }
        });
    constexpr int replacements = 5'000;
    for (int i = 1; i <= replacements; ++i) {
        slot.store(std::make_shared<Object>(deaths, i));
        if (i % 16 == 0)
            std::this_thread::yield();
    }
    // Let the readers run on after the last replacement, then stop them.
    const std::uint64_t before = uses.load();
    // Also makes sure that readers ran at all, should the writer finish before they start.
    while (uses.load() < before + 1'000)
        std::this_thread::yield();
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(slot.collect(), 0u);
    EXPECT_EQ(deadSeen.load(), 0u);
    // 5,001 objects were made, numbered 0 to 5,000; the last is still in the slot.
    EXPECT_EQ(deaths.count(), static_cast<std::size_t>(replacements));
    for (const auto& id : readerIds)
        EXPECT_FALSE(deaths.anyOn(id));
}

} // namespace
