/*
 * Renders a list of notes offline through a synth engine with a single track, writes the audio as
 * a WAV and prints JSON lines about it. The command reads all options, settles their conflicts,
 * then takes its instrument from a preset, a model kind or a modular patch. These routes meet in
 * bounce_to_file, which builds the engine, bounces, measures and writes in that order. Wrong usage
 * returns 2 and a failed step returns 1, with the text on standard error so that standard output
 * carries only JSON.
 */
#include "probe_output.hpp"
#include "bounce_command.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>

#include "codec_core/audio_decode.hpp"
#include "codec_core/audio_error.hpp"
#include "codec_core/byte_sink.hpp"
#include "codec_core/wav_writer.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "modular_plan_command.hpp"
#include "synth_core/modular_staging.hpp"
#include "probe_number.hpp"
#include "synth_core/bounce.hpp"

namespace analysis_probe {
namespace {

// The return value is the exit code itself, so a caller can report and leave in one statement.
int bad_usage(std::string_view reason) {
    fmt::print(stderr, "analysis-probe: bounce: {}\n", reason);
    fmt::print(stderr,
               "usage: analysis-probe bounce (--sound acoustic|electric|synth | --kind additive|pluck|guitar|guitar-string|sampler "
               "[--recording FILE] | --modular PATCH.json [--polyphony N] [--budget BYTES] [--staged] [--observe ID:OUT[,ID:OUT...] [--every N] [--bounds ID]]) --note START:LEN:KEY:VEL[:CENTS] ... [--rate R] "
               "[--block N] [--tail S] [--cap S] [--voice-limit N] [--master-gain G] --out OUT.wav\n");
    return 2;
}

// A model kind with its default controls.
std::optional<synth_core::InstrumentSpec> model_spec(std::string_view kind,
                                                     std::shared_ptr<const synth_core::SampleFrames> sample) {
    using namespace synth_core;
    if (kind == "additive") return InstrumentSpec{AdditiveSpec{}};
    if (kind == "pluck") return InstrumentSpec{PluckSpec{}};
    if (kind == "guitar") return InstrumentSpec{GuitarSpec{}};
    if (kind == "guitar-string") return InstrumentSpec{GuitarStringSpec{}};
    // The sample may be null here: the command first calls this with a null one just to learn
    // whether the name is known, and drops the result. The spec that gets played is built by a
    // second call, once the recording is loaded.
    if (kind == "sampler") {
        SamplerControls controls{};
        controls.root_key = 60;
        controls.loop_enabled = false;
        return InstrumentSpec{SamplerSpec{std::move(sample), controls, 0}};
    }
    return std::nullopt;
}

// The notes bounced on one track of `description`, written to `out` with the
// summary line.
int bounce_to_file(synth_core::InstrumentSpec description, std::vector<synth_core::BounceNote> notes,
                   std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float rate,
                   std::uint64_t voice_limit, float master_gain, const synth_core::BounceRequest& request,
                   std::string_view out, bool staged = false,
                   const std::vector<synth_core::ObservedOutput>& observed = {},
                   std::optional<std::uint32_t> bounds_node = std::nullopt) {
    auto built = build_bounce_engine(std::move(description), std::move(notes), std::move(budget), rate, voice_limit,
                                     master_gain);
    if (!built) {
        fmt::print(stderr, "analysis-probe: {}\n", built.error());
        return 1;
    }
    // `engine` and `instrument` point into `built`, which therefore has to stay in place and alive
    // until the function ends. The observer and the staged report both read through them.
    const bool looping = built->looping;
    synth_core::SynthEngine* engine = &built->engine;
    synth_core::SynthInstrument* instrument = engine->tracks.empty() ? nullptr : engine->tracks[0].instrument.get();
    if (staged) {
        // The budget may refuse the staged storage: an answer, not a stop.
        const auto admitted = instrument == nullptr
                                  ? std::expected<bool, synth_core::PreparationError>(false)
                                  : instrument->try_ensure_staged_storage();
        // Two answers are kept apart: an error is a refused preparation, while false means there
        // is no staged rendering. A missing instrument also counts as false and leaves here, which
        // is why the report at the end can dereference `instrument` whenever `staged` is set.
        if (!admitted) {
            fmt::print(stderr, "analysis-probe: {}\n", synth_core::debug_string(admitted.error()));
            return 1;
        }
        if (!*admitted) {
            fmt::print(stderr, "analysis-probe: the instrument has no staged rendering\n");
            return 1;
        }
    }
    // Stays empty unless outputs were asked for, and is handed to the bounce either way. The
    // callback captures by reference, so it must not outlive this call.
    std::function<void(const pcm_core::AudioBuffer&)> observe;
    if (!observed.empty() && instrument != nullptr) {
        observe = [&](const pcm_core::AudioBuffer& so_far) {
            // The length of the audio rendered so far is the time stamp of the reading. With
            // blocks of 480 frames the positions go 480, 960, 1440 and so on.
            const std::uint64_t position = so_far.frames();
            const auto values = synth_core::observe_newest_voice(*instrument, observed);
            // A failed reading gets its own line with the same frame key and the bounce goes on,
            // since the callback has no way to stop it.
            if (values) {
                // Each value in the voice's own precision (the shortest text
                // that reads back as the same binary64), with its carrier flag.
                std::vector<double> numbers;
                std::vector<std::string_view> wide;
                // The two lists run in parallel: entry i of `wide` belongs to entry i of `values`.
                // The flags are string literals printed without quotes, which makes them JSON
                // booleans.
                for (const synth_core::ObservedValue& v : *values) {
                    numbers.push_back(v.value);
                    wide.push_back(v.wide ? "true" : "false");
                }
                std::string bounds;
                // The text brings its own leading comma, so an empty string leaves the line valid
                // JSON when no bounds node was given. A failed bounds reading changes only this
                // part of the line and keeps the values.
                if (bounds_node) {
                    const auto b = synth_core::observe_moment_bounds(*instrument, *bounds_node);
                    bounds = b ? fmt::format(", \"bounds\": [{}, {}, {}]", b->lower, b->upper, b->error)
                               : fmt::format(", \"bounds_error\": {}", b.error());
                }
                fmt::print("{{\"frame\": {}, \"values\": [{}], \"wide\": [{}]{}}}\n", position,
                           fmt::join(numbers, ", "), fmt::join(wide, ", "), bounds);
            } else {
                fmt::print("{{\"frame\": {}, \"probe_error\": {}}}\n", position, values.error());
            }
        };
    }
    auto bounced = synth_core::bounce_engine(*engine, looping, request, observe);
    if (!bounced) {
        fmt::print(stderr, "analysis-probe: {}\n", synth_core::to_string(bounced.error()));
        return 1;
    }
    // The peak is taken over finite samples of both channels. NaN and infinity are counted
    // instead, because an infinity would become the peak and JSON has no number for it.
    float peak = 0.0f;
    std::uint64_t non_finite = 0;
    std::optional<std::size_t> first_nonzero;
    for (std::size_t i = 0; i < bounced->samples.size(); ++i) {
        const float v = bounced->samples[i];
        if (!std::isfinite(v)) {
            ++non_finite;
            continue;
        }
        peak = std::max(peak, std::abs(v));
        if (v != 0.0f && !first_nonzero) {
            // Left and right samples alternate, so half the index is the frame: sample 7 is the
            // right channel of frame 3. Silence leaves the optional empty, which prints as null.
            first_nonzero = i / 2;
        }
    }
    // The file is written before the summary is printed, so a summary line on standard output
    // means that the WAV was written.
    if (auto written = write_wav_output(std::filesystem::path(std::string(out)), *bounced); !written) {
        fmt::print(stderr, "analysis-probe: {}\n", written.error());
        return 1;
    }
    fmt::print("{{\"frames\": {}, \"rate\": {}, \"peak\": {}, \"non_finite\": {}, \"first_nonzero_frame\": {}, "
               "\"refused_starts\": {}}}\n",
               bounced->frames(), bounced->sample_rate, peak, non_finite,
               first_nonzero ? fmt::format("{}", *first_nonzero) : std::string("null"), engine->refused_starts);
    if (staged) {
        // Read after the bounce, as it describes the rendering just done. Without a report, a
        // default summary is printed, so the second line appears in each staged run that gets this
        // far.
        const synth_core::StagedReportSummary report =
            synth_core::last_staged_report(*instrument).value_or(synth_core::StagedReportSummary{});
        fmt::print("{{\"staged_frames\": {}, \"staged_fault\": {}, \"work_frames\": {}, \"work_saturated\": {}}}\n",
                   report.frames,
                   report.fault ? fmt::format("\"{}\"", synth_core::debug_string(*report.fault)) : std::string("null"),
                   report.work_frames, report.work_saturated);
    }
    return 0;
}

// ID:OUT[,ID:OUT...], at most eight.
std::optional<std::vector<synth_core::ObservedOutput>> parse_observed_outputs(std::string_view text) {
    // Each pass takes the text up to the next comma, and the item without one after it is the
    // last. "3:0,7:1" gives node 3 output 0, then start moves to 4 and gives node 7 output 1. A
    // trailing comma leaves an empty item, which has no colon and refuses the whole text.
    std::vector<synth_core::ObservedOutput> outputs;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const auto node = probe_number<std::uint32_t>(item.substr(0, colon));
        const auto output = probe_number<unsigned>(item.substr(colon + 1));
        // The range is checked on the wider type, before the cast to a byte: 256 would otherwise
        // wrap round to output 0.
        if (!node || !output || *output > 255) {
            return std::nullopt;
        }
        outputs.push_back({*node, static_cast<std::uint8_t>(*output)});
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    // The count is checked after the whole list is read, so a ninth item refuses the list instead
    // of being cut off.
    if (outputs.empty() || outputs.size() > 8) {
        return std::nullopt;
    }
    return outputs;
}

}  // namespace

// Takes the description and notes by value and moves them into the engine's spec, so the caller
// gives them up even when the build fails.
std::expected<BounceEngine, std::string> build_bounce_engine(
    synth_core::InstrumentSpec description, std::vector<synth_core::BounceNote> notes,
    std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget, float rate, std::uint64_t voice_limit,
    float master_gain) {
    synth_core::EngineSpec engine_spec;
    engine_spec.voice_limit = voice_limit;
    engine_spec.master_gain = master_gain;
    synth_core::EngineTrackSpec track{std::move(description), std::nullopt, 1.0f};
    // The notes go through the bounce's own preparation before the engine sees them;
    // parse_bounce_note relies on this, as it checks little beyond the syntax.
    track.notes = synth_core::prepare_bounce_notes(std::move(notes));
    engine_spec.tracks.push_back(std::move(track));
    // Must be asked before the next step, which moves the spec away. The answer travels with the
    // engine because the bounce needs it later.
    const bool looping = synth_core::renders_in_a_loop(engine_spec);
    auto engine = synth_core::build_engine(std::move(engine_spec), std::move(budget), rate);
    if (!engine) {
        return std::unexpected(synth_core::debug_string(engine.error()));
    }
    return BounceEngine{std::move(*engine), looping};
}

// START:LEN:KEY:VEL[:CENTS]; the bounce sanitises the values themselves.
std::optional<synth_core::BounceNote> parse_bounce_note(std::string_view text) {
    // Splits at each colon and keeps empty fields, so the count alone tells the two forms apart:
    // "0:44100:60:100" gives four fields, and a further ":-25" gives five.
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (fields.size() != 4 && fields.size() != 5) {
        return std::nullopt;
    }
    const auto start = probe_number<std::uint64_t>(fields[0]);
    const auto length = probe_number<std::uint64_t>(fields[1]);
    const auto key = probe_number<unsigned>(fields[2]);
    const auto velocity = probe_number<float>(fields[3]);
    // Four fields mean no detune. The default is a filled optional, so the check below fails only
    // for a cents field that is there but unreadable.
    const auto cents = fields.size() == 5 ? probe_number<float>(fields[4]) : std::optional<float>(0.0f);
    // The key limit is that of the byte it is stored in, not MIDI's 127: 200 passes on to the
    // bounce, while 300 is refused rather than wrapped to 44.
    if (!start || !length || !key || *key > 255 || !velocity || !cents) {
        return std::nullopt;
    }
    // The order here is not that of the text: cents come before velocity. Both are floats, so
    // swapping them would compile without complaint.
    return synth_core::BounceNote{*start, *length, *cents, *velocity, static_cast<std::uint8_t>(*key)};
}

int run_bounce_command(int argc, char** argv) {
    std::optional<std::string_view> sound;
    std::optional<std::string_view> kind;
    std::optional<std::string_view> recording;
    std::optional<std::string_view> modular_patch;
    std::optional<std::uint64_t> polyphony;
    std::optional<std::uint64_t> budget_bytes;
    std::optional<std::string_view> out;
    std::vector<synth_core::BounceNote> notes;
    float rate = 44100.0f;
    float master_gain = bounce_master_gain;
    std::uint64_t voice_limit = bounce_voice_limit;
    synth_core::BounceRequest request{512, 1.35f, 600.0f};
    bool staged = false;
    std::optional<std::vector<synth_core::ObservedOutput>> observed;
    std::optional<std::uint64_t> every;
    std::optional<std::uint32_t> bounds_node;
    // Starts at 0 because the words begin after "bounce". A repeated option replaces its earlier
    // value, except --note, which adds another note.
    for (int i = 0; i < argc; ++i) {
        const std::string_view option = argv[i];
        // The one option without a value, so it has to be handled before the check that a value
        // follows.
        if (option == "--staged") {
            staged = true;
            continue;
        }
        if (i + 1 >= argc) {
            return bad_usage(fmt::format("{} needs a value", option));
        }
        // The next word is taken as the value whatever it looks like, even if it starts with two
        // dashes.
        const std::string_view value = argv[++i];
        bool ok = true;
        if (option == "--sound") {
            sound = value;
        } else if (option == "--kind") {
            kind = value;
        } else if (option == "--recording") {
            recording = value;
        } else if (option == "--modular") {
            modular_patch = value;
        } else if (option == "--polyphony") {
            polyphony = probe_number<std::uint64_t>(value);
            ok = polyphony.has_value();
        } else if (option == "--budget") {
            budget_bytes = probe_number<std::uint64_t>(value);
            ok = budget_bytes.has_value();
        } else if (option == "--out") {
            out = value;
        } else if (option == "--note") {
            const auto note = parse_bounce_note(value);
            ok = note.has_value();
            if (ok) {
                notes.push_back(*note);
            }
        } else if (option == "--rate") {
            const auto v = probe_number<float>(value);
            ok = v.has_value();
            // On a bad number the old value stays, and `ok` ends the command below before it could
            // be used. The other numeric settings follow the same pattern.
            rate = v.value_or(rate);
        } else if (option == "--observe") {
            observed = parse_observed_outputs(value);
            ok = observed.has_value();
        } else if (option == "--bounds") {
            bounds_node = probe_number<std::uint32_t>(value);
            ok = bounds_node.has_value();
        } else if (option == "--every") {
            every = probe_number<std::uint64_t>(value);
            // The interval becomes the bounce's block size, so zero is refused and the upper bound
            // keeps a block to 65536 frames.
            ok = every.has_value() && *every > 0 && *every <= 65536;
        } else if (option == "--block") {
            const auto v = probe_number<std::uint64_t>(value);
            ok = v.has_value();
            request.block_frames = v.value_or(request.block_frames);
        } else if (option == "--tail") {
            const auto v = probe_number<float>(value);
            ok = v.has_value();
            request.tail_seconds = v.value_or(request.tail_seconds);
        } else if (option == "--cap") {
            const auto v = probe_number<float>(value);
            ok = v.has_value();
            request.max_seconds = v.value_or(request.max_seconds);
        } else if (option == "--voice-limit") {
            const auto v = probe_number<std::uint64_t>(value);
            ok = v.has_value();
            voice_limit = v.value_or(voice_limit);
        } else if (option == "--master-gain") {
            const auto v = probe_number<float>(value);
            ok = v.has_value();
            master_gain = v.value_or(master_gain);
        } else {
            return bad_usage(fmt::format("unknown option {}", option));
        }
        if (!ok) {
            return bad_usage(fmt::format("bad value for {}: {}", option, value));
        }
    }
    // Counts the chosen sources, so any two together exceed 1. Choosing none passes here and is
    // reported further down, where the message can say what is required.
    if ((sound ? 1 : 0) + (kind ? 1 : 0) + (modular_patch ? 1 : 0) > 1) {
        return bad_usage("--sound, --kind and --modular exclude each other");
    }
    // --every and --bounds are not named here, but the next check ties them to --observe, which
    // ties them to --modular as well.
    if ((polyphony || budget_bytes || staged || observed) && !modular_patch) {
        return bad_usage("--polyphony, --budget, --staged and --observe are for --modular");
    }
    if ((every || bounds_node) && !observed) {
        return bad_usage("--every and --bounds are for --observe");
    }
    // Observation overrides --block: --every 1000 renders in blocks of 1000 frames, and without
    // --every the block is 480 even if --block gave another size.
    if (observed) {
        // Readings come between blocks: the bounce's block is the interval.
        request.block_frames = every.value_or(480);
    }
    // This branch returns on its own, which is why it repeats the --out check. The sound, kind and
    // recording checks below are for the other sources.
    if (modular_patch) {
        if (!out) {
            return bad_usage("--out is required");
        }
        const auto graph = load_modular_patch(std::string(*modular_patch));
        if (!graph) {
            fmt::print(stderr, "analysis-probe: {}: {}\n", graph.error().error, graph.error().reason);
            return 1;
        }
        synth_core::InstrumentSpec modular_description{synth_core::ModularSpec{
            polyphony.value_or(0), std::make_shared<const synth_core::modular::SharedModularGraph>(graph->clone_strong())}};
        std::shared_ptr<const dsp_core::SynthesisMemoryBudget> budget;
        // Just the byte limit comes from the option; the other limit is set to its type's maximum
        // so that it does not bind. Without --budget the pointer stays null.
        if (budget_bytes) {
            budget = std::make_shared<const dsp_core::SynthesisMemoryBudget>(
                dsp_core::ResourceLimits{*budget_bytes, std::numeric_limits<std::uint64_t>::max()});
        }
        return bounce_to_file(std::move(modular_description), std::move(notes), std::move(budget), rate, voice_limit,
                              master_gain, request, *out, staged, observed.value_or(std::vector<synth_core::ObservedOutput>{}),
                              bounds_node);
    }
    // An optional without a value compares unequal to each name, so a missing --sound and an
    // unknown one both give no patch. The message below tells them apart by looking at `sound`
    // again.
    const std::optional<lorvane_engine::PianoPatch> patch =
        sound == "acoustic"   ? std::optional(lorvane_engine::PianoPatch::Acoustic)
        : sound == "electric" ? std::optional(lorvane_engine::PianoPatch::Electric)
        : sound == "synth"    ? std::optional(lorvane_engine::PianoPatch::Synth)
                              : std::nullopt;
    if (!kind && !patch) {
        return bad_usage(sound ? fmt::format("unknown sound {}", *sound)
                               : std::string("--sound or --kind is required"));
    }
    // Checks the name before a recording is decoded, so a typing error is answered as wrong usage
    // and not after a long load.
    if (kind && !model_spec(*kind, nullptr)) {
        return bad_usage(fmt::format("unknown kind {}", *kind));
    }
    // Both sides must agree: a recording without the sampler kind is refused, and so is the
    // sampler without a recording. The message follows from which of the two is missing.
    if (recording.has_value() != (kind == "sampler")) {
        return bad_usage(recording ? std::string("--recording is for --kind sampler")
                                   : std::string("--kind sampler needs --recording FILE"));
    }
    if (!out) {
        return bad_usage("--out is required");
    }
    std::shared_ptr<const synth_core::SampleFrames> sample;
    if (recording) {
        auto loaded = load_recording(*recording);
        if (!loaded) {
            fmt::print(stderr, "analysis-probe: {}\n", loaded.error());
            return 1;
        }
        sample = std::move(*loaded);
    }

    // The checks above leave either a known kind or a patch, so each dereference has a value.
    // These sources run with no memory budget, staging or observers.
    return bounce_to_file(kind ? *model_spec(*kind, sample) : lorvane_engine::patch_instrument_spec(*patch),
                          std::move(notes), nullptr, rate, voice_limit, master_gain, request, *out);
}

std::expected<std::shared_ptr<const synth_core::SampleFrames>, std::string> load_recording(std::string_view path,
                                                                                          std::uint64_t max_frames) {
    // A recording's limits (the file is outside input), but any sample rate:
    // the sampler resamples whatever rate it has.
    codec_core::AudioDecodeLimits limits = lorvane_engine::recording_decode_limits();
    limits.min_sample_rate = 1;
    limits.max_sample_rate = std::numeric_limits<std::uint32_t>::max();
    // A caller that shares a frame allowance among recordings may have used it up; zero is
    // answered here with its own text instead of being passed to the decoder as a limit.
    if (max_frames == 0) {
        return std::unexpected(std::string("no sample frames are left for this recording"));
    }
    // The caller's limit can tighten the open job's limit but not raise it.
    limits.max_frames = std::min(limits.max_frames, max_frames);
    auto decoded = codec_core::decode_audio_path(std::string(path), limits);
    if (!decoded) {
        return std::unexpected(codec_core::to_string(decoded.error()));
    }
    const pcm_core::AudioBuffer& buffer = *decoded;
    const std::size_t channels = buffer.channels();
    const std::size_t frames = buffer.frames();
    // A sample plays its frames: a file without any is refused here, as the
    // open job refuses it.
    if (channels == 0 || frames == 0) {
        return std::unexpected(std::string("The file contains no audio samples."));
    }
    auto sample = std::make_shared<synth_core::SampleFrames>();
    sample->sample_rate = buffer.sample_rate;
    sample->left.resize(frames);
    sample->right.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto at = [&](std::size_t c) {
            // Planar audio holds one whole channel after another, interleaved audio one whole
            // frame after another. With 2 channels and 100 frames, frame 5 of the right channel is
            // sample 105 in the first layout and sample 11 in the second.
            return buffer.planar ? buffer.samples[c * frames + f] : buffer.samples[f * channels + c];
        };
        sample->left[f] = at(0);
        sample->right[f] = at(channels > 1 ? 1 : 0);
    }
    // The samples become read-only for callers through the const pointer, so several instruments
    // can share one recording.
    return sample;
}

}  // namespace analysis_probe
