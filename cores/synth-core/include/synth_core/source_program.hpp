// Source programs: a timeline of engine commands that plays on a group of
// tracks. The runtime owns the running program, the map of the tracks
// programs have played on and a status record the producer reads. A
// program is installed, stopped or restarted only through the program
// part of a replacement group: the runtime admits the change in the
// commit's preflight and carries it out in the commit, silencing the
// affected tracks first.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rhythm_core/frame_cursor.hpp"
#include "synth_core/engine.hpp"

namespace synth_core {

struct SourceProgram {
    std::vector<std::uint8_t> tracks;  // in member order
    rhythm_core::FrameTimeline<EngineCommand> timeline;
    rhythm_core::FrameCursor cursor;
    std::uint64_t cycle_limit = 1;
    // The first block's commands, filled when the program is admitted; the
    // producer sizes it (256 entries hold every capacity).
    std::vector<rhythm_core::TimedCommand<EngineCommand>> first_block =
        std::vector<rhythm_core::TimedCommand<EngineCommand>>(256);
    std::array<std::uint64_t, 3> cursor_values{};  // total frames, cycle index, phase
    std::uint8_t phase = 0;
    bool begun = false;
    bool restart_marked = false;
    std::uint64_t restart_generation = 0;
    // The new generation of each track's member, by place (sized like tracks).
    std::vector<std::uint64_t> track_generations;
};

// The program part of a replacement group.
struct ProgramChange {
    enum Kind : std::uint8_t { Install = 0, Stop = 1, Restart = 2 };
    std::array<std::uint64_t, 2> identity{};
    std::uint64_t expected_generation = 0;
    std::uint8_t kind = Install;
    std::unique_ptr<SourceProgram> program;  // the new one; the replaced one comes back here
    std::uint32_t status = replacement_status::pending;
    std::array<std::uint64_t, 2> payload{};
};

// Program restart step: 10 done (also when already begun), 9 restart generation exhausted.
std::uint32_t restart_program(SourceProgram& program);
// Not yet finished.
bool program_running(const SourceProgram& program);

class SourceProgramRuntime {
public:
    // Written by the render thread, read by the producer.
    struct Status {
        std::atomic<std::uint64_t> generation{0};
        std::array<std::atomic<std::uint64_t>, 3> cursor{};
        std::atomic<std::uint8_t> running{0};
        std::atomic<std::uint8_t> restart_pending{0};
    };

    explicit SourceProgramRuntime(std::array<std::uint64_t, 2> identity) : identity_(identity) {}

    bool marked(std::size_t track) const { return track < marks_.size() && marks_[track]; }
    std::uint64_t generation() const { return generation_; }
    const SourceProgram* current() const { return current_.get(); }
    const Status& status() const { return status_; }

    // 36 admitted (an install's prepared cursor stored in its program) or a
    // refusal code; payload for 28 (expected, actual).
    std::uint32_t admit(ProgramChange& change, std::span<ReplacementMember> members, std::uint32_t argument,
                        const SynthEngine& engine, std::array<std::uint64_t, 2>& payload);
    // 36 with the new generation in the change's payload, or 21 with the
    // code that failed there; the commands it sent go into the report's log.
    std::uint32_t commit(ProgramChange& change, std::span<ReplacementMember> members, SynthEngine& engine,
                         ReplacementReport& report);

private:
    // Tracks of the current program and of the members that still sound,
    // ascending; their count (up to 256).
    std::size_t sounding_marked(std::span<const ReplacementMember> members, const SynthEngine& engine,
                                std::array<std::uint8_t, 256>& out) const;
    void publish();

    std::array<std::uint64_t, 2> identity_;
    std::unique_ptr<SourceProgram> current_;
    std::bitset<256> marks_;
    std::uint64_t generation_ = 0;
    Status status_;
};

}  // namespace synth_core
