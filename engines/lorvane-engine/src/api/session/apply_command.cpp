/*
 * Carries out one edit command on a project the caller may change freely. apply_command picks a
 * handler by the command's type; the handler alters notes, chords, split or clock in place and
 * returns the id of the note it added or addressed, if any. Shifts given in seconds pass through
 * the project's clock to ticks. Handlers clamp what they can but do not re-sort notes or check the
 * whole project, so the caller must normalize and validate afterwards. An id that matches no note
 * changes nothing and still counts as success.
 */
#include "api/session/apply_command.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <string_view>

#include "domain/project/utf8_scan.hpp"
#include "harmony_core/chord_name_parser.hpp"
#include "harmony_core/harmony_error.hpp"
#include "lorvane_engine/domain/notation/quantize_to_grid.hpp"
#include "lorvane_engine/domain/project/project_limits.hpp"
#include "lorvane_engine/domain/project/spell_pitch.hpp"
#include "score_core/spelled_pitch.hpp"

namespace lorvane_engine::detail {
namespace {

using Result = std::expected<EditOutcome, std::string>;

constexpr std::uint8_t velocity_of_added_notes = 84;
constexpr int lowest_pitch = ProjectLimits::min_pitch;
constexpr int highest_pitch = ProjectLimits::max_pitch;

// Both saturate instead of wrapping, so a bound such as "one tick after the start" cannot turn
// into 0 at the top of the range, nor "one tick before" into a huge tick at 0.
std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }
std::uint64_t minus_one(std::uint64_t v) { return v == 0 ? 0 : v - 1; }

// The split pitch itself belongs to the right hand: with a split of 60, 59 is left and 60 is
// right.
NoteHand hand_for(std::uint8_t pitch, std::uint8_t split) { return pitch < split ? NoteHand::Left : NoteHand::Right; }

// The pointer goes into p.notes, so it must not be kept across an insertion or erasure there.
Note* find_note(Project& p, std::uint64_t id) {
    const auto it = std::find_if(p.notes.begin(), p.notes.end(), [id](const Note& n) { return n.id == id; });
    return it == p.notes.end() ? nullptr : &*it;
}

// The text without the white space (Unicode White_Space) at both ends; text
// that is not UTF-8 loses ASCII white space only.
std::string_view trim_white_space(std::string_view text) {
    const auto code_points = decode_utf8(text);
    if (!code_points) {
        constexpr std::string_view ascii = " \t\n\v\f\r";
        const std::size_t first = text.find_first_not_of(ascii);
        if (first == std::string_view::npos) return {};
        return text.substr(first, text.find_last_not_of(ascii) - first + 1);
    }
    // Byte offset of every code point, from the lead bytes.
    std::size_t begin = text.size();
    // With begin at the size and end at 0, a text of white space alone leaves begin >= end and
    // gives an empty view.
    std::size_t end = 0;
    std::size_t offset = 0;
    for (const char32_t c : *code_points) {
        // The encoded length follows from the code point's value. For U+3000 followed by "Am", the
        // space takes 3 bytes, so begin becomes 3, end becomes 5 and the result is the two bytes
        // of "Am".
        const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (!is_unicode_white_space(c)) {
            begin = std::min(begin, offset);
            end = offset + length;
        }
        offset += length;
    }
    return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

Result add_note(Project& p, const EditCommand::AddNote& c) {
    const std::uint64_t start = std::min(c.start, p.end_tick);
    // A reversed or empty range becomes a one-tick note: start 480 with end 300 gives 480..481.
    const std::uint64_t end = std::max(c.end, plus_one(start));
    // The pitch is not clamped: validation refuses one outside 21..108.
    const std::uint64_t id = p.add_note(Note{
        .id = 0,
        .start = start,
        .end = end,
        .pitch = c.pitch,
        .velocity = velocity_of_added_notes,
        .hand = hand_for(c.pitch, p.split),
        .confidence = std::nullopt,
    });
    return EditOutcome{id};
}

Result replace_note(Project& p, const EditCommand::ReplaceNote& c) {
    Note* note = find_note(p, c.note.id);
    if (note == nullptr) return EditOutcome{};
    // Compared before the fields are overwritten. The command's confidence is taken only when both
    // ticks stay the same; a retimed note has none.
    const bool same_timing = note->start == c.note.start && note->end == c.note.end;
    note->start = c.note.start;
    note->end = c.note.end;
    note->pitch = c.note.pitch;
    note->velocity = c.note.velocity;
    note->hand = c.note.hand;
    note->confidence = same_timing ? c.note.confidence : std::nullopt;
    return EditOutcome{c.note.id};
}

Result delete_note(Project& p, const EditCommand::DeleteNote& c) {
    std::erase_if(p.notes, [&c](const Note& n) { return n.id == c.id; });
    return EditOutcome{};
}

// secs(t) and ticks(s) of the project's clock, as the commands use them.
struct Times {
    // A reference, not a copy: the conversions follow whatever clock the project holds at the time
    // of the call.
    const TempoClock& clock;
    double secs(std::uint64_t tick) const { return clock.tick_to_seconds(tick); }
    // Times before the beginning count as 0 seconds.
    std::uint64_t ticks(double seconds) const { return clock.seconds_to_tick(std::max(seconds, 0.0)); }
};

// Callers keep a note's ticks as they are when this is false, which avoids a round trip through
// seconds for a shift of zero and keeps NaN out of the clock.
bool shifts(double seconds) { return std::isfinite(seconds) && seconds != 0.0; }

// Works in two passes: the first finds the deltas that the whole selection can take, the second
// applies one common delta, so chords and spacing keep their shape at the edges. With an end at 10
// s and notes at 1..2 s and 8..9 s, a move of +3 s becomes +1 s for both; pitches 60 and 105 moved
// by +5 become 63 and 108.
void move_notes(Project& p, const std::set<std::uint64_t>& ids, const NoteEdit::Move& move) {
    const Times t{p.clock};
    const double end_seconds = t.secs(p.end_tick);
    // The widest deltas that keep every selected note within 21..108 and
    // within [0, end_tick].
    int lowest = std::numeric_limits<int>::min();
    int highest = std::numeric_limits<int>::max();
    double earliest = -std::numeric_limits<double>::infinity();
    double latest = std::numeric_limits<double>::infinity();
    for (const Note& n : p.notes) {
        if (!ids.contains(n.id)) continue;
        lowest = std::max(lowest, lowest_pitch - n.pitch);
        highest = std::min(highest, highest_pitch - n.pitch);
        const double back = -t.secs(n.start);
        const double ahead = end_seconds - t.secs(n.end);
        if (!std::isnan(back)) earliest = std::max(earliest, back);
        if (!std::isnan(ahead)) latest = std::min(latest, ahead);
    }
    const int pitch_delta = std::max(lowest, std::min(move.pitch_delta, highest));
    // A NaN delta stays NaN (and moves nothing in time).
    double seconds = move.seconds;
    // Plain comparisons are used because both are false for NaN, which then reaches shifts() and
    // is ignored.
    if (seconds < earliest) seconds = earliest;
    if (seconds > latest) seconds = latest;

    for (Note& n : p.notes) {
        if (!ids.contains(n.id)) continue;
        const std::uint64_t old_start = n.start;
        const std::uint64_t old_end = n.end;
        n.pitch = static_cast<std::uint8_t>(n.pitch + pitch_delta);
        if (shifts(seconds)) {
            // The shift is made in seconds, so a note keeps its duration in time but not always in
            // ticks: one second spans two quarters at 120 BPM and one quarter at 60 BPM. The start
            // is held at least one tick before the end tick.
            n.start = std::min(minus_one(p.end_tick), t.ticks(t.secs(n.start) + seconds));
            n.end = t.ticks(t.secs(n.end) + seconds);
        } else {
            n.start = std::min(n.start, minus_one(p.end_tick));
        }
        n.end = std::max(n.end, plus_one(n.start));
        // Any change of timing drops the confidence; a move in pitch alone keeps it.
        if (n.start != old_start || n.end != old_end) n.confidence.reset();
    }
}

// Delete and Move treat the selection as a whole, whereas start, end and velocity edits clamp each
// note on its own, so notes at a limit stop while the others go on. Selected ids without a note
// are ignored.
Result edit_notes(Project& p, const EditCommand::EditNotes& c) {
    const Times t{p.clock};
    const auto selected = [&c](const Note& n) { return c.ids.contains(n.id); };
    std::visit(
        [&](const auto& edit) {
            using E = std::decay_t<decltype(edit)>;
            if constexpr (std::is_same_v<E, NoteEdit::Delete>) {
                std::erase_if(p.notes, selected);
            } else if constexpr (std::is_same_v<E, NoteEdit::Move>) {
                move_notes(p, c.ids, edit);
            } else {
                for (Note& n : p.notes) {
                    if (!selected(n)) continue;
                    const std::uint64_t old_start = n.start;
                    const std::uint64_t old_end = n.end;
                    if constexpr (std::is_same_v<E, NoteEdit::Start>) {
                        // Only the start moves, and it stops one tick short of the end: for a note
                        // at 480..960, a start pushed to 1200 becomes 959.
                        const std::uint64_t s = shifts(edit.seconds) ? t.ticks(t.secs(n.start) + edit.seconds) : n.start;
                        n.start = std::min(s, minus_one(n.end));
                    } else if constexpr (std::is_same_v<E, NoteEdit::End>) {
                        const std::uint64_t e = shifts(edit.seconds) ? t.ticks(t.secs(n.end) + edit.seconds) : n.end;
                        // An end pulled back to or before the start leaves a note of one tick, and
                        // an end pushed too far stops at the end tick.
                        n.end = std::min(std::max(e, plus_one(n.start)), p.end_tick);
                    } else {
                        const int sum = std::clamp<int>(n.velocity + edit.delta, std::numeric_limits<std::int16_t>::min(),
                                                        std::numeric_limits<std::int16_t>::max());
                        // Clamped before narrowing: 10 with a delta of -20 is -10, which would
                        // wrap to 246 as an unsigned byte.
                        n.velocity = static_cast<std::uint8_t>(
                            std::clamp<int>(sum, ProjectLimits::min_velocity, ProjectLimits::max_velocity));
                    }
                    if (n.start != old_start || n.end != old_end) n.confidence.reset();
                }
            }
        },
        c.edit.value);
    return EditOutcome{};
}

// Letter steps in staff order C D E F G A B, as numbered from A = 0.
constexpr std::uint8_t staff_letters[7] = {score_core::step_c, score_core::step_d, score_core::step_e,
                                           score_core::step_f, score_core::step_g, score_core::step_a,
                                           score_core::step_b};

// Moves by staff positions, not semitones: the pitch is spelled in the key, shifted by whole
// letters, then given the alteration the key has for the new letter. In G major, one step up from
// E lands on F sharp; without a key the result is a natural. The note's hand is not derived again
// from the split.
Result step_note_diatonic(Project& p, const EditCommand::StepNoteDiatonic& c) {
    Note* note = find_note(p, c.id);
    if (note == nullptr) return EditOutcome{};
    const std::int32_t position = score_core::staff_position(spell_pitch(note->pitch, p.key)) + c.steps;
    // The remainder of a negative number is negative in C++, so 7 is added to bring it into 0..6.
    // Position -1 gives letter 6 (B) and octave -1.
    const std::int32_t letter = ((position % 7) + 7) % 7;
    const std::int32_t octave = (position - letter) / 7;  // floor(position / 7)
    const std::uint8_t step = staff_letters[letter];
    const std::int8_t alter = p.key ? score_core::key_alter_for_step(p.key->fifths, step) : 0;
    const score_core::MidiKey key = score_core::pitch_midi_key(
        score_core::SpelledPitch{.step = step, .alter = alter, .octave = static_cast<std::int8_t>(octave)});
    // A step that leaves the allowed pitches is dropped, not clamped, since the nearest limit
    // could be a different letter; the id is returned all the same.
    if (key.below_128 && key.key >= lowest_pitch && key.key <= highest_pitch) {
        note->pitch = static_cast<std::uint8_t>(key.key);
    }
    return EditOutcome{c.id};
}

Result quantize_notes(Project& p) {
    const std::uint64_t step = grid_step(p.clock.ppq(), p.grid);
    const std::vector<Measure> measures = p.measures();
    for (Note& n : p.notes) {
        n.start = quantize_to_grid(measures, n.start, step);
        // The sum saturates so that a start near the top of the range cannot wrap to a small end.
        const std::uint64_t start_plus_step =
            n.start > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max()
                                                                       : n.start + step;
        // Every note lasts at least one grid step: if both ends land on 240 with a step of 240,
        // the end becomes 480.
        n.end = std::max(quantize_to_grid(measures, n.end, step), start_plus_step);
    }
    return EditOutcome{};
}

// Assigns the hand of every note afresh, overwriting hands set one by one through ReplaceNote.
Result set_split(Project& p, const EditCommand::SetSplit& c) {
    p.split = std::clamp(c.pitch, ProjectLimits::min_pitch, ProjectLimits::max_pitch);
    for (Note& n : p.notes) n.hand = hand_for(n.pitch, p.split);
    return EditOutcome{};
}

// Replaces the whole clock, with any tempo or meter changes in it, by a single tempo, and re-times
// everything so that it keeps its place in seconds. In 4/4, a note one quarter in at 120 BPM
// sounds at 0.5 s and so lies half a quarter in at 60 BPM.
Result set_tempo_meter(Project& p, const EditCommand::SetTempoMeter& c) {
    const TempoClock fresh = TempoClock::single_tempo(c.beats, c.unit, c.bpm);
    const Times old{p.clock};
    const auto moved = [&](std::uint64_t tick) { return fresh.seconds_to_tick(old.secs(tick)); };
    for (Note& n : p.notes) {
        n.start = moved(n.start);
        n.end = std::max(moved(n.end), plus_one(n.start));
    }
    for (Chord& chord : p.chords) {
        chord.start = moved(chord.start);
        chord.end = moved(chord.end);
    }
    // Rounding to the new ticks can collapse a short chord. Such chords are removed, while notes
    // are stretched to one tick.
    std::erase_if(p.chords, [](const Chord& chord) { return chord.start >= chord.end; });
    p.score_origin = moved(p.score_origin);
    p.end_tick = std::max<std::uint64_t>(1, moved(p.end_tick));
    // Must come after all the conversions: `old` refers to this very clock, and would read the new
    // tempo if it were assigned earlier.
    p.clock = fresh;
    return EditOutcome{};
}

// A blank label removes the chord sounding at the tick; any other label renames that chord over
// its full range, or starts a new chord where none sounds. A refused name returns before anything
// is changed.
Result set_chord_at(Project& p, const EditCommand::SetChordAt& c) {
    const std::string_view label = trim_white_space(c.label);
    if (!label.empty()) {
        // The parser only checks the name; the label is kept as typed.
        if (auto parsed = harmony_core::parse_chord_name(label); !parsed) {
            return std::unexpected(harmony_core::to_string(parsed.error()));
        }
    }
    // Chord ranges are half-open, so a tick on the border of two chords belongs to the later one.
    const auto holder = std::find_if(p.chords.begin(), p.chords.end(),
                                     [&c](const Chord& chord) { return chord.start <= c.tick && c.tick < chord.end; });
    if (holder != p.chords.end()) {
        if (label.empty()) {
            p.chords.erase(holder);
        } else {
            holder->label = std::string(label);
            holder->confidence = 1.0f;
        }
        return EditOutcome{};
    }
    if (label.empty() || c.tick >= p.end_tick) return EditOutcome{};
    // The following chord both limits the new one and marks where to insert it, which keeps the
    // list in ascending order.
    const auto next = std::find_if(p.chords.begin(), p.chords.end(),
                                   [&c](const Chord& chord) { return chord.start >= c.tick; });
    std::uint64_t end = next == p.chords.end() ? p.end_tick : next->start;
    const std::vector<Measure> measures = p.measures();
    const auto measure = std::find_if(measures.begin(), measures.end(),
                                      [&c](const Measure& m) { return m.end > c.tick; });
    // The new chord ends at the nearest of the next chord, the bar line and the end tick. With
    // bars of 1920 ticks, a chord set at 960 ends at 1920, or at 1440 if another starts there.
    if (measure != measures.end()) end = std::min(end, measure->end);
    p.chords.insert(next, Chord{.start = c.tick, .end = end, .label = std::string(label), .confidence = 1.0f});
    return EditOutcome{};
}

}  // namespace

std::expected<EditOutcome, std::string> apply_command(Project& copy, const EditCommand& command) {
    return std::visit(
        [&copy](const auto& c) -> Result {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, EditCommand::AddNote>) {
                return add_note(copy, c);
            } else if constexpr (std::is_same_v<C, EditCommand::ReplaceNote>) {
                return replace_note(copy, c);
            } else if constexpr (std::is_same_v<C, EditCommand::DeleteNote>) {
                return delete_note(copy, c);
            } else if constexpr (std::is_same_v<C, EditCommand::EditNotes>) {
                return edit_notes(copy, c);
            } else if constexpr (std::is_same_v<C, EditCommand::StepNoteDiatonic>) {
                return step_note_diatonic(copy, c);
            } else if constexpr (std::is_same_v<C, EditCommand::QuantizeNotes>) {
                return quantize_notes(copy);
            } else if constexpr (std::is_same_v<C, EditCommand::SetGrid>) {
                // Stores the setting only; notes stay where they are until QuantizeNotes reads it.
                copy.grid = c.grid;
                return EditOutcome{};
            } else if constexpr (std::is_same_v<C, EditCommand::SetSplit>) {
                return set_split(copy, c);
            } else if constexpr (std::is_same_v<C, EditCommand::SetTempoMeter>) {
                return set_tempo_meter(copy, c);
            } else if constexpr (std::is_same_v<C, EditCommand::DetectHarmony>) {
                copy.detect_harmony();
                return EditOutcome{};
            } else {
                // Reached by elimination for SetChordAt, so a new command type needs its own
                // branch above.
                return set_chord_at(copy, c);
            }
        },
        command.value);
}

}  // namespace lorvane_engine::detail
