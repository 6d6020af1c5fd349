/*
 * Runs the whole chord analysis on synthesized notes and on broken audio, then checks the
 * segments, labels, alternatives, preview and method names that come back. Most tests render notes
 * to samples, pass them through analyze, which wraps them in a spectral input and calls
 * analyze_chords, and read the first segments by label. Two tests call analyze_chords directly
 * because they need an input or settings that the helper does not offer. expect_well_formed holds
 * the rules that must survive valid and broken audio alike.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "harmony_core/chord_label.hpp"
#include "tone_synth.hpp"
#include "tonality_core/chord_analyzer.hpp"

namespace tonality_core {
namespace {

using harmony_core::ChordQuality;

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
// failed analysis is recorded and then replaced by an empty one, so callers must still assert the
// segment count before they index.
ChordAnalysis analyze(const std::vector<float>& mono, std::uint32_t rate, float duration,
                      std::span<const PosteriorFrame> posteriors = {}, std::span<const KeySegment> keys = {}) {
    const auto input = spectral_input_new(mono, std::nullopt, rate, duration);
    EXPECT_TRUE(input.has_value());
    auto result = analyze_chords(*input, {}, keys, posteriors);
    EXPECT_TRUE(result.has_value());
    return result.value_or(ChordAnalysis{});
}

std::string label(const ChordSegment& s) { return harmony_core::chord_label(s.root, s.quality, s.bass).value_or("N"); }

// The promises every result keeps: times within 0..duration, in order and
// without overlap, no-chord segments without bass, at most 8 alternatives.
void expect_well_formed(const ChordAnalysis& a, float duration) {
    // Starting at 0 makes the first pass also prove that no segment begins before the audio. A NaN
    // time fails these comparisons too.
    float previous_end = 0.0F;
    for (const ChordSegment& s : a.segments) {
        EXPECT_GE(s.start, previous_end);
        EXPECT_LE(s.start, s.end);
        EXPECT_LE(s.end, duration);
        if (s.quality == ChordQuality::NoChord) {
            // Pitch classes run from 0 to 11, so 12 can never be mistaken for a real bass note.
            EXPECT_EQ(s.bass, 12);
        }
        EXPECT_LE(s.alternatives.size(), 8u);
        for (const ChordCandidate& c : s.alternatives) {
            EXPECT_NE(c.quality, ChordQuality::NoChord);
        }
        previous_end = s.end;
    }
}

TEST(AnalyzeChords, HeldTriadIsOneSegment) {
    std::vector<test::Note> notes;
    // Notes modulo 12 give the pitch classes: 60, 64 and 67 become 0, 4 and 7, a C major triad.
    // The last two numbers are start and length in seconds.
    test::add_chord(notes, {60, 64, 67}, 0.0, 4.0);
    const auto audio = test::render_notes(notes, 4.0, 44100);
    const auto a = analyze(audio, 44100, 4.0F);
    ASSERT_EQ(a.segments.size(), 1u);
    const ChordSegment& s = a.segments[0];
    // Exact equality is meant here: a chord held throughout must reach both edges of the audio,
    // not just the first and last analysis frame.
    EXPECT_EQ(s.start, 0.0F);
    EXPECT_EQ(s.end, 4.0F);
    EXPECT_EQ(label(s), "C");
    EXPECT_EQ(s.method, "chord-nnls-hmm-v3");
    EXPECT_GT(s.confidence, 0.5F);
    // No key was passed, and a degree only has meaning relative to one.
    EXPECT_FALSE(s.degree.has_value());
    ASSERT_FALSE(s.alternatives.empty());
    EXPECT_EQ(s.alternatives[0].root, 0);
    EXPECT_EQ(s.alternatives[0].quality, ChordQuality::Major);
    // The preview: the first two candidates of the first frames, 12 at most.
    EXPECT_EQ(a.preview.size(), 12u);
    expect_well_formed(a, 4.0F);
}

TEST(AnalyzeChords, ProgressionInOrder) {
    std::vector<test::Note> notes;
    test::add_chord(notes, {48, 60, 64, 67}, 0.0, 2.0);  // C
    test::add_chord(notes, {53, 60, 65, 69}, 2.0, 2.0);  // F
    test::add_chord(notes, {55, 59, 62, 67}, 4.0, 2.0);  // G
    test::add_chord(notes, {48, 60, 64, 67}, 6.0, 2.0);  // C
    const auto audio = test::render_notes(notes, 8.0, 44100);
    // Tonic 0 in major covers all eight seconds, so roots 0, 5 and 7 must come out as degrees 1, 4
    // and 5.
    const KeySegment key{"", 0.0F, 8.0F, 0.9F, KeyMode::Major, 0};
    const auto a = analyze(audio, 44100, 8.0F, {}, std::span(&key, 1));
    ASSERT_EQ(a.segments.size(), 4u);
    const char* labels[] = {"C", "F", "G", "C"};
    const char* degrees[] = {"1", "4", "5", "1"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(label(a.segments[i]), labels[i]);
        EXPECT_EQ(a.segments[i].degree, degrees[i]);
        // Changes are due every 2 seconds, e.g. the G segment runs from 4 to 6; each edge may be
        // off by 0.3 seconds.
        EXPECT_NEAR(a.segments[i].start, 2.0F * static_cast<float>(i), 0.3F);
        EXPECT_NEAR(a.segments[i].end, 2.0F * static_cast<float>(i + 1), 0.3F);
    }
    expect_well_formed(a, 8.0F);
}

TEST(AnalyzeChords, EmptyInputsGiveNothing) {
    std::vector<test::Note> notes;
    test::add_chord(notes, {60, 64, 67}, 0.0, 1.0);
    const auto audio = test::render_notes(notes, 1.0, 44100);
    PosteriorFrame p;
    p.probabilities[169] = 1.0F;
    p.end = 1.0F;
    // A posterior frame covering the full second goes into every case, which shows that posteriors
    // alone do not produce segments.
    const std::vector<PosteriorFrame> posteriors = {p};
    struct Case {
        const char* name;
        std::span<const float> mono;
        float duration;
    };
    const Case cases[] = {{"no samples", {}, 1.0F}, {"duration 0", audio, 0.0F}, {"negative duration", audio, -2.0F},
                          {"shorter than half a frame", audio, 0.15F}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled in directly, so these durations reach analyze_chords without passing through
        // spectral_input_new first.
        const SpectralInput input{c.mono, std::nullopt, 44100, c.duration};
        const auto a = analyze_chords(input, {}, {}, posteriors);
        // Having nothing to analyze counts as success with an empty result, not as an error.
        ASSERT_TRUE(a.has_value());
        EXPECT_TRUE(a->segments.empty());
        EXPECT_TRUE(a->preview.empty());
    }
}

TEST(AnalyzeChords, PosteriorsSetTheMethod) {
    std::vector<test::Note> notes;
    test::add_chord(notes, {60, 64, 67}, 0.0, 2.0);
    const auto audio = test::render_notes(notes, 2.0, 22050);
    // One frame that agrees: C major (class 14 x 0 + 1).
    PosteriorFrame p;
    p.probabilities[1] = 1.0F;
    p.start = 0.0F;
    p.end = 2.0F;
    const std::vector<PosteriorFrame> posteriors = {p};
    ASSERT_TRUE(validate_posterior_frames(posteriors).has_value());
    const auto a = analyze(audio, 22050, 2.0F, posteriors);
    ASSERT_FALSE(a.segments.empty());
    // One posterior frame is enough to change the method name on every segment; without posteriors
    // the name is the one checked in HeldTriadIsOneSegment.
    for (const ChordSegment& s : a.segments) {
        EXPECT_EQ(s.method, "chord-btc-170-hybrid-v1");
    }
    EXPECT_EQ(label(a.segments[0]), "C");
}

TEST(AnalyzeChords, SettingsLimits) {
    std::vector<test::Note> notes;
    test::add_chord(notes, {57, 60, 64}, 0.0, 2.0);
    const auto audio = test::render_notes(notes, 2.0, 22050);
    const auto input = spectral_input_new(audio, std::nullopt, 22050, 2.0F);
    struct Case {
        std::uint64_t max_alternatives;
        std::size_t alternatives;
        std::size_t preview;
    };
    // A setting of 0 still yields one entry, 3 is taken as it is, and 12 is cut to 8 alternatives
    // while the preview may use all 12.
    const Case cases[] = {{0, 1, 1}, {3, 3, 3}, {12, 8, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_alternatives);
        ChordAnalysisSettings settings;
        settings.max_alternatives = c.max_alternatives;
        const auto a = analyze_chords(*input, settings, {}, {});
        ASSERT_TRUE(a.has_value());
        ASSERT_FALSE(a->segments.empty());
        EXPECT_EQ(label(a->segments[0]), "Am");
        EXPECT_EQ(a->segments[0].alternatives.size(), c.alternatives);
        EXPECT_EQ(a->preview.size(), c.preview);
    }
}

TEST(AnalyzeChords, HostileInputNeverCrashes) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0F, 1.0F);
    std::vector<float> noise(44100 * 2);
    for (float& v : noise) {
        v = u(rng);
    }
    std::vector<float> with_nan = noise;
    // Puts 89 NaN values among the 88200 samples, the first at index 0, so most of the signal
    // remains ordinary noise.
    for (std::size_t i = 0; i < with_nan.size(); i += 997) {
        with_nan[i] = std::numeric_limits<float>::quiet_NaN();
    }
    std::vector<float> huge(44100 * 2);
    for (std::size_t i = 0; i < huge.size(); ++i) {
        // Neighbours have opposite signs at the float limit, so squaring a sample or subtracting
        // two neighbours in float overflows to infinity.
        huge[i] = (i % 2 == 0 ? 1.0F : -1.0F) * std::numeric_limits<float>::max();
    }
    // Holds one second of samples while the loop below claims two, so this case also covers audio
    // shorter than its duration.
    std::vector<float> infinite(44100, std::numeric_limits<float>::infinity());
    std::vector<float> silence(44100 * 2, 0.0F);
    struct Case {
        const char* name;
        const std::vector<float>& mono;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"white noise", noise, 44100}, {"NaN samples", with_nan, 44100}, {"huge samples", huge, 44100},
        {"infinite samples", infinite, 44100}, {"silence", silence, 44100}, {"rate 0", noise, 0},
        {"rate 1", noise, 1}, {"rate 8000", noise, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float duration = 2.0F;
        // analyze expects a value from both steps, so even rate 0 and infinite samples must give a
        // well-formed result instead of an error.
        const auto a = analyze(c.mono, c.rate, duration);
        expect_well_formed(a, duration);
    }
    // Silence: every segment is no chord.
    for (const ChordSegment& s : analyze(silence, 44100, 2.0F).segments) {
        EXPECT_EQ(s.quality, ChordQuality::NoChord);
    }
}

}  // namespace
}  // namespace tonality_core
