/*
 * Tests BTC chord inference with real model files: opening and checking the pair of models, frame
 * counts and times, resampling, the posteriors themselves, faulty model outputs and the use of the
 * frames by the chord analyzer. The helpers at the top open models and produce audio from fixed
 * formulas, so runs are repeatable. Numerical results are compared with a second run of the same
 * two models through bare sessions and a 64-bit softmax. Both routes need the ONNX runtime to be
 * bound before a session is opened.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chord/onnx/btc_chord_model_access.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/session.hpp"
#include "onnx_core/verified_model.hpp"
#include "tone_synth.hpp"
#include "tonality_core/btc_chord_model.hpp"
#include "tonality_core/btc_inference.hpp"
#include "tonality_core/chord_analyzer.hpp"

namespace tonality_core {
namespace {

namespace fs = std::filesystem;

// Set by the build. The directory holds the matching model pair and also the faulty chord models
// of FaultyChordModelOutputs.
const fs::path kModels = LORVANE_BTC_TEST_MODELS_DIR;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure a
// default expectation goes back to the caller.
onnx_core::RuntimeExpectation shipped_runtime() {
    auto runtime = onnx_core::identify_runtime_library(fs::path(LORVANE_SOURCE_DIR) /
                                                       "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0");
    EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : onnx_core::to_string(runtime.error()));
    return runtime.value_or(onnx_core::RuntimeExpectation{});
}

// A file that cannot be opened yields an empty vector, not an error, so callers have to check for
// that.
std::vector<char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Owns a fresh directory and deletes it with its contents at the end of the scope. Copying is
// disabled because two owners would remove the same directory.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "btc-test-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so the path is built from pattern only
        // after the call has succeeded.
        path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~ScratchDir() {
        // The overload with an error code does not report a failed removal by throwing, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

// Takes the route of a normal caller: only the chord model's path is given, and the front end is
// found next to it.
BtcChordModel open_test_model() {
    auto model = btc_model_identity(kModels / kBtcChordModelFileName, shipped_runtime());
    EXPECT_TRUE(model.has_value()) << (model ? "" : to_string(model.error()));
    return std::move(*model);
}

// Opens a single file without going through btc_model_identity, as the reference run and the
// faulty models need.
onnx_core::Session open_session(const fs::path& path) {
    auto options = onnx_core::new_session_builder(1);
    EXPECT_TRUE(options.has_value());
    auto session = onnx_core::load_onnx_session(std::move(*options), path);
    EXPECT_TRUE(session.has_value()) << (session ? "" : onnx_core::to_string(session.error()));
    return std::move(*session);
}

// A deterministic test signal: two partials and a slow level change, so
// that successive spectrogram frames differ.
std::vector<float> test_signal(std::size_t n, std::uint32_t rate) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The level swings between 0.1 and 0.5 about every 1.4 s, and the partials add up to at
        // most 1.5, so samples stay within 0.75.
        x[i] = static_cast<float>((0.3 + 0.2 * std::sin(2.0 * std::numbers::pi * 0.7 * t)) *
                                  (std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                   0.5 * std::sin(2.0 * std::numbers::pi * 331.0 * t)));
    }
    return x;
}

pcm_core::AudioBuffer mono_buffer(std::vector<float> samples, std::uint32_t rate) {
    return {pcm_core::PcmLayout::mono(), std::move(samples), rate, false};
}

void expect_normalised_and_valid(const std::vector<PosteriorFrame>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        double sum = 0.0;
        for (const float p : frames[i].probabilities) {
            sum += p;
        }
        // The tolerance is about 2.0e-5, which equals one float epsilon (2^-23) for each of the
        // 170 classes. Summing in double keeps the addition from using it up.
        EXPECT_NEAR(sum, 1.0, 85.0 * std::ldexp(1.0, -22)) << "frame " << i;
    }
    const auto valid = validate_posterior_frames(frames);
    EXPECT_TRUE(valid.has_value()) << (valid ? "" : to_string(valid.error()));
}

// Each case builds its own directory with the files it needs and compares the whole error text,
// including the path of the file at fault. The order of the checks shows in cases where a later
// check would have given a different error.
TEST(BtcModelIdentity, ChecksChordModelThenFrontEndBySizeThenDigest) {
    const fs::path good_chord = kModels / kBtcChordModelFileName;
    const fs::path good_front = kModels / kBtcFrontEndFileName;
    const std::vector<char> chord = read_bytes(good_chord);
    const std::vector<char> front = read_bytes(good_front);
    // read_bytes returns nothing for an unreadable file, and back() below needs at least one byte.
    ASSERT_FALSE(chord.empty());
    ASSERT_FALSE(front.empty());
    std::vector<char> chord_longer = chord;
    chord_longer.push_back('\0');
    std::vector<char> chord_flipped = chord;
    // Flipping one bit leaves the size unchanged, so only the digest can reveal it.
    chord_flipped.back() = static_cast<char>(chord_flipped.back() ^ 0x01);
    std::vector<char> front_flipped = front;
    front_flipped[front_flipped.size() / 2] = static_cast<char>(front_flipped[front_flipped.size() / 2] ^ 0x01);

    // The text the model-file reader gives for a missing file.
    auto missing_text = [](const fs::path& path) {
        // Takes the expected text from the reader itself, called on the same absent path, instead
        // of repeating its wording here.
        auto read = onnx_core::read_verified_model_bytes(path);
        EXPECT_FALSE(read.has_value());
        return read ? std::string() : std::get<onnx_core::ModelRuntimeError>(read.error()).message();
    };

    struct Case {
        const char* name;
        const std::vector<char>* chord;  // nothing: no chord model file
        const std::vector<char>* front;  // nothing: no front-end file
        enum { None, Size, Digest, Missing } error;
        // Selects the path the expected text names; it has no effect when no error is expected.
        bool front_end_at_fault;
    };
    // The last case relies on the two model files having different sizes; with equal sizes the
    // error would be the digest one.
    const Case cases[] = {
        {"both files match", &chord, &front, Case::None, false},
        // No front end in the directory: had it been read, the error would
        // be its absence.
        {"chord model one byte longer", &chord_longer, nullptr, Case::Size, false},
        {"chord model right size, wrong digest", &chord_flipped, &front, Case::Digest, false},
        {"chord model missing", nullptr, &front, Case::Missing, false},
        {"front end missing", &chord, nullptr, Case::Missing, true},
        {"front end right size, wrong digest", &chord, &front_flipped, Case::Digest, true},
        {"front end in place of the chord model", &front, &front, Case::Size, false},
    };
    const onnx_core::RuntimeExpectation runtime = shipped_runtime();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory's name holds an escape sequence and a byte that is
        // not UTF-8: the texts show it as "\x1b" and U+FFFD.
        ScratchDir scratch;
        const fs::path dir = scratch / "models \x1b[31m\xff";
        // Never created on disk, it only serves to build the expected text. The doubled backslash
        // gives a literal \x1b, and the last three bytes are U+FFFD in UTF-8.
        const fs::path shown_dir = scratch / "models \\x1b[31m\xEF\xBF\xBD";
        fs::create_directory(dir);
        const fs::path chord_path = dir / kBtcChordModelFileName;
        const fs::path front_path = dir / kBtcFrontEndFileName;
        if (c.chord != nullptr) {
            write_bytes(chord_path, *c.chord);
        }
        if (c.front != nullptr) {
            write_bytes(front_path, *c.front);
        }
        const fs::path& at_fault = c.front_end_at_fault ? front_path : chord_path;
        const std::string shown_at_fault = (shown_dir / at_fault.filename()).string();
        auto model = btc_model_identity(chord_path, runtime);
        switch (c.error) {
        case Case::None:
            ASSERT_TRUE(model.has_value()) << to_string(model.error());
            // The tensor names matter to inference: log_cqt is also the name of the chord model's
            // input, and logits is the output looked up by name.
            ASSERT_EQ(model->front_end().outputs().size(), 1u);
            EXPECT_EQ(model->front_end().outputs()[0].name, "log_cqt");
            EXPECT_EQ(model->chord_model().outputs()[0].name, "logits");
            break;
        case Case::Size:
            ASSERT_FALSE(model.has_value());
            ASSERT_TRUE(model.error().is<ChordAnalysisError::Model>());
            EXPECT_EQ(to_string(model.error()), "BTC chord inference: model size mismatch: " + shown_at_fault);
            break;
        case Case::Digest:
            ASSERT_FALSE(model.has_value());
            EXPECT_EQ(to_string(model.error()), "BTC chord inference: model SHA-256 mismatch: " + shown_at_fault);
            break;
        case Case::Missing:
            ASSERT_FALSE(model.has_value());
            EXPECT_EQ(to_string(model.error()), "BTC chord inference: " + missing_text(at_fault));
            // The expected text above comes from the same reader, so these two checks make sure
            // that it really speaks of a missing file and shows the escaped path.
            EXPECT_NE(to_string(model.error()).find("ONNX model file was not found"), std::string::npos);
            EXPECT_NE(to_string(model.error()).find(shown_at_fault), std::string::npos);
            break;
        }
    }
}

TEST(BtcModelIdentity, BareFileNameFindsFrontEndInCurrentDirectory) {
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the result is examined; later tests would otherwise run inside the model directory.
    const fs::path previous = fs::current_path();
    fs::current_path(kModels);
    // The runtime library is looked up while the directory is changed, so the source directory set
    // by the build has to be absolute.
    auto model = btc_model_identity(fs::path(kBtcChordModelFileName), shipped_runtime());
    fs::current_path(previous);
    EXPECT_TRUE(model.has_value()) << (model ? "" : to_string(model.error()));
}

TEST(BtcValidFrames, CountsHalfSamplesPerFrame) {
    // The pairs fit n / 2 rounded up, then 1 + floor(half / 1024). 2046 gives 1023 and one frame,
    // 2047 gives 1024 and two; 219135 gives 109568 = 107 x 1024 and so 108.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {1, 1}, {1024, 1}, {2046, 1}, {2047, 2}, {2048, 2}, {110250, 54}, {219134, 107}, {219135, 108}, {220500, 108},
    };
    for (const auto& [n, frames] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(btc_valid_frames(n), frames);
    }
}

TEST(RunBtcInference, FramesAndTimesPerWindow) {
    const BtcChordModel model = open_test_model();
    struct Case {
        const char* name;
        std::size_t samples;  // at 22,050 Hz, mono
        std::size_t frames;
        float last_end;
    };
    // A lone sample yields no frames although btc_valid_frames(1) is 1. The same holds for a lone
    // sample after a full window, hence 108 frames for 220501 samples.
    const Case cases[] = {
        {"empty buffer", 0, 0, 0.0F},
        {"a single sample", 1, 0, 0.0F},
        {"1024 samples: one frame", 1024, 1, 1024.0F / 22050.0F},
        {"2048 samples: two frames", 2048, 2, 2048.0F / 22050.0F},
        {"5 s: 54 frames", 110250, 54, 5.0F},
        {"10 s: one full window", 220500, 108, 10.0F},
        {"one sample more: still one window", 220501, 108, 10.0F},
        {"15 s: a full and a half window", 330750, 162, 15.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frames = run_btc_inference(model, mono_buffer(test_signal(c.samples, 22050), 22050));
        ASSERT_TRUE(frames.has_value()) << to_string(frames.error());
        ASSERT_EQ(frames->size(), c.frames);
        // back() below must not be called on an empty list.
        if (c.frames == 0) {
            continue;
        }
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const std::size_t window = i / kBtcWindowFrames;
            const std::size_t k = i % kBtcWindowFrames;
            // Repeats the calculation in float so that the comparison can be exact. Starts are
            // counted from the window's own start, so rounding does not build up across windows.
            const float start = 10.0F * static_cast<float>(window) + static_cast<float>(k) * kBtcFrameSeconds;
            EXPECT_EQ((*frames)[i].start, start) << "frame " << i;
            // The exact check shares kBtcFrameSeconds with the code under test; this one compares
            // with 10 / 108 s per frame independently of that constant.
            EXPECT_NEAR((*frames)[i].start, 10.0 * static_cast<double>(window) + 10.0 * k / 108.0, 1e-5);
            // The last frame of a window or of the buffer is left out, since its end may be cut.
            // The buffer's last end is checked after the loop.
            if (i + 1 < frames->size() && k + 1 < kBtcWindowFrames) {
                EXPECT_EQ((*frames)[i].end, start + kBtcFrameSeconds) << "frame " << i;
            }
        }
        EXPECT_EQ(frames->back().end, c.last_end);
        expect_normalised_and_valid(*frames);
    }
}

TEST(RunBtcInference, ResamplesAnyLayoutAndRate) {
    const BtcChordModel model = open_test_model();
    // 2 s of stereo at 44.1 kHz: one window of 44,100 samples at 22,050 Hz,
    // F = 22 valid frames, the last starting at 1.944 s and ending at 2 s.
    std::vector<float> interleaved;
    for (const float v : test_signal(88200, 44100)) {
        interleaved.push_back(v);
        // The channels differ in sign and size, so mixing them leaves a weaker signal, not
        // silence.
        interleaved.push_back(-0.5F * v);
    }
    const pcm_core::AudioBuffer stereo{pcm_core::PcmLayout::stereo(), interleaved, 44100, false};
    auto frames = run_btc_inference(model, stereo);
    ASSERT_TRUE(frames.has_value()) << to_string(frames.error());
    // 44100 / 2 = 22050 holds 21 whole steps of 1024, which makes 22 frames.
    ASSERT_EQ(frames->size(), 22u);
    // Twenty-two whole frames would reach 2.037 s; the last is cut at the end of the audio.
    EXPECT_EQ(frames->back().end, 2.0F);
    expect_normalised_and_valid(*frames);

    auto failed = run_btc_inference(model, mono_buffer(test_signal(100, 22050), 0));
    ASSERT_FALSE(failed.has_value());
    // The resampler's error arrives as its own type, not wrapped as a model error.
    ASSERT_TRUE(failed.error().is<resample_core::ResampleError>());
    EXPECT_EQ(to_string(failed.error()), "unsupported sample rate: 0");
}

// Softmax of each of the first `count` frames of [1, 108, 170] logits, in
// 64-bit floating point.
std::vector<std::vector<double>> reference_softmax(std::span<const float> logits, std::size_t count) {
    // With the largest logit subtracted, every exponent is at most 0, so exp cannot overflow, and
    // the largest term is 1, so the sum cannot be 0.
    std::vector<std::vector<double>> out;
    for (std::size_t k = 0; k < count; ++k) {
        const auto row = logits.subspan(k * kPosteriorClassCount, kPosteriorClassCount);
        double largest = row[0];
        for (const float v : row) {
            largest = std::max(largest, static_cast<double>(v));
        }
        std::vector<double> p(row.size());
        double sum = 0.0;
        for (std::size_t c = 0; c < row.size(); ++c) {
            p[c] = std::exp(row[c] - largest);
            sum += p[c];
        }
        for (double& v : p) {
            v /= sum;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Five seconds fill half a window: frames 0 to 53 are valid and 54 to 107 are padding. The test
// shows that the padding frames are set to a fixed value before the chord model runs.
TEST(RunBtcInference, PartialWindowMatchesReferenceWithPaddedFrames) {
    const BtcChordModel model = open_test_model();
    constexpr std::size_t n = 110250;
    const std::vector<float> x = test_signal(n, 22050);
    auto frames = run_btc_inference(model, mono_buffer(x, 22050));
    ASSERT_TRUE(frames.has_value()) << to_string(frames.error());
    ASSERT_EQ(frames->size(), 54u);

    // The reference, run directly on separately opened sessions.
    const onnx_core::Session front_end = open_session(kModels / kBtcFrontEndFileName);
    const onnx_core::Session chord_model = open_session(kModels / kBtcChordModelFileName);
    // The front end takes a full window, so the 110250 samples are followed by as many zeros and
    // the true count is passed separately.
    std::vector<float> audio(kBtcWindowSamples, 0.0F);
    std::copy(x.begin(), x.end(), audio.begin());
    const std::int64_t valid = n;
    const std::vector<onnx_core::TensorInput> front_inputs = {
        onnx_core::TensorInput::of<float>("audio", audio, {1, 220500}),
        onnx_core::TensorInput::of<std::int64_t>("valid_samples", std::span(&valid, 1), {1}),
    };
    auto cqt_out = front_end.run(front_inputs);
    ASSERT_TRUE(cqt_out.has_value());
    const auto cqt_values = (*cqt_out)[0].values<float>();
    auto logits_for = [&](bool pad) {
        // Works on a copy, so the run without padding still sees the front end's own values.
        std::vector<float> cqt(cqt_values.begin(), cqt_values.end());
        if (pad) {
            // Each frame has 144 values, so the padding starts at index 54 x 144 = 7776 of 15552.
            for (std::size_t i = 54 * 144; i < cqt.size(); ++i) {
                cqt[i] = -2.227988F;
            }
        }
        const std::vector<onnx_core::TensorInput> inputs = {
            onnx_core::TensorInput::of<float>("log_cqt", std::span<const float>(cqt), {1, 108, 144})};
        auto out = chord_model.run(inputs);
        EXPECT_TRUE(out.has_value());
        const auto values = (*out)[0].values<float>();
        // What comes back are probabilities, not logits, copied as doubles and so independent of
        // the session output that ends here.
        return reference_softmax(values, 54);
    };
    const auto padded = logits_for(true);
    const auto unpadded = logits_for(false);
    // Guards the comparison below: if padding hardly changed the output, the 2e-6 check would pass
    // with or without it. The effect has to exceed 1e-3, 500 times that tolerance.
    double largest_padding_effect = 0.0;
    for (std::size_t k = 0; k < 54; ++k) {
        for (std::size_t c = 0; c < kPosteriorClassCount; ++c) {
            ASSERT_NEAR((*frames)[k].probabilities[c], padded[k][c], 2e-6) << "frame " << k << ", class " << c;
            largest_padding_effect = std::max(largest_padding_effect, std::abs(padded[k][c] - unpadded[k][c]));
        }
    }
    // The test models make the padding visible in every valid frame.
    EXPECT_GT(largest_padding_effect, 1e-3);
    EXPECT_EQ(frames->back().start, 53.0F * kBtcFrameSeconds);
    EXPECT_EQ(frames->back().end, 5.0F);
}

TEST(RunBtcInference, FaultyChordModelOutputs) {
    const struct {
        const char* file;
        const char* error;
    } cases[] = {
        {"btc-170-log-cqt-renamed.onnx", "BTC chord inference: missing output logits"},
        {"btc-170-log-cqt-short.onnx", "BTC chord inference: invalid logits tensor shape or values"},
        {"btc-170-log-cqt-inf.onnx", "BTC chord inference: invalid logits tensor shape or values"},
    };
    (void)shipped_runtime();
    // These models do not come through btc_model_identity, so the test binds the runtime itself
    // before the first session is opened.
    ASSERT_TRUE(onnx_core::bind_verified_onnx_runtime(shipped_runtime()).has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Joins the good front end to a faulty chord model directly, so the error can only come
        // from reading the chord model's output.
        const BtcChordModel model = BtcChordModelAccess::make(open_session(kModels / kBtcFrontEndFileName),
                                                              open_session(kModels / c.file));
        // Two windows: the frames of the first are dropped with the error.
        auto frames = run_btc_inference(model, mono_buffer(test_signal(300000, 22050), 22050));
        ASSERT_FALSE(frames.has_value());
        ASSERT_TRUE(frames.error().is<ChordAnalysisError::Model>());
        EXPECT_EQ(to_string(frames.error()), c.error);
    }
}

TEST(RunBtcInference, PosteriorsSwitchTheChordAnalyzerToFusion) {
    const BtcChordModel model = open_test_model();
    std::vector<test::Note> notes;
    // Two chords of 1.5 s each; the second is the first moved down by five, so the root changes
    // halfway through.
    test::add_chord(notes, {48, 60, 64, 67}, 0.0, 1.5);
    test::add_chord(notes, {43, 55, 59, 62}, 1.5, 1.5);
    const std::vector<float> audio = test::render_notes(notes, 3.0, 22050);
    auto frames = run_btc_inference(model, mono_buffer(audio, 22050));
    ASSERT_TRUE(frames.has_value()) << to_string(frames.error());
    // Checked before the analysis, so that bad frames are reported here and not as an analyzer
    // failure.
    ASSERT_TRUE(validate_posterior_frames(*frames).has_value());

    const auto input = spectral_input_new(audio, std::nullopt, 22050, 3.0F);
    ASSERT_TRUE(input.has_value());
    // The two calls differ only in the last argument, so any difference in the results is due to
    // the posteriors.
    const auto fused = analyze_chords(*input, {}, {}, *frames);
    const auto spectral = analyze_chords(*input, {}, {}, {});
    ASSERT_TRUE(fused.has_value());
    ASSERT_TRUE(spectral.has_value());
    // Without segments the loops below would pass without checking anything.
    ASSERT_FALSE(fused->segments.empty());
    ASSERT_FALSE(spectral->segments.empty());
    for (const ChordSegment& s : fused->segments) {
        EXPECT_EQ(s.method, "chord-btc-170-hybrid-v1");
    }
    for (const ChordSegment& s : spectral->segments) {
        EXPECT_EQ(s.method, "chord-nnls-hmm-v3");
    }
    // The fusion rescales confidences by the model's root evidence.
    bool confidence_changed = fused->segments.size() != spectral->segments.size();
    // A different segment count already settles the question and skips the loop, so the index is
    // valid in both lists.
    for (std::size_t i = 0; !confidence_changed && i < fused->segments.size(); ++i) {
        confidence_changed = fused->segments[i].confidence != spectral->segments[i].confidence;
    }
    EXPECT_TRUE(confidence_changed);
}

}  // namespace
}  // namespace tonality_core
