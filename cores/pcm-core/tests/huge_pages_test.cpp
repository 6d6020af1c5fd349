#include <bit>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pcm_core/huge_pages.hpp"
#include "pcm_core/thread_name.hpp"
#include "pcm_core/zeroed_samples.hpp"
#include "threads_named.hpp"

namespace pcm_core {
namespace {

// A value in [1, 2) whose every mantissa bit varies with i.
float sample_at(std::size_t i) {
    return std::bit_cast<float>(0x3f800000u | (static_cast<std::uint32_t>(i) * 2654435761u >> 9));
}

// Faulting pages in ahead never changes a sample: not those written before,
// not those a writer puts down while it runs (the writer a step behind it,
// or ahead of it, or on the same page), and a lazily zeroed buffer still
// reads zeros where nobody wrote. Ranges that start and end inside a page,
// and empty ones, are taken as they come.
TEST(PageFaultAhead, LeavesEverySampleAsTheWriterPutIt) {
    constexpr std::size_t count = std::size_t{12} << 20;  // 48 MiB of floats: two dozen huge pages
    std::vector<float> samples;
    samples.reserve(count);
    advise_huge_pages(samples.data(), count * sizeof(float));
    for (std::size_t i = 0; i < count / 3; ++i) {
        samples.push_back(sample_at(i));
    }
    {
        const PageFaultAhead ahead(samples.data(), samples.capacity() * sizeof(float));
        // The writer goes on at once, racing it over the same pages.
        for (std::size_t i = count / 3; i < count; ++i) {
            samples.push_back(sample_at(i));
        }
    }
    ASSERT_EQ(samples.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(samples[i], sample_at(i)) << "sample " << i;
    }

    auto zeroed = ZeroedSamples::allocate(std::size_t{8} << 20);
    ASSERT_TRUE(zeroed.has_value());
    float* data = zeroed->data();
    data[5] = 1.5f;
    {
        // From the middle of a page to the middle of another.
        const PageFaultAhead ahead(data + 3, (zeroed->size() - 7) * sizeof(float));
        data[zeroed->size() / 2] = -2.0f;
    }
    for (std::size_t i = 0; i < zeroed->size(); ++i) {
        const float expected = i == 5 ? 1.5f : i == zeroed->size() / 2 ? -2.0f : 0.0f;
        ASSERT_EQ(data[i], expected) << "sample " << i;
    }

    const PageFaultAhead none(nullptr, 4096);
    const PageFaultAhead empty(data, 0);
}

// Its thread goes by a name of its own, not its maker's: made by a render's
// job worker, it would otherwise pass for one more worker. (The thread
// most likely still runs when counted; where it has already ended, done or
// on a kernel that cannot fault in ahead, the count holds all the same.)
TEST(PageFaultAhead, ItsThreadDoesNotTakeItsMakersName) {
    std::thread maker([] {
        set_current_thread_name("render-maker");
        std::vector<float> samples;
        samples.reserve(std::size_t{16} << 20);  // 64 MiB
        const PageFaultAhead ahead(samples.data(), samples.capacity() * sizeof(float));
        EXPECT_EQ(tests::threads_named("render-maker"), 1);
    });
    maker.join();
}

}  // namespace
}  // namespace pcm_core
