// The count of render buffers across threads: buffers are made on the
// render's threads and let go on whichever thread drops their last holder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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

}  // namespace
}  // namespace lorvane_engine
