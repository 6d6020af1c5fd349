// The storage of one modular voice built from its plan: one node storage
// per node, its signal values and input scratch, and the checkpoint copy
// between a voice and its cold twin.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp_core/memory.hpp"
#include "synth/modular/nodes/resources/node_resources.hpp"
#include "synth/modular/nodes/state/runtime_states.hpp"

namespace synth_core::modular {

struct ModularVoiceStorage {
    explicit ModularVoiceStorage(SharedModularGraph shared) : graph(std::move(shared)) {}
    SharedModularGraph graph;
    const void* resources = nullptr;  // identity of the program's shared resources
    float sample_rate = 48000.0f;
    float graph_rate = 48000.0f;
    std::uint32_t voice_index = 0;
    std::vector<NodeStorage> nodes;
    std::vector<float> signal_values;
    std::vector<float> input_scratch;
    // The voice's own scalars.
    std::uint64_t frames = 0;
    std::uint64_t note_serial = 0;
    bool gate = false;
    float velocity = 0.0f;
};

// The per-voice seed of a node: ((voice + 1) x 2654435769 XOR salt x
// 2246822507) OR 1, wrapping; never 0.
std::uint32_t node_voice_seed(std::uint32_t voice_index, std::uint32_t seed_salt);

// Builds voice `voice_index` of the plan's graph. With a reservation, its
// amount must equal the plan's voice size before anything is built (a
// fatal stop otherwise); the build allocates exactly that.
ModularVoiceStorage build_voice_storage(const SharedModularGraph& graph, const VoiceStoragePlan& plan,
                                        const PreparedNodeResources& resources, std::uint32_t voice_index,
                                        const dsp_core::SynthesisReservation* reservation = nullptr);

// Copies `source` into its twin `destination` without allocating. True
// (and nothing copied) when the two do not share the graph, the resources
// and both rates; a twin of another shape stops the program.
bool copy_node_checkpoint_state(ModularVoiceStorage& destination, const ModularVoiceStorage& source);

}  // namespace synth_core::modular
