#include "fx_graph_commands.hpp"

#include <charconv>
#include <cmath>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fx_chain.hpp"
#include "fx_core/graph/effect_compile.hpp"
#include "fx_core/graph/effect_parameters.hpp"

namespace analysis_probe {
namespace {

constexpr std::string_view kParamsUsage = "usage: analysis-probe fx-params KIND[:PAYLOAD] [--rate R]";
constexpr std::string_view kPlanUsage = "usage: analysis-probe fx-plan --chain CHAIN [--rate R] [--schema N]";

int bad_usage(std::string_view command, std::string_view reason, std::string_view usage) {
    fmt::print(stderr, "analysis-probe: {}: {}\n{}\nkinds: {}\n", command, reason, usage, effect_kind_names());
    return 2;
}

int graph_failure(const fx_core::EffectGraphError& error) {
    fmt::print(stderr, "analysis-probe: {}\n", fx_core::to_string(error));
    return 1;
}

// A rate as f32 (not checked: the graph refuses what it does not accept).
std::optional<float> rate_value(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return static_cast<float>(value);
}

struct Options {
    std::optional<std::string_view> positional;
    std::optional<std::string_view> chain;
    float rate = 48000.0f;
    std::optional<std::uint32_t> schema;
};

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
    std::string out;
    for (const fx_core::EffectParameterDescriptor& row : kind->descriptors()) {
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
    const auto shared = std::make_shared<const fx_core::EffectGraphDocument>(std::move(*document));
    const auto bus = fx_core::compile_effect_bus(shared, options->rate);
    if (!bus) {
        return graph_failure(bus.error());
    }
    std::string order;
    for (const std::size_t index : bus->graph.order) {
        order += fmt::format(" {}", shared->nodes[index].identity);
    }
    fmt::print("order:{}\nlatency: {}\nhistory bytes: {}\nstate bytes: {}\nallocations: {}\n", order,
               bus->output_latency, bus->history_bytes, bus->state_bytes, bus->state_allocations);
    return 0;
}

}  // namespace analysis_probe
