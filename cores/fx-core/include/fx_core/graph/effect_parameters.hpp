// The parameter descriptors of the effect node kinds: per kind a fixed,
// ordered list of rows (the order of the node's parameter slots and of the
// values its processor is built from), and the operations that bring a row
// and a value to a sample rate. Keys form one vocabulary across kinds (7 a
// dry/wet amount, 34 and 35 low and high cuts, 14 a stereo width, ...).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "fx_core/graph/effect_graph_document.hpp"

namespace fx_core {

struct EffectParameterDescriptor {
    std::uint8_t key = 0;  // unique within a kind's list
    std::string_view name;
    std::string_view unit;  // empty for two of the bus imager's rows
    double minimum = 0.0;
    double maximum = 0.0;
    double default_value = 0.0;  // the value of a key that the node does not set
    double smoothing_ms = 0.0;   // 0: taken at once
    bool discrete = false;       // whole numbers only

    friend bool operator==(const EffectParameterDescriptor&, const EffectParameterDescriptor&) = default;
};

// The static rows of a kind, without the changes that a payload makes (the
// filter band's pass types drop Gain, the echo's capacity moves Delay): use
// EffectNodeKind::descriptors() for a node's list. Empty for the graph input
// and for numbers past the last kind.
std::span<const EffectParameterDescriptor> static_descriptor_rows(std::uint8_t kind);

struct ResolvedParameter {
    double value = 0.0;         // clamped into the domain at the rate, rounded when discrete
    double smoothing_ms = 0.0;  // the row's, 0 for the echo's Feedback and Dry/wet
    EffectParameterDescriptor descriptor;  // brought to the rate

    friend bool operator==(const ResolvedParameter&, const ResolvedParameter&) = default;
};

struct PhysicalParameterValue {
    double minimum = 0.0;  // the domain at the rate
    double maximum = 0.0;
    double input = 0.0;  // the value passed in
    double value = 0.0;  // the value at the rate
    std::uint32_t node = 0;
    std::uint8_t key = 0;
    EffectParameterDescriptor descriptor;  // the static row
    float sample_rate_hz = 0.0f;
};

// A sample rate the effect graph accepts: finite, 8000 .. 384000 Hz.
bool is_effect_sample_rate(float sample_rate_hz);

// The row at a rate: the resonance's detection limits (keys 166, 167) at most
// 0.42 x rate, frequencies, crossovers and cuts (keys 2, 8, 34, 35, 72, 73,
// 178, 213) at most 0.45 x rate, the echo's Delay (key 5) at least one
// sample; the default clamped into the result. InvalidSampleRate for a rate
// outside 8000 .. 384000 Hz; Invalid("invalid physical parameter range")
// for an empty or unbounded domain.
[[nodiscard]] std::expected<EffectParameterDescriptor, EffectGraphError> parameter_domain_at_rate(
    const EffectParameterDescriptor& descriptor, float sample_rate_hz);

// The value clamped into the domain at the rate and rounded (halves away
// from zero) when the row is discrete; Invalid("non-finite physical effect
// parameter") for a value that is not finite.
[[nodiscard]] std::expected<PhysicalParameterValue, EffectGraphError> physical_parameter_value(
    const EffectParameterDescriptor& descriptor, std::uint32_t node, std::uint8_t key, double value,
    float sample_rate_hz);

// One entry per row of `descriptors`, in their order: the node's value for
// the key or the row's default, at the rate. The first error ends it.
[[nodiscard]] std::expected<std::vector<ResolvedParameter>, EffectGraphError> resolve_node_parameters(
    const EffectNode& node, std::span<const EffectParameterDescriptor> descriptors, float sample_rate_hz);

}  // namespace fx_core
