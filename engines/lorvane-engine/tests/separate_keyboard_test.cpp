/*
 * Tests the step that splits a recording into a keyboard track and a backing track, with a fake
 * model in place of the real one. A fixture test puts its lambda into the fake services first,
 * then runs the step, and then looks at the tracks, the error, the progress readings or the
 * temporary directory. The stem the lambda returns becomes the keyboard track, and the original
 * minus that stem becomes the backing. Two tests work without the fixture: one calls the cleanup
 * of old scratch directories, the other the chunked subtraction with its gate.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis_test_support.hpp"
#include "fake_model_services.hpp"
#include "lorvane_engine/service/analysis/run_analysis.hpp"
#include "lorvane_engine/service/jobs/job_progress.hpp"
#include "infra/files/scratch_directory.hpp"
#include "service/analysis/backing_subtraction.hpp"

namespace lorvane_engine {
namespace {

using testing::FakeModelServices;

using StemOutcome = std::expected<pcm_core::AudioBuffer, std::string>;

constexpr std::uint32_t stem_rate = 44100;
// NaN is unequal to itself, so a check on a stem that holds it has to go through std::isnan
// instead of comparing values.
const float nan_sample = std::numeric_limits<float>::quiet_NaN();

class SeparateKeyboard : public ::testing::Test {
protected:
    // Uses the fixture's one token and progress. The scratch directory test calls
    // separate_keyboard itself, because one of its rows cancels the token and the next row must
    // start with a fresh one.
    std::expected<SeparatedTracks, std::string> separate(const pcm_core::AudioBuffer& original) {
        return separate_keyboard(models, build_track_buffer(original), RuntimeLibraryIdentity{}, cancel, progress);
    }

    // Scratch directories are expected directly under this scope's path. As the first member it is
    // made before the others and destroyed after them.
    test::TemporaryDirScope temp;
    FakeModelServices models;
    CancelToken cancel;
    JobProgress progress;
};

// What the scratch directory looked like while the model ran.
struct ScratchSeen {
    // The path is copied out of the model's lambda because the directory should be gone by the
    // time the checks run. The defaults below make those checks fail if the model was not called.
    std::filesystem::path path;
    bool directory = false;
    std::filesystem::perms perms = std::filesystem::perms::none;
};

// The model runs in all four rows, the failing ones too, so each has a scratch directory to
// remove. In the last row the model succeeds and the failure comes from the original's rate of 0.
TEST_F(SeparateKeyboard, RunsTheModelInAPrivateScratchDirectoryRemovedOnEveryOutcome) {
    struct Row {
        const char* name;
        std::uint32_t original_rate;
        bool fail_model;
        bool cancel_in_model;
        // Empty when the row expects success, otherwise the exact error text.
        std::optional<std::string> error;
    };
    const Row rows[] = {
        {"success", stem_rate, false, false, std::nullopt},
        {"model error", stem_rate, true, false, "model integrity check failed, expected a, actual b"},
        {"cancelled before the subtraction", stem_rate, false, true, "Operation cancelled."},
        {"original that cannot be resampled", 0, false, false, "unsupported sample rate: 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CancelToken token;
        ScratchSeen seen;
        models.separate = [&](const pcm_core::AudioBuffer&, const std::filesystem::path& scratch,
                              const demix_core::SeparationRequest&) -> StemOutcome {
            seen.path = scratch;
            seen.directory = std::filesystem::is_directory(scratch);
            seen.perms = std::filesystem::status(scratch).permissions();
            // Leaves a file behind, so removing the directory must also remove its contents. The
            // temporary stream is closed at the end of this statement, before the model returns.
            std::ofstream(scratch / "piano.wav") << "stem";  // the stem files live here
            // The model still returns a good stem after cancelling, so the expected error has to
            // come from a check of the token made after the model, not from the model itself.
            if (row.cancel_in_model) {
                token.cancel();
            }
            if (row.fail_model) {
                return std::unexpected(std::string("model integrity check failed, expected a, actual b"));
            }
            return test::stereo_buffer(std::vector<float>(64, 0.25F), stem_rate);
        };
        const auto original = test::stereo_buffer(std::vector<float>(64, 0.5F), row.original_rate);
        const auto result = separate_keyboard(models, build_track_buffer(original), RuntimeLibraryIdentity{}, token,
                                              progress);

        if (row.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *row.error);
        } else {
            EXPECT_TRUE(result.has_value());
        }
        EXPECT_TRUE(seen.directory);
        EXPECT_EQ(seen.path.parent_path(), temp.path());
        const std::string name = seen.path.filename().string();
        // Ten characters are the four of .tmp and six more, the same form as .tmpKILLED in the
        // test below.
        EXPECT_EQ(name.size(), 10U) << name;
        EXPECT_TRUE(name.starts_with(".tmp")) << name;
        // An exact comparison: a single permission bit for the group or for others fails it, as
        // does one missing for the owner.
        EXPECT_EQ(seen.perms, std::filesystem::perms::owner_all);
        EXPECT_TRUE(temp.entries().empty());
    }
}

// A killed run leaves its scratch directory (the copy of a recording, the
// stems). The next run's first scratch directory removes those of earlier
// runs that nothing holds; a live one (its marker locked), a young one, one
// without the marker (not ours) and other names stay.
TEST(ScratchDirectories, StaleOnesOfKilledRunsAreRemovedAndNoOthers) {
    test::TemporaryDirScope temp;
    // Makes a directory with a file in it and, if asked, a marker whose access and modification
    // times lie age_seconds in the past. The marker is closed before its times are set, so that no
    // later write can bring them back to now.
    const auto make = [&](const char* name, bool marker, int age_seconds) {
        const std::filesystem::path dir = temp.path() / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "original.wav") << "a copy of the recording";
        if (marker) {
            std::ofstream(dir / ScratchDirectory::marker_name).close();
            const timespec when{std::time(nullptr) - age_seconds, 0};
            const timespec times[2] = {when, when};
            EXPECT_EQ(::utimensat(AT_FDCWD, (dir / ScratchDirectory::marker_name).c_str(), times, 0), 0);
        }
    };
    // Just this one has the name, the marker and the age together. Each of the next three lacks
    // one of them: the age, the marker, then the name.
    make(".tmpKILLED", true, 3600);
    make(".tmpYOUNG1", true, 0);
    make(".tmpOTHERS", false, 3600);
    make("lorvane-x1", true, 3600);
    EXPECT_EQ(ScratchDirectory::remove_stale(temp.path()), 1U);
    // Declared after temp, so it is destroyed first, while the directory around it still exists.
    auto live = ScratchDirectory::create();
    ASSERT_TRUE(live) << live.error();
    EXPECT_TRUE(std::filesystem::exists(live->path() / ScratchDirectory::marker_name));
    // Makes the live marker an hour old as well. Otherwise its youth alone would keep the
    // directory, and the next call would not show that being held is enough.
    const timespec old{std::time(nullptr) - 3600, 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, (live->path() / ScratchDirectory::marker_name).c_str(), times, 0), 0);
    EXPECT_EQ(ScratchDirectory::remove_stale(temp.path()), 0U);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        left.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no fixed order, and the live directory's name is
    // not known beforehand, so both lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {".tmpOTHERS", ".tmpYOUNG1", "lorvane-x1", live->path().filename().string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST_F(SeparateKeyboard, WithoutTheStemModelFailsBeforeMakingAScratchDirectory) {
    models.stem_model = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string(
            "Piano separation requires the local separation model. Choose Keyboard recording for a solo take."));
    };
    test::ProgressLog log(progress);
    const auto result = separate(test::stereo_buffer(std::vector<float>(8, 0.1F), stem_rate));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "Piano separation requires the local separation model. Choose Keyboard recording for a solo take.");
    EXPECT_EQ(models.separate_calls, 0);
    EXPECT_TRUE(temp.entries().empty());
    const auto readings = log.readings();
    // The single reading shows that the step reports its start at 0.05 before it finds that the
    // model is absent.
    ASSERT_EQ(readings.size(), 1U);
    EXPECT_EQ(readings[0].stage, ProgressStage::Isolating);
    EXPECT_FLOAT_EQ(readings[0].fraction, 0.05F);
}

TEST_F(SeparateKeyboard, AsksForSixStemsAt44100AndMapsTheModelProgressIntoTheIsolatingStage) {
    demix_core::SeparationRequest seen;
    models.separate = [&](const pcm_core::AudioBuffer& original, const std::filesystem::path&,
                          const demix_core::SeparationRequest& request) -> StemOutcome {
        // A copy, so that the token and the progress callback in it can still be tried after the
        // step has returned.
        seen = request;
        for (float fraction : {0.0F, 0.5F, 1.0F}) {
            demix_core::report_separation_progress(request, 4, fraction);
        }
        return original;
    };
    test::ProgressLog log(progress);
    ASSERT_TRUE(separate(test::stereo_buffer(std::vector<float>(8, 0.1F), stem_rate)).has_value());

    EXPECT_EQ(seen.output_sample_rate, std::optional<std::uint32_t>(44100));
    EXPECT_EQ(seen.mode, demix_core::SeparationMode::SixStemExperimental);
    ASSERT_TRUE(seen.progress != nullptr);
    EXPECT_FALSE(seen.is_cancelled());
    // Cancelled only now, after the run: earlier it would have made the step itself fail.
    cancel.cancel();
    EXPECT_TRUE(seen.is_cancelled());  // the request shares the job's token

    const auto readings = log.readings();
    // A model fraction of 0.5 gives 0.05 + 0.195 = 0.245. The step's own opening report and the
    // model's 0.0 both come to 0.05, and the list holds that value once.
    const float expected[] = {0.05F, 0.245F, 0.44F};  // 0.05 + 0.39 x
    ASSERT_EQ(readings.size(), std::size(expected));
    for (std::size_t i = 0; i < readings.size(); ++i) {
        EXPECT_EQ(readings[i].stage, ProgressStage::Isolating);
        EXPECT_FLOAT_EQ(readings[i].fraction, expected[i]);
    }
    // A report after the step has ended reaches no cell.
    log.clear();
    (*seen.progress)(
        demix_core::SeparationProgress{.current = std::nullopt, .total = std::nullopt, .fraction = 0.7F, .stage = 4});
    EXPECT_TRUE(log.readings().empty());
}

TEST_F(SeparateKeyboard, BackingIsTheOriginalMinusThePianoStemClampedToTheSampleRange) {
    struct Row {
        const char* name;
        pcm_core::AudioBuffer original;
        std::vector<float> piano;  // stereo at 44,100 Hz
        std::vector<float> backing;
    };
    // The backing takes the stem's length: a longer mix is cut, a shorter one counts as zeros, so
    // 0 - 0.5 gives -0.5. In the loud row 0.9 - (-0.5) = 1.4 is clamped to 1.0. Its third sample
    // is 0.0 and not 0.5, so the stem's NaN is not turned into 0 before the subtraction. The mono
    // samples 0.5 and -0.25 are each used for left and right before the stem is taken off.
    const Row rows[] = {
        {"same length", test::stereo_buffer({0.5F, -0.5F, 0.25F, 0.0F}, stem_rate), {0.25F, 0.25F, 0.25F, -0.5F},
         {0.25F, -0.75F, 0.0F, 0.5F}},
        {"mix one sample longer loses it", test::stereo_buffer({0.5F, 0.5F, 0.5F, 0.9F}, stem_rate),
         {0.25F, 0.25F, 0.25F},
         {0.25F, 0.25F, 0.25F}},
        {"shorter mix is padded: backing is the negated stem", test::stereo_buffer({0.5F, 0.5F}, stem_rate),
         {0.25F, 0.25F, 0.5F, -0.75F, 0.125F, 0.0F},
         {0.25F, 0.25F, -0.5F, 0.75F, -0.125F, 0.0F}},
        // The tracks are made with every sample a number.
        {"loud differences clamp; NaN becomes 0", test::stereo_buffer({0.9F, -0.9F, 0.5F, 0.5F}, stem_rate),
         {-0.5F, 0.5F, nan_sample, 0.0F},
         {1.0F, -1.0F, 0.0F, 0.5F}},
        {"mono original becomes stereo", test::mono_buffer({0.5F, -0.25F}, stem_rate), {0.0F, 0.25F, 0.0F, 0.0F},
         {0.5F, 0.25F, -0.25F, -0.25F}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        models.separate = [&](const pcm_core::AudioBuffer&, const std::filesystem::path&,
                              const demix_core::SeparationRequest&) {
            return StemOutcome(test::stereo_buffer(row.piano, stem_rate));
        };
        const auto result = separate(row.original);
        ASSERT_TRUE(result.has_value()) << result.error();
        const pcm_core::AudioBuffer& keyboard = result->keyboard.buffer();
        const pcm_core::AudioBuffer& backing = result->backing.buffer();
        EXPECT_EQ(keyboard.layout, pcm_core::PcmLayout::stereo());
        EXPECT_EQ(backing.layout, pcm_core::PcmLayout::stereo());
        EXPECT_EQ(backing.sample_rate, stem_rate);
        // The sample indexes here and in the resampling test count on interleaved left and right.
        EXPECT_FALSE(backing.planar);
        ASSERT_EQ(keyboard.samples.size(), row.piano.size());
        ASSERT_EQ(backing.samples.size(), row.backing.size());
        for (std::size_t i = 0; i < row.backing.size(); ++i) {
            EXPECT_FLOAT_EQ(backing.samples[i], row.backing[i]) << i;
            // The stem's numbers must come through unchanged, hence the exact comparison; the
            // backing is computed and gets the tolerance of a float comparison.
            EXPECT_EQ(keyboard.samples[i], std::isnan(row.piano[i]) ? 0.0F : row.piano[i]) << i;
        }
    }
}

TEST_F(SeparateKeyboard, OriginalAt48kHzIsResampledToTheStemRateBeforeTheSubtraction) {
    // 0.1 s of a 1 kHz tone at 48 kHz against a silent stem of 0.1 s at
    // 44.1 kHz: the backing is the same tone sampled at 44.1 kHz.
    const std::vector<float> tone = test::sine(4800, 1000.0, 48000, 0.5);
    std::vector<float> stereo;
    for (float s : tone) {
        stereo.insert(stereo.end(), {s, s});
    }
    models.separate = [&](const pcm_core::AudioBuffer&, const std::filesystem::path&,
                          const demix_core::SeparationRequest&) {
        // 4410 stereo frames of silence: with nothing to subtract, the backing is the resampled
        // original alone.
        return StemOutcome(test::stereo_buffer(std::vector<float>(2 * 4410, 0.0F), stem_rate));
    };
    const auto result = separate(test::stereo_buffer(std::move(stereo), 48000));
    ASSERT_TRUE(result.has_value()) << result.error();
    const pcm_core::AudioBuffer& backing = result->backing.buffer();
    ASSERT_EQ(backing.samples.size(), 2U * 4410U);
    const std::vector<float> expected = test::sine(4410, 1000.0, stem_rate, 0.5);
    // Had the 48 kHz samples merely been taken as 44.1 kHz ones, the tone would be 918.75 Hz and
    // drift away from the expected one, far beyond the tolerance.
    for (std::size_t frame = 400; frame < 4000; ++frame) {  // away from the edges of the clip
        ASSERT_NEAR(backing.samples[2 * frame], expected[frame], 2e-3) << frame;
        ASSERT_NEAR(backing.samples[2 * frame + 1], expected[frame], 2e-3) << frame;
    }
}

TEST(BackingSubtraction, StopsWithinOneChunkOfTheGateClosing) {
    // Three and a half chunks; the gate closes before the third.
    const std::size_t samples = 3 * backing_chunk_samples + backing_chunk_samples / 2;
    std::vector<float> mix(samples, 0.5F);
    const std::vector<float> keyboard(samples, 0.25F);
    int asked = 0;
    // Asked before each chunk. The third call refuses, so two chunks are subtracted and the error
    // is handed back as the result.
    const ChunkGate gate = [&]() -> std::expected<void, std::string> {
        if (++asked == 3) {
            return std::unexpected(std::string("Operation cancelled."));
        }
        return {};
    };
    // Subtracts in place, so after a refusal mix holds finished chunks (0.5 - 0.25 = 0.25)
    // followed by original samples.
    const auto done = subtract_keyboard(mix, keyboard, gate);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "Operation cancelled.");
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(mix[2 * backing_chunk_samples - 1], 0.25F);  // last sample of the second chunk
    EXPECT_EQ(mix[2 * backing_chunk_samples], 0.5F);       // third chunk untouched

    // With the gate open every chunk, the short last one included, is done.
    asked = 0;
    // A new mix, because the first one is already partly subtracted.
    std::vector<float> whole(samples, 0.5F);
    ASSERT_TRUE(subtract_keyboard(whole, keyboard, [&]() -> std::expected<void, std::string> {
                    ++asked;
                    return {};
                }).has_value());
    // Three full chunks and the half one, with no further call after the last.
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(whole.back(), 0.25F);
}

}  // namespace
}  // namespace lorvane_engine
