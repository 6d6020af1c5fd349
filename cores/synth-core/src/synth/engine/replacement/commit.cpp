// The replacement commit at a block start: claim a waiting group, preflight
// every member (and the source-program and effect-control parts), then
// exchange instruments and track state, moving each replaced instrument
// into a retiring slot or releasing it at once when it is already idle.
// Nothing here allocates or frees: the group and everything it carries
// come from the producer and go back to it.
#include <algorithm>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/engine.hpp"
#include "synth_core/source_program.hpp"

namespace synth_core {

ReplacementGroup::ReplacementGroup() = default;
ReplacementGroup::ReplacementGroup(ReplacementGroup&&) noexcept = default;
ReplacementGroup& ReplacementGroup::operator=(ReplacementGroup&&) noexcept = default;
ReplacementGroup::~ReplacementGroup() = default;

// Without a program part there is no place to keep a group status: this reads as no_program_part,
// and set_status drops whatever it is given. The outcome of such a group has to be read from its
// members.
std::uint32_t ReplacementGroup::status() const {
    return program ? program->status : replacement_status::no_program_part;
}

void ReplacementGroup::set_status(std::uint32_t status, std::array<std::uint64_t, 2> payload) {
    if (program) {
        program->status = status;
        program->payload = payload;
    }
}

namespace {

// Gives every member the same verdict, including those that had already passed admission, because
// a group is taken or refused as a whole. Callers return straight after this, so the verdict has
// to be written before the claim's lease goes out of scope.
void refuse_group(ReplacementGroup& group, std::uint32_t member_status, std::array<std::uint64_t, 2> member_payload,
                  std::uint32_t group_status, std::array<std::uint64_t, 2> group_payload) {
    for (ReplacementMember& member : group.members) {
        member.status = member_status;
        member.payload = member_payload;
    }
    group.set_status(group_status, group_payload);
}

std::uint32_t effect_refusal_code(const EngineControlError& error) {
    return std::holds_alternative<EngineControlError::WrongEngine>(error.value) ? replacement_status::wrong_engine
                                                                                : replacement_status::effect_refused;
}

// Mirrors the track into the status table for readers outside the engine. An engine without a
// table, or a track beyond its end, is skipped silently and the commit still stands. The relaxed
// stores set no order between the fields, so a reader that sees the new generation can't conclude
// that it also sees the other new values.
void publish_track(SynthEngine& engine, std::size_t t) {
    if (!engine.status || t >= engine.status->tracks.size()) {
        return;
    }
    EngineStatus::Track& entry = engine.status->tracks[t];
    const EngineTrack& track = engine.tracks[t];
    constexpr auto relaxed = std::memory_order_relaxed;
    entry.accepts_identified_notes.store(track.instrument->accepts_identified_notes(), relaxed);
    entry.accepts_latched_control.store(track.instrument->accepts_latched_control(), relaxed);
    entry.capacity_demand.store(track.capacity_demand);
    entry.replacement_generation.store(track.replacement_generation, relaxed);
}

// Keeps the instrument and installs only a new mapping in it, so nothing retires and no slot is
// used. The install must succeed here, since admit_replacement_member ran preflight_mapping on the
// same mapping and other members may already be exchanged.
void commit_mapping_owner(SynthEngine& engine, ReplacementMember& member, std::uint64_t generation) {
    EngineTrack& track = engine.tracks[member.track];
    const auto installed = track.instrument->install_mapping(member.mapping);
    pcm_core::require(installed.has_value(), "all mapping owners preflighted before any group mutation");
    track.replacement_generation = generation;
    member.status = replacement_status::committed;
    member.payload = {generation, 0};
    publish_track(engine, member.track);
}

// Returns true when the member was put into a retiring slot (its element
// lease must then stay out).
bool commit_instrument(SynthEngine& engine, ReplacementMember& member, sync_core::MappedLease<ReplacementGroup>& lease) {
    const std::size_t t = member.track;
    EngineTrack& track = engine.tracks[t];
    SynthInstrument& old_instrument = *track.instrument;
    // The outgoing instrument gets a note-off for each key the schedule still holds, then loses
    // its sustain, so that neither a held key nor the pedal keeps it sounding after it has left
    // the track. The count only saves the scan when no key is held.
    if (track.schedule.held_count != 0) {
        for (std::size_t key = 0; key < track.schedule.slots.size(); ++key) {
            if (track.schedule.slots[key].held) {
                old_instrument.note_off(static_cast<std::uint8_t>(key));
            }
        }
    }
    old_instrument.set_sustain(false);
    old_instrument.all_notes_off();
    track.schedule.seek(engine.timeline.position);

    // From here on, member.instrument is the old instrument and track.instrument the new one. The
    // old one, with its demand and alignment, thus travels in the member, whose lease decides when
    // it goes back.
    std::swap(track.instrument, member.instrument);
    std::swap(track.capacity_demand, member.capacity_demand);
    std::swap(track.alignment, member.alignment);
    // The gain is copied and not swapped: the track carries on from its present gain, while the
    // outgoing instrument keeps a smoother of its own for its tail.
    member.gain = track.gain_smoother;
    member.previous_generation = track.replacement_generation;

    // Latched controls and sustain belong to the track and outlive the instrument, so they are
    // replayed into the new one. This has to follow the swap, or they would reach the old
    // instrument.
    if (track.latched != 0) {
        (void)track.instrument->set_performance_controls(track.latched_controls);
    }
    track.instrument->set_sustain(track.sustain != 0);
    const std::uint64_t generation = member.admission->generation;
    track.replacement_generation = generation;
    member.status = replacement_status::committed;
    member.payload = {generation, 0};
    publish_track(engine, t);

    // This asks the old instrument, after the swap. Being idle is not enough: its alignment may
    // still hold delayed sound, and returning the member now would cut that off.
    if (member.instrument->is_idle() && !member.alignment.holds_sound()) {
        return false;
    }
    sync_core::MappedLease<ReplacementGroup>& slot = track.retiring[member.admission->slot];
    slot.release();
    slot = std::move(lease);
    return true;
}

}  // namespace

// Tests one member against the engine as it stands and changes no track field; only the member's
// payload is written, to explain a refusal. The range check must come before the track is indexed.
// The generation and slot returned are provisional, since other members of the group aren't
// considered here; commit_replacement settles them.
std::expected<ReplacementMember::Admission, std::uint32_t> admit_replacement_member(SynthEngine& engine,
                                                                                 ReplacementMember& member) {
    using namespace replacement_status;
    if (!engine.replacement || member.engine_identity != engine.replacement->identity) {
        return std::unexpected(wrong_engine);
    }
    if (member.track >= engine.tracks.size()) {
        member.payload = {member.track, 0};
        return std::unexpected(track_out_of_range);
    }
    EngineTrack& track = engine.tracks[member.track];
    // A member without an expected generation is accepted at any generation. Otherwise the payload
    // reports both sides: expecting 4 on a track at 6 gives {4, 6}.
    if (member.expected_generation && *member.expected_generation != track.replacement_generation) {
        member.payload = {*member.expected_generation, track.replacement_generation};
        return std::unexpected(stale_generation);
    }
    // The largest value has no successor; adding one would wrap to 0.
    if (track.replacement_generation == u64_max) {
        return std::unexpected(generation_exhausted);
    }
    if (member.kind == ReplacementMember::Kind::MappingOwner) {
        if (const auto preflight = track.instrument->preflight_mapping(member.mapping); !preflight) {
            member.payload = {preflight.error().code(), 0};
            return std::unexpected(mapping_refused);
        }
        // The instrument stays, so the new mapping must need exactly the capacity already recorded
        // for the track. An unrecorded demand counts as a mismatch.
        if (!track.capacity_demand || *track.capacity_demand != member.mapping_demand) {
            return std::unexpected(mismatch);
        }
        return ReplacementMember::Admission{true, track.replacement_generation + 1, 0};
    }
    // An instrument may leave its demand unstated only while the engine has no capacity limits.
    if (!member.capacity_demand && engine.capacity_limits) {
        return std::unexpected(mismatch);
    }
    // A free slot is demanded even if the old instrument turns out to be idle, because that is
    // known only after the exchange, when refusing is no longer possible.
    for (std::size_t slot = 0; slot < track.retiring.size(); ++slot) {
        if (track.retiring[slot].empty()) {
            return ReplacementMember::Admission{false, track.replacement_generation + 1, slot};
        }
    }
    return std::unexpected(no_room);
}

// Returns a report only for a committed group; an empty result covers no replacement state,
// nothing waiting, and a refusal, whose reason is left in the group. No member is exchanged until
// every check on all parts has passed, so a refusal leaves the tracks' instruments and generations
// as they were.
std::optional<ReplacementReport> commit_replacement(SynthEngine& engine, SourceProgramRuntime* runtime,
                                                    std::uint64_t argument) {
    using namespace replacement_status;
    if (!engine.replacement) {
        return std::nullopt;
    }
    using Claim = sync_core::MailboxClaim<ReplacementGroup>;
    Claim claim = engine.replacement->mailbox.claim_group();
    if (claim.kind == Claim::Kind::Nothing) {
        return std::nullopt;
    }
    ReplacementGroup& group = claim.lease.value_mut();
    if (claim.kind == Claim::Kind::Refused) {
        refuse_group(group, no_room, {}, no_room, {});
        return std::nullopt;  // the lease takes it back
    }
    // 3. Members.
    for (ReplacementMember& member : group.members) {
        // Results of any earlier attempt are cleared, so that the payload reported below belongs
        // to this one.
        member.admission.reset();
        member.payload = {};
        auto admitted = admit_replacement_member(engine, member);
        if (!admitted) {
            const auto payload = member.payload;
            refuse_group(group, admitted.error(), payload, admitted.error(), payload);
            return std::nullopt;
        }
        member.admission = *admitted;
    }
    // Several members on one track: each takes the next generation and its
    // own retiring slot, so that a later member never cuts off the
    // instrument an earlier one retired.
    for (std::size_t i = 0; i < group.members.size(); ++i) {
        ReplacementMember& member = group.members[i];
        EngineTrack& track = engine.tracks[member.track];
        // Admission saw each member alone, so two on one track hold the same generation and slot.
        // Take a track at generation 5 with an instrument, a mapping and another instrument: they
        // become 6, 7 and 8, and the last counts one earlier retirement, as the mapping retires
        // nothing.
        std::uint64_t earlier = 0;
        std::size_t earlier_retiring = 0;
        for (std::size_t j = 0; j < i; ++j) {
            if (group.members[j].track == member.track) {
                ++earlier;
                earlier_retiring += group.members[j].admission->mapping_owner ? 0 : 1;
            }
        }
        // Written as a subtraction so that it can't overflow; admission has already refused a
        // track at u64_max. At u64_max - 1 the right side is 0: the first member passes and a
        // second is refused.
        if (earlier > u64_max - 1 - track.replacement_generation) {
            refuse_group(group, generation_exhausted, {}, generation_exhausted, {});
            return std::nullopt;
        }
        member.admission->generation = track.replacement_generation + 1 + earlier;
        if (member.admission->mapping_owner) {
            continue;
        }
        // Picks the empty slot whose rank equals the number of earlier retirements. The count
        // rises only on empty slots: with slots 1 and 2 empty, the first instrument gets 1 and the
        // second gets 2.
        std::size_t free_seen = 0;
        std::optional<std::size_t> slot;
        for (std::size_t k = 0; k < track.retiring.size() && !slot; ++k) {
            if (track.retiring[k].empty() && free_seen++ == earlier_retiring) {
                slot = k;
            }
        }
        if (!slot) {
            refuse_group(group, no_room, {}, no_room, {});
            return std::nullopt;
        }
        member.admission->slot = *slot;
    }
    // 4. Program preflight.
    if (!group.program) {
        // A group without a program part may not touch a track the runtime has marked. The group
        // code passed here has nowhere to be stored, so the members' group_failed is what remains.
        if (runtime != nullptr) {
            for (const ReplacementMember& member : group.members) {
                if (member.track < 256 && runtime->marked(static_cast<std::size_t>(member.track))) {
                    refuse_group(group, group_failed, {}, no_program_runtime, {});
                    return std::nullopt;
                }
            }
        }
    } else {
        // The first failing test decides the code. The order matters: the runtime is known to
        // exist and the argument to fit 32 bits before admit is called with the narrowed value.
        std::uint32_t code = group_committed;
        std::array<std::uint64_t, 2> payload{};
        if (runtime == nullptr) {
            code = no_program_runtime;
        } else if (std::any_of(group.members.begin(), group.members.end(), [&](const ReplacementMember& m) {
                       return !engine.tracks[m.track].schedule.notes.empty();
                   })) {
            code = scheduled_notes;
        } else if (group.effect_control) {
            code = no_program_runtime;
        } else if (argument > std::numeric_limits<std::uint32_t>::max()) {
            code = program_argument;
        } else {
            code = runtime->admit(*group.program, group.members, static_cast<std::uint32_t>(argument), engine,
                                  payload);
        }
        if (code != group_committed) {
            refuse_group(group, group_failed, {}, code, payload);
            return std::nullopt;
        }
    }
    // 5. Effect preflight.
    if (group.effect_control) {
        // Only a group without a program part gets this far with an effect control, since the
        // tests above refuse the two together. This step only checks; the control is applied
        // below.
        if (const auto checked = check_effect_control(engine, *group.effect_control); !checked) {
            const std::uint32_t code = effect_refusal_code(checked.error());
            refuse_group(group, code, {}, code, {});
            return std::nullopt;
        }
    }
    ReplacementReport report;
    // 6. Program commit.
    if (group.program) {
        pcm_core::require(runtime != nullptr, "program owner admitted");
        // The last step that can still refuse the group. It therefore runs before effects and
        // members are touched; after it, a failure can only be a broken precondition.
        if (runtime->commit(*group.program, group.members, engine, report) != group_committed) {
            refuse_group(group, group_failed, {}, program_commit_failed, group.program->payload);
            return std::nullopt;
        }
    }
    // 7. Effect commit.
    if (group.effect_control) {
        const auto applied = apply_effect_control(engine, *group.effect_control);
        pcm_core::require(applied.has_value(), "all source and effects controls admitted before group mutation");
    }
    // 8. Members, each through its element lease.
    auto parts = sync_core::MappedLease<ReplacementGroup>::split(std::move(claim.lease));
    // With the lease split, each member returns on its own: one may wait in a retiring slot while
    // the others go back at once.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) {
            continue;
        }
        ReplacementMember& member = *parts[i].element();
        pcm_core::require(member.admission.has_value(), "every member admitted");
        // Recorded before the commit, because the member must not be touched once its lease is
        // released or moved away. Entries beyond the report's fixed room are left out, though
        // those members are still committed.
        if (report.committed_count < report.committed.size()) {
            report.committed[report.committed_count++] = {member.track, member.admission->generation};
        }
        if (member.admission->mapping_owner) {
            commit_mapping_owner(engine, member, member.admission->generation);
            parts[i].release();
            continue;
        }
        if (!commit_instrument(engine, member, parts[i])) {
            parts[i].release();
        }
    }
    return report;
}

}  // namespace synth_core
