#include "staff/music/place_music_glyphs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "score_core/accidentals.hpp"
#include "score_core/spelled_pitch.hpp"
#include "score_core/voicing.hpp"

namespace engrave_core {

namespace {

using score_core::NoteEvent;
using score_core::RestEvent;

// Staff positions on the top lines: F5 on the treble staff, A3 on the bass.
constexpr int upper_top_position = 38;
constexpr int lower_top_position = 26;

constexpr float chord_size = 11.5f;

constexpr char32_t whole_rest_glyph = 0xE4E3;

char32_t rest_glyph(const std::string& type) {
    if (type == "whole") return whole_rest_glyph;
    if (type == "half") return 0xE4E4;
    if (type == "eighth") return 0xE4E6;
    if (type == "16th") return 0xE4E7;
    if (type == "32nd") return 0xE4E8;
    if (type == "64th") return 0xE4E9;
    return 0xE4E5;  // quarter
}

char32_t accidental_glyph(int alter) {
    switch (alter) {
        case -2: return 0xE264;
        case -1: return 0xE260;
        case 1: return 0xE262;
        case 2: return 0xE263;
        default: return 0xE261;
    }
}

std::optional<char32_t> flag_glyph(const std::string& type) {
    if (type == "eighth") return 0xE240;
    if (type == "16th") return 0xE242;
    if (type == "32nd") return 0xE244;
    if (type == "64th") return 0xE246;
    return std::nullopt;
}

struct Layout {
    const StaffFrame& frame;
    float length = 1.0f;  // the measure's length c in divisions
    float music_start = 0.0f;
    float music_width = 1.0f;

    float x(std::uint32_t t) const { return static_cast<float>(t) * music_width / length + music_start; }
    float staff_top(std::uint8_t staff) const { return staff == 2 ? frame.lower_top : frame.upper_top; }
    float pitch_y(std::uint8_t staff, score_core::SpelledPitch pitch) const {
        const int base = staff == 2 ? lower_top_position : upper_top_position;
        return static_cast<float>(base - score_core::staff_position(pitch)) * frame.staff_space * 0.5f +
               staff_top(staff);
    }
};

// A text's box as PDF readers take it: its advance across, the text font's
// ascent above the baseline and its descent below, in page points.
struct TextBox {
    float left = 0.0f;
    float right = 0.0f;
    float top = 0.0f;
    float bottom = 0.0f;

    bool shares_height(const TextBox& other) const { return top < other.bottom && other.top < bottom; }
};

// The font's ascent and descent are in 1/1000 em, the descent negative.
TextBox text_box(const PdfTextFont& font, float width, float x, float baseline, float size) {
    return TextBox{x, x + width, baseline - font.ascent / 1000.0f * size, baseline - font.descent / 1000.0f * size};
}

constexpr float measure_number_size = 8.0f;
constexpr float measure_number_dx = 3.0f;
constexpr float measure_number_dy = 33.0f;
constexpr float tempo_size = 7.4f;
constexpr float tempo_dy = 32.0f;

// The tempo text of a measure with a tempo direction, and its left end.
struct TempoText {
    std::string text;
    float x = 0.0f;
};

std::optional<TempoText> tempo_text(const score_core::ScoreMeasure& measure, const StaffFrame& f) {
    if (measure.directions.empty()) return std::nullopt;
    const auto change = score_core::direction_tempo_change(measure.directions.front());
    if (!change) return std::nullopt;
    // nearbyint in the default rounding mode sends halves to the even neighbour.
    const auto bpm = static_cast<long long>(std::nearbyint(static_cast<double>(change->tempo)));
    return TempoText{fmt::format("{} BPM", bpm), std::max(f.x_end - 39.0f, f.x_start + 21.0f)};
}

// Chord symbols are drawn at 11.5 points, narrower when the measure is
// narrower than the label, and never below 0.7 of that: a label that finds
// no such room is left off (the MusicXML keeps every symbol).
constexpr float min_chord_scale = 0.7f;
// Space kept between two texts side by side, in points.
constexpr float text_gap = 2.0f;

// The labels in list order, each on one of two rows and never left of that
// row's end: at its time, or pulled left so that it ends 3 points before the
// barline. Its box meets no other text of the measure (the measure number,
// the tempo text, the labels before it): where the room before the barline
// or before the next text is short, the label shrinks down to 0.7 of its
// size. The row the labels before it leave free comes first (the second
// when the first row ends beyond both the wanted x and the second row's
// end); the other row is taken when the label fits larger there.
void draw_chord_marks(PdfCanvas& canvas, std::span<const ChordMark> marks, const Layout& layout,
                      std::vector<TextBox> taken) {
    const StaffFrame& f = layout.frame;
    const PdfTextFont& font = *canvas.text_font;
    float row_end[2] = {f.x_start, f.x_start};
    const float available = std::max(f.x_end - f.x_start - 8.0f, 8.0f);
    const float limit = f.x_end - 3.0f;
    for (const ChordMark& mark : marks) {
        const float natural = std::max(text_advance_em(font, mark.label) * chord_size, 1.0f);
        const float fit = std::min(available / natural, 1.0f);
        const float wanted = std::min(layout.x(mark.offset), limit - natural * fit);
        const int preferred = (row_end[0] > wanted && row_end[0] > row_end[1]) ? 1 : 0;
        int best_row = -1;
        float best_x = 0.0f;
        float best_scale = 0.0f;
        for (const int row : {preferred, 1 - preferred}) {
            const float baseline = f.band_top + (row == 1 ? 22.0f : 10.0f);
            const float x = std::max(wanted, row_end[row]);
            const TextBox full = text_box(font, natural * fit, x, baseline, chord_size * fit);
            float room_end = limit;
            bool blocked = false;
            for (const TextBox& other : taken) {
                if (!full.shares_height(other) || other.right + text_gap <= x) continue;
                if (other.left - text_gap <= x) {
                    blocked = true;
                    break;
                }
                room_end = std::min(room_end, other.left - text_gap);
            }
            if (blocked) continue;
            const float scale = std::min(fit, (room_end - x) / natural);
            if (scale > best_scale) {
                best_row = row;
                best_x = x;
                best_scale = scale;
            }
            if (scale >= fit) break;
        }
        if (best_row < 0 || best_scale < min_chord_scale) continue;
        const float baseline = f.band_top + (best_row == 1 ? 22.0f : 10.0f);
        const float size = chord_size * best_scale;
        pdf_text_run(canvas, mark.label, best_x, baseline, size);
        taken.push_back(text_box(font, natural * best_scale, best_x, baseline, size));
        row_end[best_row] = best_x + natural * best_scale + text_gap;
    }
}

// A rest that fills its measure is the whole-rest block centred in the
// measure, without dots whatever the measure's value (a dotted block in 3/8
// would read as six beats). Every other rest sits at its time with the glyph
// of its value and its dots. The whole rest's origin is its top edge, so it
// hangs from the fourth line; the other rests are drawn from the middle line.
void draw_rest(PdfCanvas& canvas, const score_core::ScoreMeasure& measure, const RestEvent& rest,
               const Layout& layout, std::uint32_t length) {
    const StaffFrame& f = layout.frame;
    const float sp = f.staff_space;
    const float top = layout.staff_top(rest.staff);
    if (rest.duration == length) {
        pdf_music_glyph(canvas, whole_rest_glyph, true, (f.x_start + f.x_end) / 2.0f, top + sp, sp);
        return;
    }
    const auto value = event_note_value(measure, rest.id, rest.duration);
    const char32_t glyph = rest_glyph(value.type_name);
    const float x = layout.x(rest.start);
    const float y = top + (glyph == whole_rest_glyph ? 1.0f : 2.0f) * sp;
    pdf_music_glyph(canvas, glyph, true, x, y, sp);
    pdf_augmentation_dots(canvas, value.dots, x, top + 2.0f * sp, sp);
}

// A head moved across the stem (seconds and unisons) lies this many staff
// spaces from its column; an accidental column is this wide.
constexpr float displaced_shift = 1.1f;
constexpr float accidental_column_width = 1.1f;

// Where two voices meet on a staff, each moves this many staff spaces aside.
constexpr float voice_shift = 0.6f;

void draw_chord(PdfCanvas& canvas, const score_core::ScoreMeasure& measure, std::vector<const NoteEvent*> notes,
                const Layout& layout, std::uint32_t length, const score_core::AccidentalDecisions& accidentals,
                const score_core::MeasureVoicing& voicing) {
    const StaffFrame& f = layout.frame;
    const float sp = f.staff_space;
    std::stable_sort(notes.begin(), notes.end(), [](const NoteEvent* a, const NoteEvent* b) {
        return score_core::staff_position(a->pitch) < score_core::staff_position(b->pitch);
    });
    const NoteEvent& lowest = *notes.front();
    const auto value = event_note_value(measure, lowest.id, lowest.duration);
    const char32_t head_glyph = value.type_name == "whole" ? 0xE0A2 : value.type_name == "half" ? 0xE0A3 : 0xE0A4;
    const std::uint8_t staff = lowest.staff;
    // A voice that shares its staff has its stem direction and, where it
    // meets another voice, its side.
    const score_core::NoteVoicing voiced = voicing.find(lowest.id);
    const float x = layout.x(lowest.start) + static_cast<float>(voiced.shift) * voice_shift * sp;
    const float top = layout.staff_top(staff);
    const float middle = top + 2.0f * sp;
    const float low_y = layout.pitch_y(staff, lowest.pitch);
    const float high_y = layout.pitch_y(staff, notes.back()->pitch);
    const bool up = voiced.stem_up.value_or((low_y + high_y) / 2.0f >= middle);
    // Heads from the stem's far end on: of two heads a second or a unison
    // apart, the one nearer the stem's end crosses the stem (right of an
    // up-stem, left of a down-stem), every second one in a cluster.
    if (!up) std::reverse(notes.begin(), notes.end());
    const float side = up ? 1.0f : -1.0f;

    struct Head {
        const NoteEvent* note;
        float x;
        float y;
    };
    std::vector<Head> heads;
    heads.reserve(notes.size());
    float prev_y = std::numeric_limits<float>::infinity();
    bool prev_shifted = false;
    bool any_shifted = false;
    for (const NoteEvent* note : notes) {
        const float y = layout.pitch_y(staff, note->pitch);
        const bool shifted = std::abs(prev_y - y) <= 0.51f * sp && !prev_shifted;
        heads.push_back({note, shifted ? x + displaced_shift * sp * side : x, y});
        prev_y = y;
        prev_shifted = shifted;
        any_shifted = any_shifted || shifted;
    }
    const float left_column = any_shifted && !up ? x - displaced_shift * sp : x;

    for (const Head& head : heads) {
        const NoteEvent* note = head.note;
        const float xn = head.x;
        const float y = head.y;
        for (float line = top - sp; line >= y - 0.1f; line -= sp) {
            pdf_stroke_line(canvas, xn - 0.87f * sp, line, xn + 0.87f * sp, line, 0.55f);
        }
        for (float line = top + 5.0f * sp; line <= y + 0.1f; line += sp) {
            pdf_stroke_line(canvas, xn - 0.87f * sp, line, xn + 0.87f * sp, line, 0.55f);
        }
        if (const score_core::AccidentalDecision* shown = accidentals.find(note->id)) {
            const float ax = left_column - 8.0f - static_cast<float>(shown->column) * accidental_column_width * sp;
            pdf_music_glyph(canvas, accidental_glyph(shown->alteration), true, ax, y, 0.88f * sp);
        }
        pdf_music_glyph(canvas, head_glyph, true, xn, y, sp);
        pdf_augmentation_dots(canvas, value.dots, xn, y, sp);
        if (note->tie_start) {
            const float end = score_core::note_event_end(*note) < length ? layout.x(score_core::note_event_end(*note)) - 3.0f
                                                                          : f.x_end - 1.0f;
            pdf_tie(canvas, xn + 0.67f * sp, end, y + 0.52f * sp);
        }
        if (note->tie_stop && note->start == 0) {
            pdf_tie(canvas, f.x_start + f.prefix_width + 1.0f, xn - 3.0f, y + 0.52f * sp);
        }
    }

    // One stem and one flag for the chord, from the head at its far end.
    if (value.type_name == "whole") return;
    const float stem_x = x + 0.52f * sp * side;
    const float from_y = up ? low_y : high_y;
    const float to_y = up ? high_y - 3.1f * sp : low_y + 3.1f * sp;
    pdf_stroke_line(canvas, stem_x, from_y, stem_x, to_y, 0.82f);
    if (const auto flag = flag_glyph(value.type_name)) {
        pdf_music_glyph(canvas, *flag + (up ? 0 : 1), false, stem_x, to_y, sp);
    }
}

}  // namespace

score_core::NoteValue event_note_value(const score_core::ScoreMeasure& measure, std::uint64_t event_id,
                                       std::uint32_t duration) {
    if (auto value = score_core::measure_event_note_value(measure, event_id, duration)) {
        return *value;
    }
    return score_core::NoteValue{"quarter", 0, 0, 0};
}

void pdf_augmentation_dots(PdfCanvas& canvas, std::uint8_t dots, float x, float y, float s) {
    for (std::uint8_t i = 0; i < dots; ++i) {
        pdf_music_glyph(canvas, 0xE1E7, false, x + (0.87f + 0.55f * static_cast<float>(i)) * s, y - 0.22f * s, s);
    }
}

void pdf_tie(PdfCanvas& canvas, float x1, float x2, float y) {
    if (!(x2 > x1 + 1.0f)) return;
    const float d = (x2 - x1) * 0.28f;
    pdf_stroke_curve(canvas, x1, y, x1 + d, y + 4.0f, x2 - d, y + 4.0f, x2, y, 0.56f);
}

void place_music_glyphs(PdfCanvas& canvas, const score_core::ScoreMeasure& measure,
                        std::span<const ChordMark> marks, const StaffFrame& frame) {
    std::uint32_t length =
        measure.implicit ? score_core::events_end_time(measure) : score_core::measure_length(measure.attributes).quotient;
    if (length == 0) length = 1;
    Layout layout{frame, static_cast<float>(length), 0.0f, 1.0f};
    layout.music_start = frame.x_start + frame.prefix_width + 12.0f;
    layout.music_width = std::max(frame.x_end - layout.music_start - 10.0f, 1.0f);

    const float number_x = frame.x_start + measure_number_dx;
    const float number_y = frame.band_top + measure_number_dy;
    pdf_text_run(canvas, measure.number, number_x, number_y, measure_number_size);
    const std::optional<TempoText> tempo = tempo_text(measure, frame);
    if (!marks.empty() && canvas.text_font != nullptr) {
        const PdfTextFont& font = *canvas.text_font;
        std::vector<TextBox> taken;
        taken.push_back(text_box(font, text_advance_em(font, measure.number) * measure_number_size, number_x, number_y,
                                 measure_number_size));
        if (tempo) {
            taken.push_back(text_box(font, text_advance_em(font, tempo->text) * tempo_size, tempo->x,
                                     frame.band_top + tempo_dy, tempo_size));
        }
        draw_chord_marks(canvas, marks, layout, std::move(taken));
    }
    if (tempo) pdf_text_run(canvas, tempo->text, tempo->x, frame.band_top + tempo_dy, tempo_size);

    std::map<std::tuple<std::uint16_t, std::uint8_t, std::uint32_t>, std::vector<const NoteEvent*>> groups;
    for (const score_core::ScoreEvent& event : measure.events) {
        if (const auto* note = std::get_if<NoteEvent>(&event)) {
            groups[{note->voice, note->staff, note->start}].push_back(note);
        } else {
            const auto& rest = std::get<RestEvent>(event);
            // Whole-measure rests of the extra voices are not shown.
            if (rest.voice >= 3 && rest.duration >= length) continue;
            draw_rest(canvas, measure, rest, layout, length);
        }
    }
    const score_core::AccidentalDecisions accidentals = score_core::decide_accidentals(measure);
    const score_core::MeasureVoicing voicing = score_core::measure_voicing(measure);
    for (auto& [key, notes] : groups) {
        draw_chord(canvas, measure, notes, layout, length, accidentals, voicing);
    }
}

}  // namespace engrave_core
