// Names and diagnostic forms of the node kinds, their counts, and the
// sanitising of a stored value against its descriptor.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "pcm_core/precondition.hpp"
#include "synth_core/modular_parameters.hpp"

namespace synth_core::modular {
namespace {

constexpr std::array<std::string_view, node_kind_count> kind_names{
    "Performance", "Oscillator", "SyncOscillator", "MultiWaveOscillator", "Wavefolder", "CombResonator",
    "Unison", "FmOperator", "Additive", "Wavetable", "Lfo", "Envelope", "Filter", "StateVariableFilter",
    "LadderFilter", "FilterBank", "Mixer", "Vca", "Math", "Noise", "ColoredNoise", "PhysicalNoise", "SampleHold",
    "SampleHoldBank", "TriggerDelay", "Slew", "StepSequencer", "MusicalClock", "SequentialSwitch",
    "ControlSequencer", "UnitDelay", "Constant", "Output", "ContourEnvelope", "FunctionGenerator",
    "SpectralMorph", "SamplePlayer", "Granular",
};

template <std::size_t... I>
std::optional<NodeKind> default_kind_at(std::size_t index, std::index_sequence<I...>) {
    std::optional<NodeKind> out;
    ((index == I ? (out.emplace(std::in_place_index<I>), 0) : 0), ...);
    return out;
}

constexpr std::array<std::string_view, 4> payload_waveform_names{"Sine", "Saw", "Pulse", "Triangle"};
constexpr std::array<std::string_view, 3> payload_comb_mode_names{"Feedback", "DecayPositive", "DecayNegative"};
constexpr std::array<std::string_view, 2> payload_lfo_shape_names{"Sine", "Triangle"};
constexpr std::array<std::string_view, 3> payload_filter_mode_names{"Lowpass", "Bandpass", "Highpass"};
constexpr std::array<std::string_view, 2> payload_ladder_mode_names{"Lowpass", "Highpass"};
constexpr std::array<std::string_view, 7> payload_math_operation_names{"Add",     "Subtract", "Multiply", "Minimum",
                                                               "Maximum", "Absolute", "Clamp"};
constexpr std::array<std::string_view, 2> payload_slew_mode_names{"Linear", "Exponential"};
constexpr std::array<std::string_view, 2> payload_function_mode_names{"OneShot", "Gated"};
constexpr std::array<std::string_view, 2> payload_interpolation_names{"Polar", "Cartesian"};

std::string_view shape_name(std::uint8_t code) {
    return code < payload_waveform_names.size() ? payload_waveform_names[code] : "?";
}

// Sets `field` to the code of `name` among `names`; false when absent.
template <class E, std::size_t N>
bool set_payload_code(E& field, const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            field = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

template <std::size_t N>
std::string_view code_name(const std::array<std::string_view, N>& names, auto code) {
    const auto at = static_cast<std::size_t>(code);
    return at < N ? names[at] : "?";
}

std::string payload_text(const NodeKind& node_kind) {
    using namespace kind;
    if (const auto* k = std::get_if<Oscillator>(&node_kind)) {
        return fmt::format("waveform: {}", shape_name(static_cast<std::uint8_t>(k->waveform)));
    }
    if (const auto* k = std::get_if<SyncOscillator>(&node_kind)) {
        return fmt::format("waveform: {}", shape_name(static_cast<std::uint8_t>(k->waveform)));
    }
    if (const auto* k = std::get_if<CombResonator>(&node_kind)) {
        return fmt::format("minimum_frequency_hz: {}, mode: {}", k->minimum_frequency_hz,
                           code_name(payload_comb_mode_names, k->mode));
    }
    if (const auto* k = std::get_if<Unison>(&node_kind)) {
        return fmt::format("waveform: {}, oscillators: {}", shape_name(static_cast<std::uint8_t>(k->waveform)),
                           k->oscillators);
    }
    if (const auto* k = std::get_if<Additive>(&node_kind)) return fmt::format("partials: {}", k->partials);
    if (const auto* k = std::get_if<Wavetable>(&node_kind)) return fmt::format("bank: WavetableId({})", k->bank.value);
    if (const auto* k = std::get_if<Lfo>(&node_kind)) {
        return fmt::format("shape: {}", code_name(payload_lfo_shape_names, k->shape));
    }
    if (const auto* k = std::get_if<Filter>(&node_kind)) {
        return fmt::format("mode: {}", code_name(payload_filter_mode_names, k->mode));
    }
    if (const auto* k = std::get_if<LadderFilter>(&node_kind)) {
        return fmt::format("mode: {}", code_name(payload_ladder_mode_names, k->mode));
    }
    if (const auto* k = std::get_if<Math>(&node_kind)) {
        return fmt::format("operation: {}", code_name(payload_math_operation_names, k->operation));
    }
    if (const auto* k = std::get_if<ColoredNoise>(&node_kind)) return fmt::format("sections: {}", k->sections);
    if (const auto* k = std::get_if<PhysicalNoise>(&node_kind)) return fmt::format("sections: {}", k->sections);
    if (const auto* k = std::get_if<SampleHoldBank>(&node_kind)) return fmt::format("channels: {}", k->channels);
    if (const auto* k = std::get_if<TriggerDelay>(&node_kind)) return fmt::format("channels: {}", k->channels);
    if (const auto* k = std::get_if<Slew>(&node_kind)) {
        return fmt::format("mode: {}", code_name(payload_slew_mode_names, k->mode));
    }
    if (const auto* k = std::get_if<SequentialSwitch>(&node_kind)) return fmt::format("channels: {}", k->channels);
    if (const auto* k = std::get_if<ControlSequencer>(&node_kind)) return fmt::format("steps: {}", k->steps);
    if (const auto* k = std::get_if<FunctionGenerator>(&node_kind)) {
        return fmt::format("segments: {}, mode: {}", k->segments,
                           code_name(payload_function_mode_names, k->mode));
    }
    if (const auto* k = std::get_if<SpectralMorph>(&node_kind)) {
        return fmt::format("partials: {}, bank: SpectrumId({}), interpolation: {}", k->partials, k->bank.value,
                           code_name(payload_interpolation_names, k->interpolation));
    }
    if (const auto* k = std::get_if<SamplePlayer>(&node_kind)) return fmt::format("sample: SampleId({})", k->sample.value);
    if (const auto* k = std::get_if<Granular>(&node_kind)) {
        return fmt::format("sample: SampleId({}), grains: {}", k->sample.value, k->grains);
    }
    return {};
}

}  // namespace

std::string_view node_kind_name(std::size_t index) { return index < kind_names.size() ? kind_names[index] : ""; }

std::optional<NodeKind> node_kind_from_name(std::string_view name) {
    for (std::size_t index = 0; index < kind_names.size(); ++index) {
        if (kind_names[index] == name) {
            return default_kind_at(index, std::make_index_sequence<node_kind_count>{});
        }
    }
    return std::nullopt;
}

std::string describe(const NodeKind& node_kind) {
    const std::string payload = payload_text(node_kind);
    const std::string_view name = node_kind_name(node_kind.index());
    return payload.empty() ? std::string(name) : fmt::format("{} {{ {} }}", name, payload);
}

std::string describe(NodeId id) { return fmt::format("NodeId({})", id.value); }

std::optional<KindCount> kind_count(const NodeKind& node_kind) {
    using namespace kind;
    if (const auto* k = std::get_if<Unison>(&node_kind)) return KindCount{k->oscillators, 1, 16};
    if (const auto* k = std::get_if<Additive>(&node_kind)) return KindCount{k->partials, 1, 64};
    if (const auto* k = std::get_if<SampleHoldBank>(&node_kind)) return KindCount{k->channels, 1, 32};
    if (const auto* k = std::get_if<TriggerDelay>(&node_kind)) return KindCount{k->channels, 1, 32};
    if (const auto* k = std::get_if<SequentialSwitch>(&node_kind)) return KindCount{k->channels, 1, 16};
    if (const auto* k = std::get_if<ControlSequencer>(&node_kind)) return KindCount{k->steps, 1, 32};
    if (const auto* k = std::get_if<FunctionGenerator>(&node_kind)) return KindCount{k->segments, 1, 64};
    if (const auto* k = std::get_if<SpectralMorph>(&node_kind)) return KindCount{k->partials, 1, 64};
    return std::nullopt;
}

NodeKind with_count(NodeKind node_kind, std::uint8_t count) {
    using namespace kind;
    if (auto* k = std::get_if<Unison>(&node_kind)) k->oscillators = count;
    if (auto* k = std::get_if<Additive>(&node_kind)) k->partials = count;
    if (auto* k = std::get_if<SampleHoldBank>(&node_kind)) k->channels = count;
    if (auto* k = std::get_if<TriggerDelay>(&node_kind)) k->channels = count;
    if (auto* k = std::get_if<SequentialSwitch>(&node_kind)) k->channels = count;
    if (auto* k = std::get_if<ControlSequencer>(&node_kind)) k->steps = count;
    if (auto* k = std::get_if<FunctionGenerator>(&node_kind)) k->segments = count;
    if (auto* k = std::get_if<SpectralMorph>(&node_kind)) k->partials = count;
    if (auto* k = std::get_if<Granular>(&node_kind)) k->grains = count;
    return node_kind;
}

std::optional<NodeKind> with_payload(NodeKind node_kind, std::string_view field, std::string_view name) {
    using namespace kind;
    bool set = false;
    if (field == "waveform") {
        if (auto* k = std::get_if<Oscillator>(&node_kind)) set = set_payload_code(k->waveform, payload_waveform_names, name);
        if (auto* k = std::get_if<SyncOscillator>(&node_kind)) set = set_payload_code(k->waveform, payload_waveform_names, name);
        if (auto* k = std::get_if<Unison>(&node_kind)) set = set_payload_code(k->waveform, payload_waveform_names, name);
    } else if (field == "mode") {
        if (auto* k = std::get_if<CombResonator>(&node_kind)) set = set_payload_code(k->mode, payload_comb_mode_names, name);
        if (auto* k = std::get_if<Filter>(&node_kind)) set = set_payload_code(k->mode, payload_filter_mode_names, name);
        if (auto* k = std::get_if<LadderFilter>(&node_kind)) set = set_payload_code(k->mode, payload_ladder_mode_names, name);
        if (auto* k = std::get_if<Slew>(&node_kind)) set = set_payload_code(k->mode, payload_slew_mode_names, name);
        if (auto* k = std::get_if<FunctionGenerator>(&node_kind)) set = set_payload_code(k->mode, payload_function_mode_names, name);
    } else if (field == "shape") {
        if (auto* k = std::get_if<Lfo>(&node_kind)) set = set_payload_code(k->shape, payload_lfo_shape_names, name);
    } else if (field == "operation") {
        if (auto* k = std::get_if<Math>(&node_kind)) set = set_payload_code(k->operation, payload_math_operation_names, name);
    } else if (field == "interpolation") {
        if (auto* k = std::get_if<SpectralMorph>(&node_kind)) set = set_payload_code(k->interpolation, payload_interpolation_names, name);
    }
    if (!set) return std::nullopt;
    return node_kind;
}

std::string_view unit_name(ParameterUnit unit) {
    constexpr std::array<std::string_view, 12> names{
        "Hertz", "Milliseconds", "Semitones", "Cents",    "Plain", "Phase",
        "ModulationIndex", "Discrete", "Decibels", "Slope", "Q",     "PerSecond",
    };
    return code_name(names, unit);
}

std::string_view scale_name(ParameterScale scale) {
    return code_name(std::array<std::string_view, 3>{"Linear", "Logarithmic", "Stepped"}, scale);
}

float frequency_limit(float sample_rate) {
    if (!std::isfinite(sample_rate)) {
        return 0.45f * 48000.0f;
    }
    return 0.45f * std::min(std::max(sample_rate, 8000.0f), 384000.0f);
}

float ParameterDescriptor::upper_bound(float sample_rate) const {
    if (unit != ParameterUnit::Hertz) {
        return maximum;
    }
    const float limit = frequency_limit(sample_rate);
    return (limit < maximum || std::isnan(maximum)) ? limit : maximum;
}

namespace {

template <class T>
T resolve_in(const ParameterDescriptor& descriptor, T value, float sample_rate) {
    if (!std::isfinite(value)) {
        value = static_cast<T>(descriptor.default_value);
    }
    const T low = static_cast<T>(descriptor.minimum);
    const T high = static_cast<T>(descriptor.upper_bound(sample_rate));
    pcm_core::require(low <= high, "parameter bounds out of order");
    value = std::min(std::max(value, low), high);
    if (descriptor.scale == ParameterScale::Stepped) {
        value = std::round(value);  // halves away from zero
    }
    return value;
}

}  // namespace

float ParameterDescriptor::resolve_value(float value, float sample_rate) const {
    return resolve_in(*this, value, sample_rate);
}

double ParameterDescriptor::resolve_value(double value, float sample_rate) const {
    return resolve_in(*this, value, sample_rate);
}

}  // namespace synth_core::modular
