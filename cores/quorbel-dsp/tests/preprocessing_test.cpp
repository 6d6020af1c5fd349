/*
 * Checks the two steps that prepare audio for analysis: bringing it to a target level and cutting
 * silence from its ends. Normalisation changes the caller's buffer in place and returns the levels
 * and gain, so tests look at both the result and the buffer, and build a fresh signal for each
 * case. Trimming returns the kept samples together with the silent regions as pairs of start and
 * end in input samples. Warnings are part of the tested behaviour and are read through a log
 * capture.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/logging.hpp"
#include "quorbel_dsp/preprocessing/normalization.hpp"
#include "quorbel_dsp/preprocessing/silence.hpp"

namespace quorbel {
namespace {

// The level of pure silence in decibels, since the logarithm of 0 diverges.
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// At the defaults a cycle is about 100 samples, so a frame of 2048 spans some 20 cycles and its
// level hardly depends on phase. An amplitude of 0 produces silence.
std::vector<float> sine(std::size_t n, float amplitude, float hz = 440.0f, float rate = 44100.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = amplitude * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / rate);
    }
    return v;
}

float peak_of(const std::vector<float>& v) {
    float p = 0.0f;
    for (const float x : v) {
        // fmax returns the other operand when one is NaN, so a NaN sample would not show up in the
        // peak.
        p = std::fmax(p, std::fabs(x));
    }
    return p;
}

// The values are positional and the first two are both floats, so swapping those fields in the
// struct would still compile and silently exchange them.
NormalizationConfig config(NormalizationMethod method, float headroom = 1.0f) { return {-14.0f, headroom, method}; }

TEST(Normalize, PeakMethodBringsThePeakToTheHeadroom) {
    std::vector<float> samples = {0.5f, -0.25f, 0.1f, 0.0f};
    const auto result = normalize(samples, config(NormalizationMethod::Peak), 44100.0f);
    ASSERT_TRUE(result.has_value());
    // 10^(-1/20) = 0.891251.
    EXPECT_NEAR(samples[0], 0.891251f, 1e-5f);
    // One gain applies to the whole buffer, so signs and proportions survive: 0.891251 / 0.5 =
    // 1.7825, and -0.25 * 1.7825 = -0.4456.
    EXPECT_NEAR(samples[1], -0.4456255f, 1e-5f);
    // The reported peak is that of the input, about -6.02 dB, not the level after the gain.
    EXPECT_NEAR(result->peak_db, 20.0f * std::log10(0.5f), 1e-5f);
    EXPECT_NEAR(result->gain_db, 20.0f * std::log10(0.891251f / 0.5f), 1e-4f);
    EXPECT_FALSE(result->loudness_lufs.has_value());
}

TEST(Normalize, PeakNeverEndsAboveFullScale) {
    // Negative headroom asks for a peak above full scale: -1 means 1.122 and -20 means 10. Both
    // must be capped at 1.0.
    for (const float headroom : {-1.0f, -20.0f}) {
        SCOPED_TRACE(headroom);
        std::vector<float> samples = sine(1000, 0.5f);
        ASSERT_TRUE(normalize_peak(samples, headroom).has_value());
        EXPECT_LE(peak_of(samples), 1.0f);
        EXPECT_NEAR(peak_of(samples), 1.0f, 1e-6f);
    }
}

TEST(Normalize, SilentInputIsLeftUnchangedWithAWarning) {
    for (const NormalizationMethod method : {NormalizationMethod::Peak, NormalizationMethod::RMS}) {
        SCOPED_TRACE(static_cast<int>(method));
        // Created inside the loop, so each method is held to exactly one warning of its own.
        LogCapture capture;
        std::vector<float> samples(100, 0.0f);
        const auto result = normalize(samples, config(method), 44100.0f);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->peak_db, kMinusInf);
        EXPECT_EQ(result->rms_db, kMinusInf);
        // A gain of 0 dB is a factor of 1, in keeping with the untouched samples.
        EXPECT_EQ(result->gain_db, 0.0f);
        EXPECT_EQ(samples, std::vector<float>(100, 0.0f));
        EXPECT_EQ(capture.messages(LogLevel::Warn),
                  std::vector<std::string>{"Audio is silent or extremely quiet, cannot normalize"});
    }
}

TEST(Normalize, LoudnessOfSilenceWarnsTwiceThenFallsBackToPeak) {
    LogCapture capture;
    std::vector<float> samples(44100, 0.0f);
    const auto result = normalize(samples, config(NormalizationMethod::Loudness), 44100.0f);
    ASSERT_TRUE(result.has_value());
    const auto warnings = capture.messages(LogLevel::Warn);
    // A lower bound, because the peak fallback meets the same silence and may add a warning of its
    // own.
    ASSERT_GE(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "All audio blocks below LUFS gate threshold (-70 LUFS)");
    EXPECT_EQ(warnings[1], "Audio is too quiet for LUFS measurement, using peak normalization fallback");
    EXPECT_EQ(result->gain_db, 0.0f);
    EXPECT_FALSE(result->loudness_lufs.has_value());
}

TEST(Normalize, LoudnessMeasuresAndRespectsTheHeadroom) {
    // A quiet 1 kHz tone: the weighting filter passes it almost unchanged
    // at this corner, so the measured loudness sits near the mean-square
    // level; the target lifts it without passing the ceiling.
    std::vector<float> samples = sine(44100, 0.01f, 1000.0f);
    LogCapture capture;
    const auto result = normalize(samples, config(NormalizationMethod::Loudness), 44100.0f);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->loudness_lufs.has_value());
    // A sine of amplitude 0.01 has a mean square of 0.00005, about -43 dB. The bounds leave over
    // 10 dB on either side, so the filter's exact response isn't fixed here.
    EXPECT_LT(*result->loudness_lufs, -30.0f);
    EXPECT_GT(*result->loudness_lufs, -60.0f);
    EXPECT_LE(peak_of(samples), std::pow(10.0f, -1.0f / 20.0f) + 1e-6f);
}

TEST(Normalize, RmsGainIsLimitedToAvoidClipping) {
    // A sparse click: tiny RMS, high peak, so the -12 dBFS RMS target would clip.
    std::vector<float> samples(1000, 0.0f);
    // The RMS is 0.5 / sqrt(1000) = 0.0158, so reaching -12 dBFS (0.251) takes a gain near 15.9
    // and would push the click to about 7.9.
    samples[10] = 0.5f;
    LogCapture capture;
    const auto result = normalize(samples, config(NormalizationMethod::RMS), 44100.0f);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(capture.messages(LogLevel::Warn),
              std::vector<std::string>{"RMS normalization would cause clipping, limiting gain"});
    // The limit is full scale, not the 1 dB headroom: the gain becomes 1 / 0.5 = 2.
    EXPECT_FLOAT_EQ(samples[10], 1.0f);
    // The result reports the gain really applied, about 6.02 dB, not the one first asked for.
    EXPECT_NEAR(result->gain_db, 20.0f * std::log10(2.0f), 1e-5f);
}

TEST(Normalize, Errors) {
    struct Row {
        const char* name;
        NormalizationMethod method;
        std::size_t count;
        float rate;
        const char* text;
    };
    // The sample rate is at fault only in the loudness rows; the method needs it for its filter
    // and its measuring blocks. Those rows carry samples, so the empty-input error can't come
    // first.
    for (const Row& row : {
             Row{"empty peak", NormalizationMethod::Peak, 0, 44100.0f, "Invalid input: Empty audio samples"},
             Row{"empty rms", NormalizationMethod::RMS, 0, 44100.0f, "Invalid input: Empty audio samples"},
             Row{"empty loudness", NormalizationMethod::Loudness, 0, 44100.0f, "Invalid input: Empty audio samples"},
             Row{"zero rate", NormalizationMethod::Loudness, 10, 0.0f, "Invalid input: Invalid sample rate"},
             Row{"low rate", NormalizationMethod::Loudness, 10, 2.0f,
                 "Invalid input: Sample rate too low for LUFS calculation"},
         }) {
        SCOPED_TRACE(row.name);
        std::vector<float> samples(row.count, 0.3f);
        const auto result = normalize(samples, config(row.method), row.rate);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), row.text);
        // A failed call must leave the buffer as it was, so the checks have to run before any
        // sample is scaled.
        EXPECT_EQ(samples, std::vector<float>(row.count, 0.3f));
    }
}

// Fields are the frame size in samples, the threshold in dB and the shortest silence in
// milliseconds.
SilenceConfig silence_config(std::size_t frame = 2048) { return {frame, -40.0f, 500}; }

TEST(TrimSilence, CutsLeadingAndTrailingSilenceAndKeepsInteriorSilence) {
    const std::size_t rate = 44100;
    std::vector<float> samples;
    auto append = [&](std::size_t n, float amplitude) {
        const auto part = sine(n, amplitude);
        samples.insert(samples.end(), part.begin(), part.end());
    };
    append(rate, 0.0f);  // 1 s leading silence
    append(rate, 0.5f);  // tone
    append(rate, 0.0f);  // 1 s interior silence (>= 500 ms)
    append(rate, 0.5f);  // tone
    append(rate, 0.0f);  // trailing silence
    const auto result = trim_silence(samples, rate, silence_config());
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->regions.size(), 3u);
    // The interior region is reported but the tones around it stay joined.
    const auto [start, end] = result->regions[1];
    // Regions are made of whole frames, so an edge can miss the true change at 88200 or 132300 by
    // up to one frame.
    EXPECT_GT(start, rate * 2 - 2048);
    EXPECT_LT(end, rate * 3 + 2048);
    // What is kept runs from the end of the first region to the start of the last, with the
    // interior second included.
    EXPECT_EQ(result->samples.size(), result->regions[2].first - result->regions[0].second);
    EXPECT_EQ(result->regions[0].first, 0u);
    // The 220500 samples are no multiple of 2048, so the last region must still reach the real end
    // instead of stopping at a frame boundary.
    EXPECT_EQ(result->regions[2].second, samples.size());
    EXPECT_GT(result->samples.size(), 3 * rate - 4096);
}

TEST(TrimSilence, ShortSilencesAndSingleFrames) {
    const std::size_t rate = 44100;
    // A 0.1 s interior gap is below the minimum (22 frames) and is no region.
    std::vector<float> gap = sine(rate, 0.5f);
    // The gap is 4410 samples, little more than two frames, far from the minimum length.
    std::fill(gap.begin() + rate / 2, gap.begin() + rate / 2 + rate / 10, 0.0f);
    const auto gapped = trim_silence(gap, rate, silence_config());
    ASSERT_TRUE(gapped.has_value());
    EXPECT_TRUE(gapped->regions.empty());
    EXPECT_EQ(gapped->samples.size(), gap.size());

    // A short leading silence is trimmed: a run at frame 0 counts whatever
    // its length.
    std::vector<float> lead(4096, 0.0f);
    const auto tone = sine(rate, 0.5f);
    lead.insert(lead.end(), tone.begin(), tone.end());
    // The 4096 zeros are two frames, about 93 ms, so they would be too short to count as an
    // interior silence.
    const auto led = trim_silence(lead, rate, silence_config());
    ASSERT_TRUE(led.has_value());
    ASSERT_FALSE(led->regions.empty());
    EXPECT_EQ(led->regions.front().first, 0u);
    EXPECT_LT(led->samples.size(), lead.size());

    // Shorter than one frame: one frame; silent gives an empty result.
    LogCapture capture;
    const auto tiny = trim_silence(std::vector<float>(100, 0.0f), rate, silence_config());
    ASSERT_TRUE(tiny.has_value());
    EXPECT_TRUE(tiny->samples.empty());
    EXPECT_EQ(capture.messages(LogLevel::Warn),
              std::vector<std::string>{"Frame size (2048) larger than audio length (100), treating as single frame"});
    const auto loud = trim_silence(std::vector<float>(100, 0.5f), rate, silence_config());
    ASSERT_TRUE(loud.has_value());
    // A clip shorter than a frame is kept or dropped as a whole: this loud one returns all 100
    // samples.
    EXPECT_EQ(loud->samples.size(), 100u);
}

TEST(TrimSilence, Errors) {
    // Empty input succeeds before any check.
    const auto empty = trim_silence({}, 0, silence_config(0));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->samples.empty());
    EXPECT_TRUE(empty->regions.empty());

    struct Row {
        std::uint32_t rate;
        std::size_t frame;
        const char* text;
    };
    const std::vector<float> samples(1000, 0.1f);
    // Each row breaks a single setting, so its message doesn't depend on the order of the checks.
    for (const Row& row : {Row{0, 2048, "Invalid input: Sample rate must be > 0"},
                           Row{44100, 0, "Invalid input: Frame size must be > 0"},
                           Row{44100, 1, "Invalid input: Frame size must be > 1"}}) {
        SCOPED_TRACE(row.text);
        const auto result = trim_silence(samples, row.rate, silence_config(row.frame));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), row.text);
    }
}

}  // namespace
}  // namespace quorbel
