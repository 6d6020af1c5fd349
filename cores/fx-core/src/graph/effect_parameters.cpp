/*
 * Turns parameter descriptors and a sample rate into usable ranges, and raw values into ones that
 * fit them. parameter_domain_at_rate moves the limits to suit the rate, physical_parameter_value
 * fits one value to those limits, and resolve_node_parameters applies both to a node's descriptors
 * in turn, giving up at the first error. Nothing is kept between calls, so a new sample rate means
 * resolving again.
 */
#include "fx_core/graph/effect_parameters.hpp"

#include <algorithm>
#include <cmath>

namespace fx_core {
namespace {

bool is_capped_frequency(std::uint8_t key) {
    switch (key) {
    case 2:
    case 8:
    case 34:
    case 35:
    case 72:
    case 73:
    case 178:
    case 213:
        return true;
    default:
        return false;
    }
}

// min(maximum, cap), a NaN maximum taking the cap.
double capped(double maximum, double cap) { return std::isnan(maximum) ? cap : std::min(maximum, cap); }

}  // namespace

bool is_effect_sample_rate(float sample_rate_hz) {
    return std::isfinite(sample_rate_hz) && sample_rate_hz >= 8000.0f && sample_rate_hz <= 384000.0f;
}

std::expected<EffectParameterDescriptor, EffectGraphError> parameter_domain_at_rate(
    const EffectParameterDescriptor& descriptor, float sample_rate_hz) {
    if (!is_effect_sample_rate(sample_rate_hz)) {
        return std::unexpected(EffectGraphError::invalid_sample_rate());
    }
    const double rate = sample_rate_hz;
    EffectParameterDescriptor d = descriptor;
    // These two keys get a tighter ceiling than the capped group: at 48000 Hz it is 20160 rather
    // than 21600. A descriptor maximum already below the ceiling stays.
    if (d.key == 166 || d.key == 167) {
        d.maximum = capped(d.maximum, 0.42 * rate);
    } else if (is_capped_frequency(d.key)) {
        d.maximum = capped(d.maximum, 0.45 * rate);
    } else if (d.key == 5) {
        // One sample period in milliseconds, about 0.0208 at 48000 Hz; it replaces the
        // descriptor's own minimum whatever that was.
        d.minimum = 1000.0 / rate;
    }
    // Must come before the clamp below, since std::clamp is undefined when the lower bound exceeds
    // the upper. It also rejects a NaN or infinite maximum on keys that no cap has replaced.
    if (!std::isfinite(d.maximum) || d.minimum > d.maximum) {
        return std::unexpected(EffectGraphError::invalid("invalid physical parameter range"));
    }
    d.default_value = std::clamp(d.default_value, d.minimum, d.maximum);
    return d;
}

std::expected<PhysicalParameterValue, EffectGraphError> physical_parameter_value(
    const EffectParameterDescriptor& descriptor, std::uint32_t node, std::uint8_t key, double value,
    float sample_rate_hz) {
    const auto domain = parameter_domain_at_rate(descriptor, sample_rate_hz);
    if (!domain) {
        return std::unexpected(domain.error());
    }
    if (!std::isfinite(value)) {
        return std::unexpected(EffectGraphError::invalid("non-finite physical effect parameter"));
    }
    // Out-of-range values are pulled in rather than refused; only non-finite ones are errors.
    // Discrete values are then rounded with halves going away from zero, so 2.5 becomes 3.
    double v = std::clamp(value, domain->minimum, domain->maximum);
    if (descriptor.discrete) {
        v = std::round(v);
    }
    return PhysicalParameterValue{domain->minimum, domain->maximum, value, v, node, key, descriptor, sample_rate_hz};
}

std::expected<std::vector<ResolvedParameter>, EffectGraphError> resolve_node_parameters(
    const EffectNode& node, std::span<const EffectParameterDescriptor> descriptors, float sample_rate_hz) {
    std::vector<ResolvedParameter> resolved;
    resolved.reserve(descriptors.size());
    const bool echo = node.kind.tag == EffectKindTag::Echo;
    for (const EffectParameterDescriptor& d : descriptors) {
        // A value stored on the node wins over the descriptor's default, and either one is fitted
        // to the range at this rate.
        const auto set = node.parameters.find(d.key);
        const double value = set != node.parameters.end() ? set->second : d.default_value;
        const auto physical = physical_parameter_value(d, node.identity, d.key, value, sample_rate_hz);
        if (!physical) {
            return std::unexpected(physical.error());
        }
        const auto domain = parameter_domain_at_rate(d, sample_rate_hz);
        if (!domain) {
            return std::unexpected(domain.error());
        }
        // On echo nodes these two keys get no smoothing, whatever the descriptor asks for.
        const double smoothing = echo && (d.key == 6 || d.key == 7) ? 0.0 : d.smoothing_ms;
        resolved.push_back({physical->value, smoothing, *domain});
    }
    return resolved;
}

}  // namespace fx_core
