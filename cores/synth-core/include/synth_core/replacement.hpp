// The replacement hand-over: a producer thread prepares a group of track
// instrument replacements (or mapping installations), posts it into the
// engine's replacement mailbox, and the render loop commits it at the
// start of a block. A replaced instrument rings out from one of the
// track's retiring slots until it is idle; then its member is released,
// and when every member is back the group returns to the producer, who
// frees the old instruments on its own thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fx_core/graph/smoothed_parameter.hpp"
#include "synth_core/instrument.hpp"
#include "synth_core/latency.hpp"

namespace synth_core {

struct ProgramChange;

// Status values written into members and groups by the commit.
namespace replacement_status {
inline constexpr std::uint32_t pending = 0;
inline constexpr std::uint32_t group_failed = 2;
inline constexpr std::uint32_t mapping_refused = 3;
inline constexpr std::uint32_t track_out_of_range = 8;
inline constexpr std::uint32_t wrong_engine = 10;
inline constexpr std::uint32_t stale_generation = 11;
inline constexpr std::uint32_t generation_exhausted = 12;
inline constexpr std::uint32_t mismatch = 14;
inline constexpr std::uint32_t no_room = 15;
inline constexpr std::uint32_t effect_refused = 19;
inline constexpr std::uint32_t committed = 20;
inline constexpr std::uint32_t program_commit_failed = 21;
inline constexpr std::uint32_t program_refused = 22;
inline constexpr std::uint32_t scheduled_notes = 24;
inline constexpr std::uint32_t program_missing = 25;
inline constexpr std::uint32_t program_identity = 27;
inline constexpr std::uint32_t program_generation = 28;
inline constexpr std::uint32_t program_exhausted = 29;
inline constexpr std::uint32_t program_argument = 30;
inline constexpr std::uint32_t no_program_runtime = 33;
inline constexpr std::uint32_t group_committed = 36;
inline constexpr std::uint32_t no_program_part = 37;
}  // namespace replacement_status

struct ReplacementMember {
    enum class Kind : std::uint8_t { MappingOwner, Instrument };
    struct Admission {
        bool mapping_owner = false;
        std::uint64_t generation = 0;
        std::size_t slot = 0;
    };

    std::optional<std::uint64_t> expected_generation;
    Kind kind = Kind::Instrument;
    // A mapping owner: the mapping and the per-voice demand its program was
    // prepared for.
    ControlMapping mapping{};
    CapacityDemand mapping_demand{};
    // An instrument replacement: the new track state (absent demand:
    // unmodelled), exchanged with the track's own at the commit.
    std::optional<CapacityDemand> capacity_demand;
    TrackAlignment alignment;
    std::unique_ptr<SynthInstrument> instrument;
    // Filled at the commit with the track's values; the gain then belongs
    // to the retiring instrument.
    fx_core::SmoothedParameter gain{};
    std::uint64_t previous_generation = 0;
    std::optional<Admission> admission;
    std::uint32_t status = replacement_status::pending;
    std::array<std::uint64_t, 2> payload{};
    std::uint64_t engine_identity = 0;
    std::uint64_t track = 0;
};

// What a replacement mailbox carries: up to 64 members, an optional
// source-program change and an optional effect-control change.
struct EffectControl;
struct ReplacementGroup {
    using value_type = ReplacementMember;

    ReplacementGroup();
    ReplacementGroup(ReplacementGroup&&) noexcept;
    ReplacementGroup& operator=(ReplacementGroup&&) noexcept;
    ~ReplacementGroup();

    std::vector<ReplacementMember> members;
    std::unique_ptr<ProgramChange> program;
    std::unique_ptr<EffectControl> effect_control;

    std::size_t size() const { return members.size(); }
    ReplacementMember& operator[](std::size_t i) { return members[i]; }
    const ReplacementMember& operator[](std::size_t i) const { return members[i]; }
    // Slots a group claim needs: the members, at least one with a program.
    std::size_t slot_need() const { return std::max<std::size_t>(members.size(), program ? 1 : 0); }
    // The program part's status, 37 without one.
    std::uint32_t status() const;
    void set_status(std::uint32_t status, std::array<std::uint64_t, 2> payload = {});
};

// Retiring slots per track, made at construction.
inline constexpr std::size_t retiring_slots_per_track = 4;

}  // namespace synth_core
