/*
 * Writes a Document as JSON text, the counterpart of read_document. The functions here append to
 * one JsonWriter passed by reference, in the key order of the reader's field tables, and
 * write_document takes the finished text at the end. Enumerations are stored by name through the
 * same lists the reader searches, so a renamed entry there changes the stored format on both
 * sides.
 */
#include <cstddef>

#include "infra/document/document_names.hpp"
#include "lorvane_engine/infra/document/document.hpp"
#include "project_core/json_writer.hpp"

namespace lorvane_engine {
namespace {

using project_core::JsonWriter;

// The clock is stored as the plain data from to_clock_data, the same form from which read_clock
// rebuilds it.
void write_clock(JsonWriter& w, const TempoClock& clock) {
    const ClockData data = clock.to_clock_data();
    w.begin_object();
    w.key("ppq");
    w.write_unsigned(data.ppq);
    w.key("tempos");
    w.begin_array();
    for (const Tempo& t : data.tempos) {
        w.begin_object();
        w.key("tick");
        w.write_unsigned(t.tick);
        w.key("micros");
        w.write_unsigned(t.micros);
        w.end_object();
    }
    w.end_array();
    w.key("meters");
    w.begin_array();
    for (const Meter& m : data.meters) {
        w.begin_object();
        w.key("tick");
        w.write_unsigned(m.tick);
        w.key("beats");
        w.write_unsigned(m.beats);
        w.key("unit");
        w.write_unsigned(m.unit);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

void write_note(JsonWriter& w, const Note& n) {
    w.begin_object();
    w.key("id");
    w.write_unsigned(n.id);
    w.key("start");
    w.write_unsigned(n.start);
    w.key("end");
    w.write_unsigned(n.end);
    w.key("pitch");
    w.write_unsigned(n.pitch);
    w.key("velocity");
    w.write_unsigned(n.velocity);
    w.key("hand");
    // The enumerator's value is the index, unchecked, so a new enumerator needs its name in the
    // list first. Value 0 writes "Right".
    w.write_string(detail::hand_names[static_cast<std::size_t>(n.hand)]);
    w.key("confidence");
    // A missing confidence is written as null and the key stays; read_note turns that null back
    // into an empty optional.
    if (n.confidence) {
        w.write_f32(*n.confidence);
    } else {
        w.write_null();
    }
    w.end_object();
}

void write_chord(JsonWriter& w, const Chord& c) {
    w.begin_object();
    w.key("start");
    w.write_unsigned(c.start);
    w.key("end");
    w.write_unsigned(c.end);
    w.key("label");
    w.write_string(c.label);
    w.key("confidence");
    w.write_f32(c.confidence);
    w.end_object();
}

void write_project(JsonWriter& w, const Project& p) {
    w.begin_object();
    w.key("title");
    w.write_string(p.title);
    w.key("clock");
    write_clock(w, p.clock);
    w.key("notes");
    w.begin_array();
    for (const Note& n : p.notes) write_note(w, n);
    w.end_array();
    w.key("chords");
    w.begin_array();
    for (const Chord& c : p.chords) write_chord(w, c);
    w.end_array();
    w.key("key");
    // As with the confidence, a project without a key writes null, which read_key reads as no key.
    if (p.key) {
        w.begin_object();
        w.key("tonic");
        w.write_unsigned(p.key->tonic);
        w.key("minor");
        w.write_bool(p.key->minor);
        w.key("fifths");
        // The one signed number in the format; read_key takes it back with read_i8.
        w.write_signed(p.key->fifths);
        w.end_object();
    } else {
        w.write_null();
    }
    w.key("end_tick");
    w.write_unsigned(p.end_tick);
    w.key("score_origin");
    w.write_unsigned(p.score_origin);
    w.key("split");
    w.write_unsigned(p.split);
    w.key("grid");
    w.write_string(detail::grid_names[static_cast<std::size_t>(p.grid)]);
    w.key("next_id");
    w.write_unsigned(p.next_id);
    w.end_object();
}

}  // namespace

// Each begin needs its end before take(), and each key is followed by exactly one value, also
// where a nested function writes it.
std::string write_document(const Document& document) {
    JsonWriter w;
    w.begin_object();
    w.key("product");
    w.write_string(document.product);
    w.key("schemaVersion");
    w.write_unsigned(document.schema_version);
    w.key("project");
    write_project(w, document.project);
    w.key("patch");
    w.write_string(detail::patch_names[static_cast<std::size_t>(document.patch)]);
    w.end_object();
    return w.take();
}

}  // namespace lorvane_engine
