/*
 * Checks how a mix becomes a key and a list of chords. The mix is cut into ten-second chunks for
 * the chord models, the posteriors and the spectral features give segments in seconds, and
 * chords_from_segments turns those into labelled spans in ticks on the beats of the project.
 * FakeModelServices stands in for the models: a script answers each chunk, and its counters show
 * what was opened and run. Without installed models the analysis goes by the spectrum alone. The
 * later tests feed hand-made chroma records and frames straight to the key analysis.
 */
#include "lorvane_engine/service/harmony/recognize_chords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fake_model_services.hpp"
#include "lorvane_engine/service/harmony/mix_chords.hpp"
#include "lorvane_engine/service/harmony/mix_key.hpp"

namespace lorvane_engine {
namespace {

using spectrum_core::Chroma;
using spectrum_core::FeatureFrame;
using spectrum_core::SegmentFeatures;
using testing::FakeModelServices;
using tonality_core::ChordSegment;
using tonality_core::KeyMode;
using tonality_core::PosteriorFrame;
using PosteriorList = std::vector<PosteriorFrame>;
using ChunkResult = std::expected<PosteriorList, std::string>;

constexpr std::uint32_t mix_rate = 22'050;
// The largest chunk a model run is given: 10 s * 22050 samples a second.
constexpr std::size_t ten_seconds = 220'500;

// The mix is mono, so the sample count is also the frame count. The rate can be overridden to
// build the mix with rate 0 in the failure table.
pcm_core::AudioBuffer silent_mix(std::size_t samples, std::uint32_t rate = mix_rate) {
    return {pcm_core::PcmLayout::mono(), std::vector<float>(samples, 0.0F), rate, false};
}

// A frame that is sure there is no chord.
PosteriorFrame no_chord_frame(float start, float end) {
    PosteriorFrame frame;
    // All the odds sit on one class, so the frame meets the rule that its probabilities sum to
    // one. Adding anything to another class breaks that rule, which a test below uses.
    frame.probabilities[169] = 1.0F;
    frame.start = start;
    frame.end = end;
    return frame;
}

// Equal odds for every class over [start, end).
PosteriorFrame uniform_frame(float start, float end) {
    PosteriorFrame frame;
    // An equal share for each class also sums to one, apart from rounding, so the frame is valid
    // while favouring no chord.
    frame.probabilities.fill(1.0F / static_cast<float>(tonality_core::kPosteriorClassCount));
    frame.start = start;
    frame.end = end;
    return frame;
}

// Chord models installed, each chunk answered by `script`.
void install_chord_models(FakeModelServices& models, testing::FakeChordModelRun::Script script = {}) {
    // Returning a path is what makes the models count as installed. A FakeModelServices without
    // this call takes the route that uses no models.
    models.chord_models = [] { return std::filesystem::path("/fake/btc-170/btc-170-log-cqt.onnx"); };
    models.chord_script = std::move(script);
}

// Sine tones with three overtones (amplitude 1/k), 20 ms fades at both ends.
void add_chord(std::vector<float>& samples, double start_s, double length_s, std::initializer_list<double> hz) {
    // Samples are added to what is there and the vector only grows, so chords may follow one
    // another or overlap. A start of 3.0 s is sample 66150.
    const auto first = static_cast<std::size_t>(start_s * mix_rate);
    const auto count = static_cast<std::size_t>(length_s * mix_rate);
    const double fade = 0.02 * mix_rate;
    samples.resize(std::max(samples.size(), first + count), 0.0F);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / mix_rate;
        // The gain rises from 0 over the first 441 samples and falls again over the last 441, so
        // sample 220 is at about one half. Without the fades the sudden start and stop would
        // spread energy over the whole spectrum.
        const double envelope = std::min({1.0, static_cast<double>(i) / fade, static_cast<double>(count - i) / fade});
        double value = 0.0;
        for (double f : hz) {
            for (int k = 1; k <= 4; ++k) {
                // One tone peaks at no more than 0.08 * (1 + 1/2 + 1/3 + 1/4), about 0.167, so a
                // triad stays within about 0.5 and does not leave the range of -1 to 1.
                value += 0.08 / k * std::sin(2.0 * std::numbers::pi * f * k * t);
            }
        }
        samples[first + i] += static_cast<float>(envelope * value);
    }
}

// C major (C4 E4 G4) for 3 s, then G major (G3 B3 D4) for 3 s.
pcm_core::AudioBuffer c_then_g_mix() {
    std::vector<float> samples;
    add_chord(samples, 0.0, 3.0, {261.63, 329.63, 392.00});
    // Starts exactly where the first chord ends, so the mix is 6 s or 132300 samples long, which
    // is less than one model chunk.
    add_chord(samples, 3.0, 3.0, {196.00, 246.94, 293.66});
    return {pcm_core::PcmLayout::mono(), std::move(samples), mix_rate, false};
}

// 120 BPM, 960 per quarter: 1920 ticks a second; the end tick is 30720 (16 s).
const Project& test_project() {
    // Built once on first use and shared as a constant. A test that needs another clock or origin
    // makes its own project.
    static const Project project = Project::create("harmony");
    return project;
}

// The script answers in times relative to its chunk, and the collector has to add the start of
// that chunk. A mix one sample over ten seconds gives a second chunk of a single sample, so the
// remainder is neither dropped nor padded.
TEST(ChordPosteriors, ChunksOfTenSecondsShiftedByTheirStart) {
    struct Row {
        const char* name;
        std::size_t samples;
        std::vector<std::size_t> chunks;
    };
    const Row rows[] = {
        {"empty mix", 0, {}},
        {"exactly ten seconds", ten_seconds, {ten_seconds}},
        {"one sample more", ten_seconds + 1, {ten_seconds, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeModelServices models;
        install_chord_models(models, [](const pcm_core::AudioBuffer& chunk) -> ChunkResult {
            EXPECT_EQ(chunk.sample_rate, mix_rate);
            EXPECT_EQ(chunk.layout, pcm_core::PcmLayout::mono());
            EXPECT_FALSE(chunk.planar);
            return PosteriorList{no_chord_frame(0.0F, 0.25F), no_chord_frame(0.25F, 0.5F)};
        });
        const CancelToken cancel;
        const auto posteriors = collect_chord_posteriors(models, silent_mix(row.samples), cancel);
        ASSERT_TRUE(posteriors) << posteriors.error();
        EXPECT_EQ(models.chord_open_calls, 1);  // opened even when no chunk runs
        EXPECT_EQ(models.chord_chunk_sizes, row.chunks);
        ASSERT_EQ(posteriors->size(), 2 * row.chunks.size());
        for (std::size_t i = 0; i < posteriors->size(); ++i) {
            // Two frames come from each chunk, so i / 2 is the chunk number. For i = 3 that is
            // chunk 1, and the frame runs from 10.25 to 10.5 s. These values are exact in a float,
            // which allows the plain equality.
            const float chunk_start = static_cast<float>(i / 2) * 10.0F;
            EXPECT_EQ((*posteriors)[i].start, chunk_start + (i % 2 == 0 ? 0.0F : 0.25F)) << i;
            EXPECT_EQ((*posteriors)[i].end, chunk_start + (i % 2 == 0 ? 0.25F : 0.5F)) << i;
        }
    }
}

TEST(ChordPosteriors, ChunksSeeTheMixSamplesInOrder) {
    std::vector<float> samples(ten_seconds + 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A ramp repeating every 1000 samples. The second chunk begins at index 220500, halfway
        // through a ramp, so lost, repeated or swapped samples would show in the comparison.
        samples[i] = static_cast<float>(i % 1000) / 1000.0F;
    }
    FakeModelServices models;
    std::vector<float> seen;
    install_chord_models(models, [&seen](const pcm_core::AudioBuffer& chunk) -> ChunkResult {
        seen.insert(seen.end(), chunk.samples.begin(), chunk.samples.end());
        // An empty answer for a chunk is accepted and is not an error.
        return PosteriorList{};
    });
    const CancelToken cancel;
    ASSERT_TRUE(collect_chord_posteriors(models, {pcm_core::PcmLayout::mono(), samples, mix_rate, false}, cancel));
    EXPECT_EQ(seen, samples);
}

TEST(ChordPosteriors, NoModelsNeedNoRuntime) {
    FakeModelServices models;
    // The runtime is set up to fail, so success shows that it is not asked for when no models are
    // installed. Missing models are not an error: the result is an empty list.
    models.runtime = [] { return std::expected<RuntimeLibraryIdentity, std::string>(std::unexpected("no runtime")); };
    const CancelToken cancel;
    const auto posteriors = collect_chord_posteriors(models, silent_mix(1000), cancel);
    ASSERT_TRUE(posteriors) << posteriors.error();
    EXPECT_TRUE(posteriors->empty());
    EXPECT_EQ(models.runtime_calls, 0);
    EXPECT_EQ(models.chord_open_calls, 0);
}

TEST(RecognizeChords, CancelDuringTheChunkLoopStopsBeforeTheNextChunk) {
    FakeModelServices models;
    const CancelToken cancel;
    // The script holds a copy of the token, and cancelling the copy is seen by the running
    // analysis, since copies share one state. The first chunk still completes; of the three chunks
    // in the mix, the other two are not started.
    install_chord_models(models, [cancel](const pcm_core::AudioBuffer&) -> ChunkResult {
        cancel.cancel();
        return PosteriorList{no_chord_frame(0.0F, 0.5F)};
    });
    const auto result = recognize_chords(models, silent_mix(3 * ten_seconds), test_project(), cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Operation cancelled.");
    EXPECT_EQ(models.chord_chunk_sizes, std::vector<std::size_t>{ten_seconds});
}

TEST(RecognizeChords, CancelledBeforeTheStartRunsNoModel) {
    FakeModelServices models;
    install_chord_models(models);
    const CancelToken cancel;
    // Cancelling before the call means that neither the runtime nor the models may be touched,
    // which the two counters confirm.
    cancel.cancel();
    const auto result = recognize_chords(models, silent_mix(ten_seconds), test_project(), cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Operation cancelled.");
    EXPECT_EQ(models.runtime_calls, 0);
    EXPECT_EQ(models.chord_open_calls, 0);
}

// The rows follow the order of the work: loading the runtime, opening the models, running a chunk,
// then checking the posteriors. Each failure must come back as the bare text of the step that
// failed, with nothing put in front. The last row installs no models, so its error comes from the
// spectral side.
TEST(RecognizeChords, FailuresAreTheirTexts) {
    struct Row {
        const char* name;
        std::function<void(FakeModelServices&)> setup;
        pcm_core::AudioBuffer mix;
        std::string error;
    };
    const Row rows[] = {
        {"models present, runtime missing",
         [](FakeModelServices& m) {
             // The models are installed first so that the runtime is needed at all; without them
             // its failure would go unnoticed.
             install_chord_models(m);
             m.runtime = [] {
                 return std::expected<RuntimeLibraryIdentity, std::string>(
                     std::unexpected("ONNX Runtime library not found"));
             };
         },
         silent_mix(1000), "ONNX Runtime library not found"},
        {"model pair fails to open",
         [](FakeModelServices& m) {
             install_chord_models(m);
             m.open_chords = [](const std::filesystem::path&) {
                 return std::expected<std::unique_ptr<ChordModelRun>, std::string>(
                     std::unexpected("model digest mismatch"));
             };
         },
         silent_mix(1000), "model digest mismatch"},
        {"chunk inference fails",
         [](FakeModelServices& m) {
             install_chord_models(m, [](const pcm_core::AudioBuffer&) -> ChunkResult {
                 return std::unexpected("inference failed");
             });
         },
         silent_mix(1000), "inference failed"},
        {"posteriors do not sum to one",
         [](FakeModelServices& m) {
             install_chord_models(m, [](const pcm_core::AudioBuffer&) -> ChunkResult {
                 PosteriorFrame frame = no_chord_frame(0.0F, 0.5F);
                 // With the full odds already on the no-chord class, this makes the sum 1.5.
                 frame.probabilities[0] = 0.5F;
                 return PosteriorList{frame};
             });
         },
         silent_mix(1000), "posterior probabilities at frame 0 do not sum to one"},
        {"posteriors out of order",
         [](FakeModelServices& m) {
             install_chord_models(m, [](const pcm_core::AudioBuffer&) -> ChunkResult {
                 // Each frame is valid by itself, but the second starts at 0.0 s, before the first
                 // has ended, so the error names frame 1.
                 return PosteriorList{no_chord_frame(0.5F, 1.0F), no_chord_frame(0.0F, 0.5F)};
             });
         },
         silent_mix(1000), "posterior frame 1 violates the ordered BTC window contract"},
        {"sample rate 0", [](FakeModelServices&) {}, silent_mix(1000, 0), "tonal spectral duration must be finite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeModelServices models;
        row.setup(models);
        const CancelToken cancel;
        const auto result = recognize_chords(models, row.mix, test_project(), cancel);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.error);
    }
}

TEST(RecognizeChords, EmptyMixGivesNothingButStillOpensTheModels) {
    FakeModelServices models;
    install_chord_models(models);
    const CancelToken cancel;
    // Both entry points are called on the same fake, so its counter reaches 2 below: one opening
    // for each call, and no chunk for either.
    const auto harmony = analyze_mix_harmony(models, silent_mix(0), cancel);
    ASSERT_TRUE(harmony) << harmony.error();
    EXPECT_EQ(harmony->key.key.mode, KeyMode::NoKey);
    EXPECT_TRUE(harmony->key.segments.empty());
    EXPECT_TRUE(harmony->segments.empty());

    const auto result = recognize_chords(models, silent_mix(0), test_project(), cancel);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->chords.empty());
    EXPECT_FALSE(result->key);
    EXPECT_EQ(models.chord_open_calls, 2);
    EXPECT_TRUE(models.chord_chunk_sizes.empty());
}

TEST(RecognizeChords, SilenceOverTwoChunksGivesNoChords) {
    FakeModelServices models;
    install_chord_models(models, [](const pcm_core::AudioBuffer& chunk) -> ChunkResult {
        // The frame covers the whole chunk whatever its length. The second chunk is one sample,
        // about 45 microseconds, and still gets a frame that ends after it starts.
        const float length = static_cast<float>(chunk.samples.size()) / mix_rate;
        return PosteriorList{no_chord_frame(0.0F, length)};
    });
    const CancelToken cancel;
    const auto result = recognize_chords(models, silent_mix(ten_seconds + 1), test_project(), cancel);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(models.chord_chunk_sizes, (std::vector<std::size_t>{ten_seconds, 1}));
    EXPECT_TRUE(result->chords.empty());
    EXPECT_FALSE(result->key);
}

TEST(RecognizeChords, TriadsOfCThenGAreNamed) {
    FakeModelServices models;
    // No models are installed, so the names come from the spectrum alone.
    const CancelToken cancel;
    const auto result = recognize_chords(models, c_then_g_mix(), test_project(), cancel);
    ASSERT_TRUE(result) << result.error();
    const Project& project = test_project();
    // The two triads, and nothing else, with the change near 3 s (5760 ticks).
    ASSERT_EQ(result->chords.size(), 2U);
    EXPECT_EQ(result->chords[0].label, "C");
    EXPECT_EQ(result->chords[1].label, "G");
    EXPECT_EQ(result->chords[0].end, result->chords[1].start);
    // The tolerance of 480 ticks is a quarter of a second, or half a beat at this tempo.
    EXPECT_NEAR(static_cast<double>(result->chords[1].start), 5760.0, 480.0);
    for (const Chord& chord : result->chords) {
        EXPECT_LT(chord.start, chord.end);
        EXPECT_LE(chord.end, project.end_tick);
        EXPECT_GE(chord.confidence, 0.0F);
        EXPECT_LE(chord.confidence, 1.0F);
    }
    ASSERT_TRUE(result->key);
    EXPECT_FALSE(result->key->minor);
    // Both triads belong to C major and to G major, so either tonic is a fair answer, while a
    // minor key is not.
    EXPECT_TRUE(result->key->tonic == 0 || result->key->tonic == 7) << int(result->key->tonic);
}

// The model frames are uniform and so favour no chord, yet the method id must change, because it
// records that the models took part and not whether they altered the result.
TEST(RecognizeChords, MethodIdTellsWhetherTheModelsTookPart) {
    const pcm_core::AudioBuffer mix = c_then_g_mix();
    const CancelToken cancel;

    FakeModelServices spectral_only;
    const auto spectral = analyze_mix_harmony(spectral_only, mix, cancel);
    ASSERT_TRUE(spectral) << spectral.error();
    EXPECT_EQ(spectral_only.runtime_calls, 0);
    EXPECT_EQ(spectral_only.chord_open_calls, 0);

    FakeModelServices with_models;
    install_chord_models(with_models, [](const pcm_core::AudioBuffer& chunk) -> ChunkResult {
        PosteriorList frames;
        const float length = static_cast<float>(chunk.samples.size()) / mix_rate;
        // The 6 s mix is one chunk and gives 12 frames of half a second. The minimum keeps the
        // last frame from running past the end of the chunk.
        for (float t = 0.0F; t < length; t += 0.5F) {
            frames.push_back(uniform_frame(t, std::min(length, t + 0.5F)));
        }
        return frames;
    });
    const auto hybrid = analyze_mix_harmony(with_models, mix, cancel);
    ASSERT_TRUE(hybrid) << hybrid.error();
    EXPECT_EQ(with_models.chord_chunk_sizes, std::vector<std::size_t>{mix.samples.size()});

    // Without these two checks, an empty list would let the loops below pass without comparing
    // anything.
    ASSERT_FALSE(spectral->segments.empty());
    ASSERT_FALSE(hybrid->segments.empty());
    for (const ChordSegment& segment : spectral->segments) {
        EXPECT_EQ(segment.method, "chord-nnls-hmm-v3");
    }
    for (const ChordSegment& segment : hybrid->segments) {
        EXPECT_EQ(segment.method, "chord-btc-170-hybrid-v1");
    }
}

TEST(RecognizeChords, StereoMixIsReadAsItsDownmix) {
    const pcm_core::AudioBuffer mono = c_then_g_mix();
    pcm_core::AudioBuffer stereo{pcm_core::PcmLayout::stereo(), {}, mix_rate, false};
    // Both channels carry the mono sample, interleaved, so their average is that same sample and
    // the results can be compared for exact equality.
    for (float sample : mono.samples) {
        stereo.samples.push_back(sample);
        stereo.samples.push_back(sample);
    }
    FakeModelServices models;
    const CancelToken cancel;
    const auto from_mono = recognize_chords(models, mono, test_project(), cancel);
    const auto from_stereo = recognize_chords(models, stereo, test_project(), cancel);
    ASSERT_TRUE(from_mono);
    ASSERT_TRUE(from_stereo);
    EXPECT_EQ(from_stereo->chords, from_mono->chords);
    EXPECT_EQ(from_stereo->key, from_mono->key);
}

// Leaves the remaining fields at their defaults. Without a bass argument the label gets no slash
// part.
ChordSegment segment(float start, float end, harmony_core::PitchClass root, harmony_core::ChordQuality quality,
                     float confidence, harmony_core::PitchClass bass = harmony_core::kNoBass) {
    ChordSegment s;
    s.start = start;
    s.end = end;
    s.root = root;
    s.quality = quality;
    s.bass = bass;
    s.confidence = confidence;
    return s;
}

TEST(ChordsFromSegments, TicksLabelsAndMerging) {
    using Q = harmony_core::ChordQuality;
    struct Row {
        const char* name;
        std::vector<ChordSegment> segments;
        std::vector<Chord> chords;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Seconds turn into ticks at 1920 a second: 0.5 s is 960. Bounds then move to the nearest
    // multiple of 960, so 1.989 s, about 3819 ticks, becomes 3840, and 2.76 s, about 5299, becomes
    // 5760. A chord from 1.0 to 1.1 s is 1920 to 2112 ticks, and both ends land on 1920, so
    // nothing is left of it. An end at 17 s would be 32640 and is held at the project's end,
    // 30720.
    const Row rows[] = {
        {"seconds become ticks", {segment(0.5F, 1.0F, 9, Q::Minor7, 0.7F)}, {{960, 1920, "Am7", 0.7F}}},
        {"bass after a slash", {segment(0.0F, 1.0F, 0, Q::Major, 0.5F, 4)}, {{0, 1920, "C/E", 0.5F}}},
        {"cut at the end tick", {segment(15.0F, 17.0F, 7, Q::Major, 0.5F)}, {{28800, 30720, "G", 0.5F}}},
        {"starting at the end tick is dropped", {segment(16.0F, 17.0F, 7, Q::Major, 0.5F)}, {}},
        {"starting after the end tick is dropped", {segment(16.5F, 17.0F, 7, Q::Major, 0.5F)}, {}},
        {"no chord is dropped", {segment(0.0F, 1.0F, 0, Q::NoChord, 0.9F)}, {}},
        {"touching same label merges with the lower confidence",
         {segment(0.0F, 1.0F, 0, Q::Major, 0.8F), segment(1.0F, 2.0F, 0, Q::Major, 0.6F)},
         {{0, 3840, "C", 0.6F}}},
        {"a different label stays apart",
         {segment(0.0F, 1.0F, 0, Q::Major, 0.8F), segment(1.0F, 2.0F, 0, Q::Minor, 0.6F)},
         {{0, 1920, "C", 0.8F}, {1920, 3840, "Cm", 0.6F}}},
        {"a gap keeps same labels apart",
         {segment(0.0F, 1.0F, 0, Q::Major, 0.8F), segment(1.5F, 2.0F, 0, Q::Major, 0.6F)},
         {{0, 1920, "C", 0.8F}, {2880, 3840, "C", 0.6F}}},
        {"confidence clamped, NaN as 0",
         {segment(0.0F, 1.0F, 0, Q::Major, 1.5F), segment(1.0F, 2.0F, 2, Q::Minor, nan),
          segment(2.0F, 3.0F, 4, Q::Minor, -0.5F)},
         {{0, 1920, "C", 1.0F}, {1920, 3840, "Dm", 0.0F}, {3840, 5760, "Em", 0.0F}}},
        {"a time the clock refuses is tick 0", {segment(nan, 1.0F, 0, Q::Major, 0.5F)}, {{0, 1920, "C", 0.5F}}},
        // The analyzer's change times fall between frames; the chords change
        // on the beats of the bar, so a change 11 ms before a barline starts
        // the new chord on the barline.
        {"bounds move to the nearest beat",
         {segment(0.1F, 1.989F, 0, Q::Major, 0.8F), segment(1.989F, 2.76F, 7, Q::Major, 0.6F)},
         {{0, 3840, "C", 0.8F}, {3840, 5760, "G", 0.6F}}},
        {"a chord shorter than half a beat between two beats is dropped",
         {segment(1.0F, 1.1F, 0, Q::Major, 0.8F)},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(chords_from_segments(row.segments, test_project()), row.chords);
    }
}

TEST(ChordsFromSegments, BeatsAreCountedFromTheBarlinesOfTheScoreOrigin) {
    // A take whose score origin lies 998 ticks in (0.52 s at 120 BPM) in 6/8:
    // beats of an eighth from each barline, bars of 2880 ticks.
    Project project = Project::create("origin");
    project.clock = TempoClock::single_tempo(6, 8, 120.0F);
    project.score_origin = 998;
    // Six eighths of 480 ticks each, which take 1.5 s at 1920 ticks a second.
    const std::uint64_t bar = 2880;
    const float bar_seconds = 1.5F;
    // The change comes 30 ms before the second barline, at 1.99 s or about 3821 ticks. Counted
    // from the origin, the nearest beat is 998 + 2880 = 3878. Beats counted from tick 0 would give
    // 3840 instead, so the test tells the two apart. The last end, about 6797, moves back to 6758
    // in the same way.
    const std::vector<ChordSegment> segments = {
        segment(0.52F, 0.52F + bar_seconds - 0.03F, 9, harmony_core::ChordQuality::Minor, 0.7F),
        segment(0.52F + bar_seconds - 0.03F, 0.52F + 2 * bar_seconds + 0.02F, 2, harmony_core::ChordQuality::Minor,
                0.7F),
    };
    EXPECT_EQ(chords_from_segments(segments, project),
              (std::vector<Chord>{{998, 998 + bar, "Am", 0.7F}, {998 + bar, 998 + 2 * bar, "Dm", 0.7F}}));
}

// Turns the typed error of an analysis into plain text and hands a successful analysis on with its
// segments.
TEST(ChordErrorText, ErrorBecomesItsDisplayText) {
    using Result = std::expected<tonality_core::ChordAnalysis, spectrum_core::StftError>;
    const auto failed = chord_error_text(Result(std::unexpected(spectrum_core::StftError{
        spectrum_core::StftError::Transform{"plan refused"}})));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "FFT failed: plan refused");

    tonality_core::ChordAnalysis analysis;
    analysis.segments.push_back(segment(0.0F, 1.0F, 0, harmony_core::ChordQuality::Major, 0.5F));
    const auto passed = chord_error_text(Result(analysis));
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->segments.size(), 1U);
}

TEST(ExtractMixFeatures, OneFramePerHopAndZeroFrameSizeFails) {
    const auto frames = extract_mix_features(silent_mix(4096), 4096, 512);
    ASSERT_TRUE(frames) << frames.error();
    // The hops start at 0, 512 and so on up to 3584, which makes 4096 / 512 = 8 frames. Only the
    // first window lies wholly inside the mix, so windows that run past the end count too. The
    // time of a frame is the start of its window, 3584 / 22050 s for the last one.
    EXPECT_EQ(frames->size(), 8U);
    EXPECT_FLOAT_EQ(frames->back().time_seconds(), 3584.0F / mix_rate);

    const auto failed = extract_mix_features(silent_mix(4096), 0, 512);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "analysis failed: STFT frame size must be nonzero");
}

// Key features built by hand.
Chroma normalised(Chroma values) { return spectrum_core::normalize_chroma(values); }

// Weights for the twelve pitch classes starting at C. The G profile is the C profile moved up by
// seven semitones. The third has just one pitch class in common with each of the other two, so a
// frame that is wrongly counted shifts the result clearly.
const Chroma c_major_profile = normalised({5, 0, 2, 0, 4, 2, 0, 4, 0, 2, 0, 1.5F});
const Chroma g_major_profile = normalised({2, 0, 4, 0, 2, 0, 1.5F, 5, 0, 2, 0, 4});
const Chroma f_sharp_profile = normalised({0, 2, 0, 4, 0, 1.5F, 5, 0, 2, 0, 4, 0});

// A stretch of time with its mean values. Clarity is stored as tonalness and level as RMS, the two
// measures that decide whether a window can have a key.
SegmentFeatures record(float start, float end, const Chroma& chroma, float clarity, float level) {
    SegmentFeatures r;
    r.start_seconds = start;
    r.end_seconds = end;
    r.chroma = chroma;
    r.descriptor_means.tonalness = clarity;
    r.descriptor_means.rms = level;
    return r;
}

// The counterpart of record for a single moment: it has a time but no length.
FeatureFrame frame(float time, const Chroma& chroma, float clarity, float level) {
    FeatureFrame f;
    f.set_time_seconds(time);
    f.set_chroma(chroma);
    f.set_tonalness(clarity);
    f.set_rms(level);
    return f;
}

// The confidence that a lone window of the profile at full clarity gets.
float full_clarity_margin(const Chroma& profile) {
    const auto candidates =
        tonality_core::score_window_keys(profile, mix_key_window_settings, "probe", 1.0F, 1.0F);
    // An empty candidate list gives 0. The test that divides by this margin first asserts that it
    // is above 0.
    float best = 0.0F;
    for (const auto& candidate : candidates) {
        best = std::max(best, candidate.confidence);
    }
    return best;
}

// The single window says C major and the loud frames say G major, so the global tonic shows which
// source was used. With 0.09 the segment falls below the floor of 0.1 and loses its key, and the
// frames decide for G, tonic 7. With 0.11 it keeps its key, and the answer is C, tonic 0.
TEST(AnalyzeMixKey, WeakSegmentsLoseTheirKeyAndTheLoudFramesDecide) {
    const float margin = full_clarity_margin(c_major_profile);
    ASSERT_GT(margin, 0.0F);
    // Loud G-major frames, a quiet F#-major one and one without a level: the
    // fallback reads only the loud ones.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<FeatureFrame> frames = {frame(0.0F, g_major_profile, 0.5F, 0.1F),
                                              frame(0.1F, f_sharp_profile, 0.5F, 0.004F),
                                              frame(0.2F, f_sharp_profile, 0.5F, nan),
                                              frame(0.3F, g_major_profile, 0.5F, 0.005F)};
    struct Row {
        const char* name;
        float confidence;  // of the single window
        KeyMode segment_mode;
        std::uint8_t global_tonic;
    };
    const Row rows[] = {
        {"confidence 0.09 is below the floor", 0.09F, KeyMode::NoKey, 7},
        {"confidence 0.11 keeps its key", 0.11F, KeyMode::Major, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The confidence of a window grows in proportion to its clarity, so dividing by the
        // full-clarity margin yields the wanted confidence. With a margin near 0.116, a confidence
        // of 0.09 needs a clarity of about 0.78.
        const std::vector<SegmentFeatures> segments = {record(0.0F, 3.0F, c_major_profile, row.confidence / margin, 0.5F)};
        const MixKeyEstimate estimate =
            analyze_mix_key(KeyFeatures{frames, segments, 3.0F}, mix_key_window_settings, "lorvane-mix");
        ASSERT_EQ(estimate.segments.size(), 1U);
        EXPECT_EQ(estimate.segments[0].mode, row.segment_mode);
        if (row.segment_mode == KeyMode::NoKey) {
            EXPECT_EQ(estimate.segments[0].confidence, 0.0F);
        } else {
            EXPECT_NEAR(estimate.segments[0].confidence, row.confidence, 1e-4F);
        }
        EXPECT_EQ(estimate.key.mode, KeyMode::Major);
        EXPECT_EQ(estimate.key.tonic, row.global_tonic);
        EXPECT_EQ(estimate.key.label, "lorvane-mix");
    }
}

TEST(AnalyzeMixKey, QuietOrUnclearWindowsHaveNoKey) {
    struct Row {
        const char* name;
        float clarity;
        float level;
        KeyMode mode;
    };
    // The levels lie just either side of the minimum of 0.005. A clarity of 0.9 gives a confidence
    // of about 0.9 * 0.116 = 0.104, which still clears the floor of 0.1, so in the first two rows
    // the level alone decides.
    const Row rows[] = {
        {"level 0.004", 0.9F, 0.004F, KeyMode::NoKey},
        {"level 0.006", 0.9F, 0.006F, KeyMode::Major},
        {"clarity 0.02", 0.02F, 0.5F, KeyMode::NoKey},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<SegmentFeatures> segments = {record(0.0F, 3.0F, c_major_profile, row.clarity, row.level)};
        // No frames: the fallback finds no loud frame either.
        const MixKeyEstimate estimate = analyze_mix_key(KeyFeatures{{}, segments, 3.0F}, mix_key_window_settings, "m");
        ASSERT_EQ(estimate.segments.size(), 1U);
        EXPECT_EQ(estimate.segments[0].mode, row.mode);
        EXPECT_EQ(estimate.key.mode, row.mode);
    }
}

TEST(AnalyzeMixKey, NoPositiveFiniteDurationMeansNoKey) {
    const std::vector<SegmentFeatures> segments = {record(0.0F, 3.0F, c_major_profile, 0.9F, 0.5F)};
    // The record on its own would be usable, so the missing key comes from the duration. NaN is in
    // the list because it fails every ordered comparison and could slip past a test such as
    // duration <= 0. The label is still filled in.
    for (const float duration : {0.0F, -1.0F, std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(duration);
        const MixKeyEstimate estimate =
            analyze_mix_key(KeyFeatures{{}, segments, duration}, mix_key_window_settings, "m");
        EXPECT_EQ(estimate.key.mode, KeyMode::NoKey);
        EXPECT_EQ(estimate.key.label, "m");
        EXPECT_TRUE(estimate.segments.empty());
    }
}

TEST(AnalyzeMixKey, ModulationGivesTwoSegmentsAndTheLongerKeyWins) {
    // 0..8 s in C, 8..20 s in G; windows of 4 s every 2 s. Full clarity keeps
    // the window confidences (about 0.116) above the segment floor of 0.1.
    std::vector<SegmentFeatures> segments;
    // Steps of 0.5 are exact in a float, so this makes 40 records without drift, 16 in C and 24 in
    // G.
    for (float t = 0.0F; t < 20.0F; t += 0.5F) {
        segments.push_back(record(t, t + 0.5F, t < 8.0F ? c_major_profile : g_major_profile, 1.0F, 0.2F));
    }
    const MixKeyEstimate estimate = analyze_mix_key(KeyFeatures{{}, segments, 20.0F}, mix_key_window_settings, "m");
    // At least two and not exactly two: the window from 6 to 10 s holds equal parts of both keys
    // and may form a segment of its own.
    ASSERT_GE(estimate.segments.size(), 2U);
    EXPECT_EQ(estimate.segments.front().tonic, 0);
    EXPECT_EQ(estimate.segments.back().tonic, 7);
    EXPECT_EQ(estimate.segments.back().end, 20.0F);
    // G lasts 12 s against 8 s for C, so it becomes the key of the whole mix although C comes
    // first.
    EXPECT_EQ(estimate.key.tonic, 7);
    EXPECT_EQ(estimate.key.mode, KeyMode::Major);
}

// Segment records are used when the window overlaps any, frames when it overlaps none, and zeros
// when there are no frames either. The records cover 0 to 1 s and the frames start at 1 s, so each
// window below reaches one of these sources.
TEST(MeanChromaInWindow, SegmentsFirstThenFramesThenZeros) {
    const std::vector<SegmentFeatures> segments = {record(0.0F, 0.5F, c_major_profile, 0.2F, 0.1F),
                                                   record(0.5F, 1.0F, g_major_profile, 0.4F, 0.3F)};
    const std::vector<FeatureFrame> frames = {frame(1.0F, f_sharp_profile, 0.8F, 0.2F),
                                              frame(1.5F, g_major_profile, 0.6F, 0.4F),
                                              frame(2.0F, c_major_profile, 0.1F, 0.1F)};
    const KeyFeatures features{frames, segments, 3.0F};

    // The window covers a quarter of a second of each record, so both weigh the same: clarity is
    // (0.2 + 0.4) / 2 = 0.3 and level (0.1 + 0.3) / 2 = 0.2.
    const WindowChroma both = mean_chroma_in_window(features, 0.25F, 0.75F);
    for (std::size_t pc = 0; pc < 12; ++pc) {
        EXPECT_NEAR(both.chroma[pc], (c_major_profile[pc] + g_major_profile[pc]) / 2.0F, 1e-6F) << pc;
    }
    EXPECT_FLOAT_EQ(both.clarity, 0.3F);
    EXPECT_FLOAT_EQ(both.level, 0.2F);

    // [1.0, 2.0) touches the second record only at its end: the frames at
    // 1.0 and 1.5 count, the one at 2.0 does not.
    const WindowChroma from_frames = mean_chroma_in_window(features, 1.0F, 2.0F);
    for (std::size_t pc = 0; pc < 12; ++pc) {
        EXPECT_NEAR(from_frames.chroma[pc], (f_sharp_profile[pc] + g_major_profile[pc]) / 2.0F, 1e-6F) << pc;
    }
    // The mean of the first two frames, (0.8 + 0.6) / 2. The third, with clarity 0.1, would have
    // pulled it down to 0.5.
    EXPECT_FLOAT_EQ(from_frames.clarity, 0.7F);
    EXPECT_FLOAT_EQ(from_frames.level, 0.3F);

    // Past the last frame at 2.0 s there is nothing to average, and the result is zeros, not the
    // NaN that dividing by a count of 0 would give.
    const WindowChroma nothing = mean_chroma_in_window(features, 2.5F, 3.0F);
    EXPECT_EQ(nothing.chroma, Chroma{});
    EXPECT_EQ(nothing.clarity, 0.0F);
    EXPECT_EQ(nothing.level, 0.0F);
}

TEST(HarmonyAccumulateChroma, MeanOfTheFramesAtTheMinimumLevelOrAbove) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first frame sits exactly at the minimum level and counts, while 0.0049 and NaN do not.
    // The level only admits a frame and does not weigh it: 0.005 and 0.9 contribute equally to the
    // mean.
    const std::vector<FeatureFrame> frames = {frame(0.0F, c_major_profile, 0.5F, 0.005F),
                                              frame(0.1F, f_sharp_profile, 0.5F, 0.0049F),
                                              frame(0.2F, f_sharp_profile, 0.5F, nan),
                                              frame(0.3F, g_major_profile, 0.5F, 0.9F)};
    const Chroma mean = harmony_accumulate_chroma(frames, mix_key_window_settings);
    float sum = 0.0F;
    for (std::size_t pc = 0; pc < 12; ++pc) {
        EXPECT_NEAR(mean[pc], (c_major_profile[pc] + g_major_profile[pc]) / 2.0F, 1e-6F) << pc;
        sum += mean[pc];
    }
    // Each profile sums to one, so their mean does as well.
    EXPECT_NEAR(sum, 1.0F, 1e-6F);

    // The second and third frames, the two that do not count. With none left the chroma is all
    // zeros.
    const std::vector<FeatureFrame> quiet(frames.begin() + 1, frames.begin() + 3);
    EXPECT_EQ(harmony_accumulate_chroma(quiet, mix_key_window_settings), Chroma{});
}

}  // namespace
}  // namespace lorvane_engine
