/*
 * Runs the Basic Pitch inference on small test models and checks how audio is cut into windows and
 * how the model's rows are joined into activations. The helpers supply the three inputs: runtime()
 * identifies the ONNX Runtime library, tiny() loads a model through the regular loader with that
 * expectation, and mono() makes a recording whose samples tell their position. With the echo
 * model, a row repeats the input it was computed from, so each expected value can be worked out
 * from the frame number. The other tests cover unusual recordings, malformed outputs, cancellation
 * and load failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "onnx_core/runtime_expectation.hpp"
#include "pitch_core/basic_pitch_inference.hpp"
#include "pitch_core/basic_pitch_model.hpp"

namespace pitch_core {
namespace {

namespace fs = std::filesystem;

onnx_core::RuntimeExpectation runtime() {
    const auto path = fs::path(LORVANE_SOURCE_DIR) / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0";
    auto expectation = onnx_core::identify_runtime_library(path);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(expectation.has_value()) << to_string(expectation.error());
    return expectation.value_or(onnx_core::RuntimeExpectation{});
}

onnx_core::Session tiny(std::string_view name) {
    auto session = load_basic_pitch_model(fs::path(BASIC_PITCH_TEST_MODELS_DIR) / name, runtime());
    EXPECT_TRUE(session.has_value()) << (session ? "" : to_string(session.error()));
    return std::move(*session);
}

pcm_core::AudioBuffer mono(std::size_t samples) {
    pcm_core::AudioBuffer buffer{pcm_core::PcmLayout::mono(), std::vector<float>(samples), basic_pitch_sample_rate,
                                 false};
    for (std::size_t i = 0; i < samples; ++i) {
        // A ramp that repeats every 1000 samples, so sample 1234 is 0.234. A shift by a window
        // (36,164), a row (88) or the lead-in (3,840) is no multiple of 1000 and therefore changes
        // the values.
        buffer.samples[i] = static_cast<float>(i % 1000) / 1000.0F;
    }
    return buffer;
}

TEST(BasicPitchActivations, ChecksAndLookup) {
    // 88 and 176 are both divisible by 88, so only the comparison of lengths can reject this pair;
    // the 90 and 90 below are equal, so only the divisibility can.
    auto differ = Activations::create(std::vector<float>(88), std::vector<float>(176));
    ASSERT_FALSE(differ);
    EXPECT_EQ(to_string(differ.error()), "analysis failed: Basic Pitch note/onset activation lengths differ: 88 != 176");
    auto ragged = Activations::create(std::vector<float>(90), std::vector<float>(90));
    ASSERT_FALSE(ragged);
    EXPECT_EQ(to_string(ragged.error()),
              "analysis failed: Basic Pitch activations contain 90 values, which is not divisible by 88 pitch bins");
    std::vector<float> onset(176);
    onset[0] = 0.25F;
    onset[88 + 87] = 0.75F;
    const auto activations = *Activations::create(std::vector<float>(176), onset);
    EXPECT_EQ(activations.frames(), 2U);
    EXPECT_EQ(activations.get(0, 21), 0.25F);
    EXPECT_EQ(activations.get(1, 108), 0.75F);
    // Without the range check, pitch 109 at frame 0 would be index 88, the first cell of frame 1.
    // SIZE_MAX as a frame would overflow once multiplied by 88.
    EXPECT_FALSE(activations.get(0, 20));
    EXPECT_FALSE(activations.get(0, 109));
    EXPECT_FALSE(activations.get(2, 21));
    EXPECT_FALSE(activations.get(SIZE_MAX, 60));
}

TEST(BasicPitchInference, ExpectedFrames) {
    // The count is samples x 142 / 36,164, rounded down: 254 gives 36,068 / 36,164 = 0 and 255
    // gives 36,210 / 36,164 = 1. The 0 beside UINT64_MAX is not compared; that row is worked out
    // below in 128 bits, as the product does not fit in 64.
    const struct { std::uint64_t samples, frames; } rows[] = {
        {0, 0}, {254, 0}, {255, 1}, {18082, 71}, {18083, 71}, {36164, 142}, {UINT64_MAX, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.samples);
        if (row.samples == UINT64_MAX) {
            EXPECT_EQ(basic_pitch_expected_frames(row.samples),
                      static_cast<std::uint64_t>(static_cast<unsigned __int128>(UINT64_MAX) * 142 / 36164));
        } else {
            EXPECT_EQ(basic_pitch_expected_frames(row.samples), row.frames);
        }
    }
}

// With four workers the windows after the first run side by side on the one
// session; their rows still come in window order.
TEST(BasicPitchInference, WindowsLeadZerosAndTrimming) {
    const auto session = tiny("bp_echo.onnx");
    for (const unsigned workers : {1U, 4U}) {
        for (const std::size_t samples :
             {std::size_t{18082}, std::size_t{18083}, std::size_t{100000}, std::size_t{400000}}) {
            SCOPED_TRACE(testing::Message() << samples << " samples, " << workers << " workers");
            const auto audio = mono(samples);
            std::vector<float> progress;
            onnx_core::CancelToken token;
            auto activations =
                run_basic_pitch(session, audio, token, [&](float p) { progress.push_back(p); }, workers);
            ASSERT_TRUE(activations) << to_string(activations.error());
            const std::size_t frames = basic_pitch_expected_frames(samples);
            ASSERT_EQ(activations->frames(), frames);
            // The echo model gives, for window w, row r and column c, the padded
            // input at w x 36,164 + r x 88 + c; rows 15.. are kept, and the input
            // is the audio behind 3,840 zeros.
            for (std::size_t f = 0; f < frames; ++f) {
                // Each window contributes 142 rows, so frame 142 is row 15 of window 1. For frame
                // 28, column 87, the position is 43 x 88 + 87 = 3871, which is sample 31 behind
                // the zeros, and the value is 0.031.
                const std::size_t w = f / 142;
                const std::size_t r = f % 142 + 15;
                for (const std::size_t c : {std::size_t{0}, std::size_t{87}}) {
                    const std::size_t padded = w * 36164 + r * 88 + c;
                    // The first comparison must come first: below 3840 the unsigned subtraction
                    // would wrap. Positions past the end of the recording are expected as 0.
                    const float want = padded < 3840 || padded - 3840 >= samples ? 0.0F : audio.samples[padded - 3840];
                    ASSERT_EQ(activations->note()[f * 88 + c], want) << f;
                    // The echo model's onsets are half its notes, so mixing up the two outputs
                    // would show.
                    ASSERT_EQ(activations->onset()[f * 88 + c], want * 0.5F) << f;
                }
            }
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), 1.0F);
            EXPECT_TRUE(std::ranges::is_sorted(progress));
            if (workers == 1) {
                // One call for each window the frames span, rounded up, and one more: 100,000
                // samples give 392 frames, 3 windows and 4 calls. The count is checked only for a
                // single worker.
                EXPECT_EQ(progress.size(), (frames + 141) / 142 + 1);
            }
        }
    }
}

TEST(BasicPitchInference, EmptyAndTinyRecordings) {
    const auto session = tiny("bp_echo.onnx");
    onnx_core::CancelToken token;
    std::vector<float> progress;
    auto empty = run_basic_pitch(session, mono(0), token, [&](float p) { progress.push_back(p); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->frames(), 0U);
    // No samples means no progress call at all, while 254 samples, too few for a frame, still
    // report 1.0 once. The second check uses the same vector and relies on it being empty here.
    EXPECT_TRUE(progress.empty());
    auto tiny_audio = run_basic_pitch(session, mono(254), token, [&](float p) { progress.push_back(p); });
    ASSERT_TRUE(tiny_audio);
    EXPECT_EQ(tiny_audio->frames(), 0U);
    EXPECT_EQ(progress, std::vector<float>{1.0F});
}

TEST(BasicPitchInference, StereoAtAnotherRateIsPrepared) {
    const auto session = tiny("bp_echo.onnx");
    // 2 x 44,100 interleaved samples are one second. At 22,050 Hz that is 22,050 x 142 / 36,164 =
    // 86 frames; the tolerance of one leaves room for the length the resampler returns.
    pcm_core::AudioBuffer stereo{pcm_core::PcmLayout::stereo(), std::vector<float>(2 * 44100, 0.5F), 44100, false};
    onnx_core::CancelToken token;
    auto activations = run_basic_pitch(session, stereo, token, {});
    ASSERT_TRUE(activations) << to_string(activations.error());
    EXPECT_NEAR(static_cast<double>(activations->frames()), 86.0, 1.0);
    auto broken = run_basic_pitch(session, {pcm_core::PcmLayout::mono(), {0.1F}, 0, false}, token, {});
    ASSERT_FALSE(broken);
    // A resampling error keeps its own text, without the "analysis failed" prefix.
    EXPECT_EQ(to_string(broken.error()), "unsupported sample rate: 0");
}

TEST(BasicPitchInference, MalformedOutputs) {
    const struct { const char* model; const char* text; } rows[] = {
        {"bp_short_frames.onnx", "analysis failed: Basic Pitch output StatefulPartitionedCall:1 shape is not a note matrix"},
        {"bp_no_onset.onnx", "analysis failed: Basic Pitch output StatefulPartitionedCall:2 missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        const auto session = tiny(row.model);
        onnx_core::CancelToken token;
        auto activations = run_basic_pitch(session, mono(50000), token, {});
        ASSERT_FALSE(activations);
        EXPECT_EQ(to_string(activations.error()), row.text);
    }
}

TEST(BasicPitchInference, CancelledBeforeTheRun) {
    const auto session = tiny("bp_echo.onnx");
    onnx_core::CancelToken token;
    token.cancel();
    auto activations = run_basic_pitch(session, mono(50000), token, {});
    ASSERT_FALSE(activations);
    EXPECT_EQ(to_string(activations.error()), "operation cancelled");
}

TEST(BasicPitchInference, CancelledFromProgressStopsBeforeTheNextWindow) {
    const auto session = tiny("bp_echo.onnx");
    onnx_core::CancelToken token;
    int calls = 0;
    // 200,000 samples span several windows, so a single call shows that the remaining ones were
    // given up. The rows already computed are not returned; the caller gets the error alone.
    auto activations = run_basic_pitch(session, mono(200000), token, [&](float) {
        ++calls;
        token.cancel();
    });
    ASSERT_FALSE(activations);
    EXPECT_EQ(to_string(activations.error()), "operation cancelled");
    EXPECT_EQ(calls, 1);
}

TEST(BasicPitchInference, LoadFailures) {
    // The model exists here, so the failure comes from the runtime library; the second case has
    // the library but no model. Both must end as BackendUnavailable.
    auto absent = load_basic_pitch_model(fs::path(BASIC_PITCH_TEST_MODELS_DIR) / "bp_echo.onnx",
                                         {"/nonexistent/libonnxruntime.so", std::string(64, '0'), 1});
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().is<TranscriptionError::BackendUnavailable>());
    auto missing = load_basic_pitch_model(fs::path(BASIC_PITCH_TEST_MODELS_DIR) / "nothing.onnx", runtime());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<TranscriptionError::BackendUnavailable>());
    // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
    EXPECT_EQ(to_string(missing.error()).rfind("backend unavailable: ", 0), 0U);
}

}  // namespace
}  // namespace pitch_core
