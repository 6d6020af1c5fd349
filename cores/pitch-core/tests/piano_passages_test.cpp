/*
 * Tests how a 16 kHz recording is marked, frame by frame, as piano or not. The recording is split
 * into runs of up to 16 frames, a classifier scores 521 classes for each frame, and the piano
 * score is weighed against the strongest competing class to give one mask entry a frame. Smoothing
 * and gap filling of a mask are checked apart from the classifier. The detection tests use tiny
 * generated models whose scores come straight from chosen samples.
 */
#include "pitch_core/piano_passages.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "passage_runs.hpp"
#include "piano_model_support.hpp"
#include "test_support/non_finite.hpp"

namespace pitch_core {
namespace {

using testing::mono_16k;
using testing::shipped_runtime;

using test_support::kNaNf;

// A '1' becomes 1 and any other character 0, so the masks in the tables read as strings.
PassageMask mask_of(std::string_view bits) {
    PassageMask mask;
    for (const char c : bits) {
        mask.push_back(c == '1' ? 1 : 0);
    }
    return mask;
}

TEST(PassageRuns, SixteenFramesPerRun) {
    struct Row {
        std::size_t samples;
        std::vector<std::size_t> frames;
    };
    // Frames are the samples divided by 7,680, rounded up: 300,000 gives 39.06, so 40, split as
    // 16, 16 and 8. A run is 7,920 samples longer than its frames, so that its last frame still
    // has a full window of 7,680 + 7,920 = 15,600.
    const std::vector<Row> rows = {{0, {}}, {1, {1}}, {7680, {1}}, {7681, {2}}, {122880, {16}}, {122881, {16, 1}},
                                   {300000, {16, 16, 8}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.samples);
        const auto runs = plan_passage_runs(row.samples);
        ASSERT_EQ(runs.size(), row.frames.size());
        for (std::size_t c = 0; c < runs.size(); ++c) {
            EXPECT_EQ(runs[c].start, 122880 * c);
            EXPECT_EQ(runs[c].frames, row.frames[c]);
            EXPECT_EQ(runs[c].length, row.frames[c] * 7680 + 7920);
        }
    }
    EXPECT_EQ(plan_passage_runs(1)[0].length, 15600U);
}

TEST(PassageMaskSmoothing, MajorityThenGapFill) {
    struct Row {
        const char* mask;
        const char* majority;
        const char* filled;
    };
    // The majority looks at two frames on either side, cut off at the ends, and needs more than
    // half. In 0110110 the first entry sees 0, 1, 1 and becomes 1, while the second sees 0, 1, 1,
    // 0 and becomes 0. That second result holds only if the votes read the original mask and not
    // the entries already smoothed. The fill closes a single zero between ones, but a gap of three
    // stays.
    const std::vector<Row> rows = {
        {"", "", ""},           {"1", "1", "1"},           {"0", "0", "0"},
        {"101", "111", "111"},  {"1001", "0000", "0000"},  {"0010000", "0000000", "0000000"},
        {"11011", "11111", "11111"},
        {"011101011100", "111111111100", "111111111100"},
        // The majority leaves single gaps that the fill closes.
        {"0110110", "1011101", "1111111"},
        {"110001100011", "100000000001", "100000000001"},
        {"1110111000111", "1111111000111", "1111111000111"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mask);
        PassageMask smoothed = smooth_passage_mask(mask_of(row.mask));
        EXPECT_EQ(smoothed, mask_of(row.majority));
        fill_passage_gaps(smoothed);
        EXPECT_EQ(smoothed, mask_of(row.filled));
    }
    PassageMask gaps = mask_of("10101");
    fill_passage_gaps(gaps);
    EXPECT_EQ(gaps, mask_of("11111"));
}

TEST(PassageMask, AnyEntry) {
    EXPECT_FALSE(passage_mask_any({}));
    EXPECT_FALSE(passage_mask_any(mask_of("000")));
    // An entry other than 1 counts as marked too, as long as it is not zero.
    EXPECT_TRUE(passage_mask_any(PassageMask{0, 2}));
}

TEST(PassageMask, CompetingClassScore) {
    std::vector<float> row(521, 0.0F);
    row[148] = 0.9F;  // the piano class itself does not compete
    row[147] = 0.8F;  // nor do classes outside the ranges
    EXPECT_EQ(competing_class_score(row), 0.0F);
    for (const std::size_t index : {0, 3, 24, 30, 134, 146, 155, 171, 180, 196}) {
        SCOPED_TRACE(index);
        std::vector<float> r = row;
        r[index] = 0.25F;
        // Puts not a number into a competing class, which must neither become the result nor hide
        // the 0.25 that comes after it.
        r[0] = index == 0 ? 0.25F : kNaNf;
        EXPECT_EQ(competing_class_score(r), 0.25F);
    }
    std::vector<float> negative(521, -1.0F);
    // The score starts from zero, so negative values alone never lower it.
    EXPECT_EQ(competing_class_score(negative), 0.0F);
    EXPECT_DEATH((void)competing_class_score(std::vector<float>(520, 0.0F)), "521");
}

std::string error_text(const std::expected<PassageMask, TranscriptionError>& result) {
    return result ? "no error" : to_string(result.error());
}

TEST(PianoPassages, PianoAgainstTheCompetingClasses) {
    // Two samples make one frame: the tiny classifier scores the piano class
    // with the first and every competing class with the second.
    struct Row {
        float piano, competing;
        std::uint8_t mark;
    };
    // The rows fit two conditions: a piano score of at least 0.1, and more than four times the
    // competing score. So 0.41 against 0.1 passes, 0.4 is exactly four times and fails, and 0.9
    // against 0.3 is only three times.
    const std::vector<Row> rows = {{0.41F, 0.1F, 1}, {0.4F, 0.1F, 0}, {0.09F, 0.0F, 0}, {0.1F, 0.0F, 1},
                                   {0.9F, 0.3F, 0},  {kNaNf, 0.0F, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.piano) + " against " + ::testing::PrintToString(row.competing));
        const auto mask = detect_piano_passages(mono_16k({row.piano, row.competing}), shipped_runtime(),
                                                onnx_core::CancelToken());
        ASSERT_TRUE(mask.has_value()) << error_text(mask);
        EXPECT_EQ(*mask, PassageMask{row.mark});
    }
}

TEST(PianoPassages, RunsCoverTheRecording) {
    // One sample: one run of L = 15,600 and a mask of one entry.
    const auto one = detect_piano_passages(mono_16k({0.5F}), shipped_runtime(), onnx_core::CancelToken());
    ASSERT_TRUE(one.has_value()) << error_text(one);
    EXPECT_EQ(*one, PassageMask{1});

    // 122,881 samples: 16 frames and then 1; frames 12..16 marked.
    std::vector<float> samples(122881, 0.0F);
    // Sets the first sample of each frame, which is the piano score. Frame 16 begins at sample
    // 122,880, the last one here and the start of the second run, so the marks have to join across
    // the two runs.
    for (std::size_t k = 12; k <= 16; ++k) {
        samples[7680 * k] = 0.5F;
    }
    const auto mask = detect_piano_passages(mono_16k(samples), shipped_runtime(), onnx_core::CancelToken());
    ASSERT_TRUE(mask.has_value()) << error_text(mask);
    EXPECT_EQ(*mask, mask_of("00000000000011111"));
}

TEST(PianoPassages, EmptyRecordingGivesAnEmptyMaskWithoutBindingTheRuntime) {
    // Binding this library would fail, so success shows that the empty case returns before the
    // runtime is needed.
    const auto mask = detect_piano_passages(mono_16k({}), testing::absent_runtime(), onnx_core::CancelToken());
    ASSERT_TRUE(mask.has_value()) << error_text(mask);
    EXPECT_TRUE(mask->empty());
}

TEST(PianoPassages, Failures) {
    struct Row {
        const char* name;
        std::vector<std::byte> model;
        std::size_t samples;
        std::string text;
    };
    // Ten samples make one frame and 8,000 make two. The scores may have one row more than the
    // frames, but neither fewer nor two more; with the extra row accepted, the mask still has two
    // entries.
    const std::vector<Row> rows = {
        {"no classifier in this build", {}, 10, "backend unavailable: piano passage classifier is not part of this build"},
        {"one row fewer", testing::read_test_model("passages_fewer_rows.onnx"), 10,
         "analysis failed: invalid AudioSet scores [0, 521]"},
        {"two rows more", testing::read_test_model("passages_two_more_rows.onnx"), 8000,
         "analysis failed: invalid AudioSet scores [4, 521]"},
        {"one row more is accepted", testing::read_test_model("passages_one_more_row.onnx"), 8000, "no error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<float> samples(row.samples, 0.0F);
        samples[0] = 0.5F;
        const auto mask = detect_piano_passages_with(row.model, mono_16k(samples), shipped_runtime(),
                                                     onnx_core::CancelToken());
        EXPECT_EQ(error_text(mask), row.text);
        if (mask) {
            EXPECT_EQ(mask->size(), 2U);
        }
    }
    const pcm_core::AudioBuffer unplayable{pcm_core::PcmLayout::mono(), std::vector<float>(10, 0.0F), 0, false};
    EXPECT_EQ(error_text(detect_piano_passages(unplayable, shipped_runtime(), onnx_core::CancelToken())),
              "unsupported sample rate: 0");
    onnx_core::CancelToken cancelled;
    // Cancelled before the call, so the run has to notice the token by itself and report it as an
    // error instead of returning a mask.
    cancelled.cancel();
    EXPECT_EQ(error_text(detect_piano_passages(mono_16k({0.5F}), shipped_runtime(), cancelled)),
              "operation cancelled");
}

}  // namespace
}  // namespace pitch_core
