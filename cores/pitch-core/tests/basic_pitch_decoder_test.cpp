/*
 * Feeds hand-filled note and onset matrices to the Basic Pitch decoder and checks the notes that
 * come out. A test paints cells in a Grid by frame and pitch, takes the config of some
 * sensitivity, changes single fields of it, and runs the whole decoder through decode(). Where the
 * final notes could hide the cause, it also calls the steps in detail directly: peak picking,
 * onset inference and the building of one note. Expected note times are taken from
 * basic_pitch_frame_ms, which has a table of its own here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "basic_pitch_decode_steps.hpp"
#include "pitch_core/basic_pitch_decoder.hpp"
#include "pitch_core/basic_pitch_settings.hpp"

namespace pitch_core {
namespace {

// One column per key: pitch 21 is column 0 and pitch 108 is column 87.
constexpr std::size_t K = 88;

// A frames x 88 matrix pair filled by the test.
struct Grid {
    explicit Grid(std::size_t frames) : note(frames * K, 0.0F), onset(frames * K, 0.0F) {}
    // Rows are frames, so frame 10 at pitch 60 is index 10 x 88 + 39 = 919. Nothing is checked:
    // the frame must lie inside the grid and the pitch within 21..108, or the write lands in
    // another cell or outside the vector.
    void set_note(std::size_t f, std::uint8_t pitch, float v) { note[f * K + (pitch - 21)] = v; }
    void set_onset(std::size_t f, std::uint8_t pitch, float v) { onset[f * K + (pitch - 21)] = v; }
    // A note at `pitch` sounding from frame `from` to `to` (exclusive) with an
    // onset peak at `from`.
    void add_note(std::uint8_t pitch, std::size_t from, std::size_t to, float level = 0.8F) {
        for (std::size_t f = from; f < to; ++f) {
            set_note(f, pitch, level);
        }
        // A single 0.9 with zeros around it passes the default 0.5 threshold and falls at once, so
        // it makes one clear peak. `from` must be a frame of the grid even when the range is
        // empty.
        set_onset(from, pitch, 0.9F);
    }
    // The result is dereferenced without a check because both vectors hold frames x 88 values,
    // which meets create's demands: equal lengths, divisible by 88.
    Activations activations() const { return *Activations::create(note, onset); }
    std::vector<float> note;
    std::vector<float> onset;
};

BasicPitchConfig analysis_config() { return basic_pitch_config_for_sensitivity(0.5F); }

std::vector<TranscribedNote> decode(const Grid& grid, const BasicPitchConfig& config) {
    auto notes = decode_basic_pitch(grid.activations(), config, nullptr);
    // A decoder error is recorded as a failure here and then becomes an empty list, so a test that
    // expects no notes cannot pass on an error.
    EXPECT_TRUE(notes.has_value());
    return notes.value_or(std::vector<TranscribedNote>{});
}

TEST(BasicPitchSettings, SensitivityHalfIsTheAnalysisDefault) {
    const auto config = analysis_config();
    // The thresholds at the middle sensitivity are compared exactly, not within a tolerance, so a
    // formula that only comes close to 0.5 and 0.3 fails.
    EXPECT_EQ(config.onset_threshold, 0.5F);
    EXPECT_EQ(config.frame_threshold, 0.3F);
    EXPECT_EQ(config.min_note_frames, 6U);
    EXPECT_EQ(config.min_remaining_note_frames, 8U);
    EXPECT_EQ(config.min_pitch, 21);
    EXPECT_EQ(config.max_pitch, 108);
    EXPECT_FALSE(config.infer_onsets);
    EXPECT_FALSE(config.track_remaining);
    // 0.6 lies between the two switch points, 0.58 and 0.72, so only onset inference is on; 2.0
    // lies past both. Raising the sensitivity from 0.5 to 1.0 lowers the onset threshold from 0.5
    // to 0.37.
    EXPECT_TRUE(basic_pitch_config_for_sensitivity(0.6F).infer_onsets);
    EXPECT_FALSE(basic_pitch_config_for_sensitivity(0.6F).track_remaining);
    EXPECT_TRUE(basic_pitch_config_for_sensitivity(2.0F).track_remaining);
    EXPECT_FLOAT_EQ(basic_pitch_config_for_sensitivity(1.0F).onset_threshold, 0.37F);
}

TEST(BasicPitchSettings, SwitchesTurnOnExactlyAtTheirSensitivities) {
    // Each switch point is tried just below and exactly on its value: 0.58 already infers onsets
    // and 0.72 already tracks remaining energy, so both comparisons include the limit.
    const struct {
        float sensitivity;
        bool infer_onsets;
        bool track_remaining;
    } rows[] = {{0.5799F, false, false}, {0.58F, true, false}, {0.7199F, true, false}, {0.72F, true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sensitivity);
        const auto config = basic_pitch_config_for_sensitivity(row.sensitivity);
        EXPECT_EQ(config.infer_onsets, row.infer_onsets);
        EXPECT_EQ(config.track_remaining, row.track_remaining);
    }
    // NaN counts as the middle sensitivity: finite thresholds, no switches.
    const auto nan = basic_pitch_config_for_sensitivity(std::nanf(""));
    EXPECT_EQ(nan.onset_threshold, 0.5F);
    EXPECT_EQ(nan.frame_threshold, 0.3F);
    EXPECT_FALSE(nan.infer_onsets);
}

// The correction grows by one step every 172 frames, which makes the spacing uneven: frame 171 is
// 1985.3 ms, and frame 172 is 1996.9 - 10.3 = 1986.6 ms, so the two differ by 2 ms after rounding
// instead of the usual 11 or 12.
TEST(BasicPitchFrameTime, MillisecondsTable) {
    // Reference values: f x 256 / 22050 - floor(f / 172) x 0.010326076 s, in
    // ms, computed in 32-bit floats with numpy. Frames 1780 and 3104 are
    // where the same formula in 64-bit floats gives 20562 and 35852: the
    // note decoder and the attack refinement share these times.
    const struct { std::size_t frame; std::uint64_t ms; } rows[] = {
        {0, 0}, {1, 12}, {86, 998}, {171, 1985}, {172, 1987}, {344, 3973}, {1720, 19866}, {1780, 20563},
        {3104, 35851},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.frame);
        EXPECT_EQ(basic_pitch_frame_ms(row.frame), row.ms);
    }
}

TEST(BasicPitchDecoder, OnsetPassFindsNoteWithTimesStrengthAndVelocity) {
    Grid grid(60);
    grid.add_note(60, 10, 30, 0.8F);
    const auto notes = decode(grid, analysis_config());
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].label, "basic-pitch");
    EXPECT_FALSE(notes[0].extra.has_value());
    EXPECT_EQ(notes[0].pitch, 60);
    EXPECT_EQ(notes[0].start_ms, basic_pitch_frame_ms(10));
    EXPECT_EQ(notes[0].end_ms, basic_pitch_frame_ms(30));
    // The strength comes from the note matrix, 0.8, and not from the onset peak of 0.9. The
    // velocity below follows from the same value.
    EXPECT_FLOAT_EQ(notes[0].strength, 0.8F);
    EXPECT_EQ(notes[0].velocity, 102);  // round(0.8 x 127) = round(101.6)
}

TEST(BasicPitchDecoder, PeakAtSecondLastFrameNeedsZeroMinimum) {
    Grid grid(20);
    // Frame 18 is the last one that still has a successor to fall to. The note sounds for one
    // frame, which passes a minimum of 0 but not of 1: the length must exceed the minimum, not
    // just reach it.
    grid.set_onset(18, 64, 0.9F);
    grid.set_note(18, 64, 0.5F);
    auto config = analysis_config();
    for (const std::size_t minimum : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(minimum);
        config.min_note_frames = minimum;
        const auto notes = decode(grid, config);
        ASSERT_EQ(notes.size(), minimum == 0 ? 1U : 0U);
        if (!notes.empty()) {
            EXPECT_EQ(notes[0].start_ms, basic_pitch_frame_ms(18));
            // One frame is 12 ms: the note still lasts 30 ms.
            EXPECT_EQ(notes[0].end_ms, notes[0].start_ms + 30);
        }
    }
}

TEST(BasicPitchDecoder, PlateauIsNoPeak) {
    Grid grid(40);
    for (std::size_t f = 5; f < 25; ++f) {
        grid.set_note(f, 62, 0.8F);
    }
    grid.set_onset(5, 62, 0.9F);
    grid.set_onset(6, 62, 0.9F);
    EXPECT_TRUE(decode(grid, analysis_config()).empty());
    // Calling the picker itself shows that the peaks are missing, not that a later step dropped a
    // note. Frames 5 and 6 are equal, so neither stands above both its neighbours, although both
    // pass the threshold and the key sounds for 20 frames.
    const auto peaks = detail::pick_onset_peaks(grid.onset, {40, 0, 87, nullptr}, 0.5F);
    ASSERT_TRUE(peaks);
    EXPECT_TRUE(peaks->empty());
}

// A key struck as the recording begins peaks in the first kept frame (the
// frames before it are the model's lead-in, dropped with the padding): it is
// a note like any other, and it still needs the threshold and a falling
// second frame.
TEST(BasicPitchDecoder, AttackAtTheFirstFrameIsANote) {
    const struct {
        const char* name;
        float first;
        float second;
        std::size_t notes;
    } rows[] = {
        {"peak at frame 0", 0.93F, 0.91F, 1},
        {"still rising", 0.9F, 0.95F, 1},  // the peak is frame 1
        {"plateau", 0.9F, 0.9F, 0},
        {"below the threshold", 0.45F, 0.2F, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Grid grid(40);
        for (std::size_t f = 0; f < 20; ++f) {
            grid.set_note(f, 60, 0.8F);
        }
        grid.set_onset(0, 60, row.first);
        grid.set_onset(1, 60, row.second);
        const auto notes = decode(grid, analysis_config());
        ASSERT_EQ(notes.size(), row.notes);
        if (row.notes == 1) {
            EXPECT_EQ(notes[0].pitch, 60);
            // The start follows the larger of the two onset values: 0.93 before 0.91 gives frame
            // 0, and 0.9 before 0.95 gives frame 1, which is 12 ms.
            EXPECT_EQ(notes[0].start_ms, basic_pitch_frame_ms(row.first > row.second ? 0 : 1));
        }
    }
}

TEST(BasicPitchDecoder, PeaksAreOrderedLatestFrameAndHighestColumnFirst) {
    Grid grid(30);
    grid.set_onset(5, 40, 0.9F);
    grid.set_onset(5, 70, 0.9F);
    grid.set_onset(9, 30, 0.9F);
    const auto peaks = detail::pick_onset_peaks(grid.onset, {30, 0, 87, nullptr}, 0.5F);
    ASSERT_TRUE(peaks);
    // Each pair is frame and column, and the column is the pitch less 21: pitch 30 at frame 9 is
    // {9, 9}, while pitches 70 and 40 at frame 5 are {5, 49} and {5, 19}.
    EXPECT_EQ(*peaks, (std::vector<detail::OnsetPeak>{{9, 9}, {5, 49}, {5, 19}}));
}

TEST(BasicPitchDecoder, PitchRange) {
    Grid grid(40);
    grid.add_note(21, 2, 20);
    grid.add_note(60, 2, 20);
    grid.add_note(62, 2, 20);
    grid.add_note(108, 2, 20);
    // Both limits are inclusive, and the range is cut to the 88 keys: 0..127 finds the lowest and
    // highest key, while 0..20 and 109..127 find nothing. A reversed range such as 61..60 is
    // empty, not an error.
    const struct { std::uint8_t lo, hi; std::vector<std::uint8_t> pitches; } rows[] = {
        {0, 127, {21, 60, 62, 108}},
        {60, 60, {60}},
        {61, 62, {62}},
        {61, 60, {}},
        {0, 20, {}},
        {109, 127, {}},
    };
    for (const auto& row : rows) {
        // Streamed as int because a std::uint8_t would print as a character.
        SCOPED_TRACE(testing::Message() << int(row.lo) << ".." << int(row.hi));
        auto config = analysis_config();
        config.min_pitch = row.lo;
        config.max_pitch = row.hi;
        std::vector<std::uint8_t> pitches;
        for (const auto& note : decode(grid, config)) {
            pitches.push_back(note.pitch);
        }
        EXPECT_EQ(pitches, row.pitches);
    }
}

TEST(BasicPitchDecoder, NotesAreSortedStablyByStartAndPitch) {
    Grid grid(80);
    grid.add_note(72, 30, 50);
    grid.add_note(60, 30, 50);
    grid.add_note(64, 5, 20);
    // Peaks are tracked latest first and highest column first, so the notes
    // are found as 72, 60, 64 and must come back sorted.
    const auto notes = decode(grid, analysis_config());
    ASSERT_EQ(notes.size(), 3U);
    EXPECT_EQ(notes[0].pitch, 64);
    EXPECT_EQ(notes[1].pitch, 60);
    EXPECT_EQ(notes[2].pitch, 72);
    // The equal start is what makes pitch decide the order of 60 and 72; with different starts the
    // check above would say nothing about the second sort key.
    EXPECT_EQ(notes[1].start_ms, notes[2].start_ms);
}

TEST(BasicPitchDecoder, InferredOnsetsOnlyFromRises) {
    Grid falling(30);
    for (std::size_t f = 0; f < 30; ++f) {
        // The level only drops, from 1.0 to 0.13, so there is nothing to infer and the onsets must
        // come back unchanged. That holds for frame 0 too: starting at full level does not count
        // as a rise.
        falling.set_note(f, 60, 1.0F - static_cast<float>(f) * 0.03F);
        falling.set_onset(f, 61, 0.01F * static_cast<float>(f % 3));
    }
    const detail::DecodeGrid grid{30, 0, 87, nullptr};
    const auto onsets = detail::infer_onsets(falling.note, falling.onset, grid, true);
    ASSERT_TRUE(onsets);
    EXPECT_EQ(*onsets, falling.onset);

    // A rise without any onset evidence becomes an onset peak scaled to the
    // largest onset value.
    Grid rising(30);
    for (std::size_t f = 10; f < 25; ++f) {
        rising.set_note(f, 60, 0.8F);
    }
    rising.set_onset(3, 80, 0.6F);
    const auto inferred = detail::infer_onsets(rising.note, rising.onset, grid, true);
    ASSERT_TRUE(inferred);
    // The rise from 0 to 0.8 at frame 10 is the largest in the matrix, so it is scaled to the
    // largest onset value, the 0.6 set at pitch 80. Column 39 is pitch 60.
    EXPECT_FLOAT_EQ((*inferred)[10 * K + 39], 0.6F);
    auto config = analysis_config();
    // Without inference the only peak is the one at pitch 80, where nothing sounds, so no note
    // results. With it, the inferred 0.6 at pitch 60 passes the 0.5 threshold.
    EXPECT_TRUE(decode(rising, config).empty());
    config.infer_onsets = true;
    config.onset_threshold = 0.5F;
    const auto notes = decode(rising, config);
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].pitch, 60);
}

TEST(BasicPitchDecoder, SecondPassAddsNothingAtOrBelowThreshold) {
    Grid grid(60);
    for (std::size_t f = 0; f < 60; ++f) {
        // Every frame equals the frame threshold of 0.3, and the onset matrix is empty, so a note
        // could only come from the second pass, which needs a level strictly above the threshold.
        grid.set_note(f, 50, 0.3F);
    }
    auto config = analysis_config();
    config.track_remaining = true;
    EXPECT_TRUE(decode(grid, config).empty());
}

TEST(BasicPitchDecoder, SecondPassFollowsBothDirectionsAndClearsNeighbours) {
    Grid grid(80);
    for (std::size_t f = 20; f < 50; ++f) {
        // The loudest frame lies in the middle and there is no onset, so reaching frame 20 takes a
        // walk backwards from 35. Pitch 61, at 0.5, is above the frame threshold and would become
        // a second note if it were left in place.
        grid.set_note(f, 60, f == 35 ? 0.9F : 0.6F);
        grid.set_note(f, 61, 0.5F);  // a neighbour, cleared with the note
    }
    auto config = analysis_config();
    config.track_remaining = true;
    const auto notes = decode(grid, config);
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].pitch, 60);
    EXPECT_EQ(notes[0].start_ms, basic_pitch_frame_ms(20));
    // The forward walk stops 11 silent frames past frame 49 and ends the
    // note one frame before the last sounding one.
    EXPECT_EQ(notes[0].end_ms, basic_pitch_frame_ms(49));
}

TEST(BasicPitchDecoder, SecondPassEndsWithThresholdBelowZero) {
    Grid grid(30);
    for (std::size_t f = 5; f < 25; ++f) {
        grid.set_note(f, 60, 0.7F);
    }
    auto config = analysis_config();
    config.track_remaining = true;
    // Silent cells hold 0, which is above -0.5, so a pass that waited for every cell to sink to
    // the threshold would never finish. Returning at all is the main thing tested.
    config.frame_threshold = -0.5F;
    const auto notes = decode(grid, config);
    EXPECT_FALSE(notes.empty());
}

TEST(BasicPitchDecoder, UnusableInputGivesNoNotes) {
    // Two empty vectors are valid activations with no frames; the decoder answers with an empty
    // list, not with an error.
    const auto empty = *Activations::create({}, {});
    auto notes = decode_basic_pitch(empty, analysis_config(), nullptr);
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->empty());
}

TEST(BasicPitchDecoder, CancelledTokenIsReported) {
    // Longer than 256 frames so that the loops of the detail functions called below reach their
    // poll of the token.
    Grid grid(600);
    grid.add_note(60, 10, 30);
    onnx_core::CancelToken token;
    token.cancel();
    auto notes = decode_basic_pitch(grid.activations(), analysis_config(), &token);
    ASSERT_FALSE(notes);
    EXPECT_EQ(to_string(notes.error()), "operation cancelled");
    // Cancellation in a frame loop: the grid's poll at frame 256.
    const detail::DecodeGrid polled{600, 0, 87, &token};
    EXPECT_FALSE(detail::pick_onset_peaks(grid.onset, polled, 0.5F));
    EXPECT_FALSE(detail::infer_onsets(grid.note, grid.onset, polled, true));
}

TEST(BasicPitchDecoder, VelocityRoundsHalfAwayAndMayBeZero) {
    std::vector<TranscribedNote> notes;
    // The third argument is a matrix column, not a pitch: 0 becomes pitch 21 and 87 becomes 108.
    // Each call appends to the list, and a strength of 0 still adds a note, with velocity 0,
    // instead of being dropped.
    detail::push_basic_pitch_note(0, 5, 0, 0.0F, notes);
    detail::push_basic_pitch_note(0, 5, 87, 1.0F, notes);
    detail::push_basic_pitch_note(0, 5, 10, 0.5F, notes);  // 63.5 -> 64
    ASSERT_EQ(notes.size(), 3U);
    EXPECT_EQ(notes[0].velocity, 0);
    EXPECT_EQ(notes[0].pitch, 21);
    EXPECT_EQ(notes[1].velocity, 127);
    EXPECT_EQ(notes[1].pitch, 108);
    EXPECT_EQ(notes[2].velocity, 64);
}

}  // namespace
}  // namespace pitch_core
