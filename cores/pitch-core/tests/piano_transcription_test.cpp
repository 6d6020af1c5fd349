#include "pitch_core/piano_transcription.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lvmp_pack/pack_model.hpp"
#include "piano_model_support.hpp"
#include "piano_transcription_run.hpp"

namespace pitch_core {
namespace {

using testing::mono_16k;
using testing::shipped_runtime;

// The tiny model reads output (g, b) of every output off sample 160 g + b of
// the recording (g the global 10 ms frame), in whichever segment g falls.
// A note on key b at frame g: 0.9 there, 0.5 on the next `hold` frames, so
// the onset peaks once, no offset peak appears and the note ends when the
// value drops back to 0.
void place_note(std::vector<float>& samples, std::size_t g, std::size_t b, std::size_t hold = 5) {
    samples.at(160 * g + b) = 0.9F;
    for (std::size_t i = 1; i <= hold; ++i) {
        if (160 * (g + i) + b < samples.size()) {
            samples[160 * (g + i) + b] = 0.5F;
        }
    }
}

struct Outcome {
    std::expected<std::vector<TranscribedNote>, TranscriptionError> result;
    std::vector<float> progress;
};

Outcome transcribe(const pcm_core::AudioBuffer& audio, float threshold = 0.3F,
               const onnx_core::CancelToken& token = onnx_core::CancelToken()) {
    Outcome run{std::vector<TranscribedNote>{}, {}};
    run.result = run_piano_transcription(audio, shipped_runtime(), token,
                                         [&](float fraction) { run.progress.push_back(fraction); }, threshold);
    return run;
}

std::string outcome_error_text(const Outcome& run) { return run.result ? "no error" : to_string(run.result.error()); }

TEST(PianoTranscription, ThresholdIsCheckedBeforeAnyAudioWork) {
    // A rate of 0 would fail in the resampler: the threshold comes first.
    const pcm_core::AudioBuffer unplayable{pcm_core::PcmLayout::mono(), std::vector<float>(10, 0.0F), 0, false};
    for (const float threshold : {std::nextafter(1.0F, 2.0F), -0.1F, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(threshold);
        EXPECT_EQ(outcome_error_text(transcribe(unplayable, threshold)), "analysis failed: invalid piano onset threshold");
    }
    for (const float threshold : {0.0F, 1.0F}) {
        SCOPED_TRACE(threshold);
        EXPECT_EQ(outcome_error_text(transcribe(unplayable, threshold)), "unsupported sample rate: 0");
    }
}

TEST(PianoTranscription, EmptyRecordingGivesNoNotesWithoutBindingTheRuntime) {
    const auto run = run_piano_transcription(mono_16k({}), testing::absent_runtime(), onnx_core::CancelToken(),
                                             nullptr, 0.5F);
    ASSERT_TRUE(run.has_value()) << to_string(run.error());
    EXPECT_TRUE(run->empty());
}

TEST(PianoTranscription, TwoSegmentsDecodeEveryFrameOnce) {
    // 200,000 samples (12.5 s): segment 0 decodes global frames 0..749,
    // segment 1 (frames 500..1500) its frames 250..749, global 750..1249.
    std::vector<float> samples(200000, 0.0F);
    place_note(samples, 0, 3);      // frame 0: the peak's shift (-5 ms) is held at 0
    place_note(samples, 700, 10);
    place_note(samples, 747, 20);   // crosses from segment 0 into segment 1
    place_note(samples, 750, 30);   // first frame of segment 1's share
    place_note(samples, 1240, 40);
    place_note(samples, 1247, 50);  // still sounding at the end: ends at 12,500 ms
    const Outcome run = transcribe(mono_16k(samples));
    ASSERT_TRUE(run.result.has_value()) << outcome_error_text(run);
    EXPECT_EQ(run.progress, (std::vector<float>{0.6F, 1.0F}));
    struct Expected {
        std::uint64_t start, end;
        std::uint8_t pitch;
    };
    // 0.9 between 0 and 0.5 puts the top 0.5 / 1.8 of a frame late: 3 ms.
    const std::vector<Expected> expected = {{0, 60, 24},       {7003, 7060, 31},   {7473, 7530, 41},
                                            {7503, 7560, 51},  {12403, 12460, 61}, {12473, 12500, 71}};
    ASSERT_EQ(run.result->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const TranscribedNote& note = (*run.result)[i];
        EXPECT_EQ(note.start_ms, expected[i].start);
        EXPECT_EQ(note.end_ms, expected[i].end);
        EXPECT_EQ(note.pitch, expected[i].pitch);
        EXPECT_EQ(note.velocity, 115);  // 0.9 x 128 = 115.2
        EXPECT_FLOAT_EQ(note.strength, 0.9F);
    }
}

TEST(PianoTranscription, LastSegmentDecodesUpToTheEndOfTheAudio) {
    struct Row {
        std::size_t samples;
        std::vector<float> progress;
    };
    // 160,001 samples: the second segment holds 80,001 samples and decodes
    // its frames 250..500, so the last report is (501 + 500) / 1001.
    const std::vector<Row> rows = {{160001, {750.0F / 1001.0F, 1.0F}},
                                   {160000, {1.0F}},
                                   {1, {1.0F}},
                                   {240001, {750.0F / 1501.0F, 1250.0F / 1501.0F, 1.0F}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.samples);
        std::vector<float> samples(row.samples, 0.0F);
        if (row.samples == 160001) {
            place_note(samples, 995, 0);  // frame 1000 (sample 160,000) holds it: no release before the end
        }
        const Outcome run = transcribe(mono_16k(samples));
        ASSERT_TRUE(run.result.has_value()) << outcome_error_text(run);
        EXPECT_EQ(run.progress, row.progress);
        if (row.samples == 160001) {
            ASSERT_EQ(run.result->size(), 1U);
            EXPECT_EQ((*run.result)[0].start_ms, 9953U);
            EXPECT_EQ((*run.result)[0].end_ms, 10000U);
        }
    }
}

TEST(PianoTranscription, StereoAudioAtAnotherRateIsPreparedFirst) {
    // Silence of 1 s at 44.1 kHz stereo: a single segment, no notes.
    const pcm_core::AudioBuffer stereo{pcm_core::PcmLayout::stereo(), std::vector<float>(88200, 0.0F), 44100, false};
    const Outcome run = transcribe(stereo);
    ASSERT_TRUE(run.result.has_value()) << outcome_error_text(run);
    EXPECT_TRUE(run.result->empty());
    EXPECT_EQ(run.progress, (std::vector<float>{1.0F}));
}

TEST(PianoTranscription, CancellationDropsTheNotes) {
    std::vector<float> samples(400000, 0.0F);
    place_note(samples, 10, 10);
    {
        onnx_core::CancelToken token;
        token.cancel();
        EXPECT_EQ(outcome_error_text(transcribe(mono_16k(samples), 0.3F, token)), "operation cancelled");
    }
    onnx_core::CancelToken token;
    int reports = 0;
    const auto run = run_piano_transcription(
        mono_16k(samples), shipped_runtime(), token,
        [&](float) {
            ++reports;
            token.cancel();
        },
        0.3F);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(to_string(run.error()), "operation cancelled");
    EXPECT_EQ(reports, 1);
}

TEST(PianoTranscription, ModelFailures) {
    const auto pack = [](std::string_view name) {
        auto packed = lvmp_pack::pack_model(testing::read_test_model(name));
        EXPECT_TRUE(packed.has_value());
        return packed.value_or(std::vector<std::byte>{});
    };
    const std::vector<std::byte> plain = testing::read_test_model("piano_tiny.onnx");
    struct Row {
        const char* name;
        std::vector<std::byte> container;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"no model in this build", {}, "backend unavailable: piano transcription model is not part of this build"},
        {"a plain model is no container", plain,
         "backend unavailable: model runtime unavailable: invalid packed-model header"},
        {"missing output", pack("piano_no_velocity.onnx"), "analysis failed: missing piano output velocity_output"},
        {"misshapen output", pack("piano_short_frame.onnx"),
         "analysis failed: invalid piano output frame_output shape [1, 1000, 88]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto run = run_piano_transcription_with(row.container, mono_16k(std::vector<float>(1000, 0.0F)),
                                                      shipped_runtime(), onnx_core::CancelToken(), nullptr, 0.5F);
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(to_string(run.error()), row.text);
    }
    // The missing model is told apart from every other failure by its
    // variant and payload.
    const auto missing = run_piano_transcription_with({}, mono_16k({0.5F}), shipped_runtime(),
                                                      onnx_core::CancelToken(), nullptr, 0.5F);
    ASSERT_FALSE(missing.has_value());
    ASSERT_TRUE(missing.error().is<TranscriptionError::BackendUnavailable>());
    EXPECT_EQ(missing.error().as<TranscriptionError::BackendUnavailable>().message, piano_model_missing_text);
}

}  // namespace
}  // namespace pitch_core
