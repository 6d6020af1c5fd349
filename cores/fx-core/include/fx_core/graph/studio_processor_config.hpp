// The studio kinds of the effect graph (node kinds 12 .. 34): which of the
// 22 studio processors runs each, the processor's line sizes at a sample
// rate, and the memory that each processor and each graph's histories take,
// all decided before anything is allocated. Pure, except that a room config
// owns its line-length record.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "fx_core/graph/effect_graph_document.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/graph/storage_footprint.hpp"
#include "fx_core/resonance/analyzer.hpp"

namespace fx_core {

struct RoomLayout;

// Stored codes: never renumber.
enum class StudioEffectKind : std::uint8_t {
    StereoDelay = 0,
    PatternDelay = 1,
    Room = 2,
    AcousticRoom = 3,
    DeEsser = 4,
    TransientShaper = 5,
    StereoMotion = 6,  // node kinds 16 (variant 0, tremolo) and 17 (variant 1, auto-pan)
    Flanger = 7,
    StereoChorus = 8,
    Saturation = 9,
    HarmonicDrive = 10,
    Resonance = 11,
    Octave = 12,
    StereoDetune = 13,
    HarmonicTremolo = 14,
    EnvelopeFilter = 15,
    Limiter = 16,
    DynamicEq = 17,
    Multiband = 18,
    Expander = 19,  // variant: the lookahead choice 0 .. 3
    RotarySpeaker = 20,
    StereoPhaser = 21,
};

// The byte that marks a config's error form.
inline constexpr std::uint8_t kStudioConfigError = 22;

// The record of the stereo motion processor, which the graph builds itself.
struct StereoMotionState {
    double phase = 0.0;
    std::array<double, 7> values{};
    float sample_rate_hz = 48000.0f;
    std::uint8_t variant = 0;  // 0 tremolo, 1 auto-pan

    // One frame of the tremolo or auto-pan at a tempo in beats per minute.
    std::pair<float, float> process_frame(float left, float right, double tempo_bpm);
};

class StudioProcessorConfig {
public:
    struct Plain {};
    using Form = std::variant<Plain, HistoryLinePlan, std::unique_ptr<RoomLayout>, RotaryLinePlan,
                              ResonanceAnalysisConfig>;

    static StudioProcessorConfig error(StorageError e);
    StudioProcessorConfig(StudioEffectKind kind, std::uint8_t variant, float sample_rate_hz, Form form);
    StudioProcessorConfig(StudioProcessorConfig&&) noexcept;
    StudioProcessorConfig& operator=(StudioProcessorConfig&&) noexcept;
    ~StudioProcessorConfig();

    // StudioEffectKind, or kStudioConfigError.
    std::uint8_t kind_byte() const { return kind_; }
    bool is_error() const { return kind_ == kStudioConfigError; }
    StudioEffectKind kind() const { return static_cast<StudioEffectKind>(kind_); }
    StorageError error_code() const { return error_; }
    std::uint8_t variant() const { return variant_; }
    float sample_rate_hz() const { return sample_rate_hz_; }

    // The form's record, or null when the config has another form.
    const HistoryLinePlan* history() const { return std::get_if<HistoryLinePlan>(&form_); }
    const RoomLayout* room() const;
    const RotaryLinePlan* rotary() const { return std::get_if<RotaryLinePlan>(&form_); }
    const ResonanceAnalysisConfig* resonance() const { return std::get_if<ResonanceAnalysisConfig>(&form_); }
    // Hands the room's line-length record over (to the room kernel).
    std::unique_ptr<RoomLayout> take_room();

private:
    std::uint8_t kind_ = kStudioConfigError;
    StorageError error_ = StorageError::InvalidShape;
    std::uint8_t variant_ = 0;
    float sample_rate_hz_ = 0.0f;
    Form form_;
};

// The config of node kind `node_kind` (with its variant: the expander's
// lookahead choice; 16 and 17 become variants 0 and 1) at a rate. The error
// form with InvalidShape for a kind outside 12 .. 34, with the layout's error
// when a line cannot be sized.
StudioProcessorConfig studio_processor_config(std::uint8_t node_kind, std::uint8_t variant, float sample_rate_hz);

// The processor's histories and lines beyond its record.
[[nodiscard]] std::expected<StorageFootprint, StorageError> studio_history_footprint(
    const StudioProcessorConfig& config);
// Everything the built processor will own, its record included.
[[nodiscard]] std::expected<StorageFootprint, StorageError> studio_processor_footprint(
    const StudioProcessorConfig& config);

// The history bytes of a document's nodes at a rate, on top of `start_bytes`
// (the graph's compensation lines): InvalidSampleRate for a rate outside
// 8000 .. 384000 Hz, TooLarge past 64 MiB, Storage when a history cannot be
// sized.
[[nodiscard]] std::expected<std::uint64_t, EffectGraphError> effect_history_footprint(
    std::span<const EffectNode> nodes, std::uint64_t start_bytes, float sample_rate_hz);

inline constexpr std::uint64_t kMaxHistoryBytes = 67108864;  // per bus

// The studio kind that runs a node kind 12 .. 34.
StudioEffectKind studio_kind_of(EffectKindTag tag);

}  // namespace fx_core
