// The retiring slots of a track: replaced instruments rendered with the
// gain and compensation line they took with them, released (and with the
// last member their whole group returned) once they are idle.
#include "pcm_core/precondition.hpp"
#include "synth/engine/render/track_source.hpp"
#include "synth_core/engine.hpp"

namespace synth_core {

namespace {

// A member still sounds while its alignment line holds samples, even if the instrument is already
// idle. Testing the instrument alone would cut off the last delayed samples.
bool retiring_sounds(const ReplacementMember& member) {
    return !member.instrument->is_idle() || member.alignment.holds_sound();
}

}  // namespace

// Adds up what the retiring instruments need for the voices they have active now. Empty slots are
// skipped, so a track with nothing retiring gives the zero demand, while one member of unknown
// demand makes the whole result nullopt rather than an underestimate.
std::optional<CapacityDemand> retiring_demand(const EngineTrack& track) {
    CapacityDemand total{};
    for (const auto& slot : track.retiring) {
        if (slot.empty()) {
            continue;
        }
        const ReplacementMember& member = *slot.element();
        pcm_core::require(member.kind != ReplacementMember::Kind::MappingOwner,
                          "internal error: entered unreachable code: mapping owners never enter old-tail storage");
        if (!member.capacity_demand) {
            return std::nullopt;
        }
        total = total.plus(member.capacity_demand->scaled(member.instrument->active_voice_count()));
    }
    return total;
}

std::optional<CapacityDemand> engine_capacity_usage(const SynthEngine& engine) {
    CapacityDemand total{};
    for (const EngineTrack& track : engine.tracks) {
        if (!track.capacity_demand) {
            return std::nullopt;
        }
        const auto retiring = retiring_demand(track);
        if (!retiring) {
            return std::nullopt;
        }
        // The current instrument and the retiring ones are added together, since during a
        // replacement both render. One unknown demand on one track makes the engine total unknown.
        total = total.plus(track.capacity_demand->scaled(track.instrument->active_voice_count())).plus(*retiring);
    }
    return total;
}

void render_retiring(SynthEngine& engine, EngineTrack& track, float* dest_left, float* dest_right, std::size_t n) {
    for (auto& slot : track.retiring) {
        if (slot.empty()) {
            continue;
        }
        ReplacementMember& member = *slot.element();
        detail::render_source(engine, *member.instrument, member.gain, member.alignment, dest_left, dest_right, n);
        // The test comes after the render, so the block in which a member runs dry is still mixed
        // in full. Once the slot is released, member must not be used again.
        if (!retiring_sounds(member)) {
            slot.release();
        }
    }
}

std::expected<ReplacementMember, PreparationError> make_replacement_member(
    std::uint64_t engine_identity, std::uint64_t track, std::unique_ptr<SynthInstrument> instrument,
    float latency_target, std::optional<std::uint64_t> expected_generation) {
    // This is the step that can fail, so it runs before the member is built. On failure the
    // instrument, owned by this function, is destroyed with the return.
    auto alignment = align_track_latency(nullptr, instrument->latency_samples(), latency_target);
    if (!alignment) {
        return std::unexpected(alignment.error());
    }
    ReplacementMember member;
    member.expected_generation = expected_generation;
    member.kind = ReplacementMember::Kind::Instrument;
    // The demand has to be read before the instrument is moved into the member below.
    member.capacity_demand = instrument->voice_capacity_demand();
    member.alignment = std::move(*alignment);
    member.instrument = std::move(instrument);
    member.engine_identity = engine_identity;
    member.track = track;
    return member;
}

bool track_sounds(const EngineTrack& track) {
    if (!track.instrument->is_idle() || track.alignment.holds_sound()) {
        return true;
    }
    for (const auto& slot : track.retiring) {
        if (!slot.empty() && retiring_sounds(*slot.element())) {
            return true;
        }
    }
    return false;
}

}  // namespace synth_core
