/*
 * Runs the whole separation with tiny models that turn the input into stems of known gain, so that
 * samples, confidences and progress can be predicted. The fixture supplies a request that records
 * progress and two ways in: separate goes through the full sequence with the model check, while
 * run_only starts at the run and accepts models with another digest. Tests then read the stem
 * files back from a scratch directory and compare them with worked values. Other tests cancel a
 * run, plant a link, swap the model file or offer bad input, and look at the error and at what is
 * left on disk. Two plain tests at the end cover the exception guard and the progress report
 * without a model.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "demix_core/stem_separation.hpp"
#include "demix_core/stem_storage.hpp"
#include "test_support.hpp"

namespace demix_core {
namespace {

using testing::ScratchDir;

// A copy of the progress fields that the tests compare, kept because the callback receives its
// argument by reference.
struct Report {
    std::uint8_t stage;
    float fraction;
    std::optional<std::size_t> current, total;
};

// Binds the model runtime before a test and collects progress in reports. GoogleTest makes a new
// fixture object for each test, so reports and on_report start out empty.
class StemSeparation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testing::bind_shipped_runtime()); }

    // The callback captures this, so the request must not be used after the fixture is gone. It
    // looks up on_report at the time of the call, so a test may set the hook after making the
    // request. The report is stored before the hook runs, so a hook that cancels still leaves its
    // own report in the list.
    SeparationRequest request() {
        SeparationRequest r;
        r.output_sample_rate = 44'100;
        r.progress = std::make_shared<SeparationProgressCallback>([this](const SeparationProgress& p) {
            reports.push_back({p.stage, p.fraction, p.current, p.total});
            if (on_report) {
                on_report(p);
            }
        });
        return r;
    }

    // The calling sequence of the analysis: checks, scratch, model
    // verification, the prepared input and the guarded run.
    std::expected<std::vector<StemEntry>, SeparationError> separate(const pcm_core::AudioBuffer& audio,
                                                                     const std::filesystem::path& model,
                                                                     const std::filesystem::path& out,
                                                                     const SeparationRequest& req) {
        // The cheap checks come first: a wrong rate or an oversized input ends the sequence before
        // a directory is made or the model is read.
        if (auto ok = check_stem_output_rate(req); !ok) return std::unexpected(ok.error());
        auto storage = estimate_stem_storage(audio.frames(), audio.sample_rate);
        if (!storage) return std::unexpected(storage.error());
        if (auto ok = prepare_stem_scratch(storage->required, out); !ok) return std::unexpected(ok.error());
        // Takes the variant that keeps the checked bytes in the identity, so the run does not
        // depend on the file staying unchanged after the check.
        auto verified = verify_stem_model_bytes(model, &req);
        if (!verified) return std::unexpected(verified.error());
        return separate_stem_files(*verified, out, audio, req);
    }

    // The run alone, on audio already at 44.1 kHz stereo, for models that do
    // not carry the build's identity.
    std::expected<std::vector<StemEntry>, SeparationError> run_only(const pcm_core::AudioBuffer& audio,
                                                                     std::string_view model,
                                                                     const std::filesystem::path& out,
                                                                     const SeparationRequest& req) {
        // The identity is made from the path without a digest check, which is what lets the tests
        // use models of the wrong shape.
        return run_stem_separation(stem_model_identity(testing::test_model(model)), out, audio, req);
    }

    std::vector<Report> reports;
    std::function<void(const SeparationProgress&)> on_report;
};

TEST_F(StemSeparation, OneSecondOfMonoNoiseGivesSixStemsWithGainConfidences) {
    ScratchDir scratch;
    const auto out = scratch / "stems";
    // Mono at 48 kHz on purpose: the run has to resample to 44.1 kHz and make two channels before
    // the model sees the audio.
    const auto audio = testing::noise(48'000, 1, 48'000, 0.5f);
    auto entries = separate(audio, testing::test_model("six_stem_gains.onnx"), out, request());
    ASSERT_TRUE(entries) << to_string(entries.error());

    // The expected reports in order, as stage and fraction. One second is 44,100 frames, which fit
    // one segment, so stage 4 appears once, at 0.4 + 0.46 * 1/1 = 0.86. Stages 2 and 1 come in
    // that order because the model is verified before the input is prepared.
    const std::vector<std::pair<int, float>> expected = {{2, 0.02f}, {2, 0.08f}, {1, 0.1f},  {1, 0.2f},  {3, 0.3f},
                                                         {3, 0.38f}, {4, 0.86f}, {5, 0.92f}, {5, 0.98f}, {6, 1.0f}};
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].stage, expected[i].first);
        EXPECT_FLOAT_EQ(reports[i].fraction, expected[i].second);
        // The segment counters are filled in stage 4 and empty in the others. With one segment
        // both are 1.
        EXPECT_EQ(reports[i].current, reports[i].stage == 4 ? std::optional<std::size_t>(1) : std::nullopt);
        EXPECT_EQ(reports[i].total, reports[i].stage == 4 ? std::optional<std::size_t>(1) : std::nullopt);
    }

    const char* names[] = {"drums", "bass", "other", "vocals", "guitar", "piano"};
    ASSERT_EQ(entries->size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(names[i]);
        const auto& e = (*entries)[i];
        EXPECT_EQ(e.path, out / (std::string(names[i]) + ".wav"));
        EXPECT_EQ(e.kind.model_index(), i);
        ASSERT_TRUE(e.confidence);
        // The stems are the same signal at different gains, so a level relative to the loudest
        // stem comes out as the gain itself.
        EXPECT_NEAR(*e.confidence, testing::kStemGains[i], 1e-6f);
        // 48,000 frames at 48 kHz become 44,100 at 44.1 kHz. With 4 bytes a frame and the header
        // that is 176,444 bytes.
        EXPECT_EQ(std::filesystem::file_size(e.path), 44u + 4u * 44'100u);
        struct stat info {};
        ASSERT_EQ(::stat(e.path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // An independent reader of the written file.
        EXPECT_EQ(testing::run_command("ffprobe -v error -show_entries stream=channels,sample_rate,codec_name,"
                                       "duration_ts -of compact=p=0:nk=1 '" + e.path.string() + "'"),
                  "pcm_s16le|44100|2|44100\n");
    }
    auto set = read_stem_files(*entries);
    ASSERT_TRUE(set) << to_string(set.error());
    EXPECT_EQ(set->frames, 44'100u);
    auto piano = set->decode(StemKind::piano());
    ASSERT_TRUE(piano) << to_string(piano.error());
    // Frame 0 has weight 0 and is silent in every stem.
    EXPECT_EQ(piano->buffer.samples[0], 0.0f);
    // Sample 1 is the right channel of frame 0; the samples are interleaved.
    EXPECT_EQ(piano->buffer.samples[1], 0.0f);
    const auto drums = testing::read_pcm16(out / "drums.wav");
    const auto piano16 = testing::read_pcm16(out / "piano.wav");
    // Drums are a quarter of the piano stem (up to the truncation of each).
    for (std::size_t k = 2; k < piano16.size(); k += 1013) {
        // Both files are cut toward zero on their own. If piano would be 7.9 and drums 1.975, the
        // files hold 7 and 1, and 7 / 4 differs from 1 by 0.75, so a tolerance of 1 is enough. The
        // odd step makes k alternate between the left and right channel.
        EXPECT_NEAR(drums[k], piano16[k] / 4.0, 1.0) << k;
    }
}

// A stereo 44.1 kHz recording of n frames holding 2.0 everywhere, with a
// few known values in the flat part of the first segment's window.
pcm_core::AudioBuffer marked(std::size_t frames) {
    pcm_core::AudioBuffer audio;
    audio.layout = pcm_core::PcmLayout::stereo();
    audio.sample_rate = 44'100;
    // 2.0 lies outside -1..1 on purpose, so that clipping in the file can be told apart from the
    // unclipped values used for the confidences.
    audio.samples.assign(frames * 2, 2.0f);
    const float marks[] = {1.0f, -1.0f, 0.99999f, -0.99999f, 0.5f};
    // Frames 100,000 to 100,004 lie past the ramp of 85,995 frames and before the fall at 257,985,
    // so their weight is 1 and the marks come through unscaled. The length condition leaves the
    // marks out of short recordings, where these indices would be past the end.
    for (std::size_t i = 0; i < 5 && frames > 100'005; ++i) {
        audio.samples[(100'000 + i) * 2] = marks[i];
        audio.samples[(100'000 + i) * 2 + 1] = marks[i];
    }
    return audio;
}

TEST_F(StemSeparation, AModelFileReplacedAfterItsCheckIsNeverRun) {
    ScratchDir scratch;
    const auto model = scratch / "htdemucs_6s_fp16weights.onnx";
    std::filesystem::copy_file(testing::test_model("six_stem_gains.onnx"), model);
    // Keeps the identity across the swap below. It carries the whole file in verified_bytes, and
    // its size is compared with the file while that is still the checked one.
    auto identity = verify_stem_model_bytes(model);
    ASSERT_TRUE(identity) << to_string(identity.error());
    ASSERT_TRUE(identity->verified_bytes);
    EXPECT_EQ(identity->verified_bytes->size(), std::filesystem::file_size(model));

    // A model of the wrong shape takes the checked file's place: the run
    // still uses the bytes that were checked and gives six stems.
    std::filesystem::copy_file(testing::test_model("five_stem_gains.onnx"), model,
                               std::filesystem::copy_options::overwrite_existing);
    auto entries = run_stem_separation(*identity, scratch / "stems", testing::noise(1000, 2, 44'100, 0.5f), request());
    ASSERT_TRUE(entries) << to_string(entries.error());
    EXPECT_EQ(entries->size(), 6u);
    // The plain identity reads the file as it is now, and refuses it.
    auto swapped = run_stem_separation(stem_model_identity(model), scratch / "stems2",
                                       testing::noise(1000, 2, 44'100, 0.5f), request());
    // The replacement has five sources, so a run that reads the file again fails. This shows that
    // the swap took place and that the first run did not use the path.
    EXPECT_FALSE(swapped);
}

// The two lengths sit on either side of the hop: 257,985 frames need one segment, and one frame
// more needs a second.
TEST_F(StemSeparation, SegmentBoundaryValuesClippingAndUnclippedEnergy) {
    for (const std::size_t frames : {std::size_t{257'985}, std::size_t{257'986}}) {
        SCOPED_TRACE(frames);
        reports.clear();
        // A new directory for each length, so the second pass cannot read files left by the first.
        ScratchDir scratch;
        auto entries = run_only(marked(frames), "six_stem_gains.onnx", scratch.path(), request());
        ASSERT_TRUE(entries) << to_string(entries.error());
        const std::size_t segments = frames == 257'985 ? 1 : 2;
        std::vector<Report> stage4;
        for (const auto& r : reports) {
            if (r.stage == 4) stage4.push_back(r);
        }
        ASSERT_EQ(stage4.size(), segments);
        for (std::size_t i = 0; i < segments; ++i) {
            EXPECT_EQ(stage4[i].current, i + 1);
            EXPECT_EQ(stage4[i].total, segments);
            // With two segments the fractions are 0.4 + 0.46 / 2 = 0.63 and 0.86; with one there
            // is just 0.86.
            EXPECT_FLOAT_EQ(stage4[i].fraction, 0.4f + 0.46f * static_cast<float>(i + 1) / segments);
        }
        auto set = read_stem_files(*entries);
        ASSERT_TRUE(set) << to_string(set.error());
        EXPECT_EQ(set->frames, frames);
        const auto piano = testing::read_pcm16(scratch / "piano.wav");
        ASSERT_EQ(piano.size(), frames * 2);
        // Piano has gain 1, so the marks appear as they were put in, scaled by 32767 and cut
        // toward zero: 0.99999 gives 32766 and 0.5 gives 16383.
        const std::int16_t expected[] = {32767, -32767, 32766, -32766, 16383};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(piano[(100'000 + i) * 2], expected[i]);
            EXPECT_EQ(piano[(100'000 + i) * 2 + 1], expected[i]);
        }
        // The window starts at weight 0, so the first frame is silent although the input is 2.0
        // there.
        EXPECT_EQ(piano[0], 0);
        EXPECT_EQ(piano[200'000 * 2], 32767);  // 2.0 clipped in the file
        // In the longer recording this is frame 257,985, with weight 1 at the start of the first
        // segment's fall and weight 0 at the start of the second. The sum is still the full value.
        EXPECT_EQ(piano.back(), 32767);        // the last frame, also in the second segment
        // Energies use the unclipped values: piano holds 2.0, drums 0.5, so
        // drums have a quarter of the piano level (clipped it would be half).
        EXPECT_NEAR(*(*entries)[0].confidence, 0.25f, 1e-4f);
        // Confidence is relative to the loudest stem, and piano is the loudest, so its value is
        // exactly 1.
        EXPECT_EQ(*(*entries)[5].confidence, 1.0f);
    }
}

TEST_F(StemSeparation, InputAndRequestErrors) {
    ScratchDir scratch;
    SeparationRequest r = request();
    r.output_sample_rate = 48'000;
    EXPECT_EQ(to_string(check_stem_output_rate(r).error()), "invalid input: universal stem output sample rate must be 44100");
    // Without a requested rate the check passes. A rate that is given must be 44,100.
    r.output_sample_rate.reset();
    EXPECT_TRUE(check_stem_output_rate(r));
    r.mode = SeparationMode::TwoStem;
    EXPECT_EQ(to_string(check_stem_output_rate(r).error()),
              "invalid input: universal stem separation requires SixStemExperimental mode");

    auto with_nan = testing::noise(1000, 2, 44'100, 0.5f);
    // Sample 777 is the right channel of frame 388, so looking at the first samples or at one
    // channel would not find it.
    with_nan.samples[777] = std::nanf("");
    auto nan_result = separate(with_nan, testing::test_model("six_stem_gains.onnx"), scratch.path(), request());
    ASSERT_FALSE(nan_result);
    EXPECT_EQ(to_string(nan_result.error()), "invalid input: universal stem separation input contains a non-finite sample");
    EXPECT_FALSE(std::filesystem::exists(scratch / "drums.wav"));  // before any model work

    pcm_core::AudioBuffer empty;
    empty.layout = pcm_core::PcmLayout::stereo();
    empty.sample_rate = 44'100;
    // One sample in a stereo layout is half a frame. The sample list is not empty, but it holds no
    // whole frame and counts as empty audio.
    empty.samples = {0.5f};
    EXPECT_EQ(to_string(prepare_separation_input(empty, request()).error()),
              "invalid input: universal stem separation requires non-empty audio");
    // With zero channels a frame count cannot be had by dividing by the channel count; this must
    // give the same error and not a crash.
    empty.layout = pcm_core::PcmLayout::multi(0);
    EXPECT_EQ(to_string(prepare_separation_input(empty, request()).error()),
              "invalid input: universal stem separation requires non-empty audio");

    // validate_separation_input judges audio that should already be prepared. It refuses 48 kHz
    // and mono, which the preparation step would have converted.
    auto at_48k = testing::noise(10, 2, 48'000, 0.5f);
    EXPECT_EQ(to_string(validate_separation_input(at_48k).error()), "unsupported sample rate: 48000");
    auto mono = testing::noise(10, 1, 44'100, 0.5f);
    EXPECT_EQ(to_string(validate_separation_input(mono).error()), "unsupported channel layout: HTDemucs requires stereo input");
}

TEST_F(StemSeparation, ModelsOfTheWrongShapeOrWithFewerSourcesAreRefused) {
    // The first shape has as many values as a right one, with the channel and frame axes
    // exchanged, so a check of the element count would accept it. The second has five sources in
    // place of six.
    const struct {
        const char* model;
        const char* shape;
    } rows[] = {{"stem_wrong_shape.onnx", "[1, 6, 343980, 2]"}, {"five_stem_gains.onnx", "[1, 5, 2, 343980]"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        ScratchDir scratch;
        auto result = run_only(testing::noise(1000, 2, 44'100, 0.5f), row.model, scratch.path(), request());
        ASSERT_FALSE(result);
        EXPECT_EQ(to_string(result.error()), std::string("inference failed: unexpected HTDemucs output shape: ") + row.shape);
    }
}

TEST_F(StemSeparation, MissingModelAndForeignDigest) {
    ScratchDir scratch;
    auto missing = resolve_stem_model({{scratch.path()}, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(to_string(missing.error())
                    .starts_with("model not found: universal six-stem model `htdemucs_6s_fp16weights.onnx` was not "
                                 "found; searched "));
    // Nothing has reported so far in this test; clearing makes the count below stand for the
    // following call alone.
    reports.clear();
    // This model is a valid file but not the one whose digest the build carries. The run stops at
    // the check, so the wrong shape is not even reached.
    auto foreign = separate(testing::noise(100, 2, 44'100, 0.5f), testing::test_model("five_stem_gains.onnx"),
                            scratch / "out", request());
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().is<SeparationError::IntegrityMismatch>());
    ASSERT_EQ(reports.size(), 1u);  // only the start of the verification
}

TEST_F(StemSeparation, CancellingDuringASegmentEndsTheRunWithoutLaterProgress) {
    ScratchDir scratch;
    SeparationRequest r = request();
    // The token has to exist before the run starts, as the hook below uses it through a reference
    // to r.
    r.cancel.emplace();
    on_report = [&](const SeparationProgress& p) {
        if (p.stage == 4) {
            // Cancels from inside the progress callback, right after the first of two segments is
            // reported. Any later report would become the last entry of reports and break the
            // checks below.
            r.cancel->cancel();
        }
    };
    auto result = run_only(marked(257'986), "six_stem_gains.onnx", scratch.path(), r);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "operation cancelled");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().stage, 4);
    EXPECT_EQ(reports.back().current, 1u);
    // Partial files stay, closed with consistent sizes.
    EXPECT_EQ(std::filesystem::file_size(scratch / "piano.wav"), 44u + 4u * 257'985u);
    // Bytes 40 to 43 are the data size in little-endian order: 4 * 257,985 = 1,031,940, or
    // 0x000FBF04. After one segment just one hop of frames is final, since the rest still lacks
    // the second segment's share. The length 4 is given because the last byte is zero.
    EXPECT_EQ(testing::read_text(scratch / "piano.wav").substr(40, 4), std::string("\x04\xbf\x0f\x00", 4));

    // A token set before the session opens.
    SeparationRequest early = request();
    early.cancel.emplace();
    early.cancel->cancel();
    reports.clear();
    // Ten frames are enough, because the run must stop before it reports anything.
    EXPECT_EQ(to_string(run_only(marked(10), "six_stem_gains.onnx", scratch.path(), early).error()),
              "operation cancelled");
    EXPECT_TRUE(reports.empty());
}

TEST_F(StemSeparation, PlantedLinkIsNotFollowed) {
    ScratchDir scratch, elsewhere;
    const auto target = elsewhere / "victim.txt";
    testing::write_text(target, "precious");
    // The link carries the name of a stem, so the writer meets it when it creates its files. The
    // target lies in another directory, where a run has no business writing.
    std::filesystem::create_symlink(target, scratch / "piano.wav");
    auto result = run_only(marked(10), "six_stem_gains.onnx", scratch.path(), request());
    // One stem file that cannot be created fails the whole run; the writer's text is passed on as
    // an encode error.
    ASSERT_FALSE(result);
    EXPECT_TRUE(to_string(result.error()).starts_with("encode failed: failed to create stem file " +
                                                      (scratch / "piano.wav").string()));
    EXPECT_EQ(testing::read_text(target), "precious");
}

TEST_F(StemSeparation, SharedScratchDirectoryIsRefused) {
    ScratchDir scratch;
    // run_only does not call prepare_stem_scratch itself, so this refusal shows that the run
    // checks the directory's mode again on its own.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
    auto result = run_only(marked(10), "six_stem_gains.onnx", scratch.path(), request());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<SeparationError::InvalidInput>());
    // The directory is refused before the first stem file is created.
    EXPECT_FALSE(std::filesystem::exists(scratch / "drums.wav"));
}

TEST(SeparationPanicGuard, ExceptionsBecomeInferenceFailures) {
    using Result = std::expected<int, SeparationError>;
    // The guard turns an exception into an error value, so that it does not leave through the
    // caller. A std::exception contributes its what() text.
    auto text = catch_separation_panic([]() -> Result { throw std::runtime_error("index out of range"); });
    EXPECT_EQ(to_string(text.error()),
              "inference failed: universal streaming separator panicked at the model boundary: index out of range");
    // A thrown int has no text to show, so a fixed phrase takes its place.
    auto other = catch_separation_panic([]() -> Result { throw 42; });
    EXPECT_EQ(to_string(other.error()),
              "inference failed: universal streaming separator panicked at the model boundary: non-string panic payload");
    // A normal result passes through the guard unchanged.
    EXPECT_EQ(*catch_separation_panic([]() -> Result { return 7; }), 7);
}

// Fractions are limited to 0..1, so 1.5 is reported as 1 and -0.5 as 0. After a cancel the
// callback is not called, which is why four calls leave three values.
TEST(SeparationProgressReport, ClampsAndSkipsWhenCancelled) {
    std::vector<float> seen;
    SeparationRequest r;
    r.progress = std::make_shared<SeparationProgressCallback>([&](const SeparationProgress& p) { seen.push_back(p.fraction); });
    report_separation_progress(r, 1, 1.5f);
    report_separation_progress(r, 1, -0.5f);
    // NaN must be handled apart from the limits, because comparisons with it are false. It is
    // reported as 0; had it come through, the comparison below would fail, as NaN equals nothing.
    report_separation_progress(r, 1, std::nanf(""));
    r.cancel.emplace();
    r.cancel->cancel();
    report_separation_progress(r, 1, 0.5f);
    EXPECT_EQ(seen, (std::vector<float>{1.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace demix_core
