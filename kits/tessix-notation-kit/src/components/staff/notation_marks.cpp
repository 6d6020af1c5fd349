// System headers (clefs, key and time signatures), changes inside a system,
// the brace, repeat signs and styled barlines, and volta endings.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "components/staff/engraving_prep.hpp"
#include "tessix_notation_kit/music_font.hpp"

namespace tessix_notation_kit {

using score_core::ClefSign;
using score_core::ScoreMeasure;

// Takes the first accidentals from the fixed order of sharps or flats and moves them by whole
// octaves to suit the clef. Three flats are B4, E5, A4 by default and B2, E3, A2 for an F clef.
// Zero fifths give an empty list.
std::vector<KeyPitch> key_signature_pitches(std::int8_t fifths, ClefSign clef) {
    using namespace score_core;
    static constexpr std::array<KeyPitch, 7> sharps = {
        KeyPitch{step_f, 5}, {step_c, 5}, {step_g, 5}, {step_d, 5}, {step_a, 4}, {step_e, 5}, {step_b, 4}};
    static constexpr std::array<KeyPitch, 7> flats = {
        KeyPitch{step_b, 4}, {step_e, 5}, {step_a, 4}, {step_d, 5}, {step_g, 4}, {step_c, 5}, {step_f, 4}};
    // Held at seven, the length of both tables, so an out-of-range key cannot index past them.
    const int count = std::min(std::abs(static_cast<int>(fifths)), 7);
    const int shift = clef == ClefSign::F ? -2 : clef == ClefSign::C ? -1 : 0;
    std::vector<KeyPitch> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        KeyPitch p = fifths > 0 ? sharps[static_cast<std::size_t>(i)] : flats[static_cast<std::size_t>(i)];
        p.octave = static_cast<std::int8_t>(p.octave + shift);
        out.push_back(p);
    }
    return out;
}

namespace {

// Joins the numbers, so 1 and 2 read "1, 2". An ending without numbers is labelled "1", in line
// with the key ending_spans gives it.
std::string ending_label(const score_core::MeasureEnding& ending) {
    if (ending.numbers.empty()) return "1";
    std::string out;
    for (const std::uint8_t n : ending.numbers) {
        if (!out.empty()) out += ", ";
        out += std::to_string(n);
    }
    return out;
}

}  // namespace

// Walks the slots in order and keeps started voltas in a map until an ending that is not a start
// closes them. Placeholder slots are passed over, so a volta can run across them.
std::vector<EndingSpan> ending_spans(const EngravingInput& input) {
    std::vector<EndingSpan> spans;
    std::map<std::uint8_t, EndingSpan> open;
    for (std::size_t p = 0; p < input.slots.size(); ++p) {
        const ScoreMeasure* m = input.measure_of(p);
        if (m == nullptr) continue;
        for (const auto& ending : m->endings) {
            // Just the first number identifies a volta, so a stop finds its start even if their
            // further numbers differ.
            const std::uint8_t key = ending.numbers.empty() ? 1 : ending.numbers.front();
            if (ending.kind == score_core::ending_start) {
                open[key] = EndingSpan{p, p, ending_label(ending)};
                continue;
            }
            // A stop that is not at the right barline closes the volta at the slot before: one on
            // slot 5 ends it at slot 4. At slot 0 there is no earlier slot, so it ends there.
            const std::size_t end = ending.location == score_core::ending_right || p == 0 ? p : p - 1;
            auto it = open.find(key);
            // A stop without a matching start still gives a volta, one slot long, with the stop's
            // own label.
            EndingSpan span = it != open.end() ? it->second : EndingSpan{end, end, ending_label(ending)};
            if (it != open.end()) open.erase(it);
            // A start and a left-hand stop in the same slot would put the end before the start;
            // the span then covers that one slot.
            span.last = std::max(end, span.first);
            spans.push_back(std::move(span));
        }
    }
    // Spans never closed run to the last slot.
    for (auto& [_, span] : open) {
        span.last = input.slots.empty() ? span.first : input.slots.size() - 1;
        spans.push_back(std::move(span));
    }
    // Spans were added in the order they closed, with the unclosed ones last, so they need sorting
    // by first slot.
    std::sort(spans.begin(), spans.end(), [](const EndingSpan& a, const EndingSpan& b) { return a.first < b.first; });
    return spans;
}

namespace {

ClefMark clef_mark(const StaffFrame& frame, float x, score_core::Clef clef) {
    return ClefMark{frame.top, frame.space, x, static_cast<std::uint8_t>(clef.sign), clef.line, clef.octave_change};
}

// Position 0 is the middle line, and one step is half a space upwards: position 4 lies exactly on
// the top line.
float key_y(const StaffFrame& frame, KeyPitch pitch, score_core::Clef clef) {
    // The octave change is cleared so that a clef sounding an octave higher or lower keeps its key
    // signature on the usual lines.
    clef.octave_change = 0;
    const std::int32_t u = note_staff_position({pitch.step, 0, pitch.octave}, clef);
    return frame.top + 2.0f * frame.space - 0.5f * frame.space * static_cast<float>(u);
}

}  // namespace

// Collects the voltas of the whole input on each call. When placing several systems, collect them
// once and use the overload that takes them.
std::vector<float> place_system_marks(StaffLayout& layout, const EngravingInput& input, const StaffSystem& system,
                                      std::uint64_t system_index, std::span<const StaffFrame> frames, float sp) {
    return place_system_marks(layout, input, system, system_index, frames, sp, ending_spans(input));
}

// Appends the system's marks to the layout and returns, per measure, the width its left-hand marks
// need. The first measure carries the full header of clefs and key; later ones show what differs
// from the slot before. Repeat signs, styled barlines and voltas follow from the same boxes.
std::vector<float> place_system_marks(StaffLayout& layout, const EngravingInput& input, const StaffSystem& system,
                                      std::uint64_t system_index, std::span<const StaffFrame> frames, float sp,
                                      std::span<const EndingSpan> endings) {
    const float k = sp / 8.5f;
    // Measures without marks keep this default, as do placeholders and all measures when there are
    // no staves.
    std::vector<float> widths(system.measures.size(), 10.0f * k);
    if (frames.empty()) return widths;
    const std::uint8_t n = static_cast<std::uint8_t>(frames.size());
    const float marks_top = frames.front().top;
    const float marks_bottom = frames.back().top + 4.0f * frames.back().space;
    if (n >= 2) layout.braces.push_back({system_index, system.x + 44.0f - 9.0f * k, marks_top, marks_bottom});

    for (std::size_t p = 0; p < system.measures.size(); ++p) {
        const SystemMeasure& box = system.measures[p];
        const ScoreMeasure* m = input.measure_of(box.slot);
        // Taken from the score, not from this system, so the first measure of a system is compared
        // with the last one of the system before. A time signature is thus not repeated at a new
        // system unless it changes.
        const ScoreMeasure* previous = box.slot > 0 ? input.measure_of(box.slot - 1) : nullptr;
        if (m == nullptr) {
            // The empty header keeps one entry for a system that starts with a placeholder.
            if (p == 0) layout.system_headers.push_back({{}, {}, system_index});
            continue;
        }
        const auto& a = m->attributes;
        const bool repeat_start = measure_starts_repeat(*m, previous);
        const bool repeat_end = m->repeat_backward.has_value();
        const float repeat = repeat_start || repeat_end ? 14.0f * k : 0.0f;
        const bool time_changed = previous == nullptr || previous->attributes.beats != a.beats ||
                                  previous->attributes.beat_type != a.beat_type;
        const std::size_t d = time_digit_count(a.beats, a.beat_type);
        if (p == 0) {
            const float left = system.measures.empty() ? system.x + 44.0f : box.x0;
            const float clef_x = left + repeat + 6.0f;
            SystemHeader header{{}, {}, system_index};
            // The least width of the header, used when no staff shows a clef or a key.
            float key_end = clef_x + 0.8f * sp;
            for (std::uint8_t staff = 1; staff <= n; ++staff) {
                const StaffFrame& frame = frames[staff - 1];
                const score_core::Clef clef = score_core::clef_for_staff(a, staff);
                const bool shown = clef.sign != ClefSign::None;
                if (shown) header.clefs.push_back(clef_mark(frame, clef_x, clef));
                // Without a clef the key signature moves left into the clef's place.
                const float key_x = shown ? clef_x + 3.25f * sp : clef_x;
                const auto pitches = key_signature_pitches(a.key_fifths, clef.sign);
                for (std::size_t i = 0; i < pitches.size(); ++i) {
                    header.key_accidentals.push_back({key_x + static_cast<float>(i) * 1.1f * sp,
                                                      key_y(frame, pitches[i], clef),
                                                      static_cast<std::int8_t>(a.key_fifths > 0 ? 1 : -1)});
                }
                // The widest staff decides, so that the time signature stands at the same x on all
                // staves.
                key_end = std::max(key_end, key_x + static_cast<float>(pitches.size()) * 1.1f * sp + 0.8f * sp);
            }
            layout.system_headers.push_back(std::move(header));
            float right = key_end;
            if (time_changed) {
                // The signature is given two spaces per digit, half on either side of its centre.
                // For 12/8 the digit count is 2, so it takes four spaces.
                const float centre = key_end + static_cast<float>(d) * sp;
                for (std::uint8_t staff = 1; staff <= n; ++staff) {
                    layout.time_signatures.push_back({system_index, centre, a.beats, a.beat_type});
                }
                right = centre + static_cast<float>(d) * sp;
            }
            widths[p] = right + 1.24f * sp - left;
        } else {
            const float x = box.x0 + 6.0f + repeat;
            float room = 0.0f;
            bool changed = false;
            MeasureHeader header{{}, {}, {}, box.slot};
            for (std::uint8_t staff = 1; staff <= n; ++staff) {
                const StaffFrame& frame = frames[staff - 1];
                const score_core::Clef clef = score_core::clef_for_staff(a, staff);
                // Compared staff by staff, so one staff can change its clef while the other shows
                // nothing. A placeholder before this measure counts as a change.
                const bool clef_changed =
                    clef.sign != ClefSign::None &&
                    (previous == nullptr || clef != score_core::clef_for_staff(previous->attributes, staff));
                if (clef_changed) header.clefs.push_back(clef_mark(frame, x, clef));
                const bool key_changed = previous == nullptr || previous->attributes.key_fifths != a.key_fifths;
                // A clef change inside a system takes 0.78 of the advance used in the system
                // header.
                float used = clef_changed ? 0.78f * 3.25f * sp : 0.0f;
                if (key_changed) {
                    const auto pitches = key_signature_pitches(a.key_fifths, clef.sign);
                    std::size_t count = 0;
                    float kx = x + used;
                    if (previous != nullptr) {
                        // Naturals for the old key come before the new accidentals. Going from
                        // three sharps to one, F stays and C and G get naturals.
                        for (const KeyPitch& q : key_signature_pitches(previous->attributes.key_fifths, clef.sign)) {
                            // Compares places and not signs, so a place that turns from sharp to
                            // flat gets no natural, just its new accidental.
                            const bool kept = std::any_of(pitches.begin(), pitches.end(), [&](const KeyPitch& r) {
                                return r.step == q.step && r.octave == q.octave;
                            });
                            if (kept) continue;
                            header.naturals.push_back({kx, key_y(frame, q, clef), 0});
                            kx += 1.1f * sp;
                            ++count;
                        }
                    }
                    for (const KeyPitch& q : pitches) {
                        header.key_accidentals.push_back(
                            {kx, key_y(frame, q, clef), static_cast<std::int8_t>(a.key_fifths > 0 ? 1 : -1)});
                        kx += 1.1f * sp;
                        ++count;
                    }
                    used += static_cast<float>(count) * 1.1f * sp;
                }
                if (clef_changed || key_changed) {
                    changed = true;
                    // The staff with the widest change sets the room for the whole measure.
                    room = std::max(room, used + 0.8f * sp);
                }
            }
            if (changed) {
                widths[p] = std::max(widths[p], 10.0f * k + repeat + room);
                layout.measure_headers.push_back(std::move(header));
            }
            if (time_changed) {
                // The time signature follows the widest clef and key change, so it cannot overlap
                // either on any staff.
                const float centre = box.x0 + 10.0f * k + repeat + room + static_cast<float>(d) * sp;
                for (std::uint8_t staff = 1; staff <= n; ++staff) {
                    layout.time_signatures.push_back({system_index, centre, a.beats, a.beat_type});
                }
                widths[p] =
                    std::max(widths[p], 2.0f * static_cast<float>(d) * sp + repeat + 10.0f * k + room + 1.24f * sp);
            }
        }
        // Also true when the repeat was written on the previous measure's right barline; the sign
        // is drawn here, at the left edge of this box.
        if (repeat_start) {
            layout.barline_marks.push_back({box.x0, marks_top, marks_bottom, barline_repeat_start, m->end_bar_style, 0});
            widths[p] = std::max(widths[p], 10.0f * k + 14.0f * k);
        }
        if (repeat_end) {
            // A backward repeat takes the place of the styled barline, so the right edge never
            // gets both marks. The mark still carries the bar style, along with the repeat's
            // value.
            layout.barline_marks.push_back(
                {box.x1, marks_top, marks_bottom, barline_repeat_end, m->end_bar_style, *m->repeat_backward});
        } else if (m->end_bar_style != score_core::bar_style_regular) {
            layout.barline_marks.push_back({box.x1, marks_top, marks_bottom, barline_styled, m->end_bar_style, 0});
        }
    }

    if (!system.measures.empty()) {
        const std::size_t first = system.measures.front().slot;
        const std::size_t last = system.measures.back().slot;
        for (const EndingSpan& span : endings) {
            // Voltas that do not touch this system are skipped. The others are cut to its first
            // and last slot, so a volta across two systems gives a bracket in both.
            if (span.last < first || span.first > last) continue;
            const std::size_t from = std::max(span.first, first);
            const std::size_t to = std::min(span.last, last);
            const auto box_of = [&](std::size_t slot) -> const SystemMeasure& {
                // Indexing by slot difference relies on the system's measures covering consecutive
                // slots. The cut above keeps the index in range.
                return system.measures[slot - first];
            };
            EndingBracket bracket;
            bracket.open_start = span.first < first;
            bracket.open_end = span.last > last;
            // The label appears where the volta starts; a continuation on a later system has an
            // open start and no text.
            bracket.label = bracket.open_start ? std::string() : span.label;
            bracket.system = system_index;
            bracket.x0 = box_of(from).x0;
            bracket.x1 = box_of(to).x1;
            bracket.y = marks_top - 1.1f * sp;
            layout.endings.push_back(std::move(bracket));
        }
    }
    return widths;
}

}  // namespace tessix_notation_kit
