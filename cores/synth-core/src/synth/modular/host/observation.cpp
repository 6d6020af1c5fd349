// The observation probe of the modular instrument.
#include "observation.hpp"

#include <algorithm>

#include "pcm_core/precondition.hpp"
#include "synth/phase_reconstruction/source_moments/source_moments.hpp"
#include "synth_core/modular_staging.hpp"
#include "synth/modular/host/modular_instrument.hpp"

namespace synth_core::modular {
namespace {

// Lower-bound search over the node rows, so it relies on the graph keeping its nodes in ascending
// id order. With ids 2, 5, 9 and a search for 5, the range 0..3 narrows to 0..1, then 1..1, and
// row 1 is returned. An empty graph skips the loop and gives nullopt.
std::optional<std::size_t> probe_node_row(const ValidatedModularGraph& graph, NodeId id) {
    std::size_t low = 0;
    std::size_t high = graph.nodes.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (graph.nodes[middle].id < id) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // The size test has to come first: an id above all others ends with `low` one past the last
    // row, which must not be indexed.
    if (low == graph.nodes.size() || graph.nodes[low].id != id) {
        return std::nullopt;
    }
    return low;
}

// Node row and column (a parameter) or output index of a target.
struct ResolvedProbeTarget {
    std::size_t node = 0;
    std::size_t index = 0;
};

std::variant<float, double> probe_row_value(const ParameterRow& row, std::size_t i) { return row.get(i); }

// Both alternatives of the result are float, so only the index still tells whether the row held a
// binary32 or a binary64 value. That is why each branch constructs by `in_place_index`;
// constructing by type would be ambiguous.
std::optional<std::variant<float, float>> narrow_probe_value(const std::optional<std::variant<float, double>>& v) {
    if (!v) {
        return std::nullopt;
    }
    if (v->index() == 0) {
        return std::variant<float, float>(std::in_place_index<0>, std::get<0>(*v));
    }
    return std::variant<float, float>(std::in_place_index<1>, static_cast<float>(std::get<1>(*v)));
}

}  // namespace

// Silent voices are skipped whatever their serial, and a tie goes to the higher index. Sounding
// serial 5, silent 9, sounding 5 picks index 2. With no sounding voice, or an empty span, the
// result is nullopt.
std::optional<std::size_t> select_voice(std::span<const ProbeCandidate> voices) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < voices.size(); ++i) {
        // `!found` short-circuits before `*found` is read, so the first sounding voice is taken
        // without a comparison.
        if (voices[i].sounding && (!found || voices[i].serial >= voices[*found].serial)) {
            found = i;
        }
    }
    return found;
}

ProbeReading32 ProbeReading::to_binary32() const {
    ProbeReading32 narrow;
    narrow.selection = selection;
    narrow.note_serial = note_serial;
    narrow.oversampling = oversampling;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const BasicProbeValue<double>& from = values[i];
        BasicProbeValue<float>& to = narrow.values[i];
        to.present = from.present;
        to.voice_f32 = from.voice_f32;
        to.patch = narrow_probe_value(from.patch);
        to.effective = narrow_probe_value(from.effective);
        to.voice_value = static_cast<float>(from.voice_value);
        // Still describes the voice's own carrier, although `voice_value` beside it has just been
        // narrowed to float.
        to.wide = from.wide;
    }
    return narrow;
}

// Refusals come in a fixed order: no target (1), unresolved target (2), no voice (3), no note
// serial (5), not rendered (4). Targets are resolved before a voice is looked for, so a bad target
// is reported even while the instrument is silent. The reading is filled only once every refusal
// has been passed, so a caller never gets a partial one.
std::expected<ProbeReading, ProbeError> probe_instrument(const ModularInstrument& instrument,
                                                         const ProbeRequest& request) {
    bool any = false;
    for (const ProbeTarget& target : request.targets) {
        any = any || target.kind != ProbeTarget::Kind::None;
    }
    if (!any) {
        return std::unexpected(ProbeError{1, 0});
    }
    const ValidatedModularGraph& graph = *instrument.graph();
    // Slots run parallel to the request's targets: a target of kind none leaves its slot empty, so
    // the later slots keep their positions in the reading.
    std::array<std::optional<ResolvedProbeTarget>, 8> resolved{};
    for (std::size_t t = 0; t < request.targets.size(); ++t) {
        const ProbeTarget& target = request.targets[t];
        if (target.kind == ProbeTarget::Kind::None) {
            continue;
        }
        if (target.kind == ProbeTarget::Kind::NodeOutput) {
            const auto row = probe_node_row(graph, target.node);
            // A node with two outputs accepts indices 0 and 1. The first target that fails ends
            // the probe, and its slot number goes into the error.
            if (!row || target.output >= graph.nodes[*row].outputs.count) {
                return std::unexpected(ProbeError{2, static_cast<std::uint8_t>(t)});
            }
            resolved[t] = ResolvedProbeTarget{*row, target.output};
        } else {
            const auto location = resolve_parameter_key(graph, target.parameter);
            if (!location) {
                return std::unexpected(ProbeError{2, static_cast<std::uint8_t>(t)});
            }
            resolved[t] = ResolvedProbeTarget{location->node, location->column};
        }
    }
    // Selection.
    std::optional<std::size_t> chosen;
    ProbeSelection selection;
    if (instrument.mono()) {
        const auto& mono = instrument.mono_bank();
        const NoteIdentity& current = mono.current();
        // Each test restricts only its own selector tag and passes for the others, so a selector
        // that is neither an id nor an index takes the one voice whenever it sounds a note. By
        // index, only 0 can match.
        const bool id_matches = request.selector.tag != VoiceSelector::Tag::NoteId ||
                                (current.kind == NoteIdentity::Identified && current.note_id == request.selector.note_id);
        const bool index_matches = request.selector.tag != VoiceSelector::Tag::Index || request.selector.index == 0;
        if (mono.voice().sounding() && current.kind != NoteIdentity::None && id_matches && index_matches) {
            chosen = 0;
            selection.note_id = current.kind == NoteIdentity::Identified ? std::optional(current.note_id) : std::nullopt;
            selection.key = mono.sounding_key();
        }
    } else {
        const auto& pool = instrument.pool_bank();
        switch (request.selector.tag) {
            case VoiceSelector::Tag::Newest: {
                // A fixed array on the stack keeps the probe free of allocation; `build` allows at
                // most 64 voices, and the `min` keeps the copy within the array.
                std::array<ProbeCandidate, 64> candidates{};
                const std::size_t count = std::min<std::size_t>(pool.size(), candidates.size());
                for (std::size_t i = 0; i < count; ++i) {
                    candidates[i] = {pool.voices()[i].sounding(), pool.serial(i)};
                }
                chosen = select_voice(std::span<const ProbeCandidate>(candidates.data(), count));
                break;
            }
            case VoiceSelector::Tag::Index:
                // The bound is checked before the voice is indexed; an index past the pool or a
                // silent voice leaves `chosen` empty and ends as code 3.
                if (request.selector.index < pool.size() && pool.voices()[request.selector.index].sounding()) {
                    chosen = request.selector.index;
                }
                break;
            case VoiceSelector::Tag::NoteId:
                // Stops at the first sounding match, so a silent voice still carrying the same id
                // does not hide a sounding one further on.
                for (std::size_t i = 0; i < pool.size() && !chosen; ++i) {
                    if (pool.voices()[i].sounding() && pool.note_id(i) == request.selector.note_id) {
                        chosen = i;
                    }
                }
                break;
        }
        if (chosen) {
            selection.note_id = pool.note_id(*chosen);
            selection.key = pool.key(*chosen);
        }
    }
    if (!chosen) {
        return std::unexpected(ProbeError{3, 0});
    }
    const ModularVoice& voice = instrument.voice(*chosen);
    selection.voice = static_cast<std::uint8_t>(*chosen);
    selection.released = !voice.gate_on() || voice.cut_off();
    // Must precede the dereference of the serial below. It also comes before the render test, so a
    // voice failing both reports 5.
    if (!voice.note_serial()) {
        return std::unexpected(ProbeError{5, 0});
    }
    if (!voice.rendered()) {
        return std::unexpected(ProbeError{4, 0});
    }
    ProbeReading reading;
    reading.selection = selection;
    reading.note_serial = *voice.note_serial();
    reading.oversampling = graph.oversampling;
    for (std::size_t t = 0; t < request.targets.size(); ++t) {
        BasicProbeValue<double>& value = reading.values[t];
        // The slot keeps its defaults, where `present` 2 marks a target that was not asked for.
        if (!resolved[t]) {
            continue;
        }
        const ResolvedProbeTarget& at = *resolved[t];
        const NodeControlStorage& controls = voice.node(at.node).controls;
        const bool wide = controls.has_wide_values;
        value.wide = static_cast<std::uint8_t>(wide);
        // An output takes its carrier flag from the reading itself, replacing the flag just set
        // from the node's controls. It has no patch or effective value, so both stay empty.
        if (request.targets[t].kind == ProbeTarget::Kind::NodeOutput) {
            // The output in the voice's own precision: the binary64 value of
            // a voice on the wide path, with its carrier flag.
            const ModularVoice::OutputReading output = voice.read_node_output(at.node, at.index);
            value.present = 0;
            value.voice_value = output.value;
            value.wide = static_cast<std::uint8_t>(output.wide);
            continue;
        }
        // The binary32 array may be shorter than the wide one, so a column can exist only in wide
        // form; then `present` is 0 and `voice_f32` stays 0.
        const bool has32 = at.index < controls.values.size();
        if (wide) {
            value.voice_value = controls.wide_values.at(at.index);
            value.present = has32 ? 1 : 0;
            value.voice_f32 = has32 ? controls.values[at.index] : 0.0f;
        } else {
            value.present = 0;
            value.voice_value = controls.values.at(at.index);
        }
        // These two come from the instrument's host rows, not the voice, so a reader can compare
        // the patch value, the effective value and what the voice holds.
        value.patch = probe_row_value(instrument.patch_rows().at(at.node), at.index);
        value.effective = probe_row_value(instrument.effective_rows().at(at.node), at.index);
    }
    return reading;
}

}  // namespace synth_core::modular

namespace synth_core {

// Reads at most eight outputs: ten requested give eight values, matching the first eight in order.
// An empty span leaves every target at none and returns code 1. Code 0 means the instrument is not
// a modular one; other codes are the probe's, without the target index.
std::expected<std::vector<ObservedValue>, std::uint8_t> observe_newest_voice(const SynthInstrument& instrument,
                                                                            std::span<const ObservedOutput> outputs) {
    // A hold wrapper is not itself a modular instrument, so the call recurses into the inner one;
    // nested wrappers unwrap the same way.
    if (const auto* hold = dynamic_cast<const NoteHoldInstrument*>(&instrument)) {
        return observe_newest_voice(hold->inner(), outputs);
    }
    const auto* modular = dynamic_cast<const modular::ModularInstrument*>(&instrument);
    if (modular == nullptr) {
        return std::unexpected(std::uint8_t{0});
    }
    modular::ProbeRequest request;
    const std::size_t count = std::min<std::size_t>(outputs.size(), request.targets.size());
    for (std::size_t i = 0; i < count; ++i) {
        request.targets[i] = modular::ProbeTarget::node_output(modular::NodeId{outputs[i].node}, outputs[i].output);
    }
    const auto reading = modular->probe(request);
    if (!reading) {
        return std::unexpected(reading.error().code);
    }
    // The result vector allocates, unlike the probe it is filled from.
    std::vector<ObservedValue> values;
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back({reading->values[i].voice_value, reading->values[i].wide != 0});
    }
    return values;
}

}  // namespace synth_core

namespace synth_core {

std::expected<MomentBounds, std::uint8_t> observe_moment_bounds(const SynthInstrument& instrument, std::uint32_t node) {
    if (const auto* hold = dynamic_cast<const NoteHoldInstrument*>(&instrument)) {
        return observe_moment_bounds(hold->inner(), node);
    }
    const auto* modular = dynamic_cast<const modular::ModularInstrument*>(&instrument);
    if (modular == nullptr) {
        return std::unexpected(std::uint8_t{0});
    }
    // The probe picks the voice (and refuses as it refuses).
    modular::ProbeRequest request;
    // Output 0 serves only to get the node checked and a voice selected; its value is not used. A
    // node without outputs is therefore refused with code 2.
    request.targets[0] = modular::ProbeTarget::node_output(modular::NodeId{node}, 0);
    const auto reading = modular->probe(request);
    if (!reading) {
        return std::unexpected(reading.error().code);
    }
    const auto& rows = modular->graph()->nodes;
    // No end or equality check is needed: the successful probe has already found this id in the
    // same sorted rows, so the search lands exactly on it.
    const auto row = std::lower_bound(rows.begin(), rows.end(), node,
                                      [](const modular::GraphNode& n, std::uint32_t id) { return n.id.value < id; });
    const auto& state = modular->voice(reading->selection.voice).node(static_cast<std::size_t>(row - rows.begin())).state;
    const auto* source = std::get_if<modular::WavetableSourceRuntime>(&state);
    // Code 2 also covers a node that exists but is no wavetable source, or one whose voice holds
    // no moment state. The bounds are copied out, so the result does not depend on the voice
    // afterwards.
    if (source == nullptr || source->moment == nullptr) {
        return std::unexpected(std::uint8_t{2});
    }
    return MomentBounds{source->moment->last_lower, source->moment->last_upper, source->moment->last_error};
}

}  // namespace synth_core
