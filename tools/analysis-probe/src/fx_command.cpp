/*
 * Runs one effect kind over a decoded recording and writes the result as a WAV file. The words are
 * parsed into a request, then the request's parameters are checked against the rows of the chosen
 * kind and variant. Decoding comes after that, and building the kernel last, since the file's
 * sample rate is needed to cap values and to build. The kernel then takes one frame at a time, the
 * input first and silence after it. Errors travel up as text, and run_fx_command() turns them into
 * an exit code: 2 with the usage, or 1 without it.
 */
#include "probe_output.hpp"
#include "fx_command.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codec_core/audio_decode.hpp"
#include "codec_core/byte_sink.hpp"
#include "codec_core/wav_writer.hpp"
#include "filter_core/finite_values.hpp"
#include "fx_kinds.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace analysis_probe {
namespace {

using filter_core::StereoFrame;

// Bounds the tail's frame count and with it the output reservation: at 384000 Hz, 3600 seconds are
// 1382400000 frames of two samples each.
constexpr double kMaxTailSeconds = 3600.0;

// Takes the kind names from fx_kinds() on each call, so a kind added to that table appears in the
// usage without a change here. Returns the exit code so that callers can report and leave in one
// statement.
int bad_usage(std::string_view reason) {
    fmt::print(stderr, "analysis-probe: fx: {}\n", reason);
    std::string kinds;
    for (const FxKind& kind : fx_kinds()) {
        kinds += kinds.empty() ? "" : ", ";
        kinds += kind.name;
    }
    fmt::print(stderr,
               "usage: analysis-probe fx KIND [--variant N] [--param NAME=VALUE]... [--tempo BPM] [--tail SECONDS] "
               "IN.wav OUT.wav\nkinds: {}\n",
               kinds);
    return 2;
}

int fail(std::string_view text) {
    fmt::print(stderr, "analysis-probe: {}\n", text);
    return 1;
}

// The whole text must be one number: from_chars stops at the first character it cannot use, so
// "12ms" leaves parsed.ptr short of end and is refused. It reads "inf" and "nan" as numbers, which
// is why isfinite is asked too. Empty text gives nullopt.
std::optional<double> finite_number(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The string views point into argv and kind points into what fx_kinds() returns; the request owns
// neither.
struct FxRequest {
    const FxKind* kind = nullptr;
    unsigned variant = 0;
    // Kept as text in the order given, because the rows that judge them depend on the variant, and
    // --variant may come after --param.
    std::vector<std::pair<std::string_view, std::string_view>> params;  // name, value
    double tempo_bpm = 120.0;
    double tail_seconds = 0.0;
    std::vector<std::string_view> files;
};

// The request, or the reason it is malformed.
std::expected<FxRequest, std::string> parse_request(int argc, char** argv) {
    if (argc < 1) {
        return std::unexpected("a kind is required");
    }
    FxRequest request;
    const std::string_view kind_name = argv[0];
    for (const FxKind& kind : fx_kinds()) {
        if (kind.name == kind_name) {
            request.kind = &kind;
        }
    }
    if (request.kind == nullptr) {
        return std::unexpected(fmt::format("unknown kind \"{}\"", kind_name));
    }
    request.variant = request.kind->default_variant;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!word.starts_with("--")) {
            request.files.push_back(word);
            continue;
        }
        if (i + 1 >= argc) {
            return std::unexpected(fmt::format("{} needs a value", word));
        }
        const std::string_view value = argv[++i];
        if (word == "--param") {
            // Split at the last '=', since the value is a number and holds none: "Delay=350" gives
            // "Delay" and "350".
            const std::size_t split = value.rfind('=');
            if (split == std::string_view::npos) {
                return std::unexpected(fmt::format("parameter \"{}\" is not NAME=VALUE", value));
            }
            request.params.emplace_back(value.substr(0, split), value.substr(split + 1));
        } else if (word == "--variant") {
            const auto n = finite_number(value);
            // The value is known to be finite, whole and within first_variant to variants - 1
            // before the cast below, so the conversion loses nothing. "6.0" counts as whole, "6.5"
            // does not.
            if (!n || *n < request.kind->first_variant || *n != std::floor(*n) || *n >= request.kind->variants) {
                return std::unexpected(fmt::format("variant {} is not one of {}..{}", value,
                                                   request.kind->first_variant, request.kind->variants - 1));
            }
            request.variant = static_cast<unsigned>(*n);
        } else if (word == "--tempo") {
            const auto n = finite_number(value);
            if (!n || *n <= 0.0) {
                return std::unexpected(fmt::format("tempo {} is not a positive number", value));
            }
            request.tempo_bpm = *n;
        } else if (word == "--tail") {
            const auto n = finite_number(value);
            if (!n || *n < 0.0 || *n > kMaxTailSeconds) {
                return std::unexpected(fmt::format("tail {} is not 0..{} seconds", value, kMaxTailSeconds));
            }
            request.tail_seconds = *n;
        } else {
            return std::unexpected(fmt::format("unknown option {}", word));
        }
    }
    if (request.files.size() != 2) {
        return std::unexpected("IN.wav and OUT.wav are required");
    }
    return request;
}

// The kind's values from its defaults and the given parameters, each
// checked against its row as the graph's validation does.
std::expected<std::vector<double>, std::string> parameter_values(const FxRequest& request) {
    const auto rows = request.kind->parameters(request.variant);
    // Values stand in row order, because the builders read them by position. Each row starts at
    // its default, so a request without --param is already complete.
    std::vector<double> values;
    for (const FxParameter& row : rows) {
        values.push_back(row.default_value);
    }
    for (const auto& [name, text] : request.params) {
        // An index of rows.size() stands for a name that was not found.
        std::size_t index = rows.size();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].name == name) {
                index = i;
            }
        }
        if (index == rows.size()) {
            return std::unexpected(fmt::format("parameter \"{}\" does not belong to {}", name, request.kind->name));
        }
        const FxParameter& row = rows[index];
        const auto value = finite_number(text);
        if (!value || *value < row.minimum || *value > row.maximum || (row.discrete && *value != std::trunc(*value))) {
            return std::unexpected(fmt::format("parameter \"{}\" = {}: physical parameter outside domain (valid {}{}..={})",
                                               name, text, row.discrete ? "whole numbers " : "", row.minimum,
                                               row.maximum));
        }
        // A parameter given twice keeps its last value, though each value given has to pass the
        // check.
        values[index] = *value;
    }
    return values;
}

// What a running graph does at every node boundary: finite, within +-1e6.
StereoFrame graph_boundary(StereoFrame f) {
    return {filter_core::finite_clamped(f.left, 1e6f), filter_core::finite_clamped(f.right, 1e6f)};
}

}  // namespace

int run_fx_command(int argc, char** argv) {
    auto request = parse_request(argc, argv);
    if (!request) {
        return bad_usage(request.error());
    }
    auto values = parameter_values(*request);
    if (!values) {
        return bad_usage(values.error());
    }
    // A recording's limits, but any sample rate: the effect graph's own rate
    // check below decides which rates run.
    codec_core::AudioDecodeLimits limits = lorvane_engine::recording_decode_limits();
    limits.min_sample_rate = 1;
    limits.max_sample_rate = std::numeric_limits<std::uint32_t>::max();
    auto decoded = codec_core::decode_audio_path(std::string(request->files[0]), limits);
    if (!decoded) {
        return fail(codec_core::to_string(decoded.error()));
    }
    const pcm_core::AudioBuffer input = decoded->to_stereo().into_interleaved();
    // The effect graph runs at 8 to 384 kHz only; its kernels hold their
    // domains for those rates.
    if (input.sample_rate < 8000 || input.sample_rate > 384000) {
        return bad_usage("effect graph sample rate must be finite, 8..=384kHz");
    }
    const auto rate = static_cast<float>(input.sample_rate);
    const auto rows = request->kind->parameters(request->variant);
    // Defaults are capped as well as given values, and a value above the cap is lowered without a
    // message. With a rate_cap of 0.45, for example, 44100 Hz would hold the value to 19845.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].capped_at_rate) {
            (*values)[i] = std::min((*values)[i], rows[i].rate_cap * static_cast<double>(input.sample_rate));
        }
    }
    auto run = request->kind->build(*values, request->variant, rate);
    if (!run) {
        return bad_usage(run.error());
    }
    const std::size_t frames = input.frames();
    // Rounded to the nearest frame: 1.5 seconds at 44100 Hz are 66150 frames.
    const auto tail = static_cast<std::size_t>(std::llround(request->tail_seconds * input.sample_rate));
    pcm_core::AudioBuffer output{pcm_core::PcmLayout::stereo(), {}, input.sample_rate, false};
    output.samples.reserve(2 * (frames + tail));
    std::optional<std::size_t> silent_at;
    // The tail is run in full even when the kernel falls silent early, so the output has frames +
    // tail frames; silent_at is just a record.
    for (std::size_t n = 0; n < frames + tail; ++n) {
        StereoFrame in{};
        if (n < frames) {
            in = {input.samples[2 * n], input.samples[2 * n + 1]};
        }
        const StereoFrame out = graph_boundary((*run)->process_frame(graph_boundary(in), request->tempo_bpm));
        output.samples.push_back(out.left);
        output.samples.push_back(out.right);
        // Asked after the frame has been processed and not before the tail, so a pause in the
        // recording does not count. A kernel that gives no answer (nullopt) is taken as not
        // silent. The number is relative to the end of the input: 0 is the first tail frame.
        if (n >= frames && !silent_at && (*run)->is_silent().value_or(false)) {
            silent_at = n - frames;
        }
    }
    if (auto written = write_wav_output(std::filesystem::path(std::string(request->files[1])), output); !written) {
        return fail(written.error());
    }
    fmt::print("latency: {} frames\nsilent: {}\n", (*run)->latency_frames(),
               silent_at ? fmt::format("{}", *silent_at) : std::string("never"));
    return 0;
}

}  // namespace analysis_probe
