/*
 * Tests that parallel_for runs each index once, in order on the caller with one thread and at the
 * same time with two, and that run_side_by_side keeps its first callable on the caller. For both
 * functions an exception must reach the caller. Results are read after the call returns, when the
 * helper threads have been joined.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_core/parallel_for.hpp"

namespace pcm_core {
namespace {

TEST(ParallelFor, EveryIndexRunsExactlyOnceWhateverTheThreadCount) {
    struct Case {
        std::size_t count;
        unsigned threads;
    };
    // The pairs cover an empty range, a single index that needs no helper, more threads than
    // indices, the serial loop, and a count that 7 threads cannot share evenly.
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 8}, Case{100, 1}, Case{100, 2}, Case{100, 4}, Case{1000, 7}}) {
        SCOPED_TRACE(testing::Message() << c.count << " indices on " << c.threads << " threads");
        std::vector<std::atomic<int>> runs(c.count);
        parallel_for(c.count, c.threads, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(runs[i].load(), 1) << "index " << i;
        }
    }
}

TEST(ParallelFor, OneThreadRunsInOrderOnTheCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    // The body appends to a plain vector without a lock, which is sound only because one thread
    // runs all of it.
    parallel_for(5, 1, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(ParallelFor, SeveralThreadsShareTheWork) {
    // Each body waits until a second thread has entered one, so the loop
    // ends only if two threads really run at once.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    parallel_for(2, 2, [&](std::size_t) {
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
        // now.
        while (seen < now && !most.compare_exchange_weak(seen, now)) {
        }
        // A waiting body holds its thread, so the other index has to be taken by the other thread.
        while (inside.load() < 2) {
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(most.load(), 2);
}

TEST(ParallelFor, AnExceptionOfABodyReachesTheCallerAndStopsTheRest) {
    // One thread takes the serial path, where the exception simply leaves the loop; four take the
    // path that stores it and rethrows it after the joins.
    for (const unsigned threads : {1U, 4U}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        std::atomic<std::size_t> ran{0};
        EXPECT_THROW(parallel_for(10000, threads,
                                  [&](std::size_t i) {
                                      ran.fetch_add(1);
                                      if (i == 3) {
                                          throw std::runtime_error("index 3");
                                      }
                                      // Each other index takes a while, so that all of them
                                      // finishing before the stop is seen would need the
                                      // throwing thread held off the processor for a third of a
                                      // second, not for the microseconds a loaded machine gives.
                                      std::this_thread::sleep_for(std::chrono::microseconds(100));
                                  }),
                     std::runtime_error);
        // Only an upper bound can be checked: serially four bodies run, but with helpers the
        // number started before the stop is seen varies.
        EXPECT_LT(ran.load(), 10000U);
    }
}

TEST(RunSideBySide, FirstRunsOnTheCallerAndBothAreDoneOnReturn) {
    const std::thread::id caller = std::this_thread::get_id();
    for (const unsigned threads : {1U, 2U, 8U}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        std::thread::id first_thread;
        std::thread::id second_thread;
        run_side_by_side(
            threads, [&] { first_thread = std::this_thread::get_id(); },
            [&] { second_thread = std::this_thread::get_id(); });
        EXPECT_EQ(first_thread, caller);
        // With one thread allowed, second follows first on the caller; with more it gets a thread
        // of its own, and the 8 adds nothing over 2.
        EXPECT_EQ(second_thread == caller, threads == 1);
    }
}

TEST(RunSideBySide, AnExceptionOfEitherReachesTheCallerAfterBothEnded) {
    // The two cases take different routes: an exception from first is rethrown once second is
    // joined, while one from second is stored on its thread and rethrown by the caller.
    for (const bool first_throws : {true, false}) {
        SCOPED_TRACE(first_throws ? "first throws" : "second throws");
        std::atomic<bool> other_done{false};
        const auto throwing = [] { throw std::runtime_error("stage failed"); };
        const auto other = [&] { other_done = true; };
        EXPECT_THROW(first_throws ? run_side_by_side(2, throwing, other) : run_side_by_side(2, other, throwing),
                     std::runtime_error);
        // The flag shows that the callable that did not throw still ran to its end before the
        // exception came out.
        EXPECT_TRUE(other_done.load());
    }
}

}  // namespace
}  // namespace pcm_core
