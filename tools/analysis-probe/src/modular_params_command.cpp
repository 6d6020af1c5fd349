/*
 * Checks a node kind and its options from the command line, then prints one row for each parameter
 * the resulting kind has. The kind is looked up first and the options are gathered, then the count
 * and after it the mode are applied to the same kind value, because the rows are taken from that
 * value as it stands at the end. Every refusal goes through one helper that writes to standard
 * error and gives exit status 2, and rows reach standard output only once all of them are
 * formatted.
 */
#include "modular_params_command.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "probe_number.hpp"
#include "synth_core/modular_parameters.hpp"

namespace analysis_probe {
namespace {

namespace modular = synth_core::modular;

constexpr std::string_view kModularUsage =
    "usage: analysis-probe modular-params KIND [--count N] [--mode M] [--rate R]";

// Gives back the exit status, so that callers can print and leave in one return statement. An
// empty `valid` leaves the third line out.
int modular_usage(std::string_view reason, std::string_view valid) {
    fmt::print(stderr, "analysis-probe: modular-params: {}\n{}\n", reason, kModularUsage);
    if (!valid.empty()) {
        fmt::print(stderr, "{}\n", valid);
    }
    return 2;
}

std::string kind_list() {
    std::string out = "kinds:";
    for (std::size_t index = 0; index < modular::node_kind_count; ++index) {
        out += fmt::format(" {}", modular::node_kind_name(index));
    }
    return out;
}

// Sets the kind's mode by name; false when the kind has no such mode.
bool set_mode(modular::NodeKind& node_kind, std::string_view mode, std::string& valid) {
    if (auto* comb = std::get_if<modular::kind::CombResonator>(&node_kind)) {
        // Filled before the name is compared, so that the caller has the list of modes to print
        // when this returns false.
        valid = "modes: Feedback DecayPositive DecayNegative";
        if (mode == "Feedback") comb->mode = modular::CombMode::Feedback;
        else if (mode == "DecayPositive") comb->mode = modular::CombMode::DecayPositive;
        else if (mode == "DecayNegative") comb->mode = modular::CombMode::DecayNegative;
        else return false;
        return true;
    }
    if (auto* slew = std::get_if<modular::kind::Slew>(&node_kind)) {
        valid = "modes: Linear Exponential";
        if (mode == "Linear") slew->mode = modular::SlewMode::Linear;
        else if (mode == "Exponential") slew->mode = modular::SlewMode::Exponential;
        else return false;
        return true;
    }
    valid = "modes: only CombResonator and Slew have modes";
    return false;
}

}  // namespace

int run_modular_params_command(int argc, char** argv) {
    if (argc < 1) {
        return modular_usage("a kind is required", kind_list());
    }
    auto node_kind = modular::node_kind_from_name(argv[0]);
    if (!node_kind) {
        return modular_usage(fmt::format("unknown node kind '{}'", argv[0]), kind_list());
    }
    // Kept as text: whether a count or a mode is allowed, and in what range, is worked out from
    // the kind below the loop. A repeated option overwrites the earlier one.
    std::optional<std::string_view> count_text;
    std::optional<std::string_view> mode_text;
    float rate = 48000.0f;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        // Each option takes a value, so an option name at the end of the line is refused as
        // unexpected too.
        if (i + 1 >= argc || (option != "--count" && option != "--mode" && option != "--rate")) {
            return modular_usage(fmt::format("unexpected argument '{}'", option), {});
        }
        const std::string_view value = argv[++i];
        if (option == "--count") {
            count_text = value;
        } else if (option == "--mode") {
            mode_text = value;
        } else {
            const auto parsed = probe_number<float>(value);
            // Infinity would pass the sign test, hence the separate test for a finite number.
            if (!parsed || !std::isfinite(*parsed) || *parsed <= 0.0f) {
                return modular_usage(fmt::format("--rate must be a positive number of Hz, not '{}'", value), {});
            }
            rate = *parsed;
        }
    }
    const auto range = modular::kind_count(*node_kind);
    if (range) {
        const std::string valid = fmt::format("counts: {}..{}", range->smallest, range->largest);
        if (!count_text) {
            return modular_usage(fmt::format("{} needs --count", argv[0]), valid);
        }
        const auto count = probe_number<unsigned>(*count_text);
        if (!count || *count < range->smallest || *count > range->largest) {
            return modular_usage(fmt::format("count '{}' is outside {}'s range", *count_text, argv[0]), valid);
        }
        // The range test above must come before this cast: 260 narrowed to eight bits would pass
        // for 4.
        node_kind = modular::with_count(*node_kind, static_cast<std::uint8_t>(*count));
    } else if (count_text) {
        return modular_usage(fmt::format("{} has no count", argv[0]), {});
    }
    if (mode_text) {
        std::string valid;
        if (!set_mode(*node_kind, *mode_text, valid)) {
            return modular_usage(fmt::format("unknown mode '{}' for {}", *mode_text, argv[0]), valid);
        }
    }
    std::string out;
    std::size_t column = 0;
    for (const modular::ParameterDescriptor& row : modular::node_parameter_names(*node_kind)) {
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", column++, row.label, row.id, row.instance,
                           modular::unit_name(row.unit), modular::scale_name(row.scale), row.minimum,
                           row.upper_bound(rate), row.default_value, row.smoothing_ms);
    }
    fmt::print("{}", out);
    return 0;
}

}  // namespace analysis_probe
