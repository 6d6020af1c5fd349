// The source-program runtime: admission and commit of program changes
// inside the replacement commit, and the status record for the producer.
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth_core/source_program.hpp"

namespace synth_core {

namespace {

// Both the restart count and the program generation stop at this value instead of wrapping to 0,
// where an old generation could match again.
constexpr std::uint64_t generation_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t sounding_track_limit = 64;

}  // namespace

// Returns 10 on success and 9 when the restart count is used up; commit treats anything but 10 as
// failure. While begun is set, a repeated call changes nothing and still returns 10, even at the
// last generation.
std::uint32_t restart_program(SourceProgram& program) {
    if (program.begun) {
        return 10;
    }
    if (program.restart_generation == generation_max) {
        return 9;
    }
    program.begun = true;
    program.restart_marked = false;
    // Playback goes back to the saved start, but the frame total and the first block count begin
    // again from 0 whatever the saved start holds.
    program.cursor.current = program.cursor.saved_start;
    program.cursor.current.total_frames = 0;
    program.cursor.first_block_count = 0;
    ++program.restart_generation;
    return 10;
}

bool program_running(const SourceProgram& program) { return program.phase != rhythm_core::phase_done; }

// Collects the tracks of the current program and of the members, keeps those that sound, and
// writes them to out in ascending order. The bitset makes a shared track count once: with current
// tracks 3 and 5, members 5 and 9, and 5 and 9 sounding, out holds 5, 9 and the result is 2.
std::size_t SourceProgramRuntime::sounding_marked(std::span<const ReplacementMember> members,
                                                  const SynthEngine& engine,
                                                  std::array<std::uint8_t, 256>& out) const {
    std::bitset<256> marked;
    if (current_) {
        for (const std::uint8_t track : current_->tracks) {
            marked.set(track);
        }
    }
    for (const ReplacementMember& member : members) {
        // bitset::set throws for an index of 256 or more, so admit checks the member tracks before
        // calling this.
        marked.set(static_cast<std::size_t>(member.track));
    }
    std::size_t count = 0;
    for (std::size_t t = 0; t < marked.size(); ++t) {
        // The size test comes before the index, so a marked track the engine does not have is
        // passed over.
        if (marked[t] && t < engine.tracks.size() && track_sounds(engine.tracks[t])) {
            out[count++] = static_cast<std::uint8_t>(t);
        }
    }
    return count;
}

// Checks a change against the runtime and returns the first reason to refuse it, or
// group_committed. For an install it also plans the first block and stores the planned cursor in
// the new program; current_ and the engine are not touched until commit.
std::uint32_t SourceProgramRuntime::admit(ProgramChange& change, std::span<ReplacementMember> members,
                                          std::uint32_t argument, const SynthEngine& engine,
                                          std::array<std::uint64_t, 2>& payload) {
    using namespace replacement_status;
    if (change.identity != identity_) {
        return program_identity;
    }
    if (change.expected_generation != generation_) {
        payload = {change.expected_generation, generation_};
        return program_generation;
    }
    // The expected generation equals generation_ by now, so this tests whether commit could still
    // count up. A restart is let through because it leaves generation_ unchanged.
    if (change.expected_generation == generation_max && change.kind != ProgramChange::Restart) {
        return program_exhausted;
    }
    std::size_t sounding = 0;
    // Install and stop silence sounding tracks at commit, so these two must fit the limit. A
    // restart sends no such messages.
    if (change.kind == ProgramChange::Install || change.kind == ProgramChange::Stop) {
        for (const ReplacementMember& member : members) {
            if (member.track >= 256) {
                return program_refused;
            }
        }
        std::array<std::uint8_t, 256> tracks{};
        sounding = sounding_marked(members, engine, tracks);
        if (sounding > sounding_track_limit) {
            return program_refused;
        }
    }
    if (change.kind == ProgramChange::Stop && (!members.empty() || change.program)) {
        return program_refused;
    }
    if (change.kind == ProgramChange::Restart && (change.program || !members.empty() || !current_)) {
        return no_program_runtime;
    }
    if (change.kind == ProgramChange::Install) {
        if (!change.program) {
            return program_missing;
        }
        SourceProgram& program = *change.program;
        // Members and program tracks must agree in number and order, because commit copies the
        // generation of member i into track_generations[i].
        if (members.size() != program.tracks.size()) {
            return program_refused;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].track != program.tracks[i] || !members[i].expected_generation || !members[i].admission) {
                return program_refused;
            }
        }
        // Each sounding track takes one of 256 places, so 10 sounding tracks leave 246 for planned
        // events. With the limit of 64 at least 192 remain.
        const std::size_t capacity = 256 - sounding;
        // plan_cursor gets a bare pointer to first_block, so the size is checked beforehand. For
        // an event capacity of 300 and 10 sounding tracks the block needs 246 entries.
        if (program.first_block.size() < std::min(program.cursor.event_capacity, capacity) ||
            program.track_generations.size() != program.tracks.size()) {
            return program_argument;
        }
        auto planned = rhythm_core::plan_cursor(program.cursor, program.timeline, argument, program.cycle_limit,
                                                capacity, program.first_block.data());
        if (!planned) {
            payload = {planned.error(), 0};
            return program_argument;
        }
        // The program takes over the plan once planning has succeeded. cursor_values is what
        // publish later copies into the status record.
        program.cursor = *planned;
        program.phase = planned->current.phase;
        program.cursor_values = {planned->current.total_frames, planned->current.cycle_index, planned->current.phase};
    }
    return group_committed;
}

std::uint32_t SourceProgramRuntime::commit(ProgramChange& change, std::span<ReplacementMember> members,
                                           SynthEngine& engine, ReplacementReport& report) {
    using namespace replacement_status;
    // The reason goes into the payload, while the caller sees the general program_commit_failed.
    const auto failed = [&change](std::uint32_t code) {
        change.payload = {code, 0};
        return program_commit_failed;
    };
    if (change.kind == ProgramChange::Restart) {
        if (!current_) {
            return failed(no_program_runtime);
        }
        if (restart_program(*current_) != 10) {
            return failed(32);
        }
        // Set after restart_program, which clears this flag when it begins a restart.
        current_->restart_marked = true;
        status_.generation.store(generation_, std::memory_order_relaxed);
        status_.restart_pending.store(0, std::memory_order_relaxed);
    } else {
        std::array<std::uint8_t, 256> tracks{};
        // Counted again on the engine as it is now, and before the swap, since sounding_marked
        // reads the outgoing program's tracks from current_.
        const std::size_t sounding = sounding_marked(members, engine, tracks);
        if (sounding > sounding_track_limit) {
            return failed(program_refused);
        }
        for (std::size_t i = 0; i < sounding; ++i) {
            TrackMessage silence;
            silence.kind = 11;
            const EngineCommand command = SendTrackMessage{tracks[i], silence};
            apply_command(engine, command);
            // A full report drops the record, not the command, which has already been applied.
            if (report.command_count < report.commands.size()) {
                report.commands[report.command_count++] = command;
            }
        }
        // Old marks go before new ones are set, so a track in both programs stays marked: old 1, 2
        // and new 2, 3 leave 2, 3. A stop brings no program and just clears.
        if (current_) {
            for (const std::uint8_t track : current_->tracks) {
                marks_.reset(track);
            }
        }
        if (change.program) {
            SourceProgram& program = *change.program;
            for (std::size_t i = 0; i < program.tracks.size(); ++i) {
                marks_.set(program.tracks[i]);
                pcm_core::require(i < members.size() && members[i].admission.has_value(),
                                  "entire group admitted before source commit");
                program.track_generations[i] = members[i].admission->generation;
            }
        }
        // The outgoing program leaves through change.program. For a stop that was empty, so
        // current_ ends up empty too.
        std::swap(current_, change.program);
        ++generation_;
        status_.generation.store(generation_, std::memory_order_relaxed);
        status_.restart_pending.store(0, std::memory_order_relaxed);
    }
    // Comes after the swap so that the status describes the program now in place.
    publish();
    change.status = group_committed;
    change.payload = {generation_, 0};
    return group_committed;
}

// Copies the cursor values and the running flag into the atomics; without a program they all read
// 0. The relaxed stores make each value whole but set no order between them.
void SourceProgramRuntime::publish() {
    constexpr auto relaxed = std::memory_order_relaxed;
    for (std::size_t i = 0; i < 3; ++i) {
        status_.cursor[i].store(current_ ? current_->cursor_values[i] : 0, relaxed);
    }
    status_.running.store(current_ && program_running(*current_) ? 1 : 0, relaxed);
}

}  // namespace synth_core
