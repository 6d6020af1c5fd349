/*
 * Splits a clip into stem WAV files by running a model over it segment by segment.
 * separate_stem_files converts the audio to stereo at kStemSampleRate and passes it to
 * run_stem_separation. That packs a segment, runs the model, adds the windowed output to a shared
 * OverlapAdd and writes the first hop of frames, divided by their summed weights. Each sink also
 * gathers its stem's energy, from which finish_stem_sinks derives the confidences. Cancellation is
 * polled along the way and returned as an error.
 */
#include "demix_core/stem_separation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "demix_core/separator_session.hpp"
#include "demix_core/stem_storage.hpp"
#include "overlap_add.hpp"
#include "resample_core/whole_clip_resample.hpp"
#include "stem_sample.hpp"
#include "stem_wav_file.hpp"

namespace demix_core {

namespace {

// Sample loops ask for cancellation at step 0 and then once per 16,384 steps, so the query stays
// cheap.
constexpr std::size_t kCancelStride = 16'384;
// Smallest divisor for the blended sums. Where no weight was added, a zero sum gives 0 / 1e-8 = 0
// instead of the NaN of 0 / 0.
constexpr float kWeightFloor = 1e-8f;

// State of one output file. A sink's position in the vector is also its source index in the model
// output, so the order must not change.
struct StemSink {
    std::filesystem::path path;
    StemKind kind;
    StemWavWriter writer;
    // Sum of squares over both channels, taken before the samples are limited to 16 bits.
    double energy = 0.0;
};

std::expected<void, SeparationError> check_cancel(const SeparationRequest& request) {
    if (request.is_cancelled()) {
        return std::unexpected(cancelled());
    }
    return {};
}

// Maps segments onto the progress range up to 0.86, between the fixed reports at 0.38 and 0.92.
// With 4 segments, i = 1 gives 0.4 + 0.46 x 2 / 4 = 0.63.
void report_segment(const SeparationRequest& request, std::size_t i, std::size_t n_segments) {
    float fraction = 0.4f + 0.46f * static_cast<float>(i + 1) / static_cast<float>(n_segments);
    fraction = std::isfinite(fraction) ? std::min(fraction, 1.0f) : 0.0f;
    if (request.is_cancelled() || !request.progress || !*request.progress) {
        return;
    }
    (*request.progress)(SeparationProgress{std::min(n_segments, i + 1), n_segments, fraction, 4});
}

std::expected<pcm_core::AudioBuffer, SeparationError> convert_separation_input(const pcm_core::AudioBuffer& buffer) {
    const std::size_t channels = buffer.channels();
    // Zero channels need their own test: an empty buffer would otherwise compare 0 < 0 and pass.
    if (channels == 0 || buffer.samples.size() < channels) {
        return std::unexpected(invalid_input("universal stem separation requires non-empty audio"));
    }
    // Refused here because stem_sample_from_float turns a NaN into 0, which could end as silence
    // without an error.
    if (!std::all_of(buffer.samples.begin(), buffer.samples.end(), [](float v) { return std::isfinite(v); })) {
        return std::unexpected(invalid_input("universal stem separation input contains a non-finite sample"));
    }
    auto converted = resample_core::resample_buffer(
        resample_core::ResampleTarget{pcm_core::PcmLayout::stereo(), kStemSampleRate, false}, buffer);
    if (!converted) {
        return std::unexpected(SeparationError::from_resample_error(converted.error()));
    }
    return std::move(*converted).into_interleaved();
}

// Opens one file per source in the model's order. If a later file fails, the writers made so far
// close as they are destroyed, and their files stay on disk.
std::expected<std::vector<StemSink>, SeparationError> create_stem_sinks(const StemModelDescriptor& model,
                                                                        const std::filesystem::path& output_dir) {
    std::vector<StemSink> sinks;
    sinks.reserve(model.sources.size());
    for (const std::string_view source : model.sources) {
        auto path = output_dir / fmt::format("{}.wav", source);
        auto writer = StemWavWriter::create(path);
        if (!writer) {
            return std::unexpected(encode_failure(writer.error()));
        }
        sinks.push_back(StemSink{path, StemKind::from_name(source), std::move(*writer)});
    }
    return sinks;
}

// Frame offset + k of both channels into the left and right planes of the
// input, zero past the end.
std::expected<void, SeparationError> pack_separator_input(const pcm_core::AudioBuffer& buffer, std::size_t offset,
                                                          std::vector<float>& input, std::size_t segment,
                                                          const SeparationRequest& request) {
    const std::size_t n = buffer.frames();
    for (std::size_t k = 0; k < segment; ++k) {
        if (k % kCancelStride == 0) {
            if (auto ok = check_cancel(request); !ok) {
                return ok;
            }
        }
        float left = 0.0f;
        float right = 0.0f;
        const std::size_t frame = offset + k;
        if (frame < n) {
            if (buffer.planar) {
                left = buffer.samples[frame];
                right = buffer.samples[n + frame];
            } else {
                left = buffer.samples[frame * 2];
                right = buffer.samples[frame * 2 + 1];
            }
        }
        // Each position is written, zeros included, because the vector is reused and still holds
        // the previous segment.
        input[k] = left;
        input[segment + k] = right;
    }
    return {};
}

std::string shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// A model output of [1, S, 2, T]; fewer sources than stems to write is
// refused too, so that a stem never passes as written while holding only
// the zeros of a missing source.
std::expected<void, SeparationError> check_separator_output_shape(const std::vector<std::int64_t>& shape,
                                                                  std::size_t sinks) {
    // The size test must come first, since the others index the vector. A negative length would
    // become a huge size_t later.
    if (shape.size() != 4 || shape[0] != 1 || shape[2] != 2 || shape[1] < static_cast<std::int64_t>(sinks) ||
        shape[3] < 0) {
        return std::unexpected(inference_failed(fmt::format("unexpected HTDemucs output shape: {}", shape_text(shape))));
    }
    return {};
}

// Runs the model on one packed segment, adds its output to the blend sums and returns the number
// of stems added. remaining counts the frames from the segment's start to the clip's end, so
// output for the zero padding is left out.
std::expected<std::size_t, SeparationError> run_separator_chunk(const SeparatorSession& session,
                                                                const std::vector<float>& input, OverlapAdd& blend,
                                                                std::size_t sinks, const SeparationRequest& request,
                                                                std::size_t remaining) {
    const onnx_core::TensorInput tensor = onnx_core::TensorInput::of<float>(
        session.input_name, std::span<const float>(input),
        {1, 2, static_cast<std::int64_t>(blend.segment)});
    const std::string output_names[] = {session.output_name};
    auto outputs = session.session.run(std::span(&tensor, 1), output_names, session.run_options.get());
    if (!outputs) {
        // A run that fails after a cancel is reported as cancelled, not as a model error.
        if (request.is_cancelled()) {
            return std::unexpected(cancelled());
        }
        return std::unexpected(inference_failed(fmt::format("Inference failed: {}", outputs.error().message())));
    }
    if (auto ok = check_cancel(request); !ok) {
        return std::unexpected(ok.error());
    }
    if (outputs->empty()) {
        return std::unexpected(inference_failed("model run returned no output"));
    }
    const onnx_core::Tensor& output = outputs->front();
    if (output.element_type() != onnx_core::ElementType::Float) {
        return std::unexpected(inference_failed(fmt::format(
            "model output {} is {}, not float", session.output_name, onnx_core::element_type_name(output.element_type()))));
    }
    if (auto ok = check_separator_output_shape(output.shape(), sinks); !ok) {
        return std::unexpected(ok.error());
    }
    const auto values = output.values<float>();
    const auto s_count = static_cast<std::size_t>(output.shape()[1]);
    const auto t_count = static_cast<std::size_t>(output.shape()[3]);
    const std::size_t stems = std::min(sinks, s_count);
    // With 1,000 frames returned, a segment of 1,000 and 300 remaining, only 300 are added.
    const std::size_t frames = std::min({t_count, blend.segment, remaining});
    for (std::size_t k = 0; k < frames; ++k) {
        if (k % kCancelStride == 0) {
            if (auto ok = check_cancel(request); !ok) {
                return std::unexpected(ok.error());
            }
        }
        // Added once per segment, outside the stem loop, because the stems share one window;
        // adding it per stem would make the divisor too large.
        blend.weight_sum[k] += blend.window[k];
    }
    for (std::size_t j = 0; j < stems; ++j) {
        // Values are ordered by stem, channel, frame. For stem 1 and t_count 1,000, left starts at
        // 2 x 1,000 = 2,000 and right at 3,000. The sums, in contrast, are interleaved.
        const float* left = values.data() + (j * 2 + 0) * t_count;
        const float* right = values.data() + (j * 2 + 1) * t_count;
        float* sum = blend.stems[j].data();
        for (std::size_t k = 0; k < frames; ++k) {
            if (k % kCancelStride == 0) {
                if (auto ok = check_cancel(request); !ok) {
                    return std::unexpected(ok.error());
                }
            }
            sum[2 * k] += left[k] * blend.window[k];
            sum[2 * k + 1] += right[k] * blend.window[k];
        }
    }
    return stems;
}

std::expected<void, SeparationError> write_stem_sample(StemSink& sink, float x) {
    if (auto written = sink.writer.write_sample(stem_sample_from_float(x)); !written) {
        return std::unexpected(encode_failure(written.error()));
    }
    return {};
}

std::expected<std::vector<StemEntry>, SeparationError> finish_stem_sinks(std::vector<StemSink>& sinks,
                                                                         std::size_t n,
                                                                         const SeparationRequest& request) {
    std::vector<float> rms;
    float peak = 0.0f;
    for (const StemSink& sink : sinks) {
        // Dividing both channels' squares by frames, not samples, scales each stem alike and
        // cancels out in the ratio. The max avoids dividing by zero for an empty clip.
        const auto level = static_cast<float>(std::sqrt(sink.energy / static_cast<double>(std::max<std::size_t>(n, 1))));
        rms.push_back(level);
        if (level > peak) {
            peak = level;
        }
    }
    std::vector<StemEntry> entries;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        if (auto ok = check_cancel(request); !ok) {
            return std::unexpected(ok.error());
        }
        // Closed explicitly because the destructor drops the result, and a failed last write would
        // go unnoticed.
        if (auto closed = sinks[i].writer.close(); !closed) {
            return std::unexpected(encode_failure(closed.error()));
        }
        // If the stems are all silent the ratio would be 0 / 0, so the confidence is 0.
        const float confidence = peak <= 0.0f ? 0.0f : std::clamp(rms[i] / peak, 0.0f, 1.0f);
        entries.push_back(StemEntry{sinks[i].path, sinks[i].kind, confidence});
    }
    return entries;
}

}  // namespace

// A request without an output rate passes too. separate_stem_files does not call this check.
std::expected<void, SeparationError> check_stem_output_rate(const SeparationRequest& request) {
    if (request.mode != SeparationMode::SixStemExperimental) {
        return std::unexpected(invalid_input("universal stem separation requires SixStemExperimental mode"));
    }
    if (request.output_sample_rate && *request.output_sample_rate != kStemSampleRate) {
        return std::unexpected(
            invalid_input(fmt::format("universal stem output sample rate must be {}", kStemSampleRate)));
    }
    return {};
}

// Cancellation is asked again after the report and after the conversion, so a cancel raised during
// either stops the run before the next stage.
std::expected<pcm_core::AudioBuffer, SeparationError> prepare_separation_input(const pcm_core::AudioBuffer& buffer,
                                                                               const SeparationRequest& request) {
    if (auto ok = check_cancel(request); !ok) {
        return std::unexpected(ok.error());
    }
    report_separation_progress(request, 1, 0.1f);
    if (auto ok = check_cancel(request); !ok) {
        return std::unexpected(ok.error());
    }
    auto converted = convert_separation_input(buffer);
    if (!converted) {
        return converted;
    }
    if (auto ok = check_cancel(request); !ok) {
        return std::unexpected(ok.error());
    }
    report_separation_progress(request, 1, 0.2f);
    return converted;
}

std::expected<void, SeparationError> separation_cancelled(const SeparationRequest& request) {
    return check_cancel(request);
}

// pack_separator_input reads two channels without checking, so audio has to pass here before
// run_stem_separation.
std::expected<void, SeparationError> validate_separation_input(const pcm_core::AudioBuffer& buffer) {
    if (buffer.sample_rate != kStemSampleRate) {
        return std::unexpected(SeparationError{SeparationError::UnsupportedSampleRate{buffer.sample_rate}});
    }
    if (buffer.channels() != 2) {
        return std::unexpected(SeparationError{SeparationError::UnsupportedChannelLayout{"HTDemucs requires stereo input"}});
    }
    return {};
}

// Order matters: the directory must exist before the sinks are created, and the model is opened
// before them so that a failure to open it leaves no new stem files. After a later error, partly
// written files are closed but not deleted.
std::expected<std::vector<StemEntry>, SeparationError> run_stem_separation(const StemModelIdentity& model,
                                                                          const std::filesystem::path& output_dir,
                                                                          const pcm_core::AudioBuffer& buffer,
                                                                          const SeparationRequest& request) {
    pcm_core::require(model.descriptor != nullptr, "stem model identity has a descriptor");
    const StemModelDescriptor& descriptor = *model.descriptor;
    if (auto ok = check_cancel(request); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ready = ensure_private_directory(output_dir); !ready) {
        return std::unexpected(ready.error());
    }
    report_separation_progress(request, 3, 0.3f);
    auto session = open_separator_session(model, request);
    if (!session) {
        return std::unexpected(session.error());
    }
    report_separation_progress(request, 3, 0.38f);
    if (auto ok = check_cancel(request); !ok) {
        return std::unexpected(ok.error());
    }
    auto sinks = create_stem_sinks(descriptor, output_dir);
    if (!sinks) {
        return std::unexpected(sinks.error());
    }
    std::vector<float> input(descriptor.segment * 2, 0.0f);
    OverlapAdd blend(sinks->size(), descriptor.segment, descriptor.hop);

    const std::size_t n = buffer.frames();
    // Rounded up: 10 frames with a hop of 4 give (10 + 3) / 4 = 3 segments, at offsets 0, 4 and 8.
    // An empty clip counts as 1, because the loop body runs once before testing for the end.
    const std::size_t n_segments = std::max<std::size_t>(1, (n + blend.hop - 1) / blend.hop);
    for (std::size_t i = 0;; ++i) {
        const std::size_t offset = i * blend.hop;
        if (auto ok = check_cancel(request); !ok) {
            return std::unexpected(ok.error());
        }
        if (auto packed = pack_separator_input(buffer, offset, input, blend.segment, request); !packed) {
            return std::unexpected(packed.error());
        }
        // n - offset cannot wrap: the first offset is 0, and the loop goes on only while the next
        // offset is below n.
        auto stems = run_separator_chunk(*session, input, blend, sinks->size(), request, n - offset);
        if (!stems) {
            return std::unexpected(stems.error());
        }
        // The next segment starts one hop later, so these frames have had their last contribution.
        // For 10 frames and a hop of 4, the passes write 4, 4 and 2.
        const std::size_t ready = std::min(blend.hop, n - offset);
        if (*stems > 0) {
            for (std::size_t s = 0; s < sinks->size(); ++s) {
                StemSink& sink = (*sinks)[s];
                const float* sum = blend.stems[s].data();
                for (std::size_t k = 0; k < ready; ++k) {
                    if (k % kCancelStride == 0) {
                        if (auto ok = check_cancel(request); !ok) {
                            return std::unexpected(ok.error());
                        }
                    }
                    // The division makes a weighted mean of overlapping segments: values 0.4 and
                    // 0.8 with weights 0.25 and 0.75 give (0.1 + 0.6) / 1.0 = 0.7.
                    const float weight = std::max(blend.weight_sum[k], kWeightFloor);
                    const float left = sum[2 * k] / weight;
                    const float right = sum[2 * k + 1] / weight;
                    if (auto w = write_stem_sample(sink, left); !w) {
                        return std::unexpected(w.error());
                    }
                    if (auto w = write_stem_sample(sink, right); !w) {
                        return std::unexpected(w.error());
                    }
                    sink.energy += static_cast<double>(left) * left + static_cast<double>(right) * right;
                }
            }
        }
        report_segment(request, i, n_segments);
        // Index k must stand for frame offset + k of the next segment before anything more is
        // added, so the blend moves on first.
        if (offset + blend.hop < n) {
            blend.advance();
        } else {
            break;
        }
    }
    report_separation_progress(request, 5, 0.92f);
    if (auto ok = check_cancel(request); !ok) {
        return std::unexpected(ok.error());
    }
    auto entries = finish_stem_sinks(*sinks, n, request);
    if (!entries) {
        return entries;
    }
    report_separation_progress(request, 5, 0.98f);
    // Last point at which a cancel counts; after the 1.0 report the entries are returned without
    // another check.
    if (auto ok = check_cancel(request); !ok) {
        return std::unexpected(ok.error());
    }
    report_separation_progress(request, 6, 1.0f);
    return entries;
}

// Runs the whole separation. The conversion happens before catch_separation_panic, which wraps
// only the validation and the separation itself.
std::expected<std::vector<StemEntry>, SeparationError> separate_stem_files(const StemModelIdentity& model,
                                                                          const std::filesystem::path& output_dir,
                                                                          const pcm_core::AudioBuffer& audio,
                                                                          const SeparationRequest& request) {
    auto prepared = prepare_separation_input(audio, request);
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    return catch_separation_panic([&]() -> std::expected<std::vector<StemEntry>, SeparationError> {
        if (auto ok = separation_cancelled(request); !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = validate_separation_input(*prepared); !ok) {
            return std::unexpected(ok.error());
        }
        return run_stem_separation(model, output_dir, *prepared, request);
    });
}

}  // namespace demix_core
