/*
 * Marks which 0.48 s frames of a recording are mainly piano, using a sound classifier. The audio
 * is made mono at 16 kHz, cut into runs of up to 16 frames and fed to the model run by run. Each
 * frame's class scores become one raw 0 or 1, and the raw mask is then smoothed by majority and
 * freed of single-frame gaps. The cancel token is checked between the runs and can also stop a run
 * in progress through a hook.
 */
#include "pitch_core/piano_passages.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <pcm_core/precondition.hpp>

#include "ceil_div.hpp"
#include "embedded_models.hpp"
#include "onnx_core/run_options.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/session.hpp"
#include "onnx_core/session_options.hpp"
#include "passage_runs.hpp"
#include "pitch_core/model_audio.hpp"

namespace pitch_core {

namespace {

constexpr std::uint32_t passage_model_rate = 16000;
constexpr std::size_t frame_hop = 7680;          // 0.48 s
constexpr std::size_t frame_lookahead = 7920;    // a frame reads 15,600 samples: its hop and these
// A full run advances by 16 x 7,680 = 122,880 samples, or 7.68 s.
constexpr std::size_t frames_per_run = 16;
constexpr std::size_t class_count = 521;
constexpr std::size_t piano_class = 148;
constexpr float dominance = 4.0F;
constexpr float lowest_piano_score = 0.1F;
constexpr unsigned classifier_threads = 2;
constexpr std::size_t smoothing_reach = 2;       // frames on each side

// Inclusive index ranges of the competing classes (speech, singing, plucked
// and bowed strings, winds and similar sources that the piano is told from).
constexpr std::array<std::array<std::size_t, 2>, 5> competing_classes = {{
    {0, 3}, {24, 30}, {134, 146}, {155, 171}, {180, 196}}};

}  // namespace

bool passage_mask_any(std::span<const std::uint8_t> mask) {
    return std::any_of(mask.begin(), mask.end(), [](std::uint8_t entry) { return entry != 0; });
}

// The result is never below 0, and a score that is not a number is passed over because its
// comparison fails.
float competing_class_score(std::span<const float> scores) {
    pcm_core::require(scores.size() == class_count, "a row of 521 class scores");
    float best = 0.0F;
    for (const auto& range : competing_classes) {
        for (std::size_t i = range[0]; i <= range[1]; ++i) {
            if (scores[i] > best) {
                best = scores[i];
            }
        }
    }
    return best;
}

PassageMask smooth_passage_mask(std::span<const std::uint8_t> mask) {
    PassageMask smoothed(mask.size(), 0);
    for (std::size_t k = 0; k < mask.size(); ++k) {
        // The window is cut at both ends of the mask, so it holds three frames at the first entry
        // of a long mask and four at the second. An empty mask never gets here, which keeps size -
        // 1 from wrapping around.
        const std::size_t from = k >= smoothing_reach ? k - smoothing_reach : 0;
        const std::size_t to = std::min(mask.size() - 1, k + smoothing_reach);
        std::size_t set = 0;
        for (std::size_t i = from; i <= to; ++i) {
            set += mask[i] != 0 ? 1 : 0;
        }
        // A strict majority is needed: 3 of 5 sets the entry, while a tie of 2 of 4 near an end
        // clears it.
        smoothed[k] = 2 * set > to - from + 1 ? 1 : 0;
    }
    return smoothed;
}

void fill_passage_gaps(PassageMask& mask) {
    // Only gaps of one entry close: 1 0 1 becomes 1 1 1, but 1 0 0 1 stays. The bound is written
    // as k + 1 < size so that an empty mask does not wrap around.
    for (std::size_t k = 1; k + 1 < mask.size(); ++k) {
        if (mask[k - 1] != 0 && mask[k + 1] != 0) {
            mask[k] = 1;
        }
    }
}

std::vector<PassageRun> plan_passage_runs(std::size_t samples) {
    std::vector<PassageRun> runs;
    for (std::size_t start = 0; start < samples; start += frame_hop * frames_per_run) {
        // For 130,000 samples the first run has 16 frames and a length of 130,800; the second
        // starts at 122,880, and its remaining 7,120 samples make one frame with a length of
        // 15,600.
        const std::size_t frames = std::min(ceil_div(samples - start, frame_hop), frames_per_run);
        runs.push_back({start, frames, frames * frame_hop + frame_lookahead});
    }
    return runs;
}

std::expected<PassageMask, TranscriptionError> detect_piano_passages_with(std::span<const std::byte> model,
                                                                          const pcm_core::AudioBuffer& audio,
                                                                          const onnx_core::RuntimeExpectation& runtime,
                                                                          const onnx_core::CancelToken& token) {
    if (token.is_cancelled()) {
        return std::unexpected(transcription_cancelled());
    }
    auto prepared = prepare_model_audio(audio, passage_model_rate);
    if (!prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    const std::vector<float>& samples = prepared->samples;
    // Empty audio is answered before the model is looked at, so it gives an empty mask even in a
    // build without a classifier.
    if (samples.empty()) {
        return PassageMask{};
    }
    if (model.empty()) {
        return std::unexpected(backend_unavailable(std::string(passage_model_missing_text)));
    }
    if (auto bound = onnx_core::bind_verified_onnx_runtime(runtime); !bound) {
        return std::unexpected(backend_unavailable(onnx_core::to_string(bound.error())));
    }
    auto options = onnx_core::new_session_builder(classifier_threads);
    if (!options) {
        return std::unexpected(backend_unavailable(onnx_core::to_string(options.error())));
    }
    auto session = onnx_core::load_onnx_session_from_bytes(std::move(*options), model);
    if (!session) {
        return std::unexpected(backend_unavailable(session.error().message()));
    }
    auto run_options = onnx_core::create_run_options();
    if (!run_options) {
        return std::unexpected(analysis_failed(run_options.error().message()));
    }
    // The hook lets a cancel from elsewhere end a running model call. The registration is kept in
    // a local declared after the run options, so it is destroyed before them.
    const auto registration = token.register_hook(onnx_core::terminate_hook(*run_options));

    // The position of the scores is looked up once by name; a model without that output is
    // reported after the first run.
    std::optional<std::size_t> scores_index;
    for (std::size_t i = 0; i < session->outputs().size(); ++i) {
        if (session->outputs()[i].name == "output_0") {
            scores_index = i;
            break;
        }
    }

    PassageMask mask;
    // All runs but the last have 16 frames, so the mask ends up with one entry per started hop of
    // audio.
    mask.reserve(ceil_div(samples.size(), frame_hop));
    std::vector<float> input;
    for (const PassageRun& run : plan_passage_runs(samples.size())) {
        if (token.is_cancelled()) {
            return std::unexpected(transcription_cancelled());
        }
        input.assign(run.length, 0.0F);
        // Before the last run, the look-ahead samples are real audio that the next run reads
        // again; whatever lies past the end of the recording stays zero.
        const std::size_t present = std::min(run.length, samples.size() - run.start);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(run.start), present, input.begin());

        const onnx_core::TensorInput tensor =
            onnx_core::TensorInput::of<float>("waveform", input, {static_cast<std::int64_t>(run.length)});
        auto outputs = session->run(std::span(&tensor, 1), run_options->get());
        if (!outputs) {
            // A terminated run also comes back as an error, so the token decides whether this is a
            // cancellation or a true failure.
            if (token.is_cancelled()) {
                return std::unexpected(transcription_cancelled());
            }
            return std::unexpected(analysis_failed(outputs.error().message()));
        }
        if (!scores_index || *scores_index >= outputs->size()) {
            return std::unexpected(analysis_failed("missing AudioSet scores"));
        }
        const onnx_core::Tensor& scores = (*outputs)[*scores_index];
        if (scores.element_type() != onnx_core::ElementType::Float) {
            return std::unexpected(analysis_failed(fmt::format(
                "AudioSet scores hold {} values, not float", onnx_core::element_type_name(scores.element_type()))));
        }
        const auto& shape = scores.shape();
        const auto rows = static_cast<std::int64_t>(run.frames);
        // Fewer rows than frames would make the loop below read past the scores.
        if (shape.size() != 2 || shape[1] != static_cast<std::int64_t>(class_count) || shape[0] < rows ||
            shape[0] > rows + 1) {
            return std::unexpected(analysis_failed(fmt::format("invalid AudioSet scores {}", shape)));
        }
        const std::span<const float> values = scores.values<float>();
        // A classifier that gives one row more than asked reports a frame
        // past the end of the run; it is ignored.
        for (std::size_t row = 0; row < run.frames; ++row) {
            const std::span<const float> row_scores = values.subspan(row * class_count, class_count);
            const float other = competing_class_score(row_scores);
            const float piano = row_scores[piano_class];
            // With a competing score of 0.125 the piano must exceed 0.5: exactly 0.5 gives 0 and
            // 0.6 gives 1. The floor of 0.1 keeps near-silent frames, where both scores are tiny,
            // from counting as piano.
            mask.push_back(dominance * other < piano && piano >= lowest_piano_score ? 1 : 0);
        }
    }
    // Catches a cancel that arrived during the last run, after which the loop makes no further
    // check.
    if (token.is_cancelled()) {
        return std::unexpected(transcription_cancelled());
    }
    // Smoothing comes first, so the gap fill joins passages that survived the majority vote and
    // not stray raw entries.
    PassageMask smoothed = smooth_passage_mask(mask);
    fill_passage_gaps(smoothed);
    return smoothed;
}

std::expected<PassageMask, TranscriptionError> detect_piano_passages(const pcm_core::AudioBuffer& audio,
                                                                     const onnx_core::RuntimeExpectation& runtime,
                                                                     const onnx_core::CancelToken& token) {
    return detect_piano_passages_with(embedded_models().passage_classifier, audio, runtime, token);
}

}  // namespace pitch_core
