// The host level of the modular instrument as records: the voice mode, the
// stored glide settings of a patch, the host performance snapshot through
// which the twenty common parameters are read, changed and compared, and the
// host update an instrument event carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "synth_core/modular_parameters.hpp"

namespace synth_core::modular {

// The voice mode: law 3 is polyphonic, laws 0 to 2 a mono instrument with
// glide of that law (1 semitones per second, 2 a time constant in ms).
// Flags: legato, legato velocity, glide application, note priority.
struct MonoSettings {
    std::uint32_t law = 3;
    float rise = 0.0f;
    float fall = 0.0f;
    std::array<std::uint8_t, 4> flags{};
    bool polyphonic() const { return law == 3; }
    friend bool operator==(const MonoSettings&, const MonoSettings&) = default;
};

// What a patch stores of its glide and reference pitch, each part optional.
struct StoredGlideSettings {
    std::optional<double> patch_reference;
    std::optional<MonoSettings> mono;
    std::optional<std::array<float, 2>> linear_times;       // rise, fall in st/s
    std::optional<std::array<float, 2>> exponential_times;  // rise, fall in ms
    friend bool operator==(const StoredGlideSettings&, const StoredGlideSettings&) = default;
};

// The host's amplitude envelope, velocity amount and voice gain.
struct HostEnvelope {
    float attack = 5.0f;
    float decay = 150.0f;
    float sustain = 0.7f;
    float release = 250.0f;
    float velocity_amount = 1.0f;
    float voice_gain = 0.5f;
    friend bool operator==(const HostEnvelope&, const HostEnvelope&) = default;
};
// Non-finite values take the defaults, then each is clamped into its range.
HostEnvelope sanitize_host_envelope(const HostEnvelope& values);

// One of the twenty common parameters of the modular instrument.
struct CommonParameterChoice {
    std::string_view label;
    double value = 0.0;
};
struct CommonParameter {
    std::uint8_t id = 0;
    std::string_view label;
    std::string_view unit;  // empty for choices
    std::span<const CommonParameterChoice> choices;
    double minimum = 0.0;
    double maximum = 0.0;
    double default_value = 0.0;
    ParameterScale scale = ParameterScale::Linear;
    bool binary64 = false;
    bool structural = false;
};
inline constexpr std::size_t common_parameter_count = 20;
// The table in id order.
std::span<const CommonParameter> common_parameters();

struct HostUpdate;

// Presence bits of a snapshot.
inline constexpr std::uint8_t snapshot_present = 1;
inline constexpr std::uint8_t snapshot_stored_mono = 2;
inline constexpr std::uint8_t snapshot_linear_times = 4;
inline constexpr std::uint8_t snapshot_exponential_times = 8;
inline constexpr std::uint8_t snapshot_patch_reference = 16;

// The host performance snapshot: every common parameter in one record.
struct PerformanceSnapshot {
    std::optional<double> reference_override;
    float transpose = 0.0f;  // semitones
    float fine_tune = 0.0f;  // cents
    MonoSettings stored_mono{0, 0.0f, 0.0f, {1, 0, 1, 0}};
    std::array<float, 2> linear_times{24.0f, 36.0f};
    std::array<float, 2> exponential_times{80.0f, 120.0f};
    double patch_reference = 440.0;
    std::uint8_t presence = snapshot_present;
    MonoSettings voice_mode;  // law 3 for a pool
    HostEnvelope envelope;
    double graph_reference = 440.0;

    friend bool operator==(const PerformanceSnapshot&, const PerformanceSnapshot&) = default;

    // The mono settings in force: the voice mode when monophonic, else the
    // stored settings when present, else law 0 with the flags 1, 0, 1, 0.
    MonoSettings mono_in_force() const;
    // The f64 value of common parameter `id` (NaN beyond 19).
    double get(std::uint8_t id) const;
    // False (no change) when the value is refused or leaves the snapshot invalid.
    bool set(std::uint8_t id, double value);
    bool set_voice_mode(const MonoSettings& record);
    bool is_valid() const;
    // Kinds 0, 1, 6, 8, 9 and 10; false (no change) for the others or when refused.
    bool update(const HostUpdate& update);
    // The stored part as the instrument keeps it.
    StoredGlideSettings stored_glide() const;
    // The snapshot's stored part from a patch's record (none: nothing stored).
    void take_stored_glide(const std::optional<StoredGlideSettings>& stored);
};

// Whether a patch's tuning (reference override, transpose, fine tune) and
// stored glide settings make a valid snapshot around its graph reference.
bool host_tuning_valid(const std::optional<double>& reference_override, float transpose, float fine_tune,
                       const std::optional<StoredGlideSettings>& stored, double graph_reference);

// What a patch's stored glide settings hold for common parameter `id`: the
// stored value (the linear or exponential time for 12 to 15, the patch
// reference for 19) and the mono-setting value (the flag byte for 7 to 10,
// the law for 11, the law's rise or fall for 12 to 15 when the stored law
// matches); neither without stored settings.
struct HostMappingValues {
    std::optional<double> stored;
    std::optional<double> mono;
    friend bool operator==(const HostMappingValues&, const HostMappingValues&) = default;
};
HostMappingValues host_mapping_snapshot(std::uint8_t id, const std::optional<StoredGlideSettings>& glide);

// Field by field (patch reference, mono settings, linear times, exponential
// times): a field that differs between base and incoming takes the incoming
// value, else the live one stays. Mono settings are equal when their laws
// and flags match and, for laws 1 and 2, their rise and fall too.
StoredGlideSettings merge_host_snapshots(const StoredGlideSettings& base, const StoredGlideSettings& incoming,
                                         const StoredGlideSettings& live);

// The payloads of the host update kinds (kinds 0 and 1: a whole snapshot,
// told apart by whether its reference override is present).
struct SetParameter32 {
    float value = 0.0f;
    ParameterKey key;
};
struct SetParameter64 {
    double value = 0.0;
    ParameterKey key;
};
struct SetMacro32 {
    std::uint32_t id = 0;
    float value = 0.0f;
};
struct SetMacro64 {
    double value = 0.0;
    std::uint32_t id = 0;
};
struct SetEnvelope {
    HostEnvelope values;
};
struct SetControls {
    std::array<float, 4> values{};
};
struct SetTuning {
    std::optional<double> reference_override;
    float transpose = 0.0f;
    float fine_tune = 0.0f;
};
struct SetVoiceMode {
    MonoSettings mode;
};
struct SetCommonParameter {
    double value = 0.0;
    std::uint8_t id = 0;
};

struct HostUpdate {
    std::variant<PerformanceSnapshot, SetParameter32, SetParameter64, SetMacro32, SetMacro64, SetEnvelope, SetControls,
                 SetTuning, SetVoiceMode, SetCommonParameter>
        payload;
    // 0 to 10.
    std::uint32_t kind() const;
};

}  // namespace synth_core::modular
