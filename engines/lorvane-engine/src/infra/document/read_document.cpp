/*
 * Parses the bytes of a project document into a Document. A single JsonReader walks the text; for
 * a record it calls back with the position of the field in that record's constexpr table, and a
 * switch on the position stores the value. Failures travel up as the error side of JsonResult, so
 * a failed read ends the records around it too. The nested readers fill ProjectParts, and
 * read_document moves those parts into the Document after the root record and reader.finish() have
 * both succeeded.
 */
#include <array>
#include <optional>
#include <utility>

#include "infra/document/document_names.hpp"
#include "lorvane_engine/infra/document/document.hpp"
#include "project_core/json_reader.hpp"

namespace lorvane_engine {
namespace {

using project_core::JsonAbsent;
using project_core::JsonField;
using project_core::JsonReader;
using project_core::JsonRecord;
using project_core::JsonResult;

// Keys in written order, with what each record makes of an absent key;
// unknown keys are skipped with their values.
constexpr std::array<JsonField, 4> document_fields{{{"product"}, {"schemaVersion"}, {"project"}, {"patch"}}};
// The position in this table is the number that the switch in read_project receives, so an entry
// that is moved, added or removed here needs the same change in its cases. For example "grid" is
// entry 8 and is read by case 8. The last entry, "next_id", is served by the default branch.
constexpr std::array<JsonField, 10> project_fields{{
    {"title"},
    {"clock"},
    {"notes"},
    {"chords"},
    {"key", JsonAbsent::Optional},
    {"end_tick"},
    {"score_origin", JsonAbsent::Defaulted},
    {"split"},
    {"grid"},
    {"next_id"},
}};
constexpr std::array<JsonField, 3> clock_fields{{{"ppq"}, {"tempos"}, {"meters"}}};
constexpr std::array<JsonField, 2> tempo_fields{{{"tick"}, {"micros"}}};
constexpr std::array<JsonField, 3> meter_fields{{{"tick"}, {"beats"}, {"unit"}}};
// read_note switches on these positions. "confidence" comes last and lands in its default branch,
// so a new field placed behind it would be read as a confidence until it gets a case of its own.
constexpr std::array<JsonField, 7> note_fields{{
    {"id"},
    {"start"},
    {"end"},
    {"pitch"},
    {"velocity"},
    {"hand"},
    {"confidence", JsonAbsent::Optional},
}};
constexpr std::array<JsonField, 4> chord_fields{{{"start"}, {"end"}, {"label"}, {"confidence"}}};
constexpr std::array<JsonField, 3> key_fields{{{"tonic"}, {"minor"}, {"fifths"}}};

constexpr JsonRecord document_record{"Document", document_fields};
constexpr JsonRecord project_record{"Project", project_fields};
constexpr JsonRecord clock_record{"ClockData", clock_fields};
constexpr JsonRecord tempo_record{"Tempo", tempo_fields};
constexpr JsonRecord meter_record{"Meter", meter_fields};
constexpr JsonRecord note_record{"Note", note_fields};
constexpr JsonRecord chord_record{"Chord", chord_fields};
constexpr JsonRecord key_record{"TonalKey", key_fields};

// Joins a read to its target: an error is passed on and the field keeps its value, a success is
// cast into the field. The cast checks no range, so the caller has to pick the read call whose
// width fits the field. It also covers an optional field, which becomes engaged by the stored
// value.
template <typename T, typename U>
JsonResult<void> store(JsonResult<U> read, T& field) {
    if (!read) return std::unexpected(std::move(read.error()));
    field = static_cast<T>(std::move(*read));
    return {};
}

// The position of the name in the list is cast straight to the enumeration, so the order of the
// names must equal the order of the enumerator values. "Left" stands at index 1 of hand_names and
// so gives the hand of value 1. On a reading error the field is left alone.
template <typename E, std::size_t N>
JsonResult<void> store_variant(JsonReader& reader, const std::array<std::string_view, N>& names, E& field) {
    auto index = reader.read_variant(names);
    if (!index) return std::unexpected(std::move(index.error()));
    field = static_cast<E>(*index);
    return {};
}

// Reads the clock's points and builds the clock from them; a refusal of
// the tempo map becomes the reading error, placed after the clock.
JsonResult<void> read_clock(JsonReader& reader, std::optional<TempoClock>& out) {
    // The raw points are gathered here first, because from_clock_data wants the resolution, the
    // tempos and the meters together.
    ClockData data;
    auto read = reader.read_record(clock_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_u16(), data.ppq);
            case 1:
                return reader.read_sequence([&]() -> JsonResult<void> {
                    Tempo t;
                    auto r = reader.read_record(tempo_record, [&](std::size_t f) -> JsonResult<void> {
                        // The tempo record has two fields, so position 0 is the tick and the other
                        // one is micros.
                        return f == 0 ? store(reader.read_u64(), t.tick) : store(reader.read_u32(), t.micros);
                    });
                    // The point joins the list once its whole record was read; a failed record is
                    // returned as it is and leaves no half-filled point behind.
                    if (r) data.tempos.push_back(t);
                    return r;
                });
            default:
                return reader.read_sequence([&]() -> JsonResult<void> {
                    Meter m;
                    auto r = reader.read_record(meter_record, [&](std::size_t f) -> JsonResult<void> {
                        switch (f) {
                            case 0: return store(reader.read_u64(), m.tick);
                            case 1: return store(reader.read_u8(), m.beats);
                            default: return store(reader.read_u8(), m.unit);
                        }
                    });
                    if (r) data.meters.push_back(m);
                    return r;
                });
        }
    });
    // On this return and the next one, out has not been touched yet.
    if (!read) return read;
    auto clock = TempoClock::from_clock_data(data);
    if (!clock) return std::unexpected(reader.error_here(clock.error().display()));
    out = std::move(*clock);
    return {};
}

// Fills n in place, so after a failure it may hold some of the fields. read_project therefore
// appends the note only on success.
JsonResult<void> read_note(JsonReader& reader, Note& n) {
    return reader.read_record(note_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_u64(), n.id);
            case 1: return store(reader.read_u64(), n.start);
            case 2: return store(reader.read_u64(), n.end);
            case 3: return store(reader.read_u8(), n.pitch);
            case 4: return store(reader.read_u8(), n.velocity);
            case 5: return store_variant(reader, detail::hand_names, n.hand);
            default: {
                // There are three outcomes: an error, true when the value was null, and false when
                // a number is still to be read.
                auto is_null = reader.read_null();
                if (!is_null) return std::unexpected(std::move(is_null.error()));
                if (*is_null) {
                    // An explicit null clears the confidence, whatever n held before the call.
                    n.confidence.reset();
                    return {};
                }
                return store(reader.read_f32(), n.confidence);
            }
        }
    });
}

// Unlike a note's confidence, a chord's confidence has no null branch: the value goes straight to
// read_f32.
JsonResult<void> read_chord(JsonReader& reader, Chord& c) {
    return reader.read_record(chord_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_u64(), c.start);
            case 1: return store(reader.read_u64(), c.end);
            case 2: return store(reader.read_string(), c.label);
            default: return store(reader.read_f32(), c.confidence);
        }
    });
}

// A null clears out. An object is read into a local key first and copied to out at the end, so a
// failed record leaves out as it was.
JsonResult<void> read_key(JsonReader& reader, std::optional<TonalKey>& out) {
    auto is_null = reader.read_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
        out.reset();
        return {};
    }
    TonalKey key;
    auto read = reader.read_record(key_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_u8(), key.tonic);
            case 1: return store(reader.read_bool(), key.minor);
            default: return store(reader.read_i8(), key.fifths);
        }
    });
    if (!read) return read;
    out = key;
    return {};
}

// The project's fields as read so far; the clock has no empty state.
struct ProjectParts {
    std::string title;
    // Filled by read_clock alone. read_document dereferences it without a test, which rests on
    // "clock" being neither Optional nor Defaulted in project_fields.
    std::optional<TempoClock> clock;
    std::vector<Note> notes;
    std::vector<Chord> chords;
    std::optional<TonalKey> key;
    std::uint64_t end_tick = 0;
    // The key is marked Defaulted in project_fields, and this 0 is the value the field starts
    // from.
    std::uint64_t score_origin = 0;
    std::uint8_t split = 0;
    GridResolution grid = GridResolution::Sixteenth;
    std::uint64_t next_id = 0;
};

// Spreads the project's fields over the readers above and gathers the results in p. Notes and
// chords are appended in the order of the document; nothing here sorts them or compares their
// ticks.
JsonResult<void> read_project(JsonReader& reader, ProjectParts& p) {
    return reader.read_record(project_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_string(), p.title);
            case 1: return read_clock(reader, p.clock);
            case 2:
                return reader.read_sequence([&]() -> JsonResult<void> {
                    Note n;
                    auto r = read_note(reader, n);
                    if (r) p.notes.push_back(n);
                    return r;
                });
            case 3:
                return reader.read_sequence([&]() -> JsonResult<void> {
                    Chord c;
                    auto r = read_chord(reader, c);
                    if (r) p.chords.push_back(std::move(c));
                    return r;
                });
            case 4: return read_key(reader, p.key);
            case 5: return store(reader.read_u64(), p.end_tick);
            case 6: return store(reader.read_u64(), p.score_origin);
            case 7: return store(reader.read_u8(), p.split);
            case 8: return store_variant(reader, detail::grid_names, p.grid);
            default: return store(reader.read_u64(), p.next_id);
        }
    });
}

}  // namespace

// Returns the whole document or the first error, never a partial result. The product and the
// schema version are handed over as read, without a comparison with expected values, so a caller
// that cares about them has to look at them itself.
std::expected<Document, project_core::JsonError> read_document(std::string_view bytes) {
    JsonReader reader(bytes);
    std::string product;
    std::uint32_t schema_version = 0;
    ProjectParts parts;
    PianoPatch patch = PianoPatch::Acoustic;
    auto read = reader.read_record(document_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_string(), product);
            case 1: return store(reader.read_u32(), schema_version);
            case 2: return read_project(reader, parts);
            default: return store_variant(reader, detail::patch_names, patch);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Reading the root record does not settle the result yet: finish() is asked after it, and its
    // error fails the document even though the fields were read.
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    return Document{
        .product = std::move(product),
        .schema_version = schema_version,
        .project =
            Project{
                .title = std::move(parts.title),
                .clock = std::move(*parts.clock),
                .notes = std::move(parts.notes),
                .chords = std::move(parts.chords),
                .key = parts.key,
                .end_tick = parts.end_tick,
                .score_origin = parts.score_origin,
                .split = parts.split,
                .grid = parts.grid,
                .next_id = parts.next_id,
            },
        .patch = patch,
    };
}

}  // namespace lorvane_engine
