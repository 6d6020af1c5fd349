// The Envelope node.
#include "envelope_node.hpp"

#include <algorithm>
#include <bit>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// Turns a gate signal into envelope level by passing gate edges to an ADSR law and stepping it
// once per tick. The adapter remembers the four controls it last configured the law with, so
// refreshing can skip unchanged values and a reset can rebuild the law from them. Ticks and note
// starts share the remembered gate: a note start sets it, so a gate already high at the next tick
// starts no second attack.
bool same_envelope_controls(const std::array<float, 4>& a, std::span<const float> b) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            return false;
        }
    }
    return true;
}

AdsrSettings envelope_settings_of(const std::array<float, 4>& c) { return {c[0], c[1], c[2], c[3]}; }

}  // namespace

EnvelopeAdapter EnvelopeAdapter::create(std::span<const float> controls, EnvelopeForm form, float sample_rate) {
    pcm_core::require(controls.size() >= 4, "envelope controls");
    EnvelopeAdapter adapter;
    std::copy_n(controls.begin(), 4, adapter.controls.begin());
    AdsrSettings settings = envelope_settings_of(adapter.controls);
    adapter.law = EnvelopeLaw::create(settings, form, sample_rate);
    adapter.form = form;
    adapter.sample_rate = sample_rate;
    return adapter;
}

void EnvelopeAdapter::refresh_law(std::span<const float> given) {
    pcm_core::require(given.size() >= 4, "envelope controls");
    if (same_envelope_controls(controls, given)) {
        return;
    }
    std::copy_n(given.begin(), 4, controls.begin());
    AdsrSettings settings = envelope_settings_of(controls);
    law.set_controls(settings);
}

void EnvelopeAdapter::reset() {
    AdsrSettings settings = envelope_settings_of(controls);
    // Rebuilding from the remembered controls keeps the latest refreshed settings, not those given
    // at creation.
    law = EnvelopeLaw::create(settings, form, sample_rate);
    previous_gate = false;
}

void EnvelopeAdapter::start_on_note() {
    law.gate_on();
    previous_gate = true;
}

void EnvelopeAdapter::tick(std::span<const float> inputs, std::span<const float> given, bool overlay,
                           std::span<float> outputs) {
    // Without overlay, changes in the first four given controls are ignored, while the level
    // control at index 4 is read on each tick.
    if (overlay) {
        refresh_law(given);
    }
    const bool gate = inputs[0] >= 0.5f;
    if (gate && !previous_gate) {
        law.gate_on();
    } else if (!gate && previous_gate) {
        law.gate_off();
    }
    previous_gate = gate;
    const float level = law.step();
    pcm_core::require(given.size() >= 5, "envelope level control");
    outputs[0] = level * given[4];
}

void EnvelopeAdapter::copy_checkpoint(const EnvelopeAdapter& source) {
    // The form is compared before anything is written, and it is not among the fields copied
    // below.
    if (form != source.form) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: checkpoint envelope law is bound by its Program");
    }
    law = source.law;
    controls = source.controls;
    sample_rate = source.sample_rate;
    previous_gate = source.previous_gate;
}

}  // namespace synth_core::modular
