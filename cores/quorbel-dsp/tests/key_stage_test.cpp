/*
 * Checks run_key_stage as a whole: which route it takes from audio or a given spectrogram to a
 * key, and what it reports on the way. Synthetic C major input makes the right key known in
 * advance. The choice of route isn't part of the result, so several tests read it from captured
 * log lines or stderr, which makes the exact message texts part of the contract. The streamed
 * route is also compared with the same steps run one by one over a whole spectrogram.
 */
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/features/chroma/conditioning.hpp"
#include "quorbel_dsp/features/chroma/extractor.hpp"
#include "quorbel_dsp/features/chroma/smoothing.hpp"
#include "quorbel_dsp/features/chroma/stft.hpp"
#include "quorbel_dsp/features/key/detector.hpp"
#include "quorbel_dsp/features/key/key_clarity.hpp"
#include "quorbel_dsp/key_stage.hpp"
#include "quorbel_dsp/logging.hpp"

namespace quorbel {
namespace {

// `count` frames of 1025 bins (2048-point FFT at 44.1 kHz) holding a C major
// triad: bins 12, 15 and 18 (258, 323 and 388 Hz: C, E, G).
Spectrogram triad_frames(std::size_t count) {
    std::vector<float> frame(1025, 0.0f);
    frame[12] = 1.0f;
    frame[15] = 0.8f;
    frame[18] = 0.9f;
    return Spectrogram(count, frame);
}

// Switches off the stage's own transform and the optional conditioning, so the key comes from the
// frames a test passes in.
TrackAnalysisSettings shared_spectrogram_settings() {
    TrackAnalysisSettings s;
    s.use_key_stft = false;
    s.harmonic_mask = false;
    s.key_time_smoothing = false;
    s.peak_chroma = false;
    return s;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines) {
        // Only whole lines count, so a message with extra text is not a match.
        n += line == text ? 1 : 0;
    }
    return n;
}

TEST(KeyStage, WindowVotingNeedsWholeWindows) {
    struct Row {
        std::size_t vectors;
        std::size_t windows;
    };
    // A window holds 1024 vectors and starts every 512, so the second one fits only from 1024 +
    // 512 = 1536 on. Below 1024 vectors the stage falls back to a single detection over the whole
    // track.
    const Row rows[] = {{1023, 0}, {1024, 1}, {1535, 1}, {1536, 2}};
    // 2048 samples is the minimum the stage accepts. They are silent, so the key can come only
    // from the frames.
    const std::vector<float> samples(2048, 0.0f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.vectors);
        const Spectrogram frames = triad_frames(row.vectors);
        // A new capture for each row keeps the counts of one row out of the next.
        LogCapture capture(LevelFilter::Debug);
        const auto r = run_key_stage(samples, 44100, frames, {}, shared_spectrogram_settings());
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->key, Key::major(0));
        const auto debug = capture.messages(LogLevel::Debug);
        const std::string window_line = "Detecting key from 1024 chroma vectors (weighted=true)";
        const std::string whole_line =
            "Detecting key from " + std::to_string(row.vectors) + " chroma vectors (weighted=true)";
        if (row.windows == 0) {
            EXPECT_EQ(count_of(debug, whole_line), 1u);
        } else {
            EXPECT_EQ(count_of(debug, window_line), row.windows);
            // At exactly 1024 vectors the window line and the whole-track line are the same text,
            // so the absence check would fail there.
            if (row.vectors != 1024) {
                EXPECT_EQ(count_of(debug, whole_line), 0u);
            }
        }
    }
}

TEST(KeyStage, StreamedFramesMatchTheWholeSpectrogramRoute) {
    // 3 s of a C major triad (C4, E4, G4) with a little A3.
    std::vector<float> samples(3 * 44100);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The time is kept in double so the phase stays accurate over 132300 samples.
        const double t = static_cast<double>(i) / 44100.0;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 261.63 * t) +
                                        0.25 * std::sin(2 * std::numbers::pi * 329.63 * t) +
                                        0.25 * std::sin(2 * std::numbers::pi * 392.0 * t) +
                                        0.05 * std::sin(2 * std::numbers::pi * 220.0 * t));
    }
    TrackAnalysisSettings s;
    // The steps below use no frame weights and detect once over all vectors, so weighting and
    // window voting must be off for the two routes to be comparable.
    s.frame_weighting = false;
    s.key_window_voting = false;
    // Empty frames make the stage compute its own spectrogram from the samples.
    const auto streamed = run_key_stage(samples, 44100, {}, {}, s);
    ASSERT_TRUE(streamed.has_value());

    // Repeats the route by hand. The order matters: transform, harmonic mask, peak chroma, median
    // smoothing, then detection. The numbers here must match the defaults of the settings, or the
    // exact comparison at the end fails.
    const auto stft = compute_stft(samples, 8192, 512);
    ASSERT_TRUE(stft.has_value());
    const auto masked = harmonic_mask_spectrogram(*stft, 12, 2.0f);
    ASSERT_TRUE(masked.has_value());
    const auto chroma = extract_peak_chroma(*masked, 44100, 8192, PeakChromaParams{});
    ASSERT_TRUE(chroma.has_value());
    std::vector<std::vector<float>> vectors;
    // The extractor returns its own vector type, while smoothing and detection take nested
    // std::vector.
    for (const auto& v : chroma->vectors) {
        vectors.emplace_back(v.begin(), v.end());
    }
    vectors = smooth_chroma(vectors, 5);
    const auto whole = detect_key(vectors, build_key_templates(false), std::nullopt);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(streamed->key, whole->key);
    EXPECT_EQ(streamed->key, Key::major(0));
    // Exact equality demands that streaming does the same float operations in the same order. A
    // tolerance would hide a difference in the windows at the track ends.
    EXPECT_EQ(streamed->confidence, whole->confidence);
    EXPECT_EQ(streamed->clarity, key_clarity(whole->scores));
}

TEST(KeyStage, DefaultsFallbacksAndDebugReport) {
    const std::vector<float> samples(2048, 0.0f);
    {
        LogCapture capture(LevelFilter::Debug);
        // 100 samples are too few, yet the stage succeeds with C major. Only the zero confidence
        // tells this default from a detected key.
        const auto r = run_key_stage(std::vector<float>(100, 0.0f), 44100, {}, {}, TrackAnalysisSettings{});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->key, Key::major(0));
        EXPECT_EQ(r->confidence, 0.0f);
        EXPECT_EQ(count_of(capture.messages(LogLevel::Debug),
                           "Skipping key detection: insufficient samples (need at least 2048 samples)"),
                  1u);
    }
    {
        TrackAnalysisSettings s = shared_spectrogram_settings();
        s.harmonic_mask = true;
        // The empty first frame makes two steps fail in turn: the mask fails and the unmasked
        // frames are used, then chroma extraction fails on those and the default key is returned.
        const Spectrogram broken = {{}, {1.0f}};
        LogCapture capture(LevelFilter::Warn);
        const auto r = run_key_stage(samples, 44100, broken, {}, s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->clarity, 0.0f);
        const std::vector<std::string> expected = {
            "Key harmonic mask failed: Invalid input: Empty spectrogram frames, falling back",
            "Chroma extraction failed: Invalid input: Empty spectrogram frames, using default key"};
        // Comparing the full list checks the order of the warnings and that there are no others.
        EXPECT_EQ(capture.messages(LogLevel::Warn), expected);
    }
    {
        TrackAnalysisSettings s = shared_spectrogram_settings();
        s.debug_track_id = 3;
        const Spectrogram frames = triad_frames(50);
        testing::internal::CaptureStderr();
        const auto r = run_key_stage(samples, 44100, frames, {}, s);
        // The capture ends before the first assertion, because a failing ASSERT returns at once
        // and would leave stderr redirected.
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.has_value());
        // rfind with position 0 tests only the start of the string, so the report must open with
        // this header.
        EXPECT_EQ(err.rfind("\n=== DEBUG key (track_id=3) ===\nkey=C conf=", 0), 0u) << err;
        EXPECT_NE(err.find(" frames=50 used_frames=50 soft_mapping=true sigma=0.500 harmonic_mask=false"),
                  std::string::npos);
        EXPECT_NE(err.find("\ntop_keys: C:"), std::string::npos);
        EXPECT_NE(err.find("\ntop_pitch_classes(weighted): C:"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorbel
