/*
 * Reads a MIDI file into a project of keyboard notes. The file is read up to a size limit and
 * parsed, then its tempo map becomes the project's clock, and its tracks are filtered to keyboard
 * parts where there are any. Each note gets its hand from the track's name or, failing that, from
 * the split pitch. The project is normalized and validated before chords and key are detected.
 */
#include "lorvane_engine/service/midi/import_midi.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "domain/project/utf8_scan.hpp"
#include "lorvane_engine/service/midi/project_title_from_path.hpp"
#include "midi_core/midi_import.hpp"
#include "service/midi/read_bounded_file.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane_engine {

namespace {

struct HandName {
    std::u32string_view name;
    NoteHand hand;
};

// Entries must be lowercase and without outer spaces, because the track name is brought to that
// form before an exact comparison. The names written by export_midi, "Upper staff" and "Lower
// staff", are found here, so the hands survive an export and import.
constexpr std::array<HandName, 14> hand_names = {{
    {U"rh", NoteHand::Right},          {U"right", NoteHand::Right},      {U"treble", NoteHand::Right},
    {U"right hand", NoteHand::Right},  {U"keys right", NoteHand::Right}, {U"upper staff", NoteHand::Right},
    {U"\u53F3\u624B", NoteHand::Right},  // 右手
    {U"lh", NoteHand::Left},           {U"left", NoteHand::Left},        {U"left hand", NoteHand::Left},
    {U"keys left", NoteHand::Left},    {U"bass clef", NoteHand::Left},   {U"lower staff", NoteHand::Left},
    {U"\u5DE6\u624B", NoteHand::Left},  // 左手
}};

constexpr std::size_t max_project_notes = ProjectLimits::max_notes;

}  // namespace

// Matches the whole name, not a part of it: " Right Hand " gives the right hand, "right hand 2"
// gives none. A name that is not valid UTF-8 gives none either.
std::optional<NoteHand> hand_from_track_name(std::string_view name) {
    const auto decoded = detail::decode_utf8(name);
    if (!decoded) {
        return std::nullopt;
    }
    std::u32string points(decoded->begin(), decoded->end());
    const auto first = std::find_if_not(points.begin(), points.end(), detail::is_unicode_white_space);
    const auto last = std::find_if_not(points.rbegin(), points.rend(), detail::is_unicode_white_space).base();
    // For a name of white space only, first is the end and last the beginning; the test keeps that
    // reversed range from being used to build a string.
    std::u32string trimmed = first < last ? std::u32string(first, last) : std::u32string();
    for (char32_t& c : trimmed) {
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    }
    for (const HandName& entry : hand_names) {
        if (trimmed == entry.name) {
            return entry.hand;
        }
    }
    return std::nullopt;
}

bool is_keyboard_program(std::optional<std::uint8_t> program) {
    // A track that names no program counts as keyboard. In General MIDI, 0 to 23 covers pianos,
    // chromatic percussion and organs, and 80 to 95 synth leads and pads.
    return !program || *program <= 23 || (*program >= 80 && *program <= 95);
}

std::expected<Project, std::string> import_midi(const std::filesystem::path& path) {
    auto file = read_bounded_file(path, max_midi_file_bytes);
    if (!file) {
        return std::unexpected(fmt::format("I/O error while reading the MIDI file at {}: {}",
                                           text_core::printable_text(path.native()), file.error()));
    }
    if (file->too_large) {
        return std::unexpected(std::string("The MIDI file is larger than 32 MiB."));
    }
    auto import = midi_core::read_smf(file->bytes);
    if (!import) {
        return std::unexpected(import.error().display());
    }
    file->bytes = {};

    Project project = Project::create(project_title_from_path(path));
    // The file's tempos as written, 1 to 16,777,215 microseconds a quarter:
    // the project's limits (length and measures) bound what any of them
    // can make the render, the click and the engraving do.
    std::vector<Tempo> tempos;
    for (const auto& p : import->tempo_map.tempo_points()) {
        tempos.push_back(Tempo{p.tick, p.micros});
    }
    std::vector<Meter> meters;
    for (const auto& p : import->tempo_map.meter_points()) meters.push_back(Meter{p.tick, p.beats, p.unit});
    auto clock = TempoClock::create(import->tempo_map.ppq(), tempos, meters);
    if (!clock) {
        return std::unexpected(clock.error().display());
    }
    project.clock = std::move(*clock);
    // A file that ends at tick 0 still gives a project one tick long.
    project.end_tick = std::max<std::uint64_t>(import->end_tick, 1);

    const auto& groups = import->tracks;
    // Other instruments are left out only when some keyboard track has notes. A file with piano
    // and violin keeps the piano; one with violin alone keeps the violin. Percussion is dropped in
    // both cases.
    const bool keyboard_material = std::any_of(groups.begin(), groups.end(), [](const midi_core::MidiTrack& g) {
        return !g.percussion && is_keyboard_program(g.program) && !g.notes.empty();
    });
    for (const midi_core::MidiTrack& group : groups) {
        if (group.percussion || (keyboard_material && !is_keyboard_program(group.program))) {
            continue;
        }
        const std::optional<NoteHand> named_hand = group.name ? hand_from_track_name(*group.name) : std::nullopt;
        for (const midi_core::MidiNote& event : group.notes) {
            if (project.notes.size() >= max_project_notes) {
                return std::unexpected(std::string("The MIDI file exceeds the project note limit."));
            }
            if (event.key < ProjectLimits::min_pitch || event.key > ProjectLimits::max_pitch || event.start >= event.end) {
                continue;
            }
            // The track's name outranks the pitch, so a left-hand track may cross above the split.
            // Without a name, a key equal to the split goes to the right hand.
            const NoteHand hand = named_hand ? *named_hand : event.key < project.split ? NoteHand::Left : NoteHand::Right;
            project.add_note_with(event.start, event.end, event.key, hand, event.velocity);
        }
    }
    // Notes outside the pitch range or without length were skipped above, so a file with notes can
    // still end up here.
    if (project.notes.empty()) {
        return std::unexpected(std::string("The MIDI file has no playable keyboard notes."));
    }

    project.normalize();
    if (auto valid = project.validate(); !valid) {
        return std::unexpected(std::string(to_string(valid.error())));
    }
    // The chords always come from the notes; the key from the notes only when
    // the file names none.
    project.detect_harmony();
    // Set after detect_harmony, so that the key the file names has the last word over one found
    // from the notes.
    if (import->key) {
        project.key = tonal_key_from_signature(import->key->fifths, import->key->minor);
    }
    return project;
}

}  // namespace lorvane_engine
