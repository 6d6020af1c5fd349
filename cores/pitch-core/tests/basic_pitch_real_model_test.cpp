// The converted Basic Pitch model (scripts/setup) against the numpy
// evaluation of the original TensorFlow.js graph, and transcription of piano
// audio rendered at test time with FluidSynth from MIDI notes written here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "codec_core/audio_decode.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "pitch_core/basic_pitch_decoder.hpp"
#include "pitch_core/basic_pitch_inference.hpp"
#include "pitch_core/basic_pitch_model.hpp"
#include "pitch_core/basic_pitch_settings.hpp"

namespace pitch_core {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = LORVANE_SOURCE_DIR;

// mkdtemp writes the unique suffix over the six X characters in place, so it needs the writable
// buffer of a string, and the same string is then the path to return.
fs::path scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "bp-real-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
}

// ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper: the
// calling test goes on with whatever the script left behind.
void run_python(const std::string& script, const std::string& args) {
    const std::string command = "/usr/bin/python3 " + (source_dir / script).string() + " " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Reads a headerless file of floats in the byte order of the host. An unreadable file records a
// failure and gives an empty vector, so callers check the size. Bytes past the last whole float
// are dropped: 10 bytes give 2 values.
std::vector<float> read_floats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The fields stand in the order in which a line of a .notes file is read: start, end, pitch.
struct RenderedNote { std::uint64_t start_ms, end_ms; int pitch; };

class RealBasicPitch : public ::testing::Test {
public:
    using Note = RenderedNote;

protected:
    // Runs once for the suite, since the tests share one loaded session and one scratch directory.
    // Each step needs the one before it, and a failed assertion leaves the pointers not yet set at
    // null.
    static void SetUpTestSuite() {
        const auto status = locate_basic_pitch_model({{source_dir / "cores/pitch-core"}, std::nullopt});
        ASSERT_TRUE(status.ready) << "run scripts/setup to convert the Basic Pitch model";
        const auto runtime_path = source_dir / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0";
        auto runtime = onnx_core::identify_runtime_library(runtime_path);
        ASSERT_TRUE(runtime) << to_string(runtime.error());
        auto session = load_basic_pitch_model(*status.path, *runtime);
        ASSERT_TRUE(session) << to_string(session.error());
        session_ = new onnx_core::Session(std::move(*session));
        dir_ = new fs::path(scratch_dir());
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
        // Setup may have stopped at an assertion before the directory was made. Deleting a null
        // pointer does nothing, but dereferencing one to remove the directory would be undefined.
        if (dir_ != nullptr) {
            fs::remove_all(*dir_);
        }
        delete dir_;
        dir_ = nullptr;
    }

    // Renders a piece of render_piano.py and transcribes it.
    static std::pair<std::vector<Note>, Activations> render_and_run(const std::string& piece) {
        // The script has to leave two files in the scratch directory, named after the piece: the
        // .notes list read first and the .wav decoded after it.
        run_python("tools/basic-pitch/render_piano.py", dir_->string() + " " + piece);
        std::vector<Note> reference;
        std::ifstream notes(*dir_ / (piece + ".notes"));
        Note note{};
        // The loop ends at the first extraction that fails, at the end of the file or at a
        // malformed line, so a note counts only when all three numbers were read.
        while (notes >> note.start_ms >> note.end_ms >> note.pitch) {
            reference.push_back(note);
        }
        auto audio = codec_core::decode_audio_path_unlimited(*dir_ / (piece + ".wav"));
        EXPECT_TRUE(audio);
        onnx_core::CancelToken token;
        auto activations = run_basic_pitch(*session_, *audio, token, {});
        EXPECT_TRUE(activations) << to_string(activations.error());
        return {reference, std::move(*activations)};
    }

    static onnx_core::Session* session_;
    static fs::path* dir_;
};

onnx_core::Session* RealBasicPitch::session_ = nullptr;
fs::path* RealBasicPitch::dir_ = nullptr;

TEST_F(RealBasicPitch, ConvertedModelMatchesTheGraphEvaluatedWithNumpy) {
    const fs::path out = *dir_ / "reference";
    run_python("tools/basic-pitch/reference.py", (source_dir / "third-party/basic-pitch/model").string() + " " +
                                                     out.string());
    const auto input = read_floats(out / "input.f32");
    // The count has to match the {1, 43844, 1} shape given to the tensor below. At 256 samples a
    // frame this is 171.3 frames, which fits the 172 rows expected of each output.
    ASSERT_EQ(input.size(), 43844U);
    const std::array<onnx_core::TensorInput, 1> inputs = {
        onnx_core::TensorInput::of<float>("serving_default_input_2:0", input, {1, 43844, 1})};
    // Ties each output of the converted model to the file with the reference values for it. The
    // first has 264 columns, three for each of the 88 keys; the other two have one a key.
    const struct { const char* output; const char* reference; std::int64_t columns; } rows[] = {
        {"StatefulPartitionedCall:0", "Identity.f32", 264},
        {"StatefulPartitionedCall:1", "Identity_1.f32", 88},
        {"StatefulPartitionedCall:2", "Identity_2.f32", 88},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.output);
        const std::array<std::string, 1> names = {row.output};
        // Asks for one output at a time, so the single result is at index 0 and a failure is
        // reported under the name of its output.
        auto outputs = session_->run(inputs, names);
        ASSERT_TRUE(outputs) << to_string(outputs.error());
        const auto& tensor = (*outputs)[0];
        EXPECT_EQ(tensor.shape(), (std::vector<std::int64_t>{1, 172, row.columns}));
        const auto want = read_floats(out / row.reference);
        const auto got = tensor.values<float>();
        // Has to be fatal, because the loop below indexes both arrays by the size of the first.
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0;
        double spread = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Keeps the largest absolute difference, taken in double so that the subtraction adds
            // no float rounding of its own.
            worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
            spread = std::max(spread, static_cast<double>(want[i]));
        }
        EXPECT_LT(worst, 2e-4);
        EXPECT_GT(spread, 0.5);  // the fixed input really drives the outputs
    }
}

// The package names its outputs Identity_1 and Identity_2 only; the graph
// computes Identity_1 in the "note" layer and Identity_2 in the "onset"
// layer. Behaviour agrees: on one held piano key the note activation lasts
// while the key sounds and the onset activation is a short peak at its start.
TEST_F(RealBasicPitch, NoteOutputLastsAndOnsetOutputPeaksAtTheStart) {
    const auto [reference, activations] = render_and_run("long_note");
    ASSERT_EQ(reference.size(), 1U);
    // Column 0 is MIDI pitch 21, the lowest piano key, so pitch 60 is in column 39. The
    // activations are stored frame after frame with 88 values each, hence f * 88 + column.
    const std::size_t column = static_cast<std::size_t>(reference[0].pitch - 21);
    std::size_t note_frames = 0;
    std::size_t onset_frames = 0;
    std::size_t onset_peak = 0;
    for (std::size_t f = 0; f < activations.frames(); ++f) {
        note_frames += activations.note()[f * 88 + column] > 0.5F ? 1 : 0;
        onset_frames += activations.onset()[f * 88 + column] > 0.5F ? 1 : 0;
        // The strict comparison keeps the earliest of equal peaks. The search starts from frame 0,
        // so a column without any rise reports frame 0.
        if (activations.onset()[f * 88 + column] > activations.onset()[onset_peak * 88 + column]) {
            onset_peak = f;
        }
    }
    std::printf("long note: %zu note frames and %zu onset frames above 0.5, onset peak at %llu ms\n", note_frames,
                onset_frames, static_cast<unsigned long long>(basic_pitch_frame_ms(onset_peak)));
    EXPECT_GT(note_frames, 100U);  // the key is held 2 s = 172 frames
    EXPECT_GE(onset_frames, 1U);
    EXPECT_LT(onset_frames, 10U);
    // The note is expected to begin at 500 ms in this piece; 50 ms either way is about four frames
    // of 11.6 ms.
    EXPECT_NEAR(static_cast<double>(basic_pitch_frame_ms(onset_peak)), 500.0, 50.0);
}

// A key struck as the recording begins. The run puts 3,840 zeros (15
// frames) ahead of the audio and drops the first 15 frames of each window,
// so the attack's onset peak falls on the first kept frame: the numpy graph
// evaluation of the take's first window agrees with our activations there,
// and the decoder keeps the note.
TEST_F(RealBasicPitch, NoteStruckAtTheStartIsTranscribed) {
    // Only the first piece is compared with the numpy evaluation as well; the other two check just
    // that the decoder finds the opening note.
    const struct { const char* piece; bool against_reference; } rows[] = {
        {"scale_100", true}, {"arpeggios", false}, {"waltz", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.piece);
        const auto [reference, activations] = render_and_run(row.piece);
        ASSERT_FALSE(reference.empty());
        // A first note that began later would not exercise the start of the recording, so the
        // piece itself is checked before the transcription.
        ASSERT_EQ(reference[0].start_ms, 0U);
        const std::size_t column = static_cast<std::size_t>(reference[0].pitch - 21);
        const auto onset = [&](std::size_t frame) { return activations.onset()[frame * 88 + column]; };
        std::printf("%s: onset of pitch %d in the first frames %.3f %.3f %.3f\n", row.piece, reference[0].pitch,
                    onset(0), onset(1), onset(2));
        if (row.against_reference) {
            const fs::path out = *dir_ / (std::string(row.piece) + "-reference");
            const fs::path take = *dir_ / (std::string(row.piece) + ".wav");
            // The third argument makes the script evaluate this take in place of the fixed input
            // used by the model comparison above.
            run_python("tools/basic-pitch/reference.py",
                       (source_dir / "third-party/basic-pitch/model").string() + " " + out.string() + " " + take.string());
            const auto window = read_floats(out / "Identity_2.f32");
            ASSERT_EQ(window.size(), 172U * 88U);
            const auto reference_onset = [&](std::size_t frame) { return window[frame * 88 + column]; };
            // Frame f of the run is frame f + 15 of the window. The 142 frames cover window frames
            // 15 to 156, which leaves out 15 of the 172 at either end.
            for (std::size_t f = 0; f < 142; ++f) {
                EXPECT_NEAR(onset(f), reference_onset(f + 15), 2e-4) << "frame " << f;
            }
            // The peak: above the last lead-in frame and the second kept one.
            EXPECT_GT(reference_onset(15), reference_onset(14));
            EXPECT_GT(reference_onset(15), reference_onset(16));
            EXPECT_GE(reference_onset(15), 0.5F);
        }
        auto notes = decode_basic_pitch(activations, basic_pitch_config_for_sensitivity(0.5F), nullptr);
        ASSERT_TRUE(notes);
        // The decoded start may be up to 30 ms late, less than three frames.
        const bool found = std::any_of(notes->begin(), notes->end(), [&](const TranscribedNote& n) {
            return n.pitch == reference[0].pitch && n.start_ms <= 30;
        });
        EXPECT_TRUE(found) << "no note of pitch " << reference[0].pitch << " at the start";
    }
}

// Onset F1 with a 50 ms tolerance and exact pitch; each note is matched
// once, closest onset first.
double onset_f1(const std::vector<TranscribedNote>& found, const std::vector<RealBasicPitch::Note>& reference) {
    std::vector<bool> used(found.size(), false);
    std::size_t matched = 0;
    for (const auto& want : reference) {
        // The size of the list is no valid index and stands for no match yet. Starting the gap at
        // 51 with a strict comparison accepts a gap of 50 ms and refuses 51.
        std::size_t best = found.size();
        std::int64_t best_gap = 51;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Both times become signed before the subtraction, since a note found earlier than the
            // rendered one would wrap around in unsigned arithmetic.
            const std::int64_t gap =
                std::abs(static_cast<std::int64_t>(found[i].start_ms) - static_cast<std::int64_t>(want.start_ms));
            // Rendered notes choose in list order, so an earlier one may take a found note that
            // lies closer to a later one. Of equal gaps the first found note wins.
            if (!used[i] && found[i].pitch == want.pitch && gap < best_gap) {
                best = i;
                best_gap = gap;
            }
        }
        if (best < found.size()) {
            used[best] = true;
            ++matched;
        }
    }
    // Also covers an empty list on either side, so none of the divisions below has a zero divisor.
    if (matched == 0) {
        return 0.0;
    }
    const double precision = static_cast<double>(matched) / static_cast<double>(found.size());
    const double recall = static_cast<double>(matched) / static_cast<double>(reference.size());
    // With 8 matches among 9 found and 10 rendered notes, precision is 0.889, recall 0.8 and the
    // result 0.842. Extra notes lower it just as missed ones do.
    return 2.0 * precision * recall / (precision + recall);
}

TEST_F(RealBasicPitch, TranscribesRenderedPiano) {
    // The pieces with simultaneous notes have a lower limit than the single line of the scale.
    const struct { const char* piece; double min_f1; } rows[] = {
        {"scale", 0.9}, {"triads", 0.8}, {"two_hands", 0.8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.piece);
        const auto [reference, activations] = render_and_run(row.piece);
        auto notes = decode_basic_pitch(activations, basic_pitch_config_for_sensitivity(0.5F), nullptr);
        ASSERT_TRUE(notes);
        const double f1 = onset_f1(*notes, reference);
        std::printf("%s: %zu notes found, %zu rendered, onset F1 %.3f\n", row.piece, notes->size(), reference.size(),
                    f1);
        EXPECT_GE(f1, row.min_f1);
        // F1 tolerates a few wrong notes, but even those have to lie between the lowest and
        // highest rendered pitch, so a stray octave outside the played range fails.
        const auto [lo, hi] = std::minmax_element(reference.begin(), reference.end(),
                                                  [](const auto& a, const auto& b) { return a.pitch < b.pitch; });
        for (const auto& note : *notes) {
            EXPECT_GE(note.pitch, lo->pitch);
            EXPECT_LE(note.pitch, hi->pitch);
        }
    }
}

}  // namespace
}  // namespace pitch_core
