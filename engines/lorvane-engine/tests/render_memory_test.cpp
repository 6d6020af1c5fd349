// The count of render buffers across threads: buffers are made on the
// render's threads and let go on whichever thread drops their last holder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "lorvane_engine/infra/sound/render_memory.hpp"

namespace lorvane_engine {
namespace {

// Four threads each make and drop buffers one at a time, then keep one,
// which a fifth thread drops: each buffer is counted while it lives, the
// peak is the four kept ones (no thread ever held two), and the count is
// back where it was once they are gone.
TEST(RenderMemoryThreads, BuffersMadeAndDroppedOnSeveralThreadsBalance) {
    constexpr std::size_t samples = 4096;
    constexpr std::uint64_t bytes = samples * sizeof(float);
    // A render of an earlier case may still be letting go of its buffers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (render_memory().live_bytes != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::uint64_t before = render_memory().live_bytes;
    ASSERT_EQ(before, 0u);
    restart_render_memory_peak();
    std::vector<std::shared_ptr<pcm_core::AudioBuffer>> kept(4);
    {
        std::vector<std::jthread> makers;
        for (std::size_t t = 0; t < kept.size(); ++t) {
            makers.emplace_back([&kept, t] {
                for (int i = 0; i < 200; ++i) {
                    std::shared_ptr<pcm_core::AudioBuffer> buffer = counted_render_buffer(samples);
                    buffer->samples.resize(samples);
                }
                kept[t] = counted_render_buffer(samples);
            });
        }
    }
    EXPECT_EQ(render_memory().live_bytes, before + 4 * bytes);
    EXPECT_EQ(render_memory().peak_bytes, before + 4 * bytes);
    std::jthread([&kept] { kept.clear(); }).join();
    EXPECT_EQ(render_memory().live_bytes, before);
    EXPECT_EQ(render_memory().peak_bytes, before + 4 * bytes);
}

// Waits at most 20 s for `done`.
bool settles(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// A render about to allocate goes on at once unless a holder going away is
// alive and the bytes would take the count past two of the render's worth;
// then it waits until the holder ends (let go on another thread), a buffer
// let go makes the room, or its token is cancelled.
TEST(RenderMemoryThreads, ARenderWaitsForRoomOnlyWhileAHolderGoingAwayKeepsItOver) {
    ASSERT_TRUE(settles([] { return render_memory().live_bytes == 0 && render_memory().releasing_holders == 0; }));
    constexpr std::size_t samples = 4096;
    constexpr std::uint64_t worth = samples * sizeof(float);
    const std::shared_ptr<pcm_core::AudioBuffer> alive = counted_render_buffer(samples);

    struct AtOnce {
        const char* name;
        bool going;
        std::uint64_t bytes;
    };
    const AtOnce at_once[] = {
        {"no holder going away, over two renders' worth", false, 2 * worth},
        {"a holder going away, exactly two renders' worth", true, worth},
        {"a holder going away, a cancelled token, within the worth", true, 0},
    };
    for (const AtOnce& row : at_once) {
        SCOPED_TRACE(row.name);
        const auto holder = std::make_shared<ReleasingHolder>();
        if (row.going) {
            holder->let_go();
            holder->let_go();
        }
        EXPECT_EQ(render_memory().releasing_holders, row.going ? 1u : 0u);
        const std::uint64_t waits = render_memory().room_waits;
        CancelToken cancel;
        if (row.bytes == 0) {
            cancel.cancel();
        }
        EXPECT_TRUE(wait_for_render_room(row.bytes, worth, cancel));
        EXPECT_EQ(render_memory().room_waits, waits);
    }
    EXPECT_EQ(render_memory().releasing_holders, 0u);

    enum class End { HolderEnds, BufferGoes, Cancelled };
    for (const End end : {End::HolderEnds, End::BufferGoes, End::Cancelled}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::shared_ptr<pcm_core::AudioBuffer> extra = counted_render_buffer(samples);
        auto holder = std::make_shared<ReleasingHolder>();
        holder->let_go();
        CancelToken cancel;
        const std::uint64_t waits = render_memory().room_waits;
        std::atomic<int> result{-1};
        std::jthread render([&] { result.store(wait_for_render_room(worth, worth, cancel) ? 1 : 0); });
        // Two buffers alive and one more asked for: three against two.
        ASSERT_TRUE(settles([] { return render_memory().waiting_renders == 1; }));
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(render_memory().room_waits, waits + 1);
        switch (end) {
            case End::HolderEnds:
                std::jthread([&holder] { holder.reset(); }).join();
                break;
            case End::BufferGoes:
                std::jthread([&extra] { extra.reset(); }).join();
                break;
            case End::Cancelled:
                std::jthread([&cancel] { cancel.cancel(); }).join();
                break;
        }
        render.join();
        EXPECT_EQ(result.load(), end == End::Cancelled ? 0 : 1);
        EXPECT_EQ(render_memory().waiting_renders, 0u);
    }
}

}  // namespace
}  // namespace lorvane_engine
