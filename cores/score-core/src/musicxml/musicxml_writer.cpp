/*
 * Builds a complete MusicXML partwise document in one string: header, part list, then the measures
 * part by part. Before the measures are written, harmony marks are grouped by part and measure,
 * and the barlines of a part are planned as a whole. Each measure then gets its layout,
 * attributes, tempo, harmony, notes and barlines in that order. Tempo and harmony leave the
 * position at the start of the measure, where the note writer begins. The small writers append to
 * the shared string, so the order of calls is the order of the text.
 */
#include "score_core/musicxml_writer.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "musicxml/barline_plan.hpp"
#include "musicxml/formatted_append.hpp"
#include "musicxml/measure_events.hpp"
#include "musicxml/xml_escape.hpp"
#include "musicxml/xml_numbers.hpp"

namespace score_core {

namespace {

void put_escaped(std::string& out, std::string_view text) { append_escaped(out, text); }

constexpr std::string_view clef_sign_name(ClefSign sign) {
    switch (sign) {
    case ClefSign::G: return "G";
    case ClefSign::F: return "F";
    case ClefSign::C: return "C";
    case ClefSign::Percussion: return "percussion";
    case ClefSign::Tab: return "TAB";
    case ClefSign::None: return "none";
    }
    // Reached only by a value outside the listed enumerators, which C++ allows an enum to hold.
    return "G";
}

using HarmonyKey = std::pair<std::uint64_t, std::uint64_t>;  // part index, measure index
using HarmonyGroups = std::map<HarmonyKey, std::vector<const HarmonyMark*>>;

// Instrument ids "I1", "I2", ... that collide with no part id; one counter
// runs over the whole part list.
std::vector<std::string> instrument_ids(const std::vector<ScorePart>& parts) {
    // Part and instrument ids share one XML ID space, in which each id may occur only once in a
    // document.
    std::unordered_set<std::string> part_ids;
    for (const ScorePart& part : parts) {
        part_ids.insert(part.id);
    }
    std::vector<std::string> ids;
    std::uint64_t n = 1;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        std::string id = fmt::format("I{}", n);
        // With two parts named "P1" and "I2" the result is "I1" and "I3": the counter meets "I2",
        // finds it taken and moves on. It also steps after each id given out, so no instrument id
        // repeats.
        while (part_ids.contains(id)) {
            ++n;
            id = fmt::format("I{}", n);
        }
        ids.push_back(std::move(id));
        ++n;
    }
    return ids;
}

// The id at an index belongs to the part at the same index, so both lists need the same length.
// The instrument takes the name of its part. Programs are capped at 127 before 1 is added, so the
// highest number written is 128.
void write_part_list(std::string& out, const std::vector<ScorePart>& parts, const std::vector<std::string>& ids) {
    out += "  <part-list>\n";
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const ScorePart& part = parts[p];
        out += "    <score-part id=\"";
        put_escaped(out, part.id);
        out += "\">\n      <part-name>";
        put_escaped(out, part.name);
        put(out, "</part-name>\n      <score-instrument id=\"{}\"><instrument-name>", ids[p]);
        put_escaped(out, part.name);
        // The model counts programs from 0, MusicXML from 1.
        put(out, "</instrument-name></score-instrument>\n      <midi-instrument id=\"{}\"><midi-program>{}</midi-program></midi-instrument>\n",
            ids[p], std::min<unsigned>(part.midi_program, 127) + 1);
        out += "    </score-part>\n";
    }
    out += "  </part-list>\n";
}

// The children follow the schema order: divisions, key, time, staves, clef, transpose. The caller
// leaves the whole block out when nothing changed since the measure before.
void write_measure_attributes(std::string& out, const MeasureAttributes& attributes) {
    out += "      <attributes>\n";
    // Divisions of 0 are written as 1, because the format needs a positive number; the note value
    // code uses the same floor.
    put(out, "        <divisions>{}</divisions>\n", std::max<std::uint16_t>(attributes.divisions, 1));
    put(out, "        <key><fifths>{}</fifths>", attributes.key_fifths);
    // Modes other than 0 and 1 leave the optional mode element out, so the key is given by its
    // fifths alone.
    if (attributes.key_mode == 0) {
        out += "<mode>major</mode>";
    } else if (attributes.key_mode == 1) {
        out += "<mode>minor</mode>";
    }
    out += "</key>\n";
    put(out, "        <time><beats>{}</beats><beat-type>{}</beat-type></time>\n", attributes.beats,
        attributes.beat_type);
    // The number of staves comes from the number of clefs, with one staff when there are no clefs.
    // The element is written from two staves on, since one is the default of the format.
    const std::size_t staves = std::clamp<std::size_t>(attributes.clefs.size(), 1, 8);
    if (staves >= 2) {
        put(out, "        <staves>{}</staves>\n", staves);
    }
    for (std::size_t c = 0; c < attributes.clefs.size(); ++c) {
        const Clef& clef = attributes.clefs[c];
        put(out, "        <clef number=\"{}\"><sign>{}</sign><line>{}</line>", c + 1, clef_sign_name(clef.sign),
            clef.line);
        if (clef.octave_change != 0) {
            put(out, "<clef-octave-change>{}</clef-octave-change>", clef.octave_change);
        }
        out += "</clef>\n";
    }
    // A transpose element must contain a chromatic value, so it is written even as 0 when only the
    // octave changes.
    if (attributes.transpose_chromatic != 0 || attributes.transpose_octave != 0) {
        put(out, "        <transpose><chromatic>{}</chromatic>", attributes.transpose_chromatic);
        if (attributes.transpose_octave != 0) {
            put(out, "<octave-change>{}</octave-change>", attributes.transpose_octave);
        }
        out += "</transpose>\n";
    }
    out += "      </attributes>\n";
}

// Moves by the difference of two positions counted from the start of the measure; equal positions
// give no element.
void write_position_move(std::string& out, std::uint32_t from, std::uint32_t to) {
    if (to > from) {
        put(out, "      <forward><duration>{}</duration></forward>\n", to - from);
    } else if (to < from) {
        put(out, "      <backup><duration>{}</duration></backup>\n", from - to);
    }
}

// Walks the directions in the given order, which need not be ascending because moves go both ways.
// A direction takes no time, so the position after it is still its own. For positions 4 and then 2
// the moves are forward 4, backup 2 and finally backup 2.
void write_tempo_directions(std::string& out, const std::vector<TempoDirection>& directions) {
    std::uint32_t position = 0;
    for (const TempoDirection& direction : directions) {
        write_position_move(out, position, direction.position);
        position = direction.position;
        // With a beat unit the sound goes inside the direction, next to the metronome. Without one
        // there is no direction element, and the sound stands directly in the measure.
        const bool metronome = direction.beat_unit.has_value();
        if (metronome) {
            put(out, "      <direction placement=\"{}\"><direction-type><metronome",
                direction.placement_below ? "below" : "above");
            if (direction.print_object_no) {
                out += " print-object=\"no\"";
            }
            if (direction.parentheses) {
                out += " parentheses=\"yes\"";
            }
            out += "><beat-unit>";
            put_escaped(out, *direction.beat_unit);
            out += "</beat-unit>";
            for (std::uint8_t dot = 0; dot < direction.beat_unit_dots; ++dot) {
                out += "<beat-unit-dot/>";
            }
            out += "<per-minute>";
            put_escaped(out, direction.per_minute);
            out += "</per-minute></metronome></direction-type>";
            if (direction.offset != 0) {
                put(out, "<offset sound=\"{}\">{}</offset>", direction.offset_sound ? "yes" : "no", direction.offset);
            }
        }
        if (direction.sound_tempo) {
            out += "<sound tempo=\"";
            append_float(out, *direction.sound_tempo);
            out += "\"";
            // An own sound offset wins. Otherwise a sound without a metronome takes the
            // direction's offset if that is meant for sound; with a metronome, the direction's
            // offset element already says through its sound attribute whether it applies.
            if (direction.sound_offset) {
                put(out, "><offset>{}</offset></sound>", *direction.sound_offset);
            } else if (!metronome && direction.offset_sound) {
                put(out, "><offset>{}</offset></sound>", direction.offset);
            } else {
                out += "/>";
            }
        }
        if (metronome) {
            out += "</direction>";
        }
        out += "\n";
    }
    // Harmony and notes count from the start of the measure, so the position must be back at 0
    // here.
    write_position_move(out, position, 0);
}

// The printed number is rounded while the sound element gets the tempo through the float writer.
// The caller has already ruled out values that are not finite or not above 0.
void write_plain_metronome(std::string& out, float tempo) {
    out += "      <direction placement=\"above\"><direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>";
    append_rounded(out, tempo);
    out += "</per-minute></metronome></direction-type><sound tempo=\"";
    append_float(out, tempo);
    out += "\"/></direction>\n";
}

// Steps count from A as 0, so a root step of 2 is written as C. The mark moves no position; its
// offset places it relative to the start of the measure.
void write_harmony(std::string& out, const HarmonyMark& mark, bool hide) {
    out += hide ? "      <harmony print-object=\"no\">" : "      <harmony placement=\"above\">";
    put(out, "<root><root-step>{}</root-step>", static_cast<char>('A' + mark.root_step));
    if (mark.root_alter != 0) {
        put(out, "<root-alter>{}</root-alter>", mark.root_alter);
    }
    out += "</root><kind text=\"";
    put_escaped(out, mark.kind_text);
    out += "\">";
    put_escaped(out, mark.kind_value);
    out += "</kind>";
    // Step 7 lies just past G, the last letter, and stands for a chord without a separate bass
    // note.
    if (mark.bass_step != 7) {
        put(out, "<bass><bass-step>{}</bass-step>", static_cast<char>('A' + mark.bass_step));
        if (mark.bass_alter != 0) {
            put(out, "<bass-alter>{}</bass-alter>", mark.bass_alter);
        }
        out += "</bass>";
    }
    if (mark.offset != 0) {
        put(out, "<offset>{}</offset>", mark.offset);
    }
    out += "<staff>1</staff></harmony>\n";
}

void write_ending(std::string& out, const MeasureEnding& ending) {
    out += "<ending number=\"";
    // The number attribute is required, so an ending without numbers is written as 1. Numbers 1
    // and 2 become "1,2".
    if (ending.numbers.empty()) {
        out += "1";
    } else {
        for (std::size_t i = 0; i < ending.numbers.size(); ++i) {
            put(out, "{}{}", i == 0 ? "" : ",", ending.numbers[i]);
        }
    }
    // A kind that is neither stop nor discontinue is written as a start.
    const std::string_view type = ending.kind == ending_stop          ? "stop"
                                  : ending.kind == ending_discontinue ? "discontinue"
                                                                      : "start";
    put(out, "\" type=\"{}\"/>", type);
}

// bar-style, ending, repeat: the order a MusicXML barline takes them in.
void write_barline(std::string& out, std::string_view location, const PlannedBarline& barline) {
    put(out, "      <barline location=\"{}\">", location);
    if (barline.style) {
        put(out, "<bar-style>{}</bar-style>", *barline.style);
    }
    // The plan only points at the ending inside the score, so the score has to outlive the plan.
    if (barline.ending != nullptr) {
        write_ending(out, *barline.ending);
    }
    if (barline.repeat) {
        if (barline.repeat->forward) {
            out += "<repeat direction=\"forward\"/>";
        } else {
            // The times attribute belongs to backward repeats only; the planner keeps it at 1 or
            // more.
            put(out, "<repeat direction=\"backward\" times=\"{}\"/>", barline.repeat->times);
        }
    }
    out += "</barline>\n";
}

// Both barlines follow the notes in the text; the location attribute tells which side each belongs
// to.
void write_barlines(std::string& out, const MeasureBarlines& barlines) {
    if (barlines.left) {
        write_barline(out, "left", *barlines.left);
    }
    if (barlines.right) {
        write_barline(out, "right", *barlines.right);
    }
}

// Previous is null for the first measure of a part, and harmony is null when the measure has no
// marks.
void write_measure(std::string& out, const ScoreMeasure& measure, const MeasureAttributes* previous,
                   const std::vector<const HarmonyMark*>* harmony, bool hide_harmony,
                   const MeasureBarlines& barlines) {
    out += "    <measure number=\"";
    put_escaped(out, measure.number);
    out += measure.implicit ? "\" implicit=\"yes\">\n" : "\">\n";
    // Both settings have three states: unset writes no attribute, true writes yes and false writes
    // no. An explicit no is therefore kept apart from no statement.
    if (measure.new_system || measure.new_page) {
        out += "      <print";
        if (measure.new_system) {
            put(out, " new-system=\"{}\"", *measure.new_system ? "yes" : "no");
        }
        if (measure.new_page) {
            put(out, " new-page=\"{}\"", *measure.new_page ? "yes" : "no");
        }
        out += "/>\n";
    }
    // Attributes stay in force in MusicXML until they change, so they are written for the first
    // measure and then only when they differ from the measure before.
    if (previous == nullptr || !(*previous == measure.attributes)) {
        write_measure_attributes(out, measure.attributes);
    }
    // Detailed directions take precedence over the plain tempo, so a measure never gets a
    // metronome from both.
    if (!measure.directions.empty()) {
        write_tempo_directions(out, measure.directions);
    } else if (measure.tempo && std::isfinite(*measure.tempo) && *measure.tempo > 0.0f) {
        write_plain_metronome(out, *measure.tempo);
    }
    if (harmony != nullptr) {
        for (const HarmonyMark* mark : *harmony) {
            write_harmony(out, *mark, hide_harmony);
        }
    }
    write_measure_events(out, measure);
    write_barlines(out, barlines);
    out += "    </measure>\n";
}

}  // namespace

std::string write_musicxml(const ScoreModel& score, std::span<const HarmonyMark> harmony, bool hide_harmony) {
    // An empty callback can't cancel, and cancelling is the only way to get no result, so the
    // dereference always finds a string.
    return *write_musicxml(score, harmony, hide_harmony, {});
}

std::optional<std::string> write_musicxml(const ScoreModel& score, std::span<const HarmonyMark> harmony,
                                          bool hide_harmony, const std::function<bool()>& cancelled) {
    // Room for the whole text from the start: a note takes about 300 bytes,
    // so growing by doubling would copy the document over and over and hold
    // it twice at each step. Room not written to costs no memory.
    std::size_t events = 0;
    std::size_t measures = 0;
    for (const ScorePart& part : score.parts) {
        measures += part.measures.size();
        for (const ScoreMeasure& measure : part.measures) events += measure.events.size();
    }
    std::string out;
    // The 400 bytes per event leave a margin over the usual note. With 1000 events in 100 measures
    // and no harmony, 434096 bytes are reserved. A longer text still works, since the string
    // grows.
    out.reserve(4096 + 400 * events + 300 * measures + 200 * harmony.size());

    // The groups hold pointers into the caller's marks and keep their order within a measure. A
    // mark whose indices match no measure is never looked up and does not appear in the output.
    HarmonyGroups groups;
    for (const HarmonyMark& mark : harmony) {
        groups[HarmonyKey{mark.part_index, mark.measure_index}].push_back(&mark);
    }

    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<score-partwise version=\"3.1\">\n";
    if (score.title) {
        out += "  <work><work-title>";
        put_escaped(out, *score.title);
        out += "</work-title></work>\n";
    }
    if (score.composer) {
        out += "  <identification><creator type=\"composer\">";
        put_escaped(out, *score.composer);
        out += "</creator></identification>\n";
    }
    write_part_list(out, score.parts, instrument_ids(score.parts));
    if (score.parts.empty()) {
        out += "</score-partwise>\n";
        return out;
    }
    for (std::size_t p = 0; p < score.parts.size(); ++p) {
        const ScorePart& part = score.parts[p];
        out += "  <part id=\"";
        put_escaped(out, part.id);
        out += "\">\n";
        // The plan needs the whole part at once, because endings and repeats can move to the
        // barline of a neighbouring measure. It has one entry per measure, so the measure index
        // fits both lists.
        const std::vector<MeasureBarlines> barlines = plan_barlines(part.measures);
        // Starts at null again in each part, so every part states its own attributes in its first
        // measure.
        const MeasureAttributes* previous = nullptr;
        for (std::size_t m = 0; m < part.measures.size(); ++m) {
            // Asked once before each measure. The callback is tested first, since calling an empty
            // std::function throws. On cancel the text built so far is discarded, not returned.
            if (cancelled && cancelled()) {
                return std::nullopt;
            }
            const auto marks = groups.find(HarmonyKey{p, m});
            write_measure(out, part.measures[m], previous, marks == groups.end() ? nullptr : &marks->second,
                          hide_harmony, barlines[m]);
            // Points into the score, which stays unchanged during the call, so no attributes are
            // copied.
            previous = &part.measures[m].attributes;
        }
        out += "  </part>\n";
    }
    out += "</score-partwise>\n";
    return out;
}

}  // namespace score_core
