// The modular instrument's cold twin and the checkpoint copies of its
// state and voice bank.
#include <bit>

#include "pcm_core/precondition.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/host/staging.hpp"

namespace synth_core::modular {
namespace {

using ModularPool = VoicePool<PooledModularVoice>;
using ModularMono = MonoVoice<ModularVoice>;

// Looks at the row count and at each row's precision and size, never at the values. A pass
// therefore means that copy_row_values can assign one vector to the other row by row. Two empty
// vectors count as alike.
bool rows_shaped_alike(const std::vector<ParameterRow>& a, const std::vector<ParameterRow>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].precision() != b[i].precision() || a[i].size() != b[i].size()) {
            return false;
        }
    }
    return true;
}

// Same-shaped rows: the vectors keep their storage.
void copy_row_values(std::vector<ParameterRow>& to, const std::vector<ParameterRow>& from) {
    // The loop is bounded by the target alone and indexes the source unchecked, so the caller must
    // have passed rows_shaped_alike first.
    for (std::size_t i = 0; i < to.size(); ++i) {
        to[i] = from[i];
    }
}

// Packs the per-voice flags into a mask with bit i for voice i; a nonzero flag of whatever value
// counts as one. Flags 1, 0, 1 with three voices give 5. The voice count must not exceed 64, the
// length of the array and the width of the mask.
std::uint64_t activity_of(const std::array<std::uint8_t, 64>& flags, std::size_t voices) {
    std::uint64_t activity = 0;
    for (std::size_t i = 0; i < voices; ++i) {
        activity |= static_cast<std::uint64_t>(flags[i] != 0) << i;
    }
    return activity;
}

// A twin keeps its plan's figures and none of its tables: it never builds
// from them again.
StoragePlan twin_figures(const StoragePlan& owner, const VoiceStoragePlan& voices) {
    // The voice figures come from the plan passed in for the twin, the macros, resources and
    // shares from the owner's. The matrix rows are left out, which is why the twin's constructor
    // hands the full plan to build_host_rows instead of relying on plan_.
    StoragePlan figures;
    VoiceStoragePlan& v = figures.voices;
    v.sample_rate = voices.sample_rate;
    v.graph_rate = voices.graph_rate;
    v.bank = voices.bank;
    v.layout = voices.layout;
    v.voice = voices.voice;
    v.voice_return = voices.voice_return;
    v.base = voices.base;
    v.staged = voices.staged;
    v.with_moment = voices.with_moment;
    v.eager_staging = voices.eager_staging;
    figures.macros = owner.macros;
    ResourceLayout& r = figures.resources;
    r.nodes = owner.resources.nodes;
    r.window_values = owner.resources.window_values;
    r.size = owner.resources.size;
    // build_host_rows reads the template bindings again to fill template_mips_, so they must be
    // carried over with the figures.
    r.template_bindings = owner.resources.template_bindings;
    r.template_slots = owner.resources.template_slots;
    figures.mutable_share = owner.mutable_share;
    figures.resource_share = owner.resource_share;
    figures.total = owner.total;
    return figures;
}

}  // namespace

// The twin constructor leaves resources_ unset, so asking a twin for a twin stops here, before a
// bank is built.
const NodeResources& ModularInstrument::twin_resources(const ModularInstrument& owner) {
    pcm_core::require(owner.resources_.has_value(), "a cold twin never builds twins of its own");
    return *owner.resources_;
}

std::unique_ptr<ModularInstrument> ModularInstrument::cold_twin(const ModularInstrument& owner,
                                                                const VoiceStoragePlan& plan) {
    return std::make_unique<ModularInstrument>(TwinKey{}, owner, plan);
}

// The bank is prepared from the owner's node resources and the owner's resource layout. The twin
// takes neither resources nor a memory reservation of its own.
ModularInstrument::ModularInstrument(TwinKey, const ModularInstrument& owner, const VoiceStoragePlan& plan)
    : graph_(owner.graph_.clone_strong()),
      plan_(twin_figures(owner.plan_, plan)),
      bank_(build_bank(owner.graph_, plan,
                       prepare_node_resources(twin_resources(owner), owner.plan_.resources))) {
    transport_ = owner.transport_;
    // This fills the rows, macros and host values from the graph's stored figures, so it must run
    // before copy_state_from puts the owner's current values over them.
    build_host_rows(plan);
    pcm_core::require(patch_rows_.size() == owner.patch_rows_.size() &&
                          effective_rows_.size() == owner.effective_rows_.size(),
                      "cold twin rows match its owner's");
    if (copy_state_from(*this, owner)) {
        pcm_core::precondition_failed("cold twin uses its owner's exact resources");
    }
}

// The answer is inverted: true means refused, false means copied. All checks come before the first
// write, so a refusal leaves the twin as it was.
bool ModularInstrument::copy_state_from(ModularInstrument& twin, const ModularInstrument& owner) {
    // The graphs are compared by address, not by content: an equal graph held in another object is
    // refused. The rates must agree bit for bit as floats.
    if (&*twin.graph_ != &*owner.graph_ ||
        std::bit_cast<std::uint32_t>(static_cast<float>(twin.plan_.voices.sample_rate)) !=
            std::bit_cast<std::uint32_t>(static_cast<float>(owner.plan_.voices.sample_rate)) ||
        !rows_shaped_alike(twin.patch_rows_, owner.patch_rows_) ||
        !rows_shaped_alike(twin.effective_rows_, owner.effective_rows_) || !twin.bank_matches(owner)) {
        return true;
    }
    twin.copy_bank_from(owner);
    copy_row_values(twin.patch_rows_, owner.patch_rows_);
    copy_row_values(twin.effective_rows_, owner.effective_rows_);
    twin.transport_ = owner.transport_;
    // Of the staged storage only the clock flag is carried, and only when both sides have such
    // storage.
    if (twin.staged_ && owner.staged_) {
        twin.staged_->clock_flag = owner.staged_->clock_flag;
    }
    // The macro groups, column counts and template figures are not copied, since build_host_rows
    // derives them from the graph and plan. A new field that changes after the build has to be
    // added to this list, or a twin falls behind its owner.
    twin.macro_values_ = owner.macro_values_;
    twin.host_performance_ = owner.host_performance_;
    twin.controls_ = owner.controls_;
    twin.snapshot_block_ = owner.snapshot_block_;
    twin.glide_settings_ = owner.glide_settings_;
    return false;
}

// The bank kinds are compared first, so the lookups below cannot ask for the alternative that the
// other bank does not hold.
bool ModularInstrument::bank_matches(const ModularInstrument& other) const {
    if (bank_.index() != other.bank_.index()) {
        return false;
    }
    if (const auto* mono = mono_ptr()) {
        return mono->voice().bound_like(other.mono_ptr()->voice());
    }
    return std::get<ModularPool>(bank_).checkpoint_matches(std::get<ModularPool>(other.bank_));
}

void ModularInstrument::copy_bank_from(const ModularInstrument& source) {
    if (bank_.index() != source.bank_.index()) {
        pcm_core::precondition_failed("checkpoint bank modes must match");
    }
    if (auto* mono = mono_ptr()) {
        // copy_checkpoint_from answers true for a refusal. The caller must have passed
        // bank_matches, so a refusal here is a broken precondition and not an error to hand back.
        pcm_core::require(!mono->copy_checkpoint_from(*source.mono_ptr()),
                          "all voices admitted before copying any state");
        return;
    }
    std::get<ModularPool>(bank_).copy_from_twin(std::get<ModularPool>(source.bank_));
}

// Saves the bank into the twin and notes in the flags which voices were copied as sounding.
// restore_bank_from_frame needs the same flags to choose what to bring back. A mono bank uses flag
// 0 alone and leaves the others untouched.
void ModularInstrument::copy_bank_into_frame(ModularInstrument& twin, std::array<std::uint8_t, 64>& flags,
                                             bool clock_flag) const {
    if (bank_.index() != twin.bank_.index()) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: cold frame twins retain one bank topology");
    }
    if (const auto* mono = mono_ptr()) {
        ModularMono& frame = *twin.mono_ptr();
        if (mono->voice().sounding()) {
            pcm_core::require(!frame.copy_checkpoint_from(*mono), "private frame twins retain exact resources");
            flags[0] = 1;
        } else {
            flags[0] = 0;
            // A silent voice skips the full checkpoint; its idle state is copied only when the
            // clock flag asks for it.
            if (clock_flag) {
                frame.voice().copy_idle_state(mono->voice());
            }
        }
        return;
    }
    const ModularPool& pool = std::get<ModularPool>(bank_);
    ModularPool& frame = std::get<ModularPool>(twin.bank_);
    std::uint64_t activity = 0;
    pool.copy_checkpoint_voices(std::span<PooledModularVoice>(frame.voices()), activity, clock_flag);
    // Every flag is rewritten: with a pool of 16, flags 16 to 63 become 0, so nothing lingers from
    // an earlier, different use of the array.
    for (std::size_t i = 0; i < flags.size(); ++i) {
        flags[i] = static_cast<std::uint8_t>(i < pool.size() && (activity >> i & 1) != 0);
    }
}

void ModularInstrument::restore_bank_from_frame(const ModularInstrument& twin,
                                                const std::array<std::uint8_t, 64>& flags, bool clock_flag) {
    if (bank_.index() != twin.bank_.index()) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: cold frame twins retain one bank topology");
    }
    if (auto* mono = mono_ptr()) {
        const ModularMono& frame = *twin.mono_ptr();
        // The saved flag decides, not whether the live voice sounds now, so a voice that has
        // fallen silent since the save still gets its full state back.
        if (flags[0] != 0) {
            pcm_core::require(!mono->copy_checkpoint_from(frame), "private frame twins retain exact resources");
        } else if (clock_flag) {
            mono->voice().copy_idle_state(frame.voice());
        }
        return;
    }
    ModularPool& pool = std::get<ModularPool>(bank_);
    const ModularPool& frame = std::get<ModularPool>(twin.bank_);
    pool.copy_checkpoint_frame(std::span<const PooledModularVoice>(frame.voices()), activity_of(flags, pool.size()),
                               clock_flag);
}

}  // namespace synth_core::modular
