/*
 * Compares frames that borrow the signal's memory with the copying route, first sample by sample
 * and then through the STFT. A view holds only the samples that exist and supplies the padding on
 * request, so both routes have to agree most carefully at the end of the signal.
 */
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "spectrum_core/frame_spec.hpp"
#include "spectrum_core/frame_view.hpp"
#include "spectrum_core/stft_plan.hpp"

namespace spectrum_core {
namespace {

// The views must describe exactly the frames that slice_frames copies:
// same count, index, start and time, and the same padded samples.
TEST(ViewFrames, SameFramesAsSliceFrames) {
    struct Case {
        const char* name;
        std::size_t length;
        FrameSpec framing;
    };
    const Case cases[] = {
        {"size 4 hop 4", 10, {4, 4, 100}},
        {"size 4 hop 3", 10, {4, 3, 100}},
        {"hop beyond the signal", 10, {16, 50, 100}},
        {"frames longer than the hop", 1000, {256, 100, 44100}},
        {"rate 0", 20, {8, 5, 0}},
        {"huge hop", 5, {2, SIZE_MAX, 8000}},
        {"empty signal", 0, {4, 4, 100}},
        {"frame size 0", 10, {0, 4, 100}},
        {"hop 0", 10, {4, 0, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> signal(c.length);
        // Counting from 1 keeps every real sample different from the zeros used as padding, so a
        // misplaced boundary shows up.
        std::iota(signal.begin(), signal.end(), 1.0f);
        const auto sliced = slice_frames(signal, c.framing);
        const auto views = view_frames(signal, c.framing);
        ASSERT_EQ(views.size(), sliced.size());
        for (std::size_t i = 0; i < views.size(); ++i) {
            EXPECT_EQ(views[i].index, sliced[i].index);
            EXPECT_EQ(views[i].start_sample, sliced[i].start_sample);
            EXPECT_EQ(views[i].time_seconds, sliced[i].time_seconds);
            EXPECT_EQ(views[i].frame_size, c.framing.frame_size);
            EXPECT_LE(views[i].present.size(), c.framing.frame_size);
            // The view points into the signal itself, so the signal must outlive it and must not
            // be reallocated meanwhile.
            EXPECT_EQ(views[i].present.data(), signal.data() + views[i].start_sample);
            std::vector<float> padded(c.framing.frame_size);
            for (std::size_t k = 0; k < padded.size(); ++k) {
                // Indices past the present samples read as 0: with length 10, size 4 and hop 4,
                // the last view holds 9 and 10, and sample(2) and sample(3) are 0.
                padded[k] = views[i].sample(k);
            }
            EXPECT_EQ(padded, sliced[i].samples);
        }
    }
}

// Transforming each view's present samples with the frame size as limit
// gives the spectrogram's spectra bit for bit, the last, padded frames
// included.
TEST(ViewFrames, SpectraOfViewsEqualTheSpectrogram) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> signal(3000);
    for (float& x : signal) {
        x = dist(rng);
    }
    const FrameSpec framing{1024, 441, 44100};
    auto plan = StftPlan::create(framing.frame_size);
    ASSERT_TRUE(plan.has_value());
    const auto spectra = plan->spectrogram(signal, framing);
    ASSERT_TRUE(spectra.has_value());
    const auto views = view_frames(signal, framing);
    ASSERT_EQ(views.size(), spectra->size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        SCOPED_TRACE(i);
        // The 3,000 samples give 7 views, of which the last two hold only 795 and 354 samples.
        // They are passed unpadded, so the transform has to fill them up to 1024 itself.
        const auto magnitudes = stft_magnitudes(*plan, views[i].present, framing.frame_size);
        ASSERT_TRUE(magnitudes.has_value());
        EXPECT_EQ(*magnitudes, (*spectra)[i].magnitudes);
        EXPECT_EQ(views[i].time_seconds, (*spectra)[i].time_seconds);
    }
}

}  // namespace
}  // namespace spectrum_core
