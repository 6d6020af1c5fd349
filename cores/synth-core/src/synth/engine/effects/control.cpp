// Authoritative effect controls (checked, then applied whole) and effect
// replacements taken from the engine's mailbox at a block boundary.
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth_core/engine.hpp"

namespace synth_core {

namespace {

// The running chain a bus or change names, or null.
fx_core::EffectGraphRuntime* chain_named(SynthEngine& engine, bool is_track, std::uint8_t track) {
    if (!is_track) {
        return engine.effects && engine.effects->master ? &*engine.effects->master : nullptr;
    }
    // An index past the last track gives null just like a track without a chain, so callers need
    // only one test.
    return track < engine.tracks.size() ? engine.tracks[track].insert_chain.get() : nullptr;
}

// The const_cast merely lets both overloads share one lookup. The lookup changes nothing, and the
// result is const again.
const fx_core::EffectGraphRuntime* chain_named(const SynthEngine& engine, bool is_track, std::uint8_t track) {
    return chain_named(const_cast<SynthEngine&>(engine), is_track, track);
}

// Counts the master chain and each track that has an insert chain. check_effect_control compares
// this with the number of buses listed, so a control has to describe all running chains, not just
// those it changes.
std::size_t chain_count(const SynthEngine& engine) {
    std::size_t count = engine.effects && engine.effects->master ? 1 : 0;
    for (const EngineTrack& track : engine.tracks) {
        count += track.insert_chain ? 1 : 0;
    }
    return count;
}

EngineControlError control_error(auto value) { return EngineControlError{value}; }

// Returns the code of the first failed test, or nothing when the replacement may go ahead: 0 for a
// missing or different channel, 2 for a generation that cannot rise, 3 for an incompatible chain.
// It modifies neither side.
std::optional<std::uint8_t> replacement_refusal(const SynthEngine& engine, const EffectReplacement& replacement) {
    if (!engine.effect_channel || replacement.channel != engine.effect_channel->identity) {
        return 0;
    }
    // The commit adds one to the generation. At the 64-bit maximum that would wrap to 0 and let
    // old generation numbers match again.
    if (engine.effect_channel->generation == std::numeric_limits<std::uint64_t>::max()) {
        return 2;
    }
    // Compatibility matters only where both sides have a chain, since only then is state carried
    // over. Adding or removing a chain passes.
    if (engine.effects && engine.effects->master && replacement.effects && replacement.effects->master &&
        !fx_core::EffectGraphRuntime::is_compatible(*replacement.effects->master, *engine.effects->master)) {
        return 3;
    }
    // Only positions present on both sides are compared, the same range the commit swaps: 4 tracks
    // and 6 incoming chains compare 4.
    const std::size_t shared = std::min(engine.tracks.size(), replacement.track_chains.size());
    for (std::size_t t = 0; t < shared; ++t) {
        const auto& incoming = replacement.track_chains[t];
        const auto& outgoing = engine.tracks[t].insert_chain;
        if (incoming && outgoing && !fx_core::EffectGraphRuntime::is_compatible(*incoming, *outgoing)) {
            return 3;
        }
    }
    return std::nullopt;
}

// Must follow a replacement_refusal that returned nothing. It swaps instead of assigning, so the
// old chains, effects and reservation end up in the replacement and are not destroyed here on the
// render path.
std::optional<std::uint64_t> commit_effect_replacement(SynthEngine& engine, EffectReplacement& replacement) {
    if (replacement.effects && engine.effects) {
        auto& incoming = replacement.effects->slots;
        auto& outgoing = engine.effects->slots;
        for (std::size_t t = 0; t < std::min(incoming.size(), outgoing.size()); ++t) {
            // A running line is carried over only if source latency and delay both match, and its
            // audio then continues without a gap. Otherwise the incoming line stays in place.
            if (incoming[t].source_latency == outgoing[t].source_latency && incoming[t].delay == outgoing[t].delay) {
                std::swap(incoming[t].line, outgoing[t].line);
            }
        }
        if (replacement.effects->master && engine.effects->master) {
            // State is adopted before the swap below, while replacement still names the new chain
            // and engine the old one.
            fx_core::EffectGraphRuntime::adopt_state(*replacement.effects->master, *engine.effects->master);
        }
    }
    const std::size_t shared = std::min(engine.tracks.size(), replacement.track_chains.size());
    for (std::size_t t = 0; t < shared; ++t) {
        auto& incoming = replacement.track_chains[t];
        auto& outgoing = engine.tracks[t].insert_chain;
        if (incoming && outgoing) {
            fx_core::EffectGraphRuntime::adopt_state(*incoming, *outgoing);
        }
        // The swap also runs when one side is null: a null incoming chain removes the track's
        // chain, and a null outgoing one means the track gains its first.
        std::swap(incoming, outgoing);
    }
    std::swap(replacement.effects, engine.effects);
    // The reservation travels with the effects it pays for, so the outgoing memory stays accounted
    // for as long as the replacement holds it.
    std::swap(replacement.reservation, engine.effects_reservation);
    engine.effect_latency = engine.effects ? static_cast<std::uint32_t>(engine.effects->latency) : 0;
    engine.status->effect_latency.store(engine.effect_latency, std::memory_order_relaxed);
    pcm_core::require(engine.effect_channel.has_value(), "preflight admitted effect channel");
    // From generation 4 the verdict reports 5, and a control still quoting 4 is stale from here
    // on.
    const std::uint64_t generation = engine.effect_channel->generation + 1;
    replacement.verdict = EffectReplacement::Verdict{true, generation, 0};
    engine.effect_channel->generation = generation;
    if (replacement.completion) {
        replacement.delivered = true;
        return replacement.completion;
    }
    return std::nullopt;
}

}  // namespace

// The tests go from channel to generation to topology to values, and the first failure decides the
// error. The engine is only read, so a caller may use this as a dry run.
std::expected<void, EngineControlError> check_effect_control(const SynthEngine& engine, const EffectControl& control) {
    if (control.applied) {
        return std::unexpected(control_error(EngineControlError::AlreadyCommitted{}));
    }
    if (!engine.effect_channel || control.channel != engine.effect_channel->identity) {
        return std::unexpected(control_error(EngineControlError::WrongEngine{}));
    }
    if (control.generation != engine.effect_channel->generation) {
        return std::unexpected(
            control_error(EngineControlError::StaleGeneration{control.generation, engine.effect_channel->generation}));
    }
    if (control.buses.size() != chain_count(engine)) {
        return std::unexpected(control_error(EngineControlError::InvalidTopology{}));
    }
    for (const fx_core::EffectBus& bus : control.buses) {
        const fx_core::EffectGraphRuntime* chain = chain_named(engine, bus.is_track, bus.track);
        if (chain == nullptr || !chain->layout_matches(bus.document)) {
            return std::unexpected(control_error(EngineControlError::InvalidTopology{}));
        }
    }
    for (const EffectParameterChange& change : control.changes) {
        // Finiteness is tested before the lookup, so a NaN aimed at a missing bus reports
        // InvalidValue, not UnknownParameter.
        if (!std::isfinite(change.value)) {
            return std::unexpected(control_error(EngineControlError::InvalidValue{}));
        }
        const fx_core::EffectGraphRuntime* chain = chain_named(engine, change.is_track, change.track);
        if (chain == nullptr || !chain->preview_parameter(change.node, change.key, change.value).found) {
            return std::unexpected(control_error(EngineControlError::UnknownParameter{}));
        }
    }
    return {};
}

// Repeats the full check and returns before any parameter is touched. After that, a failed lookup
// in the loop counts as a broken precondition, not as an error for the caller.
std::expected<void, EngineControlError> apply_effect_control(SynthEngine& engine, EffectControl& control) {
    if (auto checked = check_effect_control(engine, control); !checked) {
        return checked;
    }
    for (const EffectParameterChange& change : control.changes) {
        fx_core::EffectGraphRuntime* chain = chain_named(engine, change.is_track, change.track);
        pcm_core::require(chain != nullptr, "preflighted effect bus");
        pcm_core::require(chain->set_parameter(change.node, change.key, change.value).found,
                          "preflighted authoritative effect control");
    }
    // Makes a second apply of the same control fail with AlreadyCommitted.
    control.applied = true;
    return {};
}

// Takes at most one replacement per call. An empty result covers a missing channel, nothing to
// claim, a refusal and a commit without a completion value, so the outcome has to be read from the
// verdict.
std::optional<std::uint64_t> take_effect_replacement(SynthEngine& engine) {
    if (!engine.effect_channel || !engine.effect_mailbox || engine.effect_mailbox->closed()) {
        return std::nullopt;
    }
    auto claim = engine.effect_mailbox->claim();
    if (claim.kind != sync_core::MailboxClaim<EffectReplacement>::Kind::Claimed) {
        return std::nullopt;
    }
    // This is a reference into the lease, so the verdict and the swapped-out chains are written
    // into the claimed element itself.
    EffectReplacement& replacement = claim.lease.value_mut();
    if (const auto reason = replacement_refusal(engine, replacement)) {
        replacement.verdict = EffectReplacement::Verdict{false, 0, *reason};
        return std::nullopt;  // the lease takes it back unchanged
    }
    return commit_effect_replacement(engine, replacement);
}

}  // namespace synth_core
