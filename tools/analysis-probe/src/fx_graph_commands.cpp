/*
 * Carries out four commands: listing a kind's parameters, compiling a chain to show its order and
 * cost, rendering a recording through a compiled chain, and rendering one through the studio
 * channel and stage. The commands parse their words before they open a file, so a usage error
 * costs no decoding. A chain goes from text to document to compiled bus, and for rendering on to a
 * runtime that processes two channel vectors in place. Usage errors return 2, while a refusal by
 * the graph, the decoder or the writer returns 1.
 */
#include "probe_output.hpp"
#include "fx_graph_commands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codec_core/audio_decode.hpp"
#include "codec_core/byte_sink.hpp"
#include "codec_core/wav_writer.hpp"
#include "dsp_core/memory.hpp"
#include "fx_chain.hpp"
#include "fx_core/graph/effect_compile.hpp"
#include "fx_core/graph/effect_parameters.hpp"
#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/studio_stage.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "probe_number.hpp"

namespace analysis_probe {
namespace {

constexpr std::string_view kParamsUsage = "usage: analysis-probe fx-params KIND[:PAYLOAD] [--rate R]";
constexpr std::string_view kPlanUsage = "usage: analysis-probe fx-plan --chain CHAIN [--rate R] [--schema N]";
constexpr std::string_view kRenderUsage =
    "usage: analysis-probe fx-render --chain CHAIN IN.wav OUT.wav [--block N] [--tail S] "
    "[--set ID:KEY=VALUE@SECONDS ...]";
constexpr std::string_view kStageUsage = "usage: analysis-probe fx-stage IN.wav OUT.wav [FIELD=VALUE ...]";
// Kept in step by hand with the two tables in set_stage_field(): a field added there has to be
// named here too, or the usage will not mention it.
constexpr std::string_view kStageFields =
    "fields: reverb_return reverb_decay reverb_damping low_shelf_db mid_bell_db high_shelf_db drive_amount width "
    "bass_mono_hz compressor_threshold_db compressor_ratio compressor_makeup_db ceiling flag enabled "
    "compressor_enabled (the stage); balance high_pass_hz reverb_send (the channel)";

// The budget the probe reserves a chain's state from.
constexpr dsp_core::ResourceLimits kRenderLimits{std::uint64_t{1} << 30, std::uint64_t{1} << 16};

// For errors in the words themselves. The kinds are listed whatever the reason, since each command
// that calls this takes a kind or a chain of them.
int bad_usage(std::string_view command, std::string_view reason, std::string_view usage) {
    fmt::print(stderr, "analysis-probe: {}: {}\n{}\nkinds: {}\n", command, reason, usage, effect_kind_names());
    return 2;
}

// For a request that parsed well but that the graph or the memory budget turned down, so no usage
// follows.
int graph_failure(const fx_core::EffectGraphError& error) {
    fmt::print(stderr, "analysis-probe: {}\n", fx_core::to_string(error));
    return 1;
}

// A rate as f32 (not checked: the graph refuses what it does not accept).
std::optional<float> rate_value(std::string_view text) {
    // Trailing characters are refused ("48k" stops at the k), but from_chars reads "inf" and "nan"
    // as numbers, so those get through to the graph.
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return static_cast<float>(value);
}

// The words of fx-params and fx-plan. The optionals tell an argument left out from one given, so
// each command can insist on the one it needs.
struct Options {
    std::optional<std::string_view> positional;
    std::optional<std::string_view> chain;
    // Stands when --rate is absent. fx-render has no such option and takes its rate from the input
    // file.
    float rate = 48000.0f;
    std::optional<std::uint32_t> schema;
};

// One parser for two commands, switched by takes_chain. Without it a single positional word is
// accepted, and --chain and --schema count as unknown options; with it any positional word is an
// error. An option given twice keeps its last value.
std::expected<Options, std::string> parse_options(int argc, char** argv, bool takes_chain) {
    Options options;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!word.starts_with("--")) {
            if (options.positional || takes_chain) {
                return std::unexpected(fmt::format("unexpected argument \"{}\"", word));
            }
            options.positional = word;
            continue;
        }
        if (i + 1 >= argc) {
            return std::unexpected(fmt::format("{} needs a value", word));
        }
        // The next word is consumed as the value whatever it looks like, even if it starts with
        // "--".
        const std::string_view value = argv[++i];
        if (word == "--rate") {
            const auto rate = rate_value(value);
            if (!rate) {
                return std::unexpected(fmt::format("rate \"{}\" is not a number", value));
            }
            options.rate = *rate;
        } else if (word == "--chain" && takes_chain) {
            options.chain = value;
        } else if (word == "--schema" && takes_chain) {
            std::uint32_t schema = 0;
            // For an unsigned type from_chars takes no sign, and a number beyond 32 bits is a
            // range error, so "-1", "2x" and "4294967296" are all refused.
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), schema);
            if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) {
                return std::unexpected(fmt::format("schema \"{}\" is not a version number", value));
            }
            options.schema = schema;
        } else {
            return std::unexpected(fmt::format("unknown option {}", word));
        }
    }
    return options;
}

// A parameter write scheduled for a moment of the render. The time stays in seconds until the
// input's sample rate is known; run_fx_render_command() then fills in frame.
struct ParameterChange {
    std::uint32_t identity = 0;
    std::uint8_t key = 0;
    double value = 0.0;
    double seconds = 0.0;
    std::uint64_t frame = 0;
};

// ID:KEY=VALUE@SECONDS.
std::expected<ParameterChange, std::string> parse_change(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::size_t equals = text.find('=');
    const std::size_t at = text.rfind('@');
    if (colon == std::string_view::npos || equals == std::string_view::npos || at == std::string_view::npos ||
        !(colon < equals && equals < at)) {
        return std::unexpected(fmt::format("--set \"{}\" is not ID:KEY=VALUE@SECONDS", text));
    }
    const auto identity = probe_number<std::uint32_t>(text.substr(0, colon));
    const auto key = probe_number<std::uint8_t>(text.substr(colon + 1, equals - colon - 1));
    const auto value = probe_number<double>(text.substr(equals + 1, at - equals - 1));
    const auto seconds = probe_number<double>(text.substr(at + 1));
    // The time must be finite and not negative because it becomes an unsigned frame number.
    // Whether the node takes the value is left to the runtime, which knows the node.
    if (!identity || !key || !value || !seconds || !std::isfinite(*seconds) || *seconds < 0.0) {
        return std::unexpected(fmt::format("--set \"{}\" is not ID:KEY=VALUE@SECONDS", text));
    }
    return ParameterChange{*identity, *key, *value, *seconds, 0};
}

struct RenderOptions {
    std::string_view chain;
    std::vector<std::string_view> files;
    std::size_t block = 512;
    // Absent and 0 differ: without --tail no tail is rendered and no silence line is printed,
    // while a tail of 0 still reports whether the chain is silent where the input ends.
    std::optional<double> tail_seconds;
    std::vector<ParameterChange> changes;
};

std::expected<RenderOptions, std::string> parse_render_options(int argc, char** argv) {
    RenderOptions options;
    // Records that the option was given, so an empty CHAIN is not mistaken for a missing one; its
    // text is left to parse_effect_chain().
    bool has_chain = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!word.starts_with("--")) {
            options.files.push_back(word);
            continue;
        }
        if (i + 1 >= argc) {
            return std::unexpected(fmt::format("{} needs a value", word));
        }
        const std::string_view value = argv[++i];
        if (word == "--chain") {
            options.chain = value;
            has_chain = true;
        } else if (word == "--block") {
            const auto block = probe_number<std::size_t>(value);
            // A block of 0 would leave the render loop without progress, as it advances by at most
            // this many frames at a time.
            if (!block || *block == 0 || *block > (std::size_t{1} << 20)) {
                return std::unexpected(fmt::format("block \"{}\" is not a frame count of 1 to 1048576", value));
            }
            options.block = *block;
        } else if (word == "--tail") {
            const auto tail = probe_number<double>(value);
            if (!tail || !std::isfinite(*tail) || *tail < 0.0 || *tail > 3600.0) {
                return std::unexpected(fmt::format("tail \"{}\" is not 0 to 3600 seconds", value));
            }
            options.tail_seconds = *tail;
        } else if (word == "--set") {
            auto change = parse_change(value);
            if (!change) {
                return std::unexpected(change.error());
            }
            options.changes.push_back(*change);
        } else {
            return std::unexpected(fmt::format("unknown option {}", word));
        }
    }
    if (!has_chain) {
        return std::unexpected("--chain is required");
    }
    if (options.files.size() != 2) {
        return std::unexpected("an input and an output file are required");
    }
    return options;
}

int fail_text(std::string_view text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

// The recording at `path` as interleaved stereo: a recording's limits, but
// any sample rate (what runs at the rate is decided later).
std::expected<pcm_core::AudioBuffer, std::string> decode_stereo_input(std::string_view path) {
    codec_core::AudioDecodeLimits limits = lorvane_engine::recording_decode_limits();
    limits.min_sample_rate = 1;
    limits.max_sample_rate = std::numeric_limits<std::uint32_t>::max();
    auto decoded = codec_core::decode_audio_path(std::string(path), limits);
    if (!decoded) {
        return std::unexpected(codec_core::to_string(decoded.error()));
    }
    return decoded->to_stereo().into_interleaved();
}

// The two channels as a stereo Float32 WAV at `path`.
std::expected<void, std::string> write_stereo_output(std::string_view path, std::span<const float> left,
                                                     std::span<const float> right, std::uint32_t sample_rate) {
    // The length comes from the left channel, so right must hold at least as many samples.
    pcm_core::AudioBuffer output{pcm_core::PcmLayout::stereo(), {}, sample_rate, false};
    output.samples.reserve(2 * left.size());
    for (std::size_t n = 0; n < left.size(); ++n) {
        output.samples.push_back(left[n]);
        output.samples.push_back(right[n]);
    }
    return write_wav_output(std::filesystem::path(std::string(path)), output);
}

// A studio stage or channel field set from FIELD=VALUE; false for an
// unknown field or a value that is not a number (flags: 0 to 255).
bool set_stage_field(fx_core::StudioSettings& stage, fx_core::StudioChannelSettings& channel,
                     std::string_view field, std::string_view text) {
    // Pairs each field name with the address of the caller's field, so that one loop serves them
    // all. The addresses are used during this call and not kept.
    const struct {
        std::string_view name;
        float* value;
    } numbers[] = {
        {"reverb_return", &stage.reverb_return},
        {"reverb_decay", &stage.reverb_decay},
        {"reverb_damping", &stage.reverb_damping},
        {"low_shelf_db", &stage.low_shelf_db},
        {"mid_bell_db", &stage.mid_bell_db},
        {"high_shelf_db", &stage.high_shelf_db},
        {"drive_amount", &stage.drive_amount},
        {"width", &stage.width},
        {"bass_mono_hz", &stage.bass_mono_hz},
        {"compressor_threshold_db", &stage.compressor_threshold_db},
        {"compressor_ratio", &stage.compressor_ratio},
        {"compressor_makeup_db", &stage.compressor_makeup_db},
        {"ceiling", &stage.ceiling},
        {"balance", &channel.balance},
        {"high_pass_hz", &channel.high_pass_hz},
        {"reverb_send", &channel.reverb_send},
    };
    for (const auto& row : numbers) {
        if (row.name == field) {
            // The field is written after the text has parsed, so a bad value leaves it as it was.
            // The false returned is the same as for an unknown name, which is why the caller has
            // one message for both.
            const auto value = probe_number<float>(text);
            if (value) {
                *row.value = *value;
            }
            return value.has_value();
        }
    }
    const struct {
        std::string_view name;
        std::uint8_t* value;
    } flags[] = {{"flag", &stage.flag}, {"enabled", &stage.enabled}, {"compressor_enabled", &stage.compressor_enabled}};
    // Flags are read as whole numbers, so "enabled=1" is a setting and "enabled=true" is refused.
    for (const auto& row : flags) {
        if (row.name == field) {
            const auto value = probe_number<std::uint8_t>(text);
            if (value) {
                *row.value = *value;
            }
            return value.has_value();
        }
    }
    return false;
}

}  // namespace

int run_fx_params_command(int argc, char** argv) {
    const auto options = parse_options(argc, argv, false);
    if (!options) {
        return bad_usage("fx-params", options.error(), kParamsUsage);
    }
    if (!options->positional) {
        return bad_usage("fx-params", "a kind is required", kParamsUsage);
    }
    const auto kind = parse_effect_kind(*options->positional);
    if (!kind) {
        return bad_usage("fx-params", kind.error(), kParamsUsage);
    }
    // Lines are collected and printed after the loop, so if the graph refuses a row at this rate,
    // stdout stays empty instead of holding half a table.
    std::string out;
    for (const fx_core::EffectParameterDescriptor& row : kind->descriptors()) {
        // What is printed is the row as resolved at the chosen rate, not the descriptor itself, so
        // --rate has to match the rate the reader has in mind.
        const auto d = fx_core::parameter_domain_at_rate(row, options->rate);
        if (!d) {
            return graph_failure(d.error());
        }
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", d->key, d->name, d->unit, d->minimum, d->maximum,
                           d->default_value, d->smoothing_ms, d->discrete ? "discrete" : "continuous");
    }
    fmt::print("{}", out);
    return 0;
}

// A dry run: the chain is compiled at the rate, but no runtime is made and no audio is read. The
// state bytes and allocations it prints are the two figures that fx-render reserves for a chain
// before it starts.
int run_fx_plan_command(int argc, char** argv) {
    const auto options = parse_options(argc, argv, true);
    if (!options) {
        return bad_usage("fx-plan", options.error(), kPlanUsage);
    }
    if (!options->chain) {
        return bad_usage("fx-plan", "--chain is required", kPlanUsage);
    }
    auto document = parse_effect_chain(*options->chain, options->schema);
    if (!document) {
        return bad_usage("fx-plan", document.error(), kPlanUsage);
    }
    // The document is shared because it is read again after compiling, to turn node indices into
    // identities.
    const auto shared = std::make_shared<const fx_core::EffectGraphDocument>(std::move(*document));
    const auto bus = fx_core::compile_effect_bus(shared, options->rate);
    if (!bus) {
        return graph_failure(bus.error());
    }
    std::string order;
    // The compiled order holds indices into the document's nodes. They are printed as identities,
    // which is how --set addresses a node.
    for (const std::size_t index : bus->graph.order) {
        order += fmt::format(" {}", shared->nodes[index].identity);
    }
    fmt::print("order:{}\nlatency: {}\nhistory bytes: {}\nstate bytes: {}\nallocations: {}\n", order,
               bus->output_latency, bus->history_bytes, bus->state_bytes, bus->state_allocations);
    return 0;
}

}  // namespace analysis_probe

namespace analysis_probe {

// Decoding comes before compiling because the graph is compiled at the file's own rate. The output
// is written as the last step, so a failure before that leaves OUT untouched.
int run_fx_render_command(int argc, char** argv) {
    auto options = parse_render_options(argc, argv);
    if (!options) {
        return bad_usage("fx-render", options.error(), kRenderUsage);
    }
    auto document = parse_effect_chain(options->chain, std::nullopt);
    if (!document) {
        return bad_usage("fx-render", document.error(), kRenderUsage);
    }
    auto decoded = decode_stereo_input(options->files[0]);
    if (!decoded) {
        return fail_text(decoded.error());
    }
    const pcm_core::AudioBuffer input = std::move(*decoded);
    const auto shared = std::make_shared<const fx_core::EffectGraphDocument>(std::move(*document));
    auto bus = fx_core::compile_effect_bus(shared, static_cast<float>(input.sample_rate));
    if (!bus) {
        return graph_failure(bus.error());
    }
    const dsp_core::SynthesisMemoryBudget budget(kRenderLimits);
    // Has to come before instantiate(), which takes the bus by move: the two figures are read from
    // it here, and the memory is accounted for before the runtime is made. The reservation stays
    // in scope until the function returns.
    auto reservation = budget.reserve(bus->state_bytes, bus->state_allocations);
    if (!reservation) {
        return graph_failure(fx_core::EffectGraphError::resource(reservation.error()));
    }
    fx_core::EffectGraphRuntime runtime = fx_core::EffectGraphRuntime::instantiate(std::move(*bus));

    const auto rate = static_cast<double>(input.sample_rate);
    for (ParameterChange& change : options->changes) {
        // Each change is tried before any audio is rendered, so a wrong node, key or value ends
        // the command at once. That is also why the result of set_parameter() can be dropped
        // during the render.
        if (!runtime.preview_parameter(change.identity, change.key, change.value).found) {
            return fail_text(fmt::format("fx-render: node {} has no parameter {} that takes {}", change.identity,
                                         change.key, change.value));
        }
        // Rounded to the nearest frame: 0.5 seconds at 44100 Hz is frame 22050.
        change.frame = static_cast<std::uint64_t>(std::llround(change.seconds * rate));
    }
    // The render walks the changes with one forward cursor, so they must be in frame order. The
    // stable sort keeps changes on the same frame in command-line order, so of two writes to one
    // parameter the later word is applied last.
    std::stable_sort(options->changes.begin(), options->changes.end(),
                     [](const ParameterChange& a, const ParameterChange& b) { return a.frame < b.frame; });

    const std::size_t frames = input.frames();
    const std::size_t tail_limit =
        options->tail_seconds ? static_cast<std::size_t>(std::llround(*options->tail_seconds * rate)) : 0;
    std::vector<float> left(frames), right(frames);
    // Makes room for the longest tail at once, so that the resizes below need not reallocate. The
    // size itself stays at frames, as the tail may end early.
    left.reserve(frames + tail_limit);
    right.reserve(frames + tail_limit);
    for (std::size_t n = 0; n < frames; ++n) {
        left[n] = input.samples[2 * n];
        right[n] = input.samples[2 * n + 1];
    }
    // Lives outside the lambda because render() is called once for the input and again for each
    // tail step, and has to go on where it left off.
    std::size_t next_change = 0;
    // Renders the frames from start up to end in place, in pieces of at most block frames that
    // also end where a change is due, so a change is applied on its own frame whatever the block
    // size. With a block of 512 and a change at frame 700, the pieces are 0 to 512, 512 to 700
    // and, after the change, 700 to 1212.
    const auto render = [&](std::size_t start, std::size_t end) {
        while (start < end) {
            // Applies everything due by now before the piece is processed. After this loop the
            // next change, if there is one, lies beyond start.
            while (next_change < options->changes.size() && options->changes[next_change].frame <= start) {
                const ParameterChange& c = options->changes[next_change++];
                static_cast<void>(runtime.set_parameter(c.identity, c.key, c.value));
            }
            std::size_t stop = std::min(end, start + options->block);
            // The bound of start + 1 keeps the piece at least one frame long, so the outer loop
            // always moves on.
            if (next_change < options->changes.size()) {
                stop = std::min<std::size_t>(stop, std::max<std::uint64_t>(options->changes[next_change].frame, start + 1));
            }
            // The spans are taken afresh for each piece, because the vectors grow between tail
            // steps.
            const auto processed = runtime.process_block(std::span(left).subspan(start, stop - start),
                                                         std::span(right).subspan(start, stop - start));
            static_cast<void>(processed);  // equal lengths by construction
            start = stop;
        }
    };
    render(0, frames);
    std::optional<std::size_t> silent_after;
    if (options->tail_seconds) {
        std::size_t done = 0;
        // Silence is asked before each step, so the tail stops at the first step boundary where
        // the runtime is silent, or at the limit. A change scheduled for a later frame is not
        // reached.
        while (!runtime.is_silent() && done < tail_limit) {
            const std::size_t step = std::min(options->block, tail_limit - done);
            // The added samples are zeros, the silent input that render() then overwrites with
            // output. The vectors have to grow first because render() works in place.
            left.resize(frames + done + step, 0.0f);
            right.resize(frames + done + step, 0.0f);
            render(frames + done, frames + done + step);
            done += step;
        }
        // Asked again because the loop may also have ended at the limit. The figure counts whole
        // steps: three steps of 512 frames at 48000 Hz are 1536 / 48000, printed as 0.032 s.
        if (runtime.is_silent()) {
            silent_after = done;
        }
    }

    if (auto written = write_stereo_output(options->files[1], left, right, input.sample_rate); !written) {
        return fail_text(written.error());
    }
    // The latency is reported and not compensated, so the output keeps the delay. The frame count
    // includes the tail that was rendered.
    fmt::print("frames: {}\nlatency: {} frames\n", left.size(), runtime.output_latency());
    if (options->tail_seconds) {
        fmt::print("silent: {}\n", silent_after ? fmt::format("{:.3f} s", static_cast<double>(*silent_after) / rate)
                                                  : std::string("never"));
    }
    return 0;
}

// Runs the studio channel and stage directly, frame by frame, without a graph or a memory
// reservation. The output is as long as the input; no tail follows.
int run_fx_stage_command(int argc, char** argv) {
    std::vector<std::string_view> files;
    fx_core::StudioSettings stage_settings;
    fx_core::StudioChannelSettings channel_settings;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        // A word with '=' in it is a setting and any other word is a file, so the two may be mixed
        // in any order. The first '=' parts the name from the value.
        const std::size_t equals = word.find('=');
        if (equals == std::string_view::npos) {
            files.push_back(word);
            continue;
        }
        if (!set_stage_field(stage_settings, channel_settings, word.substr(0, equals), word.substr(equals + 1))) {
            fmt::print(stderr, "analysis-probe: fx-stage: \"{}\": no such field, or a value it does not take\n{}\n{}\n",
                       word, kStageUsage, kStageFields);
            return 2;
        }
    }
    if (files.size() != 2) {
        fmt::print(stderr, "analysis-probe: fx-stage: an input and an output file are required\n{}\n{}\n",
                   kStageUsage, kStageFields);
        return 2;
    }
    auto decoded = decode_stereo_input(files[0]);
    if (!decoded) {
        return fail_text(decoded.error());
    }
    const pcm_core::AudioBuffer input = std::move(*decoded);
    const auto rate = static_cast<float>(input.sample_rate);
    // Checked before the channel and stage are built at this rate. At 45 Hz the product is 19.8
    // and the file is refused; at 46 Hz it is 20.24 and passes.
    if (!(0.44f * rate >= 20.0f)) {
        return fail_text(fmt::format("fx-stage: a sample rate of {} Hz is too low for the stage", input.sample_rate));
    }
    fx_core::StudioChannel channel(rate);
    fx_core::StudioStage stage(rate);
    channel.apply_settings(channel_settings);
    stage.apply_settings(stage_settings);
    // Read from the channel after apply_settings(), so it is the amount the channel holds, and it
    // stays the same for the whole render.
    const float send = channel.settings.reverb_send;
    const std::size_t frames = input.frames();
    std::vector<float> left(frames), right(frames);
    float peak = 0.0f;
    for (std::size_t n = 0; n < frames; ++n) {
        // The render hands the records finite samples only.
        const auto finite = [](float x) { return std::isfinite(x) ? x : 0.0f; };
        const filter_core::StereoFrame track =
            channel.process_frame(finite(input.samples[2 * n]), finite(input.samples[2 * n + 1]));
        // The stage gets the channel's output twice: as it is, and scaled by send as the second
        // input. With a send of 0.25, a track sample of 0.8 arrives there as 0.2.
        const filter_core::StereoFrame out = stage.process_frame(track, {send * track.left, send * track.right});
        left[n] = out.left;
        right[n] = out.right;
        // The largest absolute sample of either channel, as a linear value and not in dB; it stays
        // 0 for an input without frames.
        peak = std::max({peak, std::fabs(out.left), std::fabs(out.right)});
    }
    if (auto written = write_stereo_output(files[1], left, right, input.sample_rate); !written) {
        return fail_text(written.error());
    }
    fmt::print("frames: {}\npeak: {:.6f}\n", frames, peak);
    return 0;
}

}  // namespace analysis_probe
