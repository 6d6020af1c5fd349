#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "synth_core/voice_workers.hpp"

namespace {

// Every call runs each item exactly once, spread over the group, and its
// writes are seen by the caller when run returns; thousands of calls in a
// row (a render makes one per chunk) never lose or repeat an item.
TEST(VoiceWorkers, EveryItemRunsOnceInEveryCall) {
    struct Row {
        unsigned workers;
        unsigned expected_workers;
    };
    for (const Row row : {Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{8, 8}, Row{200, 64}}) {
        SCOPED_TRACE(row.workers);
        synth_core::VoiceWorkers workers(row.workers);
        EXPECT_LE(workers.workers(), row.expected_workers);
        EXPECT_GE(workers.workers(), 1U);
        std::vector<std::uint32_t> hits(48, 0);
        std::uint64_t sum = 0;
        for (std::uint32_t call = 0; call < 3000; ++call) {
            const std::size_t count = call % 49;
            auto body = [&](std::size_t i) { hits[i] += call; };
            workers.run(count, body);
            for (std::size_t i = 0; i < count; ++i) sum += hits[i];
        }
        std::uint64_t expected = 0;
        std::vector<std::uint64_t> plain(48, 0);
        for (std::uint32_t call = 0; call < 3000; ++call) {
            const std::size_t count = call % 49;
            for (std::size_t i = 0; i < count; ++i) plain[i] += call;
            for (std::size_t i = 0; i < count; ++i) expected += plain[i];
        }
        EXPECT_EQ(sum, expected);
    }
}

// A pipeline's stages take each block in order and each block through the
// stages in order, one thread per stage at a time, while the owner's voice
// calls go on over the same helpers: every block comes out as the stages
// run one after another give it, in order, through a ring smaller than the
// stages; a stop leaves no stage running and none starts after it.
TEST(VoiceWorkers, PipelineStagesTakeTheBlocksInOrder) {
    constexpr std::size_t stages = 5;
    constexpr std::uint64_t blocks = 4000;
    const auto step = [](std::uint64_t value, std::size_t stage, std::uint64_t seen) {
        return value * 1000003 + 17 * stage + seen;
    };
    for (const unsigned count : {1U, 2U, 8U}) {
        for (const std::size_t slots : {2U, 3U, 9U}) {
            SCOPED_TRACE(testing::Message() << count << " workers, " << slots << " slots");
            synth_core::VoiceWorkers workers(count);
            std::vector<std::uint64_t> ring(slots, 0);
            // Each stage's own state: the blocks it has seen, which only the
            // thread running it touches.
            std::vector<std::uint64_t> seen(stages, 0);
            std::atomic<std::uint64_t> calls{0};
            auto stage = [&](std::size_t s, std::size_t slot) {
                ring[slot] = step(ring[slot], s, seen[s]);
                ++seen[s];
                calls.fetch_add(1, std::memory_order_relaxed);
            };
            std::vector<std::uint64_t> hits(16, 0);
            std::uint64_t produced = 0;
            std::uint64_t collected = 0;
            {
                synth_core::BlockPipeline pipeline(workers, slots, stages, stage);
                const auto take = [&](std::size_t slot) {
                    std::uint64_t expected = collected;
                    for (std::size_t s = 0; s < stages; ++s) {
                        expected = step(expected, s, collected);
                    }
                    ASSERT_EQ(ring[slot], expected) << "block " << collected;
                    pipeline.collect();
                    ++collected;
                };
                while (collected < blocks) {
                    if (produced < blocks) {
                        if (pipeline.in_flight() == pipeline.slots()) {
                            take(*pipeline.finished(true));
                            continue;
                        }
                        ring[pipeline.next_slot()] = produced++;
                        pipeline.publish();
                        auto body = [&](std::size_t i) { hits[i] += 1; };
                        workers.run(produced % 17, body);
                    }
                    while (const auto slot = pipeline.finished(produced == blocks)) {
                        take(*slot);
                    }
                }
                EXPECT_EQ(pipeline.in_flight(), 0U);
                EXPECT_EQ(calls.load(), stages * blocks);

                // Stopped with blocks in flight: what ran stays, nothing more runs.
                for (int i = 0; i < 3 && pipeline.in_flight() + 1 < pipeline.slots(); ++i) {
                    ring[pipeline.next_slot()] = 0;
                    pipeline.publish();
                }
                pipeline.stop();
                const std::uint64_t after_stop = calls.load();
                EXPECT_LE(after_stop, stages * (blocks + 3));
                auto body = [&](std::size_t i) { hits[i] += 1; };
                workers.run(16, body);
                EXPECT_EQ(calls.load(), after_stop);
            }
            // No stage went past the one before it.
            for (std::size_t s = 1; s < stages; ++s) {
                EXPECT_LE(seen[s], seen[s - 1]);
                EXPECT_GE(seen[s], blocks);
            }
        }
    }
}

// Inside a call the owner takes waiting work only once no item is left to
// take and helpers still run the last ones: on its own thread, a piece at a
// time until none is ready, never once the call has returned nor after the
// work is taken back. The owner's first item holds until a helper has
// started one, and every helper's item until the owner has taken a piece,
// so that the owner must wait for them (each hold ends at a deadline, so a
// fault fails rather than hangs).
TEST(VoiceWorkers, TheOwnerTakesWaitingWorkOnlyWhileHelpersRunTheLastItems) {
    using Clock = std::chrono::steady_clock;
    synth_core::VoiceWorkers workers(4);
    ASSERT_EQ(workers.workers(), 4U);
    constexpr std::size_t count = 8;
    const std::thread::id owner = std::this_thread::get_id();
    struct State {
        std::thread::id owner;
        std::atomic<std::size_t> on_helpers{0};
        std::atomic<std::size_t> pieces{0};
        std::atomic<std::size_t> pieces_elsewhere{0};
        std::size_t ready = 0;  // the owner's own
    } state;
    state.owner = owner;
    const synth_core::VoiceWorkers::SideWork waiting{
        [](void* context) {
            auto& st = *static_cast<State*>(context);
            if (st.ready == 0) {
                return false;
            }
            --st.ready;
            st.pieces_elsewhere += std::this_thread::get_id() != st.owner ? 1 : 0;
            st.pieces.fetch_add(1);
            return true;
        },
        &state};
    const auto hold_until = [](auto done) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!done() && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        return done();
    };
    std::atomic<bool> owner_held{false};
    std::atomic<std::size_t> timed_out{0};
    auto body = [&](std::size_t) {
        if (std::this_thread::get_id() == owner) {
            if (!owner_held.exchange(true) && !hold_until([&] { return state.on_helpers.load() > 0; })) {
                timed_out.fetch_add(1);
            }
        } else {
            state.on_helpers.fetch_add(1);
            if (!hold_until([&] { return state.pieces.load() > 0; })) {
                timed_out.fetch_add(1);
            }
        }
    };
    workers.while_waiting(&waiting);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        state.on_helpers = 0;
        state.pieces = 0;
        state.ready = 3;
        owner_held = false;
        workers.run(count, body);
        EXPECT_EQ(timed_out.load(), 0U);
        EXPECT_GE(state.pieces.load(), 1U);
        EXPECT_LE(state.pieces.load(), 3U);
        EXPECT_EQ(state.pieces_elsewhere.load(), 0U);
    }
    workers.while_waiting(nullptr);
    state.ready = 3;
    const std::size_t before = state.pieces.load();
    auto brief = [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    workers.run(count, brief);
    EXPECT_EQ(state.pieces.load(), before);
    EXPECT_EQ(state.ready, 3U);
}

// The helpers run below their owner's priority, so that while a render
// takes every processor, threads at the normal priority (playback, the
// interface) still get one as soon as they wake. One item a lane, each
// waiting until every item has started, puts one item on every worker.
TEST(VoiceWorkers, HelpersRunBelowTheOwnersPriority) {
    const auto nice_of_this_thread = [] {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        EXPECT_EQ(errno, 0);
        return nice;
    };
    const int owner_nice = nice_of_this_thread();
    synth_core::VoiceWorkers workers(4);
    ASSERT_EQ(workers.workers(), 4U);
    const std::thread::id owner = std::this_thread::get_id();
    std::vector<int> nice(workers.workers(), 0);
    std::vector<std::uint8_t> on_owner(workers.workers(), 0);  // not vector<bool>: one byte an item
    std::atomic<std::size_t> started{0};
    auto body = [&](std::size_t i) {
        nice[i] = nice_of_this_thread();
        on_owner[i] = std::this_thread::get_id() == owner ? 1 : 0;
        started.fetch_add(1, std::memory_order_acq_rel);
        while (started.load(std::memory_order_acquire) < nice.size()) {
            std::this_thread::yield();
        }
    };
    workers.run(nice.size(), body);
    for (std::size_t i = 0; i < nice.size(); ++i) {
        SCOPED_TRACE(i);
        if (on_owner[i] != 0) {
            EXPECT_EQ(nice[i], owner_nice);
        } else {
            EXPECT_EQ(nice[i], std::min(owner_nice + 10, 19));
        }
    }
    EXPECT_EQ(nice_of_this_thread(), owner_nice);
}

}  // namespace
