// One voice's part of a mapping install: the changed nodes' overlays and the
// graph reference swapped with the program's delta.
#include <algorithm>

#include "pcm_core/precondition.hpp"
#include "synth/modular/mapping/mapping_install.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth_core::modular {

void ModularVoice::apply_mapping_delta(VoiceDelta& delta, std::span<const std::uint64_t> changed_nodes) {
    const ValidatedModularGraph& base = *storage_.graph;
    const std::size_t count = std::min(delta.overlays.size(), changed_nodes.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t n = changed_nodes[i];
        pcm_core::require(n < storage_.nodes.size() && n < base.nodes.size(),
                          "internal error: entered unreachable code: mapping node beyond the voice");
        NodeControlStorage& controls = storage_.nodes[n].controls;
        // The parameters go back to their bases under the old plan, so the
        // new overlay starts from unmodulated values.
        if (controls.overlay && controls.has_wide_values) {
            restore_wide_modulation_bases(*controls.overlay, controls.wide_values, base.nodes[n].modulation);
            const std::size_t shorter = std::min(controls.wide_values.size(), controls.values.size());
            for (std::size_t k = 0; k < shorter; ++k) {
                controls.values[k] = static_cast<float>(controls.wide_values[k]);
            }
        } else if (controls.overlay) {
            restore_modulation_bases(*controls.overlay, controls.values, base.nodes[n].modulation);
        }
        std::swap(controls.overlay, delta.overlays[i]);
    }
    std::swap(storage_.graph, delta.graph);
    rendered_ = false;
}

}  // namespace synth_core::modular
