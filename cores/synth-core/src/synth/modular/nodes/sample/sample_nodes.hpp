// The sample nodes: SamplePlayer (a region of a prepared sample played at
// the tuning frequency over the sample's reference frequency) and Granular
// (a grain cloud over the sample), and the grain window requirement a
// Granular node hands the storage plan. The ticks read binary32 inputs and
// controls; nothing allocates after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "synth_core/grain_cloud.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth_core/sample_player.hpp"

namespace synth_core::modular {

struct SamplePlayerRuntime {
    SamplePlayer player;
    TuningCache tuning;
    double reference_hz = 261.6255653005986;
};

struct GranularRuntime {
    GrainCloud cloud;
    TuningCache tuning;
    double reference_hz = 261.6255653005986;

    // The whole cloud into the twin's existing tables.
    void copy_checkpoint(const GranularRuntime& source);
};

// The output rate of the sample nodes: [8000, 1536000], non-finite 48000.
double sample_node_rate(float sample_rate);

SamplePlayerRuntime make_sample_player(const GraphNode& node, float sample_rate);
GranularRuntime make_granular(const GraphNode& node, std::uint32_t seed, GrainWindowBinding binding,
                              float sample_rate);
// The grain storage a Granular node of `grains` slots holds: the slots and
// its window memo (none below four grains).
GrainStorageLayout granular_storage_layout(std::uint8_t grains);

void render_player(SamplePlayerRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                   std::span<float> outputs);
void render_grains(GranularRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                   std::span<float> outputs);

// The grain settings from the controls and inputs (inputs may be empty:
// all read 0).
GrainControls granular_settings(std::span<const float> controls, std::span<const float> inputs);

// B(n): 0 below four grains, else the largest power of two not above
// floor((40 p - 32 n) / 16), p the smallest power of two above 64 n - 1.
std::uint64_t grain_slot_budget(std::uint64_t grains);
// The window a Granular node of `grains` (1 to 64, else the program stops
// with "compiled grain capacity is valid") needs prepared, from its
// controls with every input at 0.
std::optional<GrainWindowGeometry> prepare_grain_window_requirement(std::uint8_t grains,
                                                                    std::span<const float> controls,
                                                                    float sample_rate);

}  // namespace synth_core::modular
