/*
 * Runs the whole analysis pipeline against scripted models and checks the project, the stems, the
 * progress readings and the error texts that come out. A fixture holds the fake models, the
 * settings, a cancel token and a progress cell; a test changes these first and then calls a helper
 * that hands them to run_analysis with a recording. The recordings are mostly silent, so the notes
 * and tempo come from what the fakes are told to answer. Later tests go through the background job
 * instead, where the settings travel as one packed word, and through saving and opening documents.
 * The last two call the mono mix directly.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_test_support.hpp"
#include "fake_model_services.hpp"
#include "job_test_support.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/infra/document/document.hpp"
#include "lorvane_engine/service/analysis/run_analysis.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "lorvane_engine/service/jobs/job_progress.hpp"
#include "project_core/bundle_writer.hpp"

namespace lorvane_engine {
namespace {

using pitch_core::TranscribedNote;
using testing::FakeModelServices;

constexpr std::uint32_t analysis_rate = 22050;
// Two spellings of the same event. The fakes return the lower-case text from inside a model, while
// this one with the full stop is the other text a cancelled analysis may end with, so the
// cancellation tests must know both.
constexpr const char* cancelled_text = "Operation cancelled.";
constexpr const char* model_cancelled_text = "operation cancelled";

// Times are in milliseconds of the recording, not ticks. The confidence goes into the field called
// strength, and the values are passed on unchecked, so a test can hand over a NaN or a velocity of
// 200 on purpose.
TranscribedNote transcribed(std::uint64_t start_ms, std::uint64_t end_ms, std::uint8_t pitch,
                            std::uint8_t velocity = 80, float confidence = 0.9F) {
    return TranscribedNote{.label = "piano-note",
                           .extra = std::nullopt,
                           .start_ms = start_ms,
                           .end_ms = end_ms,
                           .strength = confidence,
                           .pitch = pitch,
                           .velocity = velocity};
}

// Takes two flat arrays laid out frame after frame, with basic_pitch_keys values to a frame.
// Activations::create may refuse them, and its error is turned into text because the model
// callbacks report failures as strings.
std::expected<pitch_core::Activations, std::string> activations_of(std::vector<float> note, std::vector<float> onset) {
    auto created = pitch_core::Activations::create(std::move(note), std::move(onset));
    if (!created) {
        return std::unexpected(pitch_core::to_string(created.error()));
    }
    // The value inside created is not itself a local variable, so a plain return of it would copy
    // the arrays; the explicit move hands them over.
    return std::move(*created);
}

// Sets just the two fields that the tests vary; the others keep their defaults.
bpm_core::TempoAnalysis tempo_of(float bpm, float confidence) {
    bpm_core::TempoAnalysis tempo;
    tempo.bpm = bpm;
    tempo.confidence = confidence;
    return tempo;
}

// The pipeline runs on a recording at the analysis rate, so no resampling
// hides what the rules do. The fake's piano model gives `piano_notes`, and
// its passage classifier marks the whole recording as piano: on both routes
// the piano model's notes on the mix are then the transcription.
class RunAnalysis : public ::testing::Test {
protected:
    RunAnalysis() {
        // The cell already holds this reading when a test body starts. A ProgressLog made later in
        // the test is expected to list what the pipeline adds, not this starting value.
        report_progress(progress, ProgressStage::Notes, 0.0F);  // as the analysis job starts
        models.passages = [](const pcm_core::AudioBuffer& mix, const CancelToken&) {
            // The mask length follows from the mix: 2 s at 22050 Hz is 44100 samples, which gives
            // 2000 ms, 2000 / 480 = 4 after rounding down, plus 2 makes 6 entries. The two extra
            // entries make up for the rounding, so the end of the take is marked too. An empty mix
            // still gets 2 entries.
            return std::expected<pitch_core::PassageMask, std::string>(
                pitch_core::PassageMask(mix.samples.size() * 1000 / analysis_rate / 480 + 2, 1));
        };
        // Captures the fixture rather than a copy of the notes, so the list is read when the model
        // is called. Tests can therefore fill or change piano_notes after construction and between
        // runs.
        models.piano = [this](const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress&, float) {
            return std::expected<std::vector<TranscribedNote>, std::string>(piano_notes);
        };
    }

    // Uses the settings as they stand at the time of the call, so tests set them first. Repeated
    // calls in one test share the same models, so the fakes' call counters add up over the runs.
    std::expected<AnalysisOutput, std::string> analyse(const AudioTrack& original) {
        return run_analysis(models, original, "Take", settings, cancel, progress);
    }
    // Silence gives the real signal steps nothing to find, so the scripted answers decide the
    // result. It also means that a separated stem does not count as active; tests that need the
    // piano model to run on the stem pass an audible tone instead.
    std::expected<AnalysisOutput, std::string> analyse_silence(double seconds) {
        return analyse(test::silent_mono_track(seconds, analysis_rate));
    }

    test::TemporaryDirScope temp;  // the separation's scratch directory lands here
    FakeModelServices models;
    // Stays uncancelled: the cancellation tests use a token of their own or the one in the job
    // handle.
    CancelToken cancel;
    JobProgress progress;
    AnalysisSettings settings;
    // What the fake piano model answers, in milliseconds. Left empty, it stands for a take in
    // which no notes were heard.
    std::vector<TranscribedNote> piano_notes;
};

TEST(AnalysisSettingsWord, PacksSensitivityBitsSplitAndSeparationFlag) {
    const AnalysisSettings settings{.sensitivity = 0.75F, .split_pitch = 55, .separate = true};
    const std::uint64_t word = pack_analysis_settings(settings);
    // The low 32 bits hold the float's own bit pattern, so the sensitivity comes back exactly and
    // not rounded. The split pitch sits in bits 32 to 39 and the flag starts at bit 40; a split of
    // 55 thus adds 55 * 2^32.
    EXPECT_EQ(word, std::uint64_t{std::bit_cast<std::uint32_t>(0.75F)} | (std::uint64_t{55} << 32) |
                        (std::uint64_t{1} << 40));
    const AnalysisSettings back = unpack_analysis_settings(word);
    EXPECT_EQ(back.sensitivity, 0.75F);
    EXPECT_EQ(back.split_pitch, 55);
    EXPECT_TRUE(back.separate);

    // Any non-zero byte in bits 40..47 separates; the bits above are not read.
    EXPECT_TRUE(unpack_analysis_settings(std::uint64_t{0x80} << 40).separate);
    // All of bits 48 to 55 are set here, and neither the flag below them nor the split pitch may
    // pick anything up from them.
    EXPECT_FALSE(unpack_analysis_settings(std::uint64_t{0xFF} << 48).separate);
    EXPECT_EQ(unpack_analysis_settings(std::uint64_t{0xFF} << 48).split_pitch, 0);
}

// Pins the limit from both sides, 0.11 refused and 0.12 taken, and shows that a failed tempo
// analysis does not fail the whole analysis but falls back to 120 BPM.
TEST_F(RunAnalysis, TempoBelowConfidencePointTwelveOrUnusableGives120Bpm) {
    struct Row {
        const char* name;
        std::optional<bpm_core::TempoAnalysis> tempo;  // none: the analysis fails
        float bpm;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN confidence needs its own row because comparisons with NaN are false: a check written
    // as "below 0.12" would let it through and take 96 BPM. The last row is a confident tempo, so
    // 400 BPM is not refused but limited to 300.
    const Row rows[] = {
        {"confidence 0.11", tempo_of(96.0F, 0.11F), 120.0F},
        {"confidence 0.12", tempo_of(96.0F, 0.12F), 96.0F},
        {"tempo analysis failed", std::nullopt, 120.0F},
        {"tempo not finite", tempo_of(nan, 0.9F), 120.0F},
        {"confidence not a number", tempo_of(96.0F, nan), 120.0F},
        {"fast tempo clamped by the clock", tempo_of(400.0F, 0.9F), 300.0F},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set again for each row, since the lambda refers to the row of the current pass.
        models.tempo = [&](const pcm_core::AudioBuffer&) -> std::expected<bpm_core::TempoAnalysis, std::string> {
            if (row.tempo) {
                return *row.tempo;
            }
            return std::unexpected(std::string("cannot analyze tempo for empty audio"));
        };
        const auto result = analyse_silence(2.0);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FLOAT_EQ(result->project.clock.bpm_at(0), row.bpm);
        // The score ends where the recording does, 2 s at that tempo.
        EXPECT_EQ(result->project.end_tick, result->project.clock.seconds_to_tick(2.0));
        EXPECT_EQ(result->project.title, "Take");
    }
}

// A tempo the project does not take (confidence below 0.12) still leads
// the rhythm grid: notes that confirm it set the project's tempo; without
// notes that fit, the project keeps 120 BPM.
TEST_F(RunAnalysis, AnUnsureTempoThatTheNotesConfirmBecomesTheProjectTempo) {
    models.tempo = [](const pcm_core::AudioBuffer&) -> std::expected<bpm_core::TempoAnalysis, std::string> {
        return tempo_of(100.94F, 0.04F);
    };
    struct Row {
        const char* name;
        std::uint64_t spacing_ms;  // quarters from 0 s
        float bpm;
    };
    // A quarter of 600 ms is 60000 / 600 = 100 BPM, close to the unsure 100.94. One of 750 ms is
    // 80 BPM, which does not confirm it, so the fallback of 120 stays and not the 80 that the
    // notes would suggest.
    const Row rows[] = {{"quarters at 100 BPM", 600, 100.0F}, {"quarters at 80 BPM", 750, 120.0F}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        piano_notes.clear();
        // Gives 30 notes at 600 ms and 24 at 750 ms. Both rows have more than the sixteen onsets
        // that the grid needs, so the second one fails on the fit and not on the count. The 50 ms
        // gap keeps repeated notes of the same pitch apart.
        for (std::uint64_t start = 0; start < 18000; start += row.spacing_ms) {
            piano_notes.push_back(transcribed(start, start + row.spacing_ms - 50, 60));
        }
        const auto result = analyse_silence(18.5);
        ASSERT_TRUE(result.has_value()) << result.error();
        // The tolerance is 0.2 BPM at 100, tight enough that an unrefined 100.94 would fail.
        EXPECT_NEAR(result->project.clock.bpm_at(0), row.bpm, 0.002 * row.bpm);
    }
}

// The tempo analysis gives a scale of sixteen quarters rendered at exactly
// 100 BPM 100.94 BPM at confidence 0.144: the project takes it, and the
// rhythm grid refines it to the notes' 100 BPM. The grid needs sixteen
// onsets, so the same scale without its first note keeps 100.94.
TEST_F(RunAnalysis, ATakenTempoIsRefinedByTheNotesOfAScaleWithAllItsOnsets) {
    models.tempo = [](const pcm_core::AudioBuffer&) -> std::expected<bpm_core::TempoAnalysis, std::string> {
        return tempo_of(100.94F, 0.144F);
    };
    struct Row {
        const char* name;
        std::uint64_t first_ms;
        float bpm;
    };
    const Row rows[] = {{"sixteen quarters from 0 s", 0, 100.0F}, {"the first one lost", 600, 100.94F}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        piano_notes.clear();
        // From 0 ms the starts run 0, 600 ... 9000, which is sixteen notes; from 600 ms there are
        // fifteen, one short of what the grid needs.
        for (std::uint64_t start = row.first_ms; start < 9600; start += 600) {
            piano_notes.push_back(transcribed(start, start + 550, 60));
        }
        const auto result = analyse_silence(10.0);
        ASSERT_TRUE(result.has_value()) << result.error();
        // Allows 0.05 BPM at 100, far less than the 0.94 between the two rows, so neither row can
        // pass with the other's result.
        EXPECT_NEAR(result->project.clock.bpm_at(0), row.bpm, 0.0005 * row.bpm);
    }
}

TEST_F(RunAnalysis, StaffSplitIsClampedToThePianoRangeAndDecidesTheHand) {
    // Two neighbouring pitches, one on each side of a split at 60, so an off-by-one in the
    // comparison shows at once.
    piano_notes = {transcribed(100, 400, 59), transcribed(500, 800, 60)};
    struct Row {
        std::uint8_t split;
        std::uint8_t stored;
    };
    // A split of 10 is stored as 21 and one of 120 as 108, the ends of the piano range, while 60
    // is inside and stays.
    for (const Row row : {Row{10, 21}, Row{120, 108}, Row{60, 60}}) {
        SCOPED_TRACE(static_cast<int>(row.split));
        settings.split_pitch = row.split;
        const auto result = analyse_silence(2.0);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->project.split, row.stored);
        ASSERT_EQ(result->project.notes.size(), 2U);
        // The hand follows from the stored split, not the requested one: pitches below it go to
        // the left hand, the split pitch itself and those above it to the right. At 60, pitch 59
        // is left and 60 is right; at 21 both are right and at 108 both are left.
        const NoteHand below_60 = row.stored > 59 ? NoteHand::Left : NoteHand::Right;
        const NoteHand at_60 = row.stored > 60 ? NoteHand::Left : NoteHand::Right;
        EXPECT_EQ(result->project.notes[0].hand, below_60);
        EXPECT_EQ(result->project.notes[1].hand, at_60);
    }
}

TEST_F(RunAnalysis, TranscribedNotesBecomeProjectNotesOnTheClock) {
    // 4 s at 120 BPM: 1920 ticks a second, the score ends at tick 7680.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first two notes are out of time order on purpose; the project is expected to list them
    // by start. Ticks are milliseconds * 1.92 here, so 500 ms becomes 960 and 3900 ms becomes
    // 7488.
    piano_notes = {
        transcribed(1000, 1000, 64, 0, 1.3F),     // one tick long; velocity 0 -> 1; confidence 1.3 -> 1.0
        transcribed(500, 750, 62, 200, -0.25F),   // velocity above 127 -> 127; confidence below 0 -> 0
        transcribed(2000, 2500, 65, 64, nan),     // a confidence that is not a number counts as 0
        transcribed(3900, 6000, 67, 90, 0.5F),    // cut at the end of the score
        transcribed(4000, 4500, 69, 90, 0.5F),    // starts at the end tick: skipped
        transcribed(5000, 5200, 71, 90, 0.5F),    // starts after it: skipped
    };
    const auto result = analyse_silence(4.0);
    ASSERT_TRUE(result.has_value()) << result.error();
    const Project& project = result->project;
    EXPECT_EQ(project.end_tick, 7680U);

    struct Expected {
        std::uint64_t start, end;
        std::uint8_t pitch, velocity;
        float confidence;
    };
    // Four of the six notes are left. The zero-length note at tick 1920 gets the end 1921, so that
    // no note is empty, and the last one, which would end at 11520, is cut to 7680.
    const Expected expected[] = {
        {960, 1440, 62, 127, 0.0F},
        {1920, 1921, 64, 1, 1.0F},
        {3840, 4800, 65, 64, 0.0F},
        {7488, 7680, 67, 90, 0.5F},
    };
    // Must stop the test on a mismatch, because the loop below indexes the expected table with the
    // project's own note count.
    ASSERT_EQ(project.notes.size(), std::size(expected));
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < project.notes.size(); ++i) {
        SCOPED_TRACE(i);
        const Note& note = project.notes[i];
        EXPECT_EQ(note.start, expected[i].start);
        EXPECT_EQ(note.end, expected[i].end);
        EXPECT_EQ(note.pitch, expected[i].pitch);
        EXPECT_EQ(note.velocity, expected[i].velocity);
        ASSERT_TRUE(note.confidence.has_value());
        EXPECT_EQ(*note.confidence, expected[i].confidence);
        ids.push_back(note.id);
    }
    // Sorted first because the order in which ids are handed out is not part of the rule. What
    // counts is that they are 1 to 4 without gaps or duplicates and that next_id is the first free
    // one, so that a note added later cannot clash.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(project.next_id, 5U);
    EXPECT_TRUE(project.validate().has_value());
}

TEST_F(RunAnalysis, ChordsThatChangeOnDownbeatsStartOnTheDownbeats) {
    // A chorale-like take at 120 BPM whose first note sounds at 0.52 s:
    // half-note triads under a quarter melody, one chord a bar (C F G C ...),
    // silent until the first note so that the score origin moves to it.
    models.tempo = [](const pcm_core::AudioBuffer&) -> std::expected<bpm_core::TempoAnalysis, std::string> {
        return tempo_of(120.0F, 0.9F);
    };
    constexpr int bars = 6;
    // Row by row these are the notes of C, F, G, Am, Dm and G, matching the labels below. No two
    // neighbouring bars share a chord, so each downbeat has a change to find.
    const std::uint8_t triads[bars][3] = {{48, 52, 55}, {53, 57, 60}, {55, 59, 62},
                                          {57, 60, 64}, {50, 53, 57}, {55, 59, 62}};
    const std::uint8_t tunes[bars][4] = {{72, 76, 79, 76}, {77, 81, 84, 81}, {79, 74, 71, 74},
                                         {69, 72, 76, 72}, {62, 65, 69, 65}, {67, 71, 74, 71}};
    const char* labels[bars] = {"C", "F", "G", "Am", "Dm", "G"};
    const std::uint64_t first_ms = 520;
    for (int bar = 0; bar < bars; ++bar) {
        // A bar is four quarters of 500 ms, so bars start at 520, 2520, 4520 ms and so on, 520 ms
        // off the bar lines that counting from zero would give.
        const std::uint64_t at = first_ms + 2000 * static_cast<std::uint64_t>(bar);
        for (std::uint64_t half = 0; half < 2; ++half) {
            for (std::uint8_t pitch : triads[bar]) {
                piano_notes.push_back(transcribed(at + 1000 * half, at + 1000 * half + 950, pitch));
            }
        }
        for (std::uint64_t beat = 0; beat < 4; ++beat) {
            piano_notes.push_back(transcribed(at + 500 * beat, at + 500 * beat + 450, tunes[bar][beat]));
        }
    }
    // Each bar's triads are pushed before its tune, so the starts jump back and forth until this
    // puts them in time order. Notes that start together may end up in any order, as std::sort is
    // not stable.
    std::sort(piano_notes.begin(), piano_notes.end(),
              [](const TranscribedNote& a, const TranscribedNote& b) { return a.start_ms < b.start_ms; });
    const double seconds = 0.52 + 2.0 * bars + 0.5;
    const auto frames = static_cast<std::size_t>(seconds * analysis_rate);
    std::vector<float> samples(frames, 0.0F);
    // 520 * 22050 / 1000 is exactly 11466 samples. The silence before it and the sound after it
    // must meet where the first note starts, or the score origin would not land on that note.
    const std::size_t onset = first_ms * analysis_rate / 1000;
    // One steady tone marks where sound begins; the harmony comes from piano_notes and not from
    // this pitch.
    const std::vector<float> tone = test::sine(frames - onset, 261.63, analysis_rate, 0.3);
    std::copy(tone.begin(), tone.end(), samples.begin() + static_cast<std::ptrdiff_t>(onset));
    const auto result = analyse(build_track_buffer(test::mono_buffer(std::move(samples), analysis_rate)));
    ASSERT_TRUE(result.has_value()) << result.error();
    const Project& project = result->project;
    // 0.52 s at 1920 ticks a second is 998.4, so about tick 998. That leaves 38 after whole
    // eighths of 480 ticks, which is what the next check relies on: with an origin on that grid,
    // chords placed from tick 0 and chords placed from the origin could not be told apart.
    ASSERT_EQ(project.score_origin, project.clock.seconds_to_tick(0.52));
    ASSERT_NE(project.score_origin % 480, 0U);  // off the eighths counted from tick 0

    const std::vector<Measure> measures = project.measures();
    // At least, not exactly: the half second after the last chord may open a further measure. The
    // chords must be exactly six, so the second striking of a triad within a bar must not start a
    // new one.
    ASSERT_GE(measures.size(), static_cast<std::size_t>(bars));
    ASSERT_EQ(project.chords.size(), static_cast<std::size_t>(bars));
    for (int bar = 0; bar < bars; ++bar) {
        SCOPED_TRACE(bar);
        EXPECT_EQ(project.chords[bar].start, measures[bar].start);
        EXPECT_EQ(project.chords[bar].label, labels[bar]);
    }
}

TEST_F(RunAnalysis, SeparatedStemWithTooFewNotesIsWeak) {
    struct Row {
        const char* name;
        bool separate;
        double seconds;
        std::size_t notes;
        bool weak;
    };
    // The rule read from the rows: a separated stem is weak if it has no notes at all, whatever
    // the length, or fewer than three notes in a take of 30 s or more. The pairs around 30 s and
    // around three notes pin both limits, and the solo rows show that without separation the flag
    // stays off.
    const Row rows[] = {
        {"29.9 s, two notes", true, 29.9, 2, false},
        {"30.0 s, two notes", true, 30.0, 2, true},
        {"30.0 s, three notes", true, 30.0, 3, false},
        {"no notes", true, 5.0, 0, true},
        {"solo take without notes", false, 5.0, 0, false},
        {"long solo take with two notes", false, 30.0, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.separate = row.separate;
        piano_notes.clear();
        for (std::size_t i = 0; i < row.notes; ++i) {
            // Starts are 1000, 2000 and 3000 ms, inside even the shortest take that has notes, so
            // no note is skipped and the count in the project equals the count given.
            piano_notes.push_back(transcribed(1000 * (i + 1), 1000 * (i + 1) + 300, 60));
        }
        const auto result = analyse_silence(row.seconds);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->weak_keyboard_stem, row.weak);
        EXPECT_EQ(result->project.notes.size(), row.notes);
        // The keyboard and backing tracks exist just when separation was asked for, even if the
        // stem is weak; the original is kept on both routes.
        EXPECT_EQ(result->tracks.get(TrackKind::Keyboard) != nullptr, row.separate);
        EXPECT_EQ(result->tracks.get(TrackKind::Backing) != nullptr, row.separate);
        ASSERT_NE(result->tracks.get(TrackKind::Original), nullptr);
    }
}

TEST_F(RunAnalysis, StereoTakeWhoseChannelsCancelOutIsAnalysedFromTheLeft) {
    const std::vector<float> left = test::sine(analysis_rate, 220.0, analysis_rate, 0.5);
    std::vector<float> interleaved;
    for (float s : left) {
        // The two channels add up to zero in every frame, so a plain mean would hand the models
        // pure silence.
        interleaved.insert(interleaved.end(), {s, -s});
    }
    std::vector<float> seen;
    // Records the mix on its way to the tempo analysis. The failure it returns is harmless here,
    // since a failed tempo falls back to 120 BPM and the run goes on.
    models.tempo = [&](const pcm_core::AudioBuffer& mix) -> std::expected<bpm_core::TempoAnalysis, std::string> {
        seen = mix.samples;
        return std::unexpected(std::string("no tempo"));
    };
    const auto result = analyse(build_track_buffer(test::stereo_buffer(interleaved, analysis_rate)));
    ASSERT_TRUE(result.has_value()) << result.error();
    // Exact equality is possible because the recording is already at the analysis rate, so nothing
    // is resampled.
    EXPECT_EQ(seen, left);
}

TEST_F(RunAnalysis, EmptyRecordingGivesAnEmptyProjectOneTickLong) {
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate);
        settings.separate = separate;
        // With no samples the length would be zero ticks; the end is held at 1 instead. On the
        // separated route the missing notes also make the stem weak, while the solo route stays
        // unflagged.
        const auto result = analyse(build_track_buffer(test::stereo_buffer({}, 44100)));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->project.end_tick, 1U);
        EXPECT_TRUE(result->project.notes.empty());
        EXPECT_EQ(result->weak_keyboard_stem, separate);
    }
}

TEST_F(RunAnalysis, WithoutTheRuntimeFailsAtOnceBeforeAnyProgress) {
    models.runtime = []() -> std::expected<RuntimeLibraryIdentity, std::string> {
        return std::unexpected(std::string(
            "model runtime unavailable: ONNX Runtime binary was not found. Searched: /x/libonnxruntime.so"));
    };
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate);
        settings.separate = separate;
        // Created after the fixture has made its starting report and before the run, so an empty
        // log proves that the run itself reported nothing.
        test::ProgressLog log(progress);
        const auto result = analyse_silence(1.0);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "model runtime unavailable: ONNX Runtime binary was not found. Searched: /x/libonnxruntime.so");
        EXPECT_TRUE(log.readings().empty());
        // The counters are not reset between the two passes, so the sum covers both routes: no
        // model may be called before the runtime is known to be there.
        EXPECT_EQ(models.separate_calls + models.tempo_calls + models.basic_pitch_calls + models.piano_calls, 0);
    }
}

// A take longer than 30 minutes is refused before the runtime is looked
// up or any progress is reported, with the text opening such a file gives;
// a take of exactly 30 minutes is analysed and kept, also at a tempo whose
// nearest tick to 30:00 lies past the limit.
TEST_F(RunAnalysis, ATakeOverThirtyMinutesIsRefusedAtOnceAndOneOfThirtyIsKept) {
    {
        SCOPED_TRACE("31:00 at 8000 Hz");
        test::ProgressLog log(progress);
        const auto result = analyse(test::silent_mono_track(1860.0, 8000));
        ASSERT_FALSE(result.has_value());
        // The limit is counted in frames at the recording's own rate: 30 minutes at 8000 Hz is
        // 1800 * 8000 = 14400000 frames, and 31 minutes is 14880000.
        EXPECT_EQ(result.error(),
                  "The recording is longer than 30 minutes; recordings of up to 30 minutes can be opened. (audio "
                  "decoded duration frame count exceeds its limit (14880000 > 14400000))");
        EXPECT_TRUE(log.readings().empty());
        EXPECT_EQ(models.runtime_calls, 0);
    }
    {
        SCOPED_TRACE("30:00 at 117.3 BPM");
        models.tempo = [](const pcm_core::AudioBuffer&) -> std::expected<bpm_core::TempoAnalysis, std::string> {
            return tempo_of(117.3F, 0.9F);
        };
        const TempoClock clock = TempoClock::single_tempo(4, 4, 117.3F);
        // Checks the premise of this case. Rounding to the nearest tick can go up by as much as
        // half a tick, and just then does 30:00 end past the limit; if the clock ever rounded
        // otherwise, the checks below would pass without testing anything.
        ASSERT_GT(clock.tick_to_seconds(clock.seconds_to_tick(1800.0)), ProjectLimits::max_seconds)
            << "the nearest tick no longer lies past the limit at this tempo";
        const auto result = analyse_silence(1800.0);
        ASSERT_TRUE(result.has_value()) << result.error();
        const Project& project = result->project;
        EXPECT_FLOAT_EQ(project.clock.bpm_at(0), 117.3F);
        // Together with the next check this says that the end is the last tick not past the limit:
        // it may be rounded down, but by no more than needed.
        EXPECT_LE(project.clock.tick_to_seconds(project.end_tick), ProjectLimits::max_seconds);
        EXPECT_GT(project.clock.tick_to_seconds(project.end_tick + 1), ProjectLimits::max_seconds);
    }
}

TEST_F(RunAnalysis, SeparationFailureIsTheAnalysisFailure) {
    models.stem_model = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string(
            "Piano separation requires the local separation model. Choose Keyboard recording for a solo take."));
    };
    settings.separate = true;
    const auto result = analyse_silence(1.0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "Piano separation requires the local separation model. Choose Keyboard recording for a solo take.");
    // Separation comes first on this route, so its failure must end the run before the tempo
    // analysis and be passed on word for word.
    EXPECT_EQ(models.tempo_calls, 0);
}

// The sizes are compared first because the loop indexes both lists. A failed ASSERT leaves just
// this helper and not the calling test, which then carries on.
void expect_readings(const std::vector<ProgressReading>& readings,
                     const std::vector<std::pair<ProgressStage, float>>& expected) {
    ASSERT_EQ(readings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readings[i].stage, expected[i].first);
        EXPECT_NEAR(readings[i].fraction, expected[i].second, 1e-6);
    }
}

// Each model run reports its own fractions 0.5 and 1.
void report_halfway_and_done(const ModelProgress& progress) {
    progress(0.5F);
    progress(1.0F);
}

TEST_F(RunAnalysis, SoloTakeReportsBasicPitchThenPassagesThenHarmony) {
    piano_notes = {transcribed(100, 400, 60)};
    // Overrides the quiet default so that the model's own 0.5 and 1 can be seen mapped into its
    // share of the job. The empty activations leave the notes to the piano model.
    models.basic_pitch = [](const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress& progress) {
        report_halfway_and_done(progress);
        return activations_of({}, {});
    };
    models.piano = [this](const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress& progress, float) {
        report_halfway_and_done(progress);
        return std::expected<std::vector<TranscribedNote>, std::string>(piano_notes);
    };
    test::ProgressLog log(progress);
    const auto result = analyse_silence(2.0);
    ASSERT_TRUE(result.has_value()) << result.error();
    // A model's fraction x is scaled into its range: Basic Pitch at 0.5 gives 0.10 + 0.53 * 0.5 =
    // 0.365 and at 1 gives 0.63, and the piano model gives 0.73 and 0.82. The ranges follow one
    // another, so the bar does not run backwards. The passage classifier adds no reading of its
    // own.
    expect_readings(log.readings(), {
                                        {ProgressStage::Notes, 0.02F},  // the analysis mix
                                        {ProgressStage::Notes, 0.10F},  // tempo and project
                                        {ProgressStage::Notes, 0.365F},  // Basic Pitch: 0.10 + 0.53 x
                                        {ProgressStage::Notes, 0.63F},
                                        {ProgressStage::Notes, 0.73F},  // piano model on the mix: 0.64 + 0.18 x
                                        {ProgressStage::Notes, 0.82F},
                                        {ProgressStage::Harmony, 0.85F},
                                        {ProgressStage::Harmony, 1.0F},
                                    });
}

TEST_F(RunAnalysis, SeparatedTakeReportsIsolationThenStemAndMixModelsThenHarmony) {
    settings.separate = true;
    piano_notes = {transcribed(100, 400, 60)};
    // Reports through the request and not through a ModelProgress, as the separation has its own
    // path for progress; 0.5 and 1 come out as 0.245 and 0.44.
    models.separate = [](const pcm_core::AudioBuffer& original, const std::filesystem::path&,
                         const demix_core::SeparationRequest& request) {
        for (float fraction : {0.5F, 1.0F}) {
            demix_core::report_separation_progress(request, 4, fraction);
        }
        // The stem is the whole take in stereo, so it is as loud as the original and counts as
        // active.
        return std::expected<pcm_core::AudioBuffer, std::string>(original.to_stereo());
    };
    models.piano = [this](const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress& progress, float) {
        report_halfway_and_done(progress);
        return std::expected<std::vector<TranscribedNote>, std::string>(piano_notes);
    };
    // An audible take, so that the stem counts as active and its model runs.
    test::ProgressLog log(progress);
    const auto result =
        analyse(build_track_buffer(test::mono_buffer(test::sine(2 * analysis_rate, 440.0, analysis_rate, 0.3),
                                                     analysis_rate)));
    ASSERT_TRUE(result.has_value()) << result.error();
    // Once on the stem and once on the mix, which is why two runs of 0.5 and 1 appear below with
    // different offsets. A silent take would skip the stem run and its two readings.
    EXPECT_EQ(models.piano_calls, 2);
    expect_readings(log.readings(), {
                                        {ProgressStage::Isolating, 0.05F},
                                        {ProgressStage::Isolating, 0.245F},  // 0.05 + 0.39 x
                                        {ProgressStage::Isolating, 0.44F},
                                        {ProgressStage::Notes, 0.45F},
                                        {ProgressStage::Notes, 0.54F},  // piano model on the stem: 0.45 + 0.18 x
                                        {ProgressStage::Notes, 0.63F},
                                        {ProgressStage::Notes, 0.73F},  // on the mix: 0.64 + 0.18 x
                                        {ProgressStage::Notes, 0.82F},
                                        {ProgressStage::Harmony, 0.85F},
                                        {ProgressStage::Harmony, 1.0F},
                                    });
}

TEST_F(RunAnalysis, SensitivityChoosesTheBasicPitchDecoderThresholds) {
    // One pitch-60 note with an onset peak of 0.45 at frame 2: below the
    // onset threshold 0.5 of sensitivity 0.5, above the 0.448 of 0.7.
    std::vector<float> note(40 * pitch_core::basic_pitch_keys, 0.0F);
    std::vector<float> onset(note.size(), 0.0F);
    const std::size_t column = 60 - pitch_core::basic_pitch_lowest_pitch;
    // The key sounds at 0.6 in frames 2 to 29, so the note is long and strong enough at both
    // settings, and the onset peak alone decides whether it is found.
    for (std::size_t frame = 2; frame < 30; ++frame) {
        note[frame * pitch_core::basic_pitch_keys + column] = 0.6F;
    }
    onset[2 * pitch_core::basic_pitch_keys + column] = 0.45F;
    models.basic_pitch = [&](const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress&) {
        return activations_of(note, onset);
    };
    models.passages = {};  // no passages: the Basic Pitch notes are the transcription
    // A higher sensitivity lowers the onset threshold: 0.45 misses 0.5 and gives no note, but
    // passes 0.448 and gives one.
    for (const auto& [sensitivity, count] : {std::pair{0.5F, 0U}, std::pair{0.7F, 1U}}) {
        SCOPED_TRACE(sensitivity);
        settings.sensitivity = sensitivity;
        const auto result = analyse_silence(2.0);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(result->project.notes.size(), count);
        if (count == 1) {
            EXPECT_EQ(result->project.notes[0].pitch, 60);
        }
    }
    // With no passage marked as piano there is nothing for the piano model to do, so neither run
    // may call it.
    EXPECT_EQ(models.piano_calls, 0);
}

TEST_F(RunAnalysis, CancellingInAnyStageEndsWithTheCancellationTextAndNoScratchLeft) {
    // Names the place where a row cancels. Some fakes then look at the token and fail, while
    // others return a good result, so that the pipeline's own checks between stages are tested as
    // well.
    enum class Stage { Separation, AfterSeparation, Tempo, BasicPitch, Passages, PianoModel, ChordModel, Before };
    struct Row {
        const char* name;
        Stage stage;
        bool separate;
    };
    const Row rows[] = {
        {"already cancelled", Stage::Before, true},
        {"inside the separation", Stage::Separation, true},
        {"as the separation ends", Stage::AfterSeparation, true},
        {"during the tempo analysis", Stage::Tempo, false},
        {"inside Basic Pitch", Stage::BasicPitch, false},
        {"during passage detection", Stage::Passages, false},
        {"inside the piano model", Stage::PianoModel, true},
        {"inside the chord model", Stage::ChordModel, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // New for each row, so that a token cancelled by one row does not stop the next.
        FakeModelServices fake;
        CancelToken token;
        JobProgress cell;
        // Called by each fake with its own stage, and does something just for the stage of the
        // current row; the other stages run as normal.
        const auto stop_here = [&](Stage stage) {
            if (stage == row.stage) {
                token.cancel();
            }
        };
        fake.separate = [&](const pcm_core::AudioBuffer& original, const std::filesystem::path&,
                            const demix_core::SeparationRequest& request)
            -> std::expected<pcm_core::AudioBuffer, std::string> {
            stop_here(Stage::Separation);
            // Reads the cancellation through the request, which shows that the token reaches the
            // separation by that path.
            if (request.is_cancelled()) {
                return std::unexpected(std::string(model_cancelled_text));
            }
            // Cancels after the fake's own check and still returns a stem, so the pipeline has to
            // notice the token itself before going on.
            stop_here(Stage::AfterSeparation);
            return original;
        };
        fake.tempo = [&](const pcm_core::AudioBuffer&) -> std::expected<bpm_core::TempoAnalysis, std::string> {
            // The tempo analysis is given no token and cannot stop by itself, so the run must
            // check after it returns.
            stop_here(Stage::Tempo);
            return tempo_of(120.0F, 0.9F);
        };
        fake.basic_pitch = [&](const pcm_core::AudioBuffer&, const CancelToken& c, const ModelProgress&)
            -> std::expected<pitch_core::Activations, std::string> {
            stop_here(Stage::BasicPitch);
            if (c.is_cancelled()) {
                return std::unexpected(std::string(model_cancelled_text));
            }
            return *pitch_core::Activations::create({}, {});
        };
        fake.passages = [&](const pcm_core::AudioBuffer& mix, const CancelToken&) {
            // The mask comes back complete in spite of the cancellation, so here too the stop
            // depends on the pipeline and not on the model.
            stop_here(Stage::Passages);
            return std::expected<pitch_core::PassageMask, std::string>(
                pitch_core::PassageMask(mix.samples.size() * 1000 / analysis_rate / 480 + 2, 1));
        };
        fake.piano = [&](const pcm_core::AudioBuffer&, const CancelToken& c, const ModelProgress&, float)
            -> std::expected<std::vector<TranscribedNote>, std::string> {
            stop_here(Stage::PianoModel);
            if (c.is_cancelled()) {
                return std::unexpected(std::string(model_cancelled_text));
            }
            return std::vector<TranscribedNote>{transcribed(100, 900, 60), transcribed(1000, 1900, 64)};
        };
        // A model path makes the chord stage run its model. If it did not, the last row would
        // never cancel and would fail for having a result.
        fake.chord_models = [] { return std::optional<std::filesystem::path>("/fake/btc-170-log-cqt.onnx"); };
        fake.chord_script = [&](const pcm_core::AudioBuffer&)
            -> std::expected<std::vector<tonality_core::PosteriorFrame>, std::string> {
            stop_here(Stage::ChordModel);
            return std::vector<tonality_core::PosteriorFrame>{};
        };
        // Cancels before the call, so the run must give up although no stage has started.
        stop_here(Stage::Before);

        settings.separate = row.separate;
        // Uses an audible tone because the stem must count as active for the piano model to run on
        // it, and goes through run_analysis directly because this row has its own models, token
        // and cell.
        const auto result = run_analysis(
            fake,
            build_track_buffer(test::mono_buffer(test::sine(3 * analysis_rate, 440.0, analysis_rate, 0.3),
                                                 analysis_rate)),
            "Take", settings, token, cell);
        ASSERT_FALSE(result.has_value());
        // Which of the two texts arrives depends on whether a model or the pipeline saw the
        // cancellation first; both are accepted.
        EXPECT_TRUE(result.error() == cancelled_text || result.error() == model_cancelled_text) << result.error();
        EXPECT_TRUE(token.is_cancelled());
        // The scratch directory is shared by all rows, so anything a separated run leaves behind
        // when it stops early shows up here.
        EXPECT_TRUE(temp.entries().empty());
    }
}

// True for an empty buffer as well, as std::all_of is on an empty range.
bool all_finite(const pcm_core::AudioBuffer& buffer) {
    return std::all_of(buffer.samples.begin(), buffer.samples.end(), [](float s) { return std::isfinite(s); });
}

// A recording, and a bundle whose asset holds the same samples, with a NaN
// and an infinity: opened, the track holds 0 there and the open reports the
// 2 samples once; the document then saves, reopens with nothing left to
// replace, and analyses on both routes with the models seeing only numbers.
TEST_F(RunAnalysis, NonFiniteSamplesAreReplacedSoTheDocumentSavesReopensAndAnalyses) {
    const test::ScratchDir dir;
    const auto wav = test::float_wav_with_nan_and_infinity(analysis_rate, 2 * analysis_rate);
    ASSERT_FALSE(wav.empty());
    test::write_file(dir.path() / "nan.wav", wav);
    {
        Project project = Project::create("Asset take");
        // Matches the 2 s of audio in the asset, which has 2 * analysis_rate samples.
        project.end_tick = project.clock.seconds_to_tick(2.0);
        // Writes the raw bytes of the WAV file straight into the bundle. Saving through
        // save_bundle would not do, as its tracks have had their samples replaced on opening and
        // the bad values would not reach the file.
        auto written = project_core::write_bundle(
            project_core::bundle_limits(), dir.path() / "asset.lvpack",
            write_document(Document{std::string(document_product), document_schema_version, project,
                                    PianoPatch::Acoustic}),
            {project_core::LocalAsset{wav, "audio/original.wav", "original.wav", "audio/wav"}});
        ASSERT_TRUE(written) << project_core::to_string(written.error());
    }
    // Turns false at the first bad sample and stays false, so one check at the end covers both
    // files and both routes.
    bool models_saw_numbers_only = true;
    // Watches the separated route, while the Basic Pitch fake below watches the solo route through
    // its mix.
    models.separate = [&](const pcm_core::AudioBuffer& original, const std::filesystem::path&,
                          const demix_core::SeparationRequest&) -> std::expected<pcm_core::AudioBuffer, std::string> {
        models_saw_numbers_only = models_saw_numbers_only && all_finite(original);
        return original;
    };
    models.basic_pitch = [&](const pcm_core::AudioBuffer& mix, const CancelToken&, const ModelProgress&)
        -> std::expected<pitch_core::Activations, std::string> {
        models_saw_numbers_only = models_saw_numbers_only && all_finite(mix);
        return *pitch_core::Activations::create({}, {});
    };
    // The same samples come in by two ways, as a plain recording and as a bundle's asset, and must
    // be treated alike.
    for (const auto& [extension, name] : {std::pair{"wav", "nan.wav"}, std::pair{"lvpack", "asset.lvpack"}}) {
        SCOPED_TRACE(name);
        const auto opened = open_document(extension, dir.path() / name);
        ASSERT_TRUE(opened) << opened.error();
        // The count is 2 in total for the document, not 2 for each later use of the samples.
        EXPECT_EQ(opened->replaced_samples, 2u);
        EXPECT_EQ(replaced_samples_notice(opened->replaced_samples),
                  "2 samples that were not finite numbers were replaced by 0.");
        const AudioTrack* track = opened->tracks.get(TrackKind::Original);
        ASSERT_NE(track, nullptr);
        EXPECT_TRUE(all_finite(track->buffer()));
        // The test file has its two bad samples at 10 and 20; the rest is a ramp of 0.001 a
        // sample, so index 11 must still be 0.011.
        EXPECT_EQ(track->buffer().samples[10], 0.0F);
        EXPECT_EQ(track->buffer().samples[20], 0.0F);
        EXPECT_EQ(track->buffer().samples[11], 11.0F * 0.001F);  // the ramp around them is kept

        const auto saved = save_bundle(dir.path() / "saved.lvpack", opened->project, opened->tracks, opened->patch);
        ASSERT_TRUE(saved) << saved.error();
        // Opens the path that save_bundle returned, not the one that was asked for.
        const auto reopened = open_document("lvpack", *saved);
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(reopened->replaced_samples, 0u);
        // A count of zero gives no notice at all, not a text about 0 samples.
        EXPECT_FALSE(replaced_samples_notice(reopened->replaced_samples));
        ASSERT_NE(reopened->tracks.get(TrackKind::Original), nullptr);
        // Compares sample by sample without tolerance: saving must not change the audio. A NaN
        // left in either buffer would also fail here, as NaN is not equal to itself.
        EXPECT_EQ(reopened->tracks.get(TrackKind::Original)->buffer().samples, track->buffer().samples);

        for (const bool separate : {false, true}) {
            settings.separate = separate;
            const auto analysed = analyse(*reopened->tracks.get(TrackKind::Original));
            EXPECT_TRUE(analysed) << (analysed ? "" : analysed.error());
        }
    }
    EXPECT_TRUE(models_saw_numbers_only);
    // One sample has its own singular wording.
    EXPECT_EQ(replaced_samples_notice(1), "1 sample that was not a finite number was replaced by 0.");
}

TEST_F(RunAnalysis, JobGivesTheDocumentWithoutPathAndWithThePatchItStartedWith) {
    const AnalysisSettings separate{.sensitivity = 0.5F, .split_pitch = 60, .separate = true};
    // Two patches are tried, so a job that filled in one fixed patch would fail on at least one of
    // them.
    for (const PianoPatch patch : {PianoPatch::Electric, PianoPatch::Synth}) {
        // The settings are handed over as one packed word, so this also covers the unpacking
        // inside the job: without the flag the stems below would be missing.
        auto handle = start_analysis_job(models, test::silent_mono_track(2.0, analysis_rate), "Job take",
                                         pack_analysis_settings(separate), patch);
        const auto outcome = test::wait_for(handle);
        // Two layers: the outer value says that the job answered, the inner one whether the
        // analysis worked.
        ASSERT_TRUE(outcome.has_value());
        ASSERT_TRUE(outcome->has_value()) << outcome->error();
        const LoadedDocument& document = **outcome;
        EXPECT_EQ(document.patch, patch);
        // The result has not been saved anywhere yet, so it must not name a file.
        EXPECT_FALSE(document.path.has_value());
        EXPECT_EQ(document.project.title, "Job take");
        EXPECT_TRUE(document.weak_keyboard_stem);  // separated, no notes
        EXPECT_NE(document.tracks.get(TrackKind::Original), nullptr);
        EXPECT_NE(document.tracks.get(TrackKind::Keyboard), nullptr);
        EXPECT_NE(document.tracks.get(TrackKind::Backing), nullptr);
        // A finished job is left at Harmony 1.0, so a bar drawn from the cell ends full.
        EXPECT_EQ(handle.progress().read().stage, ProgressStage::Harmony);
        EXPECT_EQ(handle.progress().read().fraction, 1.0F);
    }
}

TEST_F(RunAnalysis, CancelledJobSendsTheCancellationText) {
    // Basic Pitch waits for the cancellation, as a long inference would.
    std::atomic<bool> inside{false};
    models.basic_pitch = [&](const pcm_core::AudioBuffer&, const CancelToken& token,
                             const ModelProgress&) -> std::expected<pitch_core::Activations, std::string> {
        inside = true;
        // Polls every millisecond and gives up after 10000 rounds, about ten seconds at the least,
        // so a lost cancellation cannot hang the test.
        for (int i = 0; i < 10000 && !token.is_cancelled(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::unexpected(std::string(model_cancelled_text));
    };
    auto handle = start_analysis_job(models, test::silent_mono_track(1.0, analysis_rate), "Take",
                                     pack_analysis_settings(AnalysisSettings{}), PianoPatch::Acoustic);
    // The stage can be read as soon as the job has been started, before any model has answered.
    EXPECT_EQ(handle.progress().read().stage, ProgressStage::Notes);
    // Waits until the model has been entered. Cancelling sooner could stop the job before Basic
    // Pitch, and the error text would then not have to be the model's.
    for (int i = 0; i < 10000 && !inside; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    handle.cancel().cancel();
    const auto outcome = test::wait_for(handle);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    // Just the model's spelling is accepted here, since the cancellation is certain to arrive
    // inside it, and the job passes the text on unchanged.
    EXPECT_EQ(outcome->error(), model_cancelled_text);
}

TEST(AnalysisMonoMix, GuardsAgainstStereoThatCancelsOutAndResamplesTo22050) {
    const std::vector<float> tone = test::sine(2000, 441.0, 44100, 0.5);
    const auto stereo_of = [&](float left_gain, float right_gain) {
        std::vector<float> samples;
        for (float s : tone) {
            samples.insert(samples.end(), {left_gain * s, right_gain * s});
        }
        return test::stereo_buffer(std::move(samples), 44100);
    };
    struct Row {
        const char* name;
        float left_gain, right_gain;
        float expected_gain;  // of the tone in the mix
    };
    // The mean is kept if it is loud enough beside the louder channel. Gains 1 and -0.4 give a
    // mean of 0.3, above a quarter of 1, so it stays. Gains 1 and -1.02 give -0.01, far below a
    // quarter of 1.02, so the louder channel is taken as it is, with its sign: -1.02.
    const Row rows[] = {
        {"ordinary stereo is the mean", 1.0F, 0.5F, 0.75F},
        {"inverted right channel gives the left", 1.0F, -1.0F, 1.0F},
        {"louder inverted right channel gives the right", 1.0F, -1.02F, -1.02F},
        {"partly cancelling mix above a quarter of the peak stays the mean", 1.0F, -0.4F, 0.3F},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto mix = analysis_mono_mix(stereo_of(row.left_gain, row.right_gain));
        ASSERT_TRUE(mix.has_value()) << mix.error();
        EXPECT_EQ(mix->layout, pcm_core::PcmLayout::mono());
        EXPECT_EQ(mix->sample_rate, 22050U);
        // 2000 frames at 44100 Hz become 1000 at 22050 Hz, half as many for the same length.
        ASSERT_EQ(mix->samples.size(), 1000U);
        // The same tone made directly at the lower rate. A negative gain turns it over, so a mix
        // taken from the wrong channel would fail.
        const std::vector<float> expected = test::sine(1000, 441.0, 22050, 0.5 * row.expected_gain);
        for (std::size_t i = 100; i < 900; ++i) {  // away from the clip's edges
            ASSERT_NEAR(mix->samples[i], expected[i], 5e-3) << i;
        }
    }
}

TEST(AnalysisMonoMix, AtTheAnalysisRateTheMixIsExactAndNaNDoesNotCountAsPeak) {
    // Left 0.5, right -0.5 and a NaN on the right of frame 0, every frame:
    // the NaN never counts as loud, so the cancelling guard picks the left.
    std::vector<float> samples;
    for (int i = 0; i < 16; ++i) {
        // The mean would be 0 in frames 1 to 15 and NaN in frame 0. Choosing the left channel
        // gives 0.5 in all sixteen, so the NaN does not reach the mix either.
        samples.insert(samples.end(), {0.5F, i == 0 ? std::numeric_limits<float>::quiet_NaN() : -0.5F});
    }
    const auto mix = analysis_mono_mix(test::stereo_buffer(samples, 22050));
    ASSERT_TRUE(mix.has_value()) << mix.error();
    ASSERT_EQ(mix->samples.size(), 16U);
    for (float s : mix->samples) {
        EXPECT_EQ(s, 0.5F);
    }

    const auto mono = analysis_mono_mix(test::mono_buffer({0.1F, -0.2F, 0.3F}, 22050));
    ASSERT_TRUE(mono.has_value());
    // A mono recording at the analysis rate comes through unchanged, compared without tolerance.
    EXPECT_EQ(mono->samples, (std::vector<float>{0.1F, -0.2F, 0.3F}));

    // A rate of zero must give an error that names it, not a division by zero or an empty mix.
    const auto failed = analysis_mono_mix(test::mono_buffer({0.1F}, 0));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "unsupported sample rate: 0");
}

}  // namespace
}  // namespace lorvane_engine
