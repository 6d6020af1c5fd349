// The observation probe: up to eight node outputs or patch parameters of
// one voice read while the instrument plays. It reads only, allocates
// nothing and can run between any two renders.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "synth_core/modular_parameters.hpp"
#include "synth_core/voice_pool.hpp"

namespace synth_core::modular {

class ModularInstrument;

struct ProbeTarget {
    enum class Kind : std::uint8_t { NodeOutput = 0, Parameter = 1, None = 2 };
    Kind kind = Kind::None;
    std::uint8_t output = 0;
    NodeId node{};
    ParameterKey parameter{};

    static ProbeTarget node_output(NodeId id, std::uint8_t index) { return {Kind::NodeOutput, index, id, {}}; }
    static ProbeTarget of_parameter(ParameterKey key) { return {Kind::Parameter, 0, {}, key}; }
};

struct ProbeRequest {
    VoiceSelector selector{};
    std::array<ProbeTarget, 8> targets{};
};

// One target's reading; `present` 2 for a target of kind none, 1 when the
// voice keeps a binary64 and a binary32 value, else 0.
template <class Wide>
struct BasicProbeValue {
    std::uint32_t present = 2;
    float voice_f32 = 0.0f;
    std::optional<std::variant<float, Wide>> patch;
    std::optional<std::variant<float, Wide>> effective;
    Wide voice_value = 0;
    std::uint8_t wide = 0;
    friend bool operator==(const BasicProbeValue&, const BasicProbeValue&) = default;
};

struct ProbeSelection {
    std::optional<std::uint64_t> note_id;  // absent for a key note
    bool released = false;
    std::uint8_t voice = 0;
    std::uint8_t key = 0;
    friend bool operator==(const ProbeSelection&, const ProbeSelection&) = default;
};

template <class Wide>
struct BasicProbeReading {
    ProbeSelection selection{};
    std::uint64_t note_serial = 0;
    std::array<BasicProbeValue<Wide>, 8> values{};
    std::uint8_t oversampling = 0;
    friend bool operator==(const BasicProbeReading&, const BasicProbeReading&) = default;
};

using ProbeReading32 = BasicProbeReading<float>;
struct ProbeReading : BasicProbeReading<double> {
    // Every binary64 value rounded to nearest; tags kept.
    ProbeReading32 to_binary32() const;
};

// Code 0 does not probe, 1 every target none, 2 unresolved target `index`,
// 3 no voice selected, 4 the voice did not sound in the last render, 5 no
// note serial.
struct ProbeError {
    std::uint8_t code = 0;
    std::uint8_t index = 0;
    friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

// One pool voice as the newest-voice fold sees it.
struct ProbeCandidate {
    bool sounding = false;
    std::uint64_t serial = 0;
};
// From the first sounding voice on, a later sounding voice replaces the
// candidate when its serial is at least the candidate's.
std::optional<std::size_t> select_voice(std::span<const ProbeCandidate> voices);

std::expected<ProbeReading, ProbeError> probe_instrument(const ModularInstrument& instrument,
                                                         const ProbeRequest& request);

}  // namespace synth_core::modular
