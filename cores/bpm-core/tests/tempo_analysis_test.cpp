/*
 * Checks tempo analysis at three levels: the interval estimate taken from raw samples, the choice
 * between that estimate and a package's tempo, and the full run from an audio buffer to a result.
 * The selection tests fill in the package result by hand, so they need no audio and their numbers
 * are exact. The others use silence, constant signals or synthetic click tracks with a known
 * tempo. Error texts and candidate names are compared literally, so rewording them in the library
 * breaks these tests.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bpm_core/tempo_analysis.hpp"

namespace bpm_core {
namespace {

// 10 ms decaying 1 kHz bursts every 60 / bpm seconds from 0.25 s.
std::vector<float> clicks(double bpm, double seconds, std::uint32_t rate) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate), 0.0f);
    for (double t = 0.25; t < seconds; t += 60.0 / bpm) {
        const auto start = static_cast<std::size_t>(t * rate);
        // At 44100 Hz a burst has 441 samples. The second condition cuts off a burst that starts
        // less than 10 ms before the end, which would otherwise write past the buffer.
        for (std::size_t i = 0; i < rate / 100 && start + i < x.size(); ++i) {
            const double s = static_cast<double>(i) / rate;
            // The decay has a time constant of 2.5 ms, so after 10 ms the envelope is down to
            // about 2 % and the burst ends without a second audible edge. The sine starts at 0.
            x[start + i] = static_cast<float>(0.8 * std::exp(-s * 400.0) * std::sin(2.0 * M_PI * 1000.0 * s));
        }
    }
    return x;
}

// Leaves the layout at the buffer's default; tests that need two channels set it themselves.
pcm_core::AudioBuffer mono(std::vector<float> samples, std::uint32_t rate) {
    pcm_core::AudioBuffer buffer;
    buffer.samples = std::move(samples);
    buffer.sample_rate = rate;
    return buffer;
}

TEST(AnalyzeTempo, Errors) {
    pcm_core::AudioBuffer stereo;
    stereo.layout = pcm_core::PcmLayout::stereo();
    stereo.samples = {0.5f};  // one partial frame: nothing after the downmix
    stereo.sample_rate = 44100;
    struct Row {
        const char* name;
        pcm_core::AudioBuffer audio;
        std::string text;
    };
    const Row rows[] = {
        {"empty", mono({}, 44100), "cannot analyze tempo for empty audio"},
        {"partial stereo frame", stereo, "cannot analyze tempo for empty audio"},
        {"silence", mono(std::vector<float>(44100, 0.0f), 44100),
         "quorbel tempo failed: Processing error: Audio is entirely silent after trimming"},
        {"rate 0", mono(std::vector<float>(100, 0.1f), 0), "quorbel tempo failed: Invalid input: Invalid sample rate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = analyze_tempo(row.audio, {60.0f, 168.0f});
        // Fatal, because reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, row.text);
    }
}

TEST(SelectTempo, HalfTimeCorrection) {
    PackageTempo package;
    package.bpm = 120.0f;
    package.confidence = 0.5f;
    package.tempogram_candidates = {{120.0f, 1.4f, true}, {60.0f, 0.4f, false}};
    package.beat_times = {0.5f, 1.0f, 1.5f};
    // 61.5 is close to half of 120, so the measured interval replaces the package tempo. The
    // result is the measured 61.5 and not the exact half, 60.
    const TempoAnalysis result = select_tempo(package, 61.5f, {60.0f, 168.0f}, 44100 * 4, 44100);
    EXPECT_EQ(result.bpm, 61.5f);
    EXPECT_FLOAT_EQ(result.confidence, 0.63f);  // max(0.9 x 0.7, 0.5)
    ASSERT_EQ(result.candidates.size(), 5u);
    // The half, 60, sits on the lower bound of the range and is listed; the double, 240, is above
    // 168 and is not.
    const char* methods[] = {"selected", "candidate", "onset_peak_interval", "half_time", "selected_correction"};
    for (std::size_t i = 0; i < result.candidates.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(result.candidates[i].method, methods[i]);
        // The first entry keeps the method name "selected" but loses the flag once a correction
        // wins. Code looking for the chosen tempo must read the flag, not the name.
        EXPECT_EQ(result.candidates[i].selected, i == 4);
    }
    // The package score of 1.4 is limited to 1.
    EXPECT_EQ(result.candidates[0].score, 1.0f);
    EXPECT_EQ(result.candidates[4].source, "music-core-half-double-correction");
    EXPECT_EQ(result.grid.origin, "corrected_uniform_grid");
    EXPECT_EQ(result.grid.repair, std::optional<std::string>("corrected"));
    // The corrected grid starts at 0 s although the first package beat is at 0.5 s. One period is
    // 60 / 61.5, about 0.98 s.
    EXPECT_EQ(result.grid.beats.front().time_s, 0.0f);
    EXPECT_EQ(result.source, "quorbel-dsp");
}

TEST(SelectTempo, CandidateRules) {
    struct Row {
        const char* name;
        float package_bpm;
        std::optional<float> onset;
        float expected_bpm;
        std::vector<std::string> methods;
    };
    // The package lists no tempogram candidates in these rows. Its own tempo then appears as
    // "selected" only if there is no onset interval either. For 84, the half is 42 and falls out,
    // while the double is 168 and stays, as the bounds are inclusive. An interval of 240 is double
    // 120 but outside the range, and 100 is near neither half nor double: both are listed without
    // changing the tempo.
    const Row rows[] = {
        {"no candidates: the package tempo", 120.0f, std::nullopt, 120.0f, {"selected", "half_time"}},
        {"84: only the double fits", 84.0f, std::nullopt, 84.0f, {"selected", "double_time"}},
        {"240 is outside the range", 120.0f, 240.0f, 120.0f, {"onset_peak_interval", "half_time"}},
        {"unrelated interval", 120.0f, 100.0f, 120.0f, {"onset_peak_interval", "half_time"}},
        {"double time", 60.0f, 121.0f, 121.0f, {"onset_peak_interval", "double_time", "selected_correction"}},
        {"no estimate", 0.0f, std::nullopt, 0.0f, {"selected"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PackageTempo package;
        package.bpm = row.package_bpm;
        package.confidence = 0.9f;
        package.grid_stability = 0.7f;
        const TempoAnalysis result = select_tempo(package, row.onset, {60.0f, 168.0f}, 44100 * 4, 44100);
        EXPECT_EQ(result.bpm, row.expected_bpm);
        std::vector<std::string> methods;
        for (const TempoCandidate& c : result.candidates) {
            methods.push_back(c.method);
        }
        // Compares order as well as content: the measured interval comes before the half or
        // double, and a correction comes last.
        EXPECT_EQ(methods, row.methods);
    }
    PackageTempo none;
    const TempoAnalysis empty = select_tempo(none, std::nullopt, {60.0f, 168.0f}, 44100 * 4, 44100);
    EXPECT_TRUE(empty.grid.beats.empty());
}

TEST(OnsetIntervalBpm, Cases) {
    EXPECT_FALSE(onset_interval_bpm(std::vector<float>(1023, 0.5f), 44100).has_value());
    EXPECT_FALSE(onset_interval_bpm(std::vector<float>(44100, 0.0f), 44100).has_value());
    EXPECT_FALSE(onset_interval_bpm(std::vector<float>(44100, 0.5f), 0).has_value());
    // In 1.6 s the bursts start at 0.25, 0.75 and 1.25 s; three peaks are too few for an estimate.
    EXPECT_FALSE(onset_interval_bpm(clicks(120.0, 1.6, 44100), 44100).has_value());  // three peaks
    const auto bpm = onset_interval_bpm(clicks(120.0, 10.0, 44100), 44100);
    ASSERT_TRUE(bpm.has_value());
    EXPECT_NEAR(*bpm, 120.0f, 1.5f);
    // Ten bursts, 3 s apart, fit into 30 s, so the refusal comes from the slow tempo and not from
    // a lack of peaks.
    EXPECT_FALSE(onset_interval_bpm(clicks(20.0, 30.0, 44100), 44100).has_value());  // below 40 BPM
}

TEST(AnalyzeTempo, StereoClickTrack) {
    const std::vector<float> x = clicks(120.0, 12.0, 44100);
    pcm_core::AudioBuffer stereo;
    stereo.layout = pcm_core::PcmLayout::stereo();
    stereo.sample_rate = 44100;
    for (const float v : x) {
        // Writes the same value to left and right, giving interleaved frames whose two channels
        // are identical.
        stereo.samples.push_back(v);
        stereo.samples.push_back(v);
    }
    auto result = analyze_tempo(stereo, {60.0f, 168.0f});
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Half of the tempo, 60, is also inside the allowed range, so the tolerance of 1.5 is what
    // rules out a half-time answer.
    EXPECT_NEAR(result->bpm, 120.0f, 1.5f);
    EXPECT_GT(result->confidence, 0.12f);
    EXPECT_FALSE(result->grid.beats.empty());
    EXPECT_EQ(result->candidates.front().source, "quorbel-dsp-tempogram");
}

}  // namespace
}  // namespace bpm_core
