// The modular instrument's host level: patch and effective parameter rows,
// the selection macros, the common parameters through the performance
// snapshot, and the host updates that change them.
#include <algorithm>
#include <bit>
#include <cmath>

#include "modular_instrument.hpp"

namespace synth_core::modular {
namespace {

// Law 0 compares only the flags; laws 1 and 2 their values too.
bool same_voice_mode(const MonoSettings& a, const MonoSettings& b) {
    // Settings that differ only in the sign of a zero count as different under laws 1 and 2,
    // because rise and fall are compared by their bits. apply_snapshot uses the answer to leave an
    // unchanged mono voice alone.
    if (a.law != b.law || a.flags != b.flags) {
        return false;
    }
    return a.law == 0 || (std::bit_cast<std::uint32_t>(a.rise) == std::bit_cast<std::uint32_t>(b.rise) &&
                          std::bit_cast<std::uint32_t>(a.fall) == std::bit_cast<std::uint32_t>(b.fall));
}

// The value in the precision of the node's control rows.
ParameterValue for_controls(const NodeControlStorage& controls, ParameterValue value) {
    // Only narrowing is done here: a double bound for 32-bit controls becomes a float, while a
    // float bound for 64-bit controls passes through as it is.
    if (controls.precision == SmootherPrecision::Binary32 && value.index() == 1) {
        return static_cast<float>(std::get<1>(value));
    }
    return value;
}

}  // namespace

bool ParameterRow::differs(std::size_t i, ParameterValue value) const {
    const ParameterValue stored = get(i);
    if (stored.index() == 1) {
        return std::bit_cast<std::uint64_t>(std::get<1>(stored)) != std::bit_cast<std::uint64_t>(widen(value));
    }
    return !(std::get<0>(stored) == static_cast<float>(widen(value)));
}

// Makes one group for each macro in the graph's order, with values narrowed to float unless the
// graph's macros are 64-bit.
std::vector<MacroGroup> macro_groups_of(const ValidatedModularGraph& graph) {
    std::vector<MacroGroup> groups;
    groups.reserve(graph.macros.size());
    for (const MacroEntry& entry : graph.macros) {
        MacroGroup group;
        group.macro = entry.slot;
        group.rows.reserve(entry.targets.size());
        for (const MacroTargetRow& target : entry.targets) {
            const ParameterValue value = graph.macro_precision == ValuePrecision::Binary64
                                             ? ParameterValue(target.row_value)
                                             : ParameterValue(static_cast<float>(target.row_value));
            group.rows.push_back({value, target.node, target.column});
        }
        // Targets are ordered by node and then by column: (2,0), (1,3), (1,1) become (1,1), (1,3),
        // (2,0). Two rows for the same node and column have no guaranteed order between them, as
        // std::sort is not stable.
        std::sort(group.rows.begin(), group.rows.end(), [](const ParameterMacroRow& a, const ParameterMacroRow& b) {
            return std::pair{a.node, a.slot} < std::pair{b.node, b.slot};
        });
        groups.push_back(std::move(group));
    }
    return groups;
}

// In a mono bank the index is ignored. In a pool it is not checked, so callers must stay below
// voice_count; the const accessor voice() does check.
ModularVoice& ModularInstrument::voice_at(std::size_t i) {
    if (auto* mono = mono_ptr()) {
        return mono->voice();
    }
    return std::get<VoicePool<PooledModularVoice>>(bank_).voices()[i];
}

// Visits silent voices as well as sounding ones, so a change made through it reaches the whole
// bank.
template <class F>
void ModularInstrument::for_each_voice(F&& f) {
    const std::size_t count = voice_count();
    for (std::size_t i = 0; i < count; ++i) {
        f(voice_at(i));
    }
}

// Needs a finished bank, because it reads voice 0 and may send values to all voices. The shapes
// come from the argument and not from plan_, since a twin's own plan holds no matrix rows. The
// lists are cleared and the host values overwritten, so earlier changes are lost.
void ModularInstrument::build_host_rows(const VoiceStoragePlan& shape_plan) {
    const ValidatedModularGraph& graph = *graph_;
    const float rate = plan_.voices.sample_rate;
    host_performance_ = {graph.host.envelope[0], graph.host.envelope[1], graph.host.envelope[2],
                         graph.host.envelope[3], graph.host.velocity_amount, graph.host.voice_gain};
    snapshot_block_ = {graph.host.reference_override, graph.host.transpose, graph.host.fine_tune};
    glide_settings_ = graph.host.glide;
    // The macro values and groups must be in place before the row loop below, which maps each
    // stored value through them.
    macro_values_ = plan_.macros.values;
    macro_groups_ = macro_groups_of(graph);
    const MappedValueHost host{macro_groups_, graph_.operator->(), graph.precise_arithmetic};
    node_columns_.clear();
    node_controls_.clear();
    node_columns_.reserve(graph.nodes.size());
    node_controls_.reserve(graph.nodes.size());
    for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
        // Two limits are kept for each node: the columns of its matrix row, which bound what
        // set_parameter accepts, and the controls held by the voice's node, which bound what is
        // sent to voices. Voice 0 can answer for the bank because all voices are built from the
        // same graph and plan.
        node_columns_.push_back(shape_plan.matrix_rows.at(n).parameters);
        node_controls_.push_back(voice(0).node(n).controls.values.size());
    }
    template_mips_.clear();
    template_mips_.reserve(graph.templates.size());
    for (std::size_t slot = 0; slot < graph.templates.size(); ++slot) {
        const auto& binding = plan_.resources.template_bindings.at(slot);
        // Zero stands for a template slot whose binding is absent or not bound.
        template_mips_.push_back(binding && binding->bound() ? binding->mip_records : 0);
    }
    patch_rows_.clear();
    effective_rows_.clear();
    patch_rows_.reserve(graph.nodes.size());
    effective_rows_.reserve(graph.nodes.size());
    bool pushed = false;
    for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
        const MatrixRow& shape = shape_plan.matrix_rows.at(n);
        const std::size_t count = static_cast<std::size_t>(shape.parameters);
        ParameterRow patch(shape.precision, count);
        const std::vector<double>& stored = graph.nodes[n].values.values;
        // The graph may store fewer values than the row has columns; the remaining columns keep
        // what the new row was created with.
        for (std::size_t k = 0; k < count && k < stored.size(); ++k) {
            patch.set(k, shape.precision == ValuePrecision::Binary64 ? ParameterValue(stored[k])
                                                                     : ParameterValue(static_cast<float>(stored[k])));
        }
        ParameterRow effective(shape.precision, count);
        for (std::size_t k = 0; k < count; ++k) {
            const ParameterValue value = apply_mapped_value(host, patch.get(k), macro_values_, n, k, rate);
            effective.set(k, value);
            // A value goes to the voices only if the macros moved it away from the stored one and
            // the node has a control for that column. With five columns and three controls,
            // columns 3 and 4 live in the rows alone.
            if (patch.differs(k, value) && k < node_controls_[n]) {
                for_each_voice([&](ModularVoice& voice) {
                    voice.set_control_value(n, k, for_controls(voice.node(n).controls, value));
                    pushed = true;
                });
            }
        }
        patch_rows_.push_back(std::move(patch));
        effective_rows_.push_back(std::move(effective));
    }
    // One reset follows all the pushes, and voices that were sent nothing are not reset.
    if (pushed) {
        for_each_voice([](ModularVoice& voice) { voice.reset(); });
    }
}

// False means that nothing was changed: a double was sent to a 32-bit graph, the key was not
// found, or the column lies outside the node's row. A float is accepted by both kinds of graph.
bool ModularInstrument::set_parameter(ParameterKey key, ParameterValue value) {
    const ValidatedModularGraph& graph = *graph_;
    const bool wide_graph = graph.parameter_precision == ValuePrecision::Binary64;
    if (value.index() == 1 && !wide_graph) {
        return false;
    }
    const auto location = resolve_parameter_key(graph, key);
    // This limit also guards the row writes below, since both rows were built with the same column
    // count.
    if (!location || location->column >= node_columns_.at(location->node)) {
        return false;
    }
    const ParameterDescriptor& descriptor = node_parameter_names(graph.nodes[location->node].kind)[location->column];
    const float rate = plan_.voices.sample_rate;
    // A float sent to a 64-bit graph is widened before it is resolved. In a 32-bit graph the value
    // must be a float by now, because doubles were refused above.
    const ParameterValue resolved = wide_graph ? ParameterValue(descriptor.resolve_value(widen(value), rate))
                                               : ParameterValue(descriptor.resolve_value(std::get<0>(value), rate));
    // The patch row keeps the value before macros, and the effective value is worked out from it
    // anew. Repeated macro moves therefore start from the set value and do not pile up.
    patch_rows_[location->node].set(location->column, resolved);
    refresh_effective(location->node, location->column);
    return true;
}

bool ModularInstrument::set_macro(std::uint32_t id, ParameterValue value) {
    const ValidatedModularGraph& graph = *graph_;
    const bool wide = graph.macro_precision == ValuePrecision::Binary64;
    if (value.index() == 1 && !wide) {
        return false;
    }
    // The binary search relies on the graph's macros being sorted by id. With ids 2, 5 and 9, a
    // search for 6 stops at 9, so the id is compared again before the entry is used.
    const auto entry = std::lower_bound(graph.macros.begin(), graph.macros.end(), id,
                                        [](const MacroEntry& e, std::uint32_t wanted) { return e.id < wanted; });
    if (entry == graph.macros.end() || entry->id != id) {
        return false;
    }
    double v = widen(value);
    // A non-finite value falls back to the macro's value in the graph, not to its current one.
    // This comes before the clamp, which would let a NaN through. Finite values are clamped: 1.7
    // becomes 1 and -0.2 becomes 0.
    if (!std::isfinite(v)) {
        v = widen(entry->value);
    }
    v = std::clamp(v, 0.0, 1.0);
    // The slot, not the id, indexes the values. In a 32-bit graph the value is rounded through
    // float, so the stored double holds exactly what a float can.
    macro_values_.at(entry->slot) = wide ? v : static_cast<double>(static_cast<float>(v));
    // The new macro value must be stored before this loop, because each refresh reads the whole
    // set of macro values.
    for (const MacroTargetRow& target : entry->targets) {
        refresh_effective(static_cast<std::size_t>(target.node), static_cast<std::size_t>(target.column));
    }
    return true;
}

// Brings one effective value up to date after its patch value or a macro has changed.
void ModularInstrument::refresh_effective(std::size_t node, std::size_t parameter) {
    const MappedValueHost host{macro_groups_, graph_.operator->(), graph_->precise_arithmetic};
    const ParameterValue value = apply_mapped_value(host, patch_rows_.at(node).get(parameter), macro_values_, node,
                                                    parameter, plan_.voices.sample_rate);
    ParameterRow& effective = effective_rows_.at(node);
    // An unchanged result ends here, which spares a pass over all voices.
    if (!effective.differs(parameter, value)) {
        return;
    }
    effective.set(parameter, value);
    // The effective row is already updated at this point; a column without a voice control has
    // nothing more to do.
    if (parameter >= node_controls_.at(node)) {
        return;
    }
    for_each_voice([&](ModularVoice& voice) {
        voice.set_control_value(node, parameter, for_controls(voice.node(node).controls, value));
    });
}

// Takes the values as they are, so both callers sanitise them first. They are stored as well as
// sent, because the performance snapshot reads them back.
void ModularInstrument::send_envelope(const HostEnvelope& values) {
    host_performance_ = values;
    for_each_voice([&](ModularVoice& voice) { voice.set_host_controls(values); });
}

// Gathers the snapshot from the stored host values, and for a mono bank from the voice's live
// settings. A polyphonic bank leaves the voice mode at its default. A value is returned on every
// path, so callers here dereference it without a test.
std::optional<PerformanceSnapshot> ModularInstrument::performance_snapshot() const {
    PerformanceSnapshot snapshot;
    snapshot.reference_override = snapshot_block_.reference_override;
    snapshot.transpose = snapshot_block_.transpose;
    snapshot.fine_tune = snapshot_block_.fine_tune;
    snapshot.take_stored_glide(glide_settings_);
    if (const auto* mono = mono_ptr()) {
        snapshot.voice_mode = voice_mode_of(mono->settings());
    }
    snapshot.envelope = host_performance_;
    snapshot.graph_reference = graph_->graph_reference;
    return snapshot;
}

// Checks first and then sends only the differences from the current state. A snapshot made for
// another graph reference is refused, and so is a change between mono and polyphonic, as the bank
// was built for one of them. A refusal changes nothing.
bool ModularInstrument::apply_snapshot(const PerformanceSnapshot& next) {
    const PerformanceSnapshot current = *performance_snapshot();
    if (!next.is_valid() || next.graph_reference != current.graph_reference ||
        next.voice_mode.polyphonic() != current.voice_mode.polyphonic()) {
        return false;
    }
    bool envelope_changed = false;
    // Ids 0 to 5 are compared by their bits, and one difference is enough to send the whole
    // envelope block.
    for (std::uint8_t id = 0; id <= 5; ++id) {
        envelope_changed = envelope_changed || std::bit_cast<std::uint64_t>(next.get(id)) !=
                                                   std::bit_cast<std::uint64_t>(current.get(id));
    }
    if (envelope_changed) {
        send_envelope(sanitize_host_envelope(next.envelope));
    }
    if (next.reference_override != current.reference_override ||
        std::bit_cast<std::uint32_t>(next.transpose) != std::bit_cast<std::uint32_t>(current.transpose) ||
        std::bit_cast<std::uint32_t>(next.fine_tune) != std::bit_cast<std::uint32_t>(current.fine_tune)) {
        // The block is stored so that the next snapshot reports it. The offset is worked out once,
        // and every voice gets the same number.
        snapshot_block_ = {next.reference_override, next.transpose, next.fine_tune};
        const double offset =
            tuning_offset_semitones(next.reference_override, next.transpose, next.fine_tune, graph_->graph_reference);
        for_each_voice([offset](ModularVoice& voice) { voice.set_tuning_offset(offset); });
    }
    if (auto* mono = mono_ptr();
        mono != nullptr && !same_voice_mode(next.voice_mode, current.voice_mode)) {
        (void)mono->apply_settings(mono_record_of(next.voice_mode));
    }
    // The glide settings are stored without a comparison; no voice is told of them here.
    glide_settings_ = next.stored_glide();
    return true;
}

// The kind number must agree with the payload held, as std::get throws on a mismatch. The answer
// tells whether the update was taken.
bool ModularInstrument::apply_host_update(const HostUpdate& update) {
    switch (update.kind()) {
        case 0:
        case 1:
            return apply_snapshot(std::get<PerformanceSnapshot>(update.payload));
        case 2: {
            const auto& set = std::get<SetParameter32>(update.payload);
            return set_parameter(set.key, set.value);
        }
        // A 64-bit value is refused by set_parameter when the graph is 32-bit, whereas the 32-bit
        // form above works for both.
        case 3: {
            const auto& set = std::get<SetParameter64>(update.payload);
            return set_parameter(set.key, set.value);
        }
        case 4: {
            const auto& set = std::get<SetMacro32>(update.payload);
            return set_macro(set.id, set.value);
        }
        case 5: {
            const auto& set = std::get<SetMacro64>(update.payload);
            return set_macro(set.id, set.value);
        }
        case 6:
            send_envelope(sanitize_host_envelope(std::get<SetEnvelope>(update.payload).values));
            return true;
        case 7:
            return set_performance_controls(std::get<SetControls>(update.payload).values);
        case 8: {
            // A tuning update sanitises its own values (clamps, or keeps the
            // old value for a non-finite one): it is taken whether or not
            // the snapshot accepts the result.
            PerformanceSnapshot snapshot = *performance_snapshot();
            // The snapshot starts from the current state, so applying it sends on only what this
            // update altered.
            if (snapshot.update(update)) {
                (void)apply_snapshot(snapshot);
            }
            return true;
        }
        default: {
            // Voice mode and common parameters go through the snapshot; a
            // refused one answers false.
            PerformanceSnapshot snapshot = *performance_snapshot();
            if (!snapshot.update(update)) {
                return false;
            }
            return apply_snapshot(snapshot);
        }
    }
}

}  // namespace synth_core::modular
