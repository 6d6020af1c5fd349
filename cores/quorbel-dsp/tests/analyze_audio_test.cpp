/*
 * Runs analyze_audio() end to end on synthetic signals and checks its errors, its degraded results
 * and the effect of its settings. click_track() supplies a signal of known tempo, so the estimates
 * can be compared with a true value. Where a result alone does not show which path ran, the tests
 * read it from captured log messages or from stderr, and the capture must be in place before the
 * call it observes.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/analyze_audio.hpp"
#include "quorbel_dsp/logging.hpp"

namespace quorbel {
namespace {

// A click track: 10 ms decaying 1 kHz bursts at `bpm`, starting at 0.25 s.
std::vector<float> click_track(float bpm, float seconds, std::uint32_t rate) {
    // Silence fills the gaps between bursts, and the length is fixed here, so a burst that would
    // run past the end is cut off by the bound in the inner loop.
    std::vector<float> x(static_cast<std::size_t>(seconds * static_cast<float>(rate)), 0.0f);
    const double period = 60.0 / bpm;
    for (double t = 0.25; t < seconds; t += period) {
        const auto start = static_cast<std::size_t>(t * rate);
        // A burst is rate / 100 samples, 441 at 44100 Hz. The envelope has fallen to exp(-4),
        // about 2 percent, by then, so the cut adds no audible step of its own. At 120 BPM, 12
        // seconds hold 24 bursts, from 0.25 to 11.75 s.
        for (std::size_t i = 0; i < rate / 100 && start + i < x.size(); ++i) {
            const double s = static_cast<double>(i) / rate;
            x[start + i] = static_cast<float>(0.8 * std::exp(-s * 400.0) * std::sin(2.0 * 3.14159265358979 * 1000.0 * s));
        }
    }
    return x;
}

bool contains(const std::vector<std::string>& texts, const std::string& wanted) {
    for (const std::string& t : texts) {
        if (t == wanted) {
            return true;
        }
    }
    return false;
}

// The second row breaks two rules at once and fixes their order: emptiness is reported before the
// bad rate. The all-zero row passes the argument checks and fails later, which is why its text
// starts with another error kind.
TEST(AnalyzeAudio, InputErrors) {
    const std::vector<float> none;
    const std::vector<float> zeros(44100, 0.0f);
    const std::vector<float> some(100, 0.1f);
    struct Row {
        const char* name;
        // Points at the vectors declared above, which outlive the table, so the 44100 zeros are
        // not copied into a row.
        const std::vector<float>* samples;
        std::uint32_t rate;
        std::string text;
    };
    const Row rows[] = {
        {"empty", &none, 44100, "Invalid input: Empty audio samples"},
        {"empty at rate 0", &none, 0, "Invalid input: Empty audio samples"},
        {"rate 0", &some, 0, "Invalid input: Invalid sample rate"},
        {"all zero", &zeros, 44100, "Processing error: Audio is entirely silent after trimming"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = analyze_audio(*row.samples, row.rate, TrackAnalysisSettings{});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), row.text);
    }
}

// 1500 samples are too few for the tempogram's transform. The call must still succeed, with
// neutral values and warnings in place of an error.
TEST(AnalyzeAudio, ShorterThanAFrameDegrades) {
    std::vector<float> x(1500);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    }
    const LogCapture capture(LevelFilter::Warn);
    TrackAnalysisSettings settings;
    // Keeps trimming out of the picture, so the analysis sees the full 1500 samples and the
    // duration checked at the end is exact.
    settings.enable_silence_trimming = false;
    auto result = analyze_audio(x, 44100, settings);
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_TRUE(contains(capture.messages(LogLevel::Warn), "Could not compute STFT for tempogram"));
    // C major is what the result holds when no key was found; the zero confidence and clarity tell
    // it apart from a detected C major.
    EXPECT_EQ(result->key, Key::major(0));
    EXPECT_EQ(result->key_confidence, 0.0f);
    EXPECT_EQ(result->key_clarity, 0.0f);
    EXPECT_EQ(result->bpm, 0.0f);
    EXPECT_FALSE(result->multi_res_triggered.has_value());
    // Warnings in their order, and the weak-tonality flag.
    ASSERT_EQ(result->warnings.size(), 4u);
    EXPECT_EQ(result->warnings[0], "BPM detection failed: insufficient onsets or estimation error");
    EXPECT_EQ(result->warnings[1], "Low beat grid stability: 0.00 (may indicate tempo variation)");
    EXPECT_EQ(result->warnings[2], "Low key detection confidence: 0.00 (may indicate ambiguous or atonal music)");
    EXPECT_EQ(result->warnings[3], "Low key clarity: 0.00 (track may be atonal or have weak tonality)");
    EXPECT_EQ(result->flags, std::vector<AnalysisFlag>{AnalysisFlag::WeakTonality});
    EXPECT_EQ(result->algorithm_version, "0.1.0-alpha");
    // The list is the same although tempo and key estimation came to nothing here, so it cannot be
    // read as a list of steps that succeeded.
    EXPECT_EQ(result->methods_used, (std::vector<std::string>{"energy_flux", "chroma_extraction", "key_detection"}));
    EXPECT_FLOAT_EQ(result->duration_seconds, 1500.0f / 44100.0f);
}

// Both rows must find the same tempo; what differs is which optional fields are filled.
TEST(AnalyzeAudio, ClickTrackTempoAndFlags) {
    const std::vector<float> x = click_track(120.0f, 12.0f, 44100);
    struct Row {
        const char* name;
        bool escalation;
        bool emit;
    };
    const Row rows[] = {{"escalation, candidates emitted", true, true}, {"plain path", false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TrackAnalysisSettings settings;
        settings.enable_multi_res_escalation = row.escalation;
        settings.emit_tempogram_candidates = row.emit;
        settings.use_key_stft = false;
        auto result = analyze_audio(x, 44100, settings);
        ASSERT_TRUE(result.has_value()) << to_string(result.error());
        // The tolerance is tight enough to reject the half and double tempo, 60 and 240 BPM, as
        // well as small errors.
        EXPECT_NEAR(result->bpm, 120.0f, 1.5f);
        EXPECT_GT(result->bpm_confidence, 0.0f);
        EXPECT_GE(result->beat_grid.beats.size(), 10u);
        EXPECT_EQ(result->energy_flux_onsets_found, 1.0f);
        EXPECT_EQ(result->sample_rate, 44100u);
        EXPECT_GE(result->processing_time_ms, 0.0f);
        EXPECT_EQ(result->tempogram_candidates.has_value(), row.emit);
        // These checks ask whether the field is set, not whether it is true: with escalation on,
        // the decision is recorded whichever way it went, and with it off the field stays empty.
        EXPECT_EQ(result->multi_res_triggered.has_value(), row.escalation);
        EXPECT_EQ(result->multi_res_used.has_value(), row.escalation);
        EXPECT_EQ(result->percussive_triggered.has_value(), row.escalation);
        EXPECT_FALSE(result->percussive_used.has_value());
        if (row.emit) {
            EXPECT_FALSE(result->tempogram_candidates->empty());
        }
    }
}

// Runs the same signal twice, first without and then with a track id, so the id and the reference
// tempo are the one difference between the silent and the reporting run.
TEST(AnalyzeAudio, DebugReportsOnlyWithTrackId) {
    const std::vector<float> x = click_track(120.0f, 6.0f, 44100);
    TrackAnalysisSettings settings;
    settings.use_key_stft = false;
    // GoogleTest allows one stderr capture at a time, so the text has to be fetched, which ends
    // the capture, before the next one starts.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(analyze_audio(x, 44100, settings).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("=== DEBUG"), std::string::npos);
    settings.debug_track_id = 7;
    settings.debug_reference_bpm = 120.0f;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(analyze_audio(x, 44100, settings).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    // The literal spans three lines of the report and so fixes their order, the line breaks and
    // the three decimals of the reference tempo.
    EXPECT_NE(err.find("\n=== DEBUG base tempogram (track_id=7) ===\nGT bpm: 120.000\nbase_est: bpm="), std::string::npos)
        << err;
    EXPECT_NE(err.find("ambiguity signals: family_competes="), std::string::npos);
}

// Covers two settings that change how the tempo is chosen: one forces the legacy estimate, the
// other adds a validator to the tempogram result. One capture at debug level serves both runs, and
// each check looks for a message specific to its own path.
TEST(AnalyzeAudio, LegacyForcedAndValidator) {
    const std::vector<float> x = click_track(120.0f, 8.0f, 44100);
    const LogCapture capture(LevelFilter::Debug);
    TrackAnalysisSettings forced;
    forced.force_legacy_bpm = true;
    forced.use_key_stft = false;
    auto legacy = analyze_audio(x, 44100, forced);
    ASSERT_TRUE(legacy.has_value());
    EXPECT_TRUE(contains(capture.messages(LogLevel::Debug), "Forcing legacy BPM estimation (force_legacy_bpm=true)"));
    EXPECT_FALSE(legacy->multi_res_triggered.has_value());
    // Asks for a tempo but not for 120 BPM; accuracy is checked on the validated run below.
    EXPECT_GT(legacy->bpm, 0.0f);

    TrackAnalysisSettings validated;
    validated.enable_bpm_validator = true;
    validated.use_key_stft = false;
    auto result = analyze_audio(x, 44100, validated);
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(result->bpm, 120.0f, 1.5f);
    bool fusion_logged = false;
    for (const std::string& m : capture.messages(LogLevel::Debug)) {
        // Matches the opening words alone, as the values that follow depend on the estimates.
        fusion_logged = fusion_logged || m.starts_with("BPM fusion (validator): tempogram ");
    }
    EXPECT_TRUE(fusion_logged);
}

}  // namespace
}  // namespace quorbel
