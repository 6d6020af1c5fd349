// The preflight and the install of a mapping program.
#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "pcm_core/precondition.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/host/staging.hpp"
#include "synth/modular/mapping/mapping_install.hpp"

namespace synth_core::modular {
namespace {

using Error = MappingInstallError;

std::unexpected<Error> refused(auto variant) { return std::unexpected(Error{variant}); }

// Compares the stored bits, so a NaN equals the same NaN and 0 differs from -0.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Both on one budget (by identity): a transfer of nothing is possible.
bool same_budget(const dsp_core::SynthesisReservation& a, const dsp_core::SynthesisReservation& b) {
    return a.can_transfer(b, 0, 0).has_value();
}

bool empty(const dsp_core::SynthesisReservation& r) { return r.bytes() == 0 && r.allocations() == 0; }

// Multiplies both parts of a size and answers nothing on overflow, so a wrapped, too small size
// does not reach the budget checks.
std::optional<StorageSize> times(StorageSize size, std::uint64_t factor) {
    StorageSize product;
    if (__builtin_mul_overflow(size.bytes, factor, &product.bytes) ||
        __builtin_mul_overflow(size.allocations, factor, &product.allocations)) {
        return std::nullopt;
    }
    return product;
}

// A budget refusal as the installation's answer.
Error from_budget(const dsp_core::SynthesisMemoryError& error) {
    // A layout error keeps its own cause; other budget refusals are reported as the limit being
    // exceeded.
    if (const auto* layout = error.layout_error()) {
        return Error{*layout};
    }
    return Error{Error::LimitExceeded{}};
}

// The dry run of transfer_or_stop: it asks whether the amount could move and moves nothing.
std::expected<void, Error> can_transfer(const dsp_core::SynthesisReservation& from,
                                        const dsp_core::SynthesisReservation& to, StorageSize amount) {
    if (auto checked = from.can_transfer(to, amount.bytes, amount.allocations); !checked) {
        return std::unexpected(from_budget(checked.error()));
    }
    return {};
}

// Does the move itself, inside the check. Callers must have passed the preflight, since a refusal
// here stops instead of returning an error.
void transfer_or_stop(dsp_core::SynthesisReservation& from, dsp_core::SynthesisReservation& to, StorageSize amount,
                      std::string_view message) {
    pcm_core::require(from.transfer_to(to, amount.bytes, amount.allocations).has_value(), message);
}

std::uint64_t row_length(const ValidatedModularGraph& graph, std::size_t node) {
    return node_parameter_names(graph.nodes[node].kind).size();
}

// The row count is compared first because row_length indexes the graph's nodes by the same number.
bool rows_fit(const std::vector<ParameterRow>& rows, const ValidatedModularGraph& graph) {
    if (rows.size() != graph.nodes.size()) {
        return false;
    }
    for (std::size_t n = 0; n < rows.size(); ++n) {
        if (rows[n].size() != row_length(graph, n)) {
            return false;
        }
    }
    return true;
}

// A set-parameter value must lie in the descriptor's range as given: the
// install does not clamp what the preparation asked for.
bool parameter_update_fits(const ValidatedModularGraph& graph, ParameterKey key, double value) {
    // The key is resolved against the graph the update will run on; a key it does not know is a
    // refusal.
    const auto location = resolve_parameter_key(graph, key);
    if (!location) {
        return false;
    }
    const ParameterDescriptor& descriptor = node_parameter_names(graph.nodes[location->node].kind)[location->column];
    return std::isfinite(value) && value >= static_cast<double>(descriptor.minimum) &&
           value <= static_cast<double>(descriptor.maximum);
}

// A macro value must lie in 0 to 1 and its id must exist in the graph. NaN and infinity are turned
// away before the range test.
bool macro_update_fits(const ValidatedModularGraph& graph, std::uint32_t id, double value) {
    if (!std::isfinite(value) || value < 0.0 || value > 1.0) {
        return false;
    }
    for (const MacroEntry& entry : graph.macros) {
        if (entry.id == id) {
            return true;
        }
    }
    return false;
}

// Float updates fit graphs of either precision, but a double update needs a graph that holds that
// value in double, or digits would be dropped silently. Kinds other than these four are refused.
bool update_fits(const ValidatedModularGraph& graph, const HostUpdate& update) {
    const bool wide_parameters = graph.parameter_precision == ValuePrecision::Binary64;
    const bool wide_macros = graph.macro_precision == ValuePrecision::Binary64;
    switch (update.kind()) {
        case 2: {
            const auto& set = std::get<SetParameter32>(update.payload);
            return parameter_update_fits(graph, set.key, set.value);
        }
        case 3: {
            const auto& set = std::get<SetParameter64>(update.payload);
            return wide_parameters && parameter_update_fits(graph, set.key, set.value);
        }
        case 4: {
            const auto& set = std::get<SetMacro32>(update.payload);
            return macro_update_fits(graph, set.id, set.value);
        }
        case 5: {
            const auto& set = std::get<SetMacro64>(update.payload);
            return wide_macros && macro_update_fits(graph, set.id, set.value);
        }
        default:
            return false;
    }
}

}  // namespace

// Overlay and plan must both be there or both be missing. An overlay left over from an empty plan
// is as much a mismatch as a plan without its overlay.
bool overlay_agrees(const std::optional<ModulationOverlay>& overlay, const ModulationPlan& plan) {
    if (!overlay) {
        return plan.empty();
    }
    return !plan.empty() && overlay->matches_plan(plan);
}

// Decides whether a delta can be applied to this voice as it stands. Graphs and resources are
// compared by address, so an equal graph held elsewhere does not count: the delta was prepared for
// this very object.
bool MappingInstall::voice_matches(const ModularVoice& voice, const VoiceDelta& delta, const MappingProgram& program,
                                   const void* resources) {
    const ModularVoiceStorage& storage = voice.storage();
    const ValidatedModularGraph& base = *program.base_graph;
    const ValidatedModularGraph& next = *program.new_graph;
    if (&*storage.graph != &base || &*delta.graph != &next || storage.resources != resources) {
        return false;
    }
    // The oversampling field is an exponent capped at 2: 0, 1 and 2 give factors 1, 2 and 4. At
    // 48000 with exponent 2, the graph rate must be 192000.
    const float factor = static_cast<float>(1u << std::min<std::uint8_t>(base.oversampling, 2));
    if (!same_bits(storage.sample_rate, program.sample_rate) ||
        !same_bits(storage.graph_rate, program.sample_rate * factor)) {
        return false;
    }
    // Overlays are matched to changed nodes by position, so the counts must agree before the loop
    // indexes both with i.
    if (storage.nodes.size() != base.nodes.size() || delta.overlays.size() != program.changed_nodes.size()) {
        return false;
    }
    // The binary64 passes read a widened copy of the signals that a voice
    // holds only when some node needed it at its build.
    const bool wide_signals = voice.wide_signal_count() >= storage.signal_values.size();
    for (std::size_t i = 0; i < program.changed_nodes.size(); ++i) {
        const std::uint64_t n = program.changed_nodes[i];
        // A node number beyond the voice is an ordinary refusal. The check after it guards the
        // graphs' own tables, where the same case would be an internal error.
        if (n >= storage.nodes.size()) {
            return false;
        }
        pcm_core::require(n < base.nodes.size() && n < next.nodes.size(),
                          "internal error: entered unreachable code: mapping node beyond the node tables");
        const NodeControlStorage& controls = storage.nodes[n].controls;
        // The voice's present overlay must agree with the old plan and the incoming one with the
        // new plan, so the voice is consistent both before and after the exchange.
        if (!overlay_agrees(controls.overlay, base.nodes[n].modulation) ||
            !overlay_agrees(delta.overlays[i], next.nodes[n].modulation)) {
            return false;
        }
        // An incoming delta without an overlay just removes modulation, so it makes no demand on
        // the widened signals.
        const auto& incoming = delta.overlays[i];
        if (incoming && (controls.has_wide_values || incoming->offset_law != OffsetLaw::Binary64) && !wide_signals) {
            return false;
        }
    }
    return true;
}

// Voice i is paired with delta i. Surplus deltas are tolerated here, but too few refuse the
// install, since some voice would stay on the old graph.
bool MappingInstall::all_voices_match(const ModularInstrument& copy, std::span<const VoiceDelta> deltas,
                                      const MappingProgram& program, const void* resources) {
    const auto& voices = copy.pool_bank().voices();
    if (deltas.size() < voices.size()) {
        return false;
    }
    for (std::size_t i = 0; i < voices.size(); ++i) {
        if (!voice_matches(voices[i], deltas[i], program, resources)) {
            return false;
        }
    }
    return true;
}

// A mono instrument has a single voice outside the pool, so it is checked against the first delta.
bool MappingInstall::bank_matches_install(const ModularInstrument& copy, std::span<const VoiceDelta> deltas,
                                          const MappingProgram& program, const void* resources) {
    if (copy.mono()) {
        return !deltas.empty() && voice_matches(copy.mono_bank().voice(), deltas[0], program, resources);
    }
    return all_voices_match(copy, deltas, program, resources);
}

// Checks one playing copy: index 0 is the instrument, index 1 its staged twin. The deltas lie copy
// after copy, so with 8 voices the instrument uses 0 to 7 and the twin 8 to 15.
bool MappingInstall::check_copy(const ModularInstrument& copy, const MappingProgram& program, std::size_t index,
                                const void* resources) {
    const std::uint64_t n = program.voices;
    // The preflight has checked that there are voices x copies deltas.
    pcm_core::require(index < program.copies() && program.deltas.size() >= (index + 1) * n,
                      "internal error: entered unreachable code: mapping deltas of a copy");
    const ValidatedModularGraph& next = *program.new_graph;
    const auto& handle = program.graph_handles[index];
    // The value rows are not exchanged by the install, so the present ones must already have the
    // new graph's shape. Otherwise the later refresh of effective values would index past a row.
    return &*copy.graph_ == &*program.base_graph && handle && &**handle == &next &&
           program.macro_groups[index].size() == next.macros.size() &&
           same_bits(copy.plan_.voices.sample_rate, program.sample_rate) && copy.voice_count() == n &&
           rows_fit(copy.patch_rows_, next) && rows_fit(copy.effective_rows_, next) &&
           bank_matches_install(copy, std::span(program.deltas).subspan(index * n, n), program, resources);
}

// Rehearses every transfer of transfer_claims without moving anything. Both must use the same
// amounts and pairs of reservations, or a transfer could stop halfway through an install.
std::expected<void, Error> MappingInstall::preflight_budget(const ModularInstrument& instrument,
                                                          const MappingProgram& program) {
    const std::uint64_t copies = program.copies();
    if (!instrument.reservation_) {
        // An instrument without a budget takes only a program that carries no claims, as nothing
        // would settle them.
        if (instrument.staged_reservation_ || program.claim || program.retired_claim ||
            program.retired_staged_claim || program.extra_claim) {
            return refused(Error::StagedMismatch{});
        }
        return {};
    }
    const dsp_core::SynthesisReservation& own = *instrument.reservation_;
    if (!program.claim || !program.retired_claim || !program.retired_staged_claim || !program.extra_claim) {
        return refused(Error::StagedMismatch{});
    }
    // Credit moves only within one budget, so each claim must share the instrument's. The retired
    // claims must start empty, so that afterwards they hold exactly the credit of the storage
    // taken out.
    if (!same_budget(*program.claim, own) || !same_budget(*program.retired_claim, own) ||
        !same_budget(*program.retired_staged_claim, own) || !same_budget(*program.extra_claim, own) ||
        !empty(*program.retired_claim) || !empty(*program.retired_staged_claim)) {
        return refused(Error::StagedMismatch{});
    }
    // Sizes are given per copy: 1000 bytes in 3 allocations become 2000 bytes in 6 for two copies.
    const auto incoming = times(program.new_size, copies);
    const auto retired = times(program.retired_size, copies);
    if (!incoming || !retired) {
        return refused(dsp_core::SynthesisStorageError::CapacityOverflow);
    }
    // The claim must match exactly, so nothing is left in it after the transfers and nothing is
    // short.
    if (program.claim->size() != *incoming) {
        return refused(Error::StagedMismatch{});
    }
    if (instrument.staged_reservation_) {
        // Each copy pays from its own share: the instrument's reservation
        // and the one admission took for the staged storage.
        const dsp_core::SynthesisReservation& staged = *instrument.staged_reservation_;
        if (!same_budget(staged, own) || !program.staged) {
            return refused(Error::StagedMismatch{});
        }
        if (auto live = can_transfer(own, *program.retired_claim, program.retired_size); !live) {
            return live;
        }
        if (auto twin = can_transfer(staged, *program.retired_staged_claim, program.retired_size); !twin) {
            return twin;
        }
        // Each dry run sees the whole claim, so this check and the next do not prove that both
        // shares fit together. That follows from the exact size test above.
        if (auto live = can_transfer(*program.claim, own, program.new_size); !live) {
            return live;
        }
        return can_transfer(*program.claim, staged, program.new_size);
    }
    // Without a staged reservation of its own (no staged storage, or one the
    // instrument's reservation counts), both copies move with the
    // instrument's share.
    if (auto aggregate = can_transfer(own, *program.retired_claim, *retired); !aggregate) {
        return aggregate;
    }
    return can_transfer(*program.claim, own, program.claim->size());
}

// Answers whether install would succeed, and changes nothing. Each later step of the install
// relies on a test made here, so a new step that can fail needs its test here as well.
std::expected<void, Error> MappingInstall::preflight(const ModularInstrument& instrument,
                                                   const MappingProgram& program) {
    // An install leaves the old graph and plan inside the program, so running it again would not
    // install the new ones.
    if (program.consumed) {
        return refused(Error::StaleProgram{});
    }
    const bool staged = instrument.staged_ != nullptr;
    std::uint64_t expected_deltas = 0;
    // The product is tested for overflow before use, and the delta count must equal voices times
    // copies. The slicing in check_copy and install depends on that.
    if (program.staged != staged || __builtin_mul_overflow(program.voices, program.copies(), &expected_deltas) ||
        program.deltas.size() != expected_deltas) {
        return refused(Error::StaleProgram{});
    }
    // What the install swaps in beside the graph must be the new graph's.
    const ValidatedModularGraph& next = *program.new_graph;
    // The plan is exchanged as a whole, so its per-node tables must be as long as the new graph's
    // node list.
    if (program.plan.voices.recipes.size() != next.nodes.size() ||
        program.plan.voices.matrix_rows.size() != next.nodes.size()) {
        return refused(Error::StaleProgram{});
    }
    // A twin plays on its owner's resources.
    const void* resources = instrument.resources_ ? instrument.resources_->record_identity() : nullptr;
    if (!check_copy(instrument, program, 0, resources)) {
        return refused(Error::StaleProgram{});
    }
    if (staged) {
        const StagedStorage& storage = *instrument.staged_;
        // No staged frame may be under way: between an attempt and its commit or rollback,
        // instrument and twin are not at rest, and changing both would break the checkpoint.
        if (storage.attempted || storage.pending || !storage.twin ||
            !check_copy(*storage.twin, program, 1, resources)) {
            return refused(Error::StagedMismatch{});
        }
    }
    // Updates are tested against the new graph because they are applied after it has been put in
    // place.
    for (const HostUpdate& update : program.updates) {
        if (!update_fits(next, update)) {
            return refused(Error::RejectedUpdate{});
        }
    }
    if (program.snapshots) {
        // The merge is worked out on values here just to be tested; install builds it again for
        // use.
        const PerformanceSnapshot current = *instrument.performance_snapshot();
        const PerformanceSnapshot merged =
            merge_mapping_snapshot(program.snapshots->base, current, program.snapshots->target);
        // The install applies it once the new graph runs: its reference
        // must be that one's too.
        const auto reference = std::bit_cast<std::uint64_t>(merged.graph_reference);
        // Running and new graph must carry the same reference, compared by bits. The last
        // condition refuses a merge that would switch between mono and polyphonic, which needs a
        // different voice bank.
        if (!merged.is_valid() || reference != std::bit_cast<std::uint64_t>(instrument.graph_->graph_reference) ||
            reference != std::bit_cast<std::uint64_t>(next.graph_reference) ||
            merged.voice_mode.polyphonic() == instrument.mono()) {
            return refused(Error::RejectedUpdate{});
        }
    }
    return preflight_budget(instrument, program);
}

// Gives each voice its own delta, in the same order in which voice_matches paired them.
void MappingInstall::apply_voice_deltas(ModularInstrument& copy, std::span<VoiceDelta> deltas,
                                        std::span<const std::uint64_t> changed_nodes) {
    const std::size_t count = copy.voice_count();
    for (std::size_t i = 0; i < count; ++i) {
        pcm_core::require(i < deltas.size(), "preflighted mapping voice");
        copy.voice_at(i).apply_mapping_delta(deltas[i], changed_nodes);
    }
}

// Moves one copy to the new graph. The voices take their deltas, then graph and macro groups are
// swapped, so the old ones end up in the program and live as long as it does.
void MappingInstall::install_copy(ModularInstrument& copy, std::span<VoiceDelta> deltas, MappingProgram& program,
                                  std::size_t index) {
    apply_voice_deltas(copy, deltas, program.changed_nodes);
    auto& handle = program.graph_handles[index];
    pcm_core::require(handle.has_value(), "preflighted mapping host");
    std::swap(copy.graph_, *handle);
    std::swap(copy.macro_groups_, program.macro_groups[index]);
}

// Settles the budget in the order the preflight rehearsed: the credit of the old storage goes to
// the retired claims first, then the new storage's credit comes in. Credit only changes hands, so
// the budget's total stays the same.
void MappingInstall::transfer_claims(ModularInstrument& instrument, MappingProgram& program) {
    if (!instrument.reservation_) {
        return;
    }
    pcm_core::require(program.claim.has_value(), "preflighted mapping claim");
    pcm_core::require(program.retired_claim.has_value(), "preflighted retired claim");
    if (instrument.staged_reservation_) {
        pcm_core::require(program.retired_staged_claim.has_value(),
                          "internal error: entered unreachable code: preflighted retired staged claim");
        dsp_core::SynthesisReservation& staged = *instrument.staged_reservation_;
        transfer_or_stop(*instrument.reservation_, *program.retired_claim, program.retired_size,
                         "preflighted live credit");
        transfer_or_stop(staged, *program.retired_staged_claim, program.retired_size, "preflighted staged credit");
        transfer_or_stop(*program.claim, *instrument.reservation_, program.new_size, "preflighted new live credit");
        transfer_or_stop(*program.claim, staged, program.new_size, "preflighted new staged credit");
        return;
    }
    // The product was already tested in the preflight; it is formed again because the amount is
    // not stored.
    const auto retired = times(program.retired_size, program.copies());
    pcm_core::require(retired.has_value(), "preflighted aggregate credit");
    transfer_or_stop(*instrument.reservation_, *program.retired_claim, *retired, "preflighted aggregate credit");
    transfer_or_stop(*program.claim, *instrument.reservation_, program.claim->size(), "preflighted incoming credit");
}

// Every effective value again under the new macro routing (a value keeps
// its patch row's precision); voices hear only the values that changed.
void MappingInstall::evaluate_effective_values(ModularInstrument& instrument) {
    for (std::size_t n = 0; n < instrument.effective_rows_.size(); ++n) {
        // The bound comes from the patch row while the outer loop runs over the effective rows.
        // check_copy has shown that both have the new graph's shape.
        for (std::size_t k = 0; k < instrument.patch_rows_[n].size(); ++k) {
            instrument.refresh_effective(n, k);
        }
    }
}

// Either refuses with everything untouched or runs to the end. After the preflight nothing returns
// an error: a step that fails anyway is a broken promise and stops.
std::expected<void, Error> MappingInstall::install(ModularInstrument& instrument, MappingProgram& program) {
    if (auto checked = preflight(instrument, program); !checked) {
        return checked;
    }
    std::optional<PerformanceSnapshot> merged;
    if (program.snapshots) {
        // Merged before anything changes, so that the current side of the merge is the state as
        // played, without the updates applied below.
        merged = merge_mapping_snapshot(program.snapshots->base, *instrument.performance_snapshot(),
                                        program.snapshots->target);
    }
    pcm_core::require(program.deltas.size() >= program.voices, "internal error: entered unreachable code: mid > len");
    const std::span<VoiceDelta> deltas(program.deltas);
    // The first voices deltas belong to the instrument and the rest to the twin. Both copies must
    // change in the same install, since the twin serves as the rollback state of the running
    // graph.
    install_copy(instrument, deltas.first(program.voices), program, 0);
    std::swap(instrument.plan_, program.plan);
    if (instrument.staged_) {
        install_copy(*instrument.staged_->twin, deltas.subspan(program.voices), program, 1);
    }
    transfer_claims(instrument, program);
    // The updates come after the swap because their keys and ids were tested against the new
    // graph.
    for (const HostUpdate& update : program.updates) {
        pcm_core::require(instrument.apply_host_update(update), "preflighted mapping control");
    }
    if (merged) {
        pcm_core::require(instrument.apply_snapshot(*merged), "preflighted mapping global delta");
    }
    // Runs last, so the effective values reflect the updates and the merged snapshot as well as
    // the new routing.
    evaluate_effective_values(instrument);
    // Set only once all is done; from here on the program just holds the replaced parts, and
    // preflight refuses it.
    program.consumed = true;
    return {};
}

std::expected<void, Error> ModularInstrument::preflight_mapping(const MappingProgram& program) const {
    return MappingInstall::preflight(*this, program);
}

std::expected<void, Error> ModularInstrument::install_mapping(MappingProgram& program) {
    return MappingInstall::install(*this, program);
}

// A mapping without a program is answered as stale, the same as one already used.
std::expected<void, Error> ModularInstrument::preflight_mapping(const ControlMapping& mapping) {
    if (!mapping.program) {
        return refused(Error::StaleProgram{});
    }
    return MappingInstall::preflight(*this, *mapping.program);
}

// The mapping is const but the program it points to is not: on success that program is marked
// consumed and holds the old graph, so the same mapping cannot be installed twice.
std::expected<void, Error> ModularInstrument::install_mapping(const ControlMapping& mapping) {
    if (!mapping.program) {
        return refused(Error::StaleProgram{});
    }
    return MappingInstall::install(*this, *mapping.program);
}

}  // namespace synth_core::modular
