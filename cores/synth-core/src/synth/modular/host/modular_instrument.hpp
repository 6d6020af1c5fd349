// The modular instrument: a validated patch played through a pool of
// modular voices, or one voice under the mono voice's held-note table,
// behind the SynthInstrument contract. Everything is planned, admitted and
// built by `build`; nothing allocates afterwards. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "dsp_core/memory.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth_core/mono_voice.hpp"
#include "synth_core/voice_pool.hpp"
#include "synth/modular/host/observation.hpp"
#include "synth/modular/host/parameter_rows.hpp"
#include "synth/modular/nodes/resources/node_resources.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth_core::modular {

struct StagedStorage;
struct StagedRenderReport;
struct MappingProgram;
class MappingInstall;
struct StagedStep;
class CheckedFrameSource;

// A voice of the pool: the modular voice with what the pool asks besides.
class PooledModularVoice : public ModularVoice {
public:
    using ModularVoice::ModularVoice;
    void start_identified(std::uint8_t key, const NoteExpression& expression, float cents, float velocity) {
        start_note(key, cents, velocity, expression);
        start_carrier_pitch();
    }
    void store_performance_controls(const std::array<float, 4>& values) { set_channel_values(values); }
};

// The selection macros' routing of a graph, each group's rows sorted by
// node and column.
std::vector<MacroGroup> macro_groups_of(const ValidatedModularGraph& graph);

class ModularInstrument final : public SynthInstrument {
    // Only the instrument makes twins (`cold_twin`, the staged storage).
    class TwinKey {
        TwinKey() = default;
        friend class ModularInstrument;
    };

public:
    // Plans, admits (with a budget: the plan's total, refused as
    // LimitExceeded with the budget unchanged) and builds. A polyphonic
    // patch gets `polyphony` voices (0 gives 16, at most 64), a mono patch one.
    [[nodiscard]] static std::expected<std::unique_ptr<ModularInstrument>, PreparationError> build(
        const SharedModularGraph& graph, std::uint64_t polyphony, float sample_rate,
        const dsp_core::SynthesisMemoryBudget* budget);

    const StoragePlan& plan() const { return plan_; }
    const std::array<float, 4>& controls() const { return controls_; }
    const MusicalClock& transport() const { return transport_; }
    bool mono() const { return mono_ptr() != nullptr; }
    // The voices in bank order (one for a mono bank).
    std::size_t voice_count() const;
    const ModularVoice& voice(std::size_t i) const;
    const SharedModularGraph& graph() const { return graph_; }
    // Reads the targets of one voice; changes nothing.
    std::expected<ProbeReading, ProbeError> probe(const ProbeRequest& request) const {
        return probe_instrument(*this, request);
    }
    const MonoVoice<ModularVoice>& mono_bank() const { return *mono_ptr(); }
    const VoicePool<PooledModularVoice>& pool_bank() const { return std::get<VoicePool<PooledModularVoice>>(bank_); }

    // Host parameters: each answers whether the update was taken; a refused
    // one changes nothing, and a voice hears only values that changed.
    bool apply_host_update(const HostUpdate& update);
    bool set_parameter(ParameterKey key, ParameterValue value);
    bool set_macro(std::uint32_t id, ParameterValue value);
    void refresh_effective(std::size_t node, std::size_t parameter);
    bool apply_snapshot(const PerformanceSnapshot& snapshot);
    std::optional<PerformanceSnapshot> performance_snapshot() const override;
    const std::vector<ParameterRow>& patch_rows() const { return patch_rows_; }
    const std::vector<ParameterRow>& effective_rows() const { return effective_rows_; }
    const std::array<double, 8>& macro_values() const { return macro_values_; }
    const std::vector<MacroGroup>& macro_groups() const { return macro_groups_; }
    const HostEnvelope& host_performance() const { return host_performance_; }

    bool accepts_latched_control() const override { return true; }
    bool set_performance_controls(const std::array<float, 4>& values) override;
    bool accepts_identified_notes() const override { return true; }
    bool identified_note_event(const TrackMessage& message) override;
    bool identified_note_active(std::uint64_t id) const override;
    float latency_samples() const override;
    void note_on(std::uint8_t key, float cents, float velocity) override;
    void note_off(std::uint8_t key) override;
    void set_sustain(bool down) override;
    bool sustains_itself() const override { return true; }
    bool note_on_reuses_voice() const override;
    void all_notes_off() override;
    void all_sound_off() override;
    void handle_event(const InstrumentEvent& event) override;
    void render(std::span<float> left, std::span<float> right) override;
    void set_musical_clock(const MusicalClock& clock) override;
    bool is_idle() const override;
    std::uint64_t active_voice_count() const override;
    bool key_is_active(std::uint8_t key) const override;
    bool same_key_reuses_voice() const override { return true; }
    void reset() override;

    // Mapping installation (mapping/): the preflight changes nothing; the
    // install applies a program between two renders or changes nothing.
    // Slots 7 and 8 take the mapping's program (none: StaleProgram).
    [[nodiscard]] std::expected<void, MappingInstallError> preflight_mapping(const MappingProgram& program) const;
    [[nodiscard]] std::expected<void, MappingInstallError> install_mapping(MappingProgram& program);
    std::expected<void, MappingInstallError> preflight_mapping(const ControlMapping& mapping) override;
    std::expected<void, MappingInstallError> install_mapping(const ControlMapping& mapping) override;
    // The instrument's share of its budget (none without a budget).
    const std::optional<dsp_core::SynthesisReservation>& reservation() const { return reservation_; }

    // Staged rendering (host/staging.cpp): admission prepares the staged
    // storage once; afterwards `render` stages every frame. An instrument
    // under a budget first reserves the staged storage's size from it
    // (refused: the budget's error, nothing changed); a second admission
    // reserves nothing. Slot 1 stops the program on a refusal.
    ~ModularInstrument() override;
    bool ensure_staged_storage() override;
    std::expected<bool, PreparationError> try_ensure_staged_storage() override;
    [[nodiscard]] std::expected<bool, dsp_core::SynthesisMemoryError> admit_staged_storage();
    StagedRenderer* staged_renderer() override;
    // Builds the staged storage from the instrument's own plan, reserving
    // nothing (an eager build, whose reservation already counts it).
    void prepare_staged_storage();
    // What admission reserved for the staged storage (none without a
    // budget, or when the instrument's own reservation counts it).
    const std::optional<dsp_core::SynthesisReservation>& staged_reservation() const { return staged_reservation_; }
    const StagedStorage* staged_storage() const { return staged_.get(); }
    void begin_block(const MusicalClock& transport, std::uint64_t frames);
    StagedStep step_frame();
    void commit_frame();
    void rollback_frame();
    StagedBlock block_output() const;
    StagedRenderReport render_staged(std::span<float> left, std::span<float> right);
    // The source the checked dispatch renders behind a WavetableSource node
    // (the staged storage must exist; null removes it).
    void set_checked_source(CheckedFrameSource* source);
    // A second instrument on the same graph sharing the owner's exact node
    // resources, holding the owner's state. It keeps its plan's figures, not
    // its tables, so it allocates only its bank and host rows.
    static std::unique_ptr<ModularInstrument> cold_twin(const ModularInstrument& owner, const VoiceStoragePlan& plan);
    ModularInstrument(TwinKey, const ModularInstrument& owner, const VoiceStoragePlan& plan);
    // True (nothing copied) when the two are not twins.
    static bool copy_state_from(ModularInstrument& twin, const ModularInstrument& owner);

private:
    friend class ModularStagedRenderer;
    friend class MappingInstall;
    void render_plain(std::span<float> left, std::span<float> right);
    void prepare_staged_storage(const VoiceStoragePlan& plan);
    void advance_transport(std::uint64_t frames);
    // The checkpoint copies between the live bank and the twin's
    // (host/checkpoint.cpp).
    bool bank_matches(const ModularInstrument& other) const;
    void copy_bank_from(const ModularInstrument& source);
    void copy_bank_into_frame(ModularInstrument& twin, std::array<std::uint8_t, 64>& flags, bool clock_flag) const;
    void restore_bank_from_frame(const ModularInstrument& twin, const std::array<std::uint8_t, 64>& flags,
                                 bool clock_flag);
    // The mono bank is boxed: one allocation, as the plan counts it.
    using Bank = std::variant<VoicePool<PooledModularVoice>, std::unique_ptr<MonoVoice<ModularVoice>>>;
    MonoVoice<ModularVoice>* mono_ptr() {
        auto* box = std::get_if<std::unique_ptr<MonoVoice<ModularVoice>>>(&bank_);
        return box != nullptr ? box->get() : nullptr;
    }
    const MonoVoice<ModularVoice>* mono_ptr() const {
        const auto* box = std::get_if<std::unique_ptr<MonoVoice<ModularVoice>>>(&bank_);
        return box != nullptr ? box->get() : nullptr;
    }
    // The owner's resources, which its twin plays on.
    static const NodeResources& twin_resources(const ModularInstrument& owner);
    static Bank build_bank(const SharedModularGraph& graph, const VoiceStoragePlan& voice_plan,
                           const PreparedNodeResources& prepared);
    ModularInstrument(SharedModularGraph graph, StoragePlan plan, std::optional<NodeResources> resources, Bank bank,
                      std::optional<dsp_core::SynthesisReservation> reservation);
    bool mapped(std::uint8_t key) const;
    // The host rows and tables, shaped by the plan's matrix rows.
    void build_host_rows(const VoiceStoragePlan& shape);
    // The transport at the graph rate into every voice's clock (graphs with
    // a musical clock node).
    void distribute_transport();
    void send_envelope(const HostEnvelope& values);
    template <class F>
    void for_each_voice(F&& f);
    ModularVoice& voice_at(std::size_t i);

    struct TuningBlock {
        std::optional<double> reference_override;
        float transpose = 0.0f;
        float fine_tune = 0.0f;
    };

    SharedModularGraph graph_;
    StoragePlan plan_;
    // Absent in a cold twin, which plays on its owner's resources.
    std::optional<NodeResources> resources_;
    Bank bank_;
    std::optional<dsp_core::SynthesisReservation> reservation_;
    std::optional<dsp_core::SynthesisReservation> staged_reservation_;
    std::array<float, 4> controls_{};
    MusicalClock transport_{};
    HostEnvelope host_performance_;
    TuningBlock snapshot_block_;
    std::optional<StoredGlideSettings> glide_settings_;
    std::vector<ParameterRow> patch_rows_;
    std::vector<ParameterRow> effective_rows_;
    std::vector<MacroGroup> macro_groups_;
    std::array<double, 8> macro_values_{};
    // Per node: its parameter columns, and how many of them its voices hold
    // as controls (a host update past those reaches no voice).
    std::vector<std::uint64_t> node_columns_;
    std::vector<std::uint64_t> node_controls_;
    // Per template slot: the mip records bound to it (0 when none are).
    std::vector<std::uint64_t> template_mips_;
    std::unique_ptr<StagedStorage> staged_;
};

}  // namespace synth_core::modular
