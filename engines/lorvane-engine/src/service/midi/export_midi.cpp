/*
 * Turns a project into the bytes of a Standard MIDI File. The notes are split by hand into two
 * tracks with the same program, and the tempo and meter points up to the project's end go with
 * them. The first meter is handed over as the opening one and the rest as changes, while an
 * encoder error comes back as its display text.
 */
#include "lorvane_engine/service/midi/export_midi.hpp"

#include <array>
#include <optional>

#include "lorvane_engine/service/lists/list_filters.hpp"

namespace lorvane_engine {

std::expected<std::vector<std::uint8_t>, std::string> export_midi(const Project& project, std::int32_t program) {
    const auto program_byte = static_cast<std::uint8_t>(static_cast<std::uint32_t>(program) & 0xFF);
    const std::array<MidiTrackSpec, 2> tracks = {
        MidiTrackSpec{"Upper staff", notes_of_hand(project.notes, NoteHand::Right), program_byte, 0},
        MidiTrackSpec{"Lower staff", notes_of_hand(project.notes, NoteHand::Left), program_byte, 1},
    };

    // The clock always opens with a tempo and a meter point at tick 0.
    const std::vector<Tempo> tempos = tempo_points_up_to(project.clock.tempos(), project.end_tick);
    const std::vector<Meter> meters = meter_points_up_to(project.clock.meters(), project.end_tick);
    const midi_core::SmfTiming timing{
        .end_tick = project.end_tick,
        .micros = tempos.empty() ? 500000u : tempos.front().micros,
        .ppq = project.clock.ppq(),
    };
    std::optional<midi_core::SmfMeter> opening;
    std::span<const Meter> changes;
    if (!meters.empty()) {
        opening = midi_core::SmfMeter{meters.front().beats, meters.front().unit};
        // Starts at the second point, since the first is already the opening meter. The span looks
        // into meters, which must outlive the export call.
        changes = std::span<const Meter>(meters).subspan(1);
    }

    // The project's one key, written at tick 0, so that importing the file
    // gives it back.
    std::optional<midi_core::KeySignature> key;
    if (project.key) {
        key = midi_core::KeySignature{project.key->fifths, project.key->minor};
    }

    auto bytes = midi_core::export_smf(timing, tracks, tempos, opening, changes, key);
    if (!bytes) {
        return std::unexpected(bytes.error().display());
    }
    return std::move(*bytes);
}

}  // namespace lorvane_engine
