/*
 * Turns a score of notes, tempos, meters and a key into the bytes of a format 1 Standard MIDI
 * File. export_smf checks the meter changes and passes on to encode_smf, which checks the other
 * inputs before it builds anything. The conductor track comes first and then one track per
 * SmfTrack; both kinds are built as events at absolute ticks, sorted, and turned into delta times
 * by to_deltas. The byte layout is left to smf::write_smf, whose failures come back as encoding
 * errors.
 */
#include <algorithm>
#include <bit>

#include "files/smf/smf_writer.hpp"
#include "midi_core/smf_export.hpp"

namespace midi_core {

namespace {

using smf::Event;
using smf::EventKind;

constexpr const char* meter_order_message = "meter changes must follow the opening in tick order within the file";
constexpr const char* signature_message = "unrepresentable time signature";

// The file stores the unit as a power of two, so 4 and 8 pass while 6 and 0 do not; has_single_bit
// is false for 0.
bool representable(std::uint8_t beats, std::uint8_t unit) { return beats >= 1 && std::has_single_bit(unit); }

// An event at an absolute tick. Rank orders the events of one tick in a note
// track: note offs (0) before note ons (2).
struct Timed {
    std::uint64_t tick = 0;
    std::uint8_t rank = 0;
    Event event;
};

Event meta_event(std::uint8_t type, std::span<const std::uint8_t> external = {}) {
    Event e;
    e.kind = EventKind::Meta;
    e.meta_type = type;
    e.external = external;
    return e;
}

Event tempo_event(std::uint32_t micros) {
    Event e = meta_event(smf::meta::tempo);
    // Big-endian in three bytes: 500000 is 0x07A120 and gives 07 A1 20. The fourth byte is padding
    // that small_size leaves out. A value above 0xFFFFFF would lose its top bits, hence the range
    // checks before the tracks are built.
    e.small = {static_cast<std::uint8_t>(micros >> 16), static_cast<std::uint8_t>(micros >> 8),
               static_cast<std::uint8_t>(micros), 0};
    e.small_size = 3;
    return e;
}

// Numerator, denominator as a power of two, 24 MIDI clocks per metronome
// click and 8 notated 32nd notes per quarter.
Event time_signature_event(std::uint8_t beats, std::uint8_t unit) {
    Event e = meta_event(smf::meta::time_signature);
    // countr_zero gives the exponent: 4 becomes 2, 8 becomes 3. The unit must be a power of two,
    // or 6 would come out as 1, which means 2.
    e.small = {beats, static_cast<std::uint8_t>(std::countr_zero(unit)), 24, 8};
    e.small_size = 4;
    return e;
}

// Sharps or flats as a signed byte, then the mode: 0 major, 1 minor.
Event key_signature_event(KeySignature key) {
    Event e = meta_event(smf::meta::key_signature);
    // The cast keeps the two's complement pattern, so two flats, -2, become 0xFE.
    e.small = {static_cast<std::uint8_t>(key.fifths), static_cast<std::uint8_t>(key.minor ? 1 : 0), 0, 0};
    e.small_size = 2;
    return e;
}

Event channel_event(smf::ChannelKind kind, std::uint8_t channel, std::uint8_t data1, std::uint8_t data2 = 0) {
    Event e;
    e.kind = EventKind::Channel;
    e.channel = smf::ChannelMessage{kind, static_cast<std::uint8_t>(channel & 0x0F), static_cast<std::uint8_t>(data1 & 0x7F),
                                    static_cast<std::uint8_t>(data2 & 0x7F)};
    return e;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Absolute ticks to deltas. A delta beyond a four-byte quantity is cut: empty
// text events with the largest delta go first until the rest fits.
std::vector<Event> to_deltas(const std::vector<Timed>& timed) {
    std::vector<Event> events;
    events.reserve(timed.size());
    std::uint64_t previous = 0;
    for (const Timed& t : timed) {
        // Unsigned subtraction, so the input must be in ascending tick order; a tick below the
        // previous one would wrap to a huge delta.
        std::uint64_t delta = t.tick - previous;
        // A delta equal to the maximum still fits and needs no filler. For 300000000 one filler
        // takes 268435455 and the event keeps 31564545.
        while (delta > smf::max_delta) {
            Event filler = meta_event(smf::meta::text);
            filler.delta = smf::max_delta;
            events.push_back(filler);
            delta -= smf::max_delta;
        }
        Event e = t.event;
        e.delta = static_cast<std::uint32_t>(delta);
        events.push_back(e);
        previous = t.tick;
    }
    return events;
}

std::expected<void, SmfExportError> check_tempos(const SmfTiming& timing, std::span<const Tempo> tempos) {
    for (std::size_t i = 0; i < tempos.size(); ++i) {
        const Tempo& t = tempos[i];
        if (t.micros < 1 || t.micros > max_tempo_micros) {
            return std::unexpected(SmfExportError::invalid("tempo outside 1..=0xffffff"));
        }
        if (t.tick > timing.end_tick) {
            return std::unexpected(SmfExportError::invalid("a tempo change lies past the end of the file"));
        }
        if (i > 0 && t.tick <= tempos[i - 1].tick) {
            return std::unexpected(SmfExportError::invalid("a tempo map is not in tick order"));
        }
    }
    // Tested after the loop, so a bad value or order is reported first. An empty list passes and
    // leaves the opening tempo to timing.micros.
    if (!tempos.empty() && tempos.front().tick != 0) {
        return std::unexpected(SmfExportError::invalid("a tempo map opens at the first tick"));
    }
    return {};
}

std::vector<Timed> conductor_track(const SmfTiming& timing, std::span<const Tempo> tempos,
                                   std::optional<SmfMeter> opening_meter, std::span<const Meter> meter_changes,
                                   std::optional<KeySignature> key) {
    // Static storage, because the event is given a view of these characters and is read after this
    // function has returned.
    static constexpr std::string_view conductor_name = "Tempo";
    std::vector<Timed> opening;
    opening.push_back({0, 0, meta_event(smf::meta::track_name, bytes_of(conductor_name))});
    opening.push_back({0, 0, tempo_event(tempos.empty() ? timing.micros : tempos.front().micros)});
    // An opening meter that cannot be written is left out without an error, unlike a meter change,
    // which export_smf refuses.
    if (opening_meter && representable(opening_meter->beats, opening_meter->unit)) {
        opening.push_back({0, 0, time_signature_event(opening_meter->beats, opening_meter->unit)});
    }
    if (key) {
        opening.push_back({0, 0, key_signature_event(*key)});
    }
    // Later tempo events, then the meter changes, in one stable sort by tick:
    // on a shared tick the tempo event comes first.
    std::vector<Timed> changes;
    changes.reserve(tempos.size() + meter_changes.size());
    for (std::size_t i = 1; i < tempos.size(); ++i) {
        changes.push_back({tempos[i].tick, 0, tempo_event(tempos[i].micros)});
    }
    for (const Meter& m : meter_changes) {
        changes.push_back({m.tick, 0, time_signature_event(m.beats, m.unit)});
    }
    std::stable_sort(changes.begin(), changes.end(), [](const Timed& a, const Timed& b) { return a.tick < b.tick; });
    opening.insert(opening.end(), changes.begin(), changes.end());
    // Added after the sort, so it stays last even when a change falls on end_tick.
    opening.push_back({timing.end_tick, 0, meta_event(smf::meta::end_of_track)});
    return opening;
}

// Name and program change open the track, the sorted notes follow, and end of track closes it at
// the file's end tick rather than at the last note.
std::vector<Timed> note_track(const SmfTiming& timing, const SmfTrack& track) {
    std::vector<Timed> head;
    head.reserve(3 + 2 * track.notes.size());
    head.push_back({0, 0, meta_event(smf::meta::track_name, bytes_of(track.name))});
    if (track.program) {
        head.push_back({0, 0, channel_event(smf::ChannelKind::ProgramChange, track.channel, *track.program)});
    }
    std::vector<Timed> notes;
    notes.reserve(2 * track.notes.size());
    for (const MidiNote& n : track.notes) {
        notes.push_back({n.start, 2, channel_event(smf::ChannelKind::NoteOn, track.channel, n.key, n.velocity)});
        notes.push_back({n.end, 0, channel_event(smf::ChannelKind::NoteOff, track.channel, n.key, 0)});
    }
    // On one tick the offs go first, so a key that ends at 960 and starts again there is released
    // before it is struck. Notes equal in tick and rank keep their input order, which a plain sort
    // would not promise.
    std::stable_sort(notes.begin(), notes.end(), [](const Timed& a, const Timed& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.rank < b.rank;
    });
    head.insert(head.end(), notes.begin(), notes.end());
    head.push_back({timing.end_tick, 0, meta_event(smf::meta::end_of_track)});
    return head;
}

}  // namespace

std::expected<void, SmfExportError> check_export_bounds(const SmfTiming& timing, std::span<const SmfTrack> tracks) {
    // As a signed 16-bit number 32768 and above are negative, so this one test limits ppq to
    // 1..32767, the range a metrical division can hold.
    if (static_cast<std::int16_t>(timing.ppq) < 1 || timing.micros < 1 || timing.micros > max_tempo_micros) {
        return std::unexpected(SmfExportError::invalid("tempo or PPQ outside SMF bounds"));
    }
    if (tracks.empty() || tracks.size() > SmfExportLimits::max_tracks || timing.end_tick > SmfExportLimits::max_end_tick) {
        return std::unexpected(SmfExportError::too_large());
    }
    std::size_t note_count = 0;
    for (const SmfTrack& track : tracks) {
        // The limit is on the total over the tracks. Testing it before the note loop keeps that
        // loop from running over more notes than allowed.
        note_count += track.notes.size();
        if (note_count > SmfExportLimits::max_notes || track.name.size() > SmfExportLimits::max_name_bytes) {
            return std::unexpected(SmfExportError::too_large());
        }
        if (track.channel > 15 || (track.program && *track.program > 127)) {
            return std::unexpected(SmfExportError::invalid("channel or program outside MIDI bounds"));
        }
        for (const MidiNote& n : track.notes) {
            // With start below end and end within the file, an off cannot precede its own on and
            // no note event lies past end of track. Velocity 0 is refused because a note on with
            // velocity 0 means note off.
            if (n.end <= n.start || n.end > timing.end_tick || n.key > 127 || n.velocity == 0 || n.velocity > 127) {
                return std::unexpected(SmfExportError::invalid("invalid note pitch, velocity or tick interval"));
            }
        }
    }
    return {};
}

// Takes the meter changes as already checked: their ticks must not pass end_tick and their units
// must be powers of two. export_smf makes sure of both before it calls this.
std::expected<std::vector<std::uint8_t>, SmfExportError> encode_smf(const SmfTiming& timing,
                                                                    std::span<const SmfTrack> tracks,
                                                                    std::span<const Tempo> tempos,
                                                                    std::optional<SmfMeter> opening_meter,
                                                                    std::span<const Meter> meter_changes,
                                                                    std::optional<KeySignature> key) {
    if (auto bounds = check_export_bounds(timing, tracks); !bounds) {
        return std::unexpected(std::move(bounds.error()));
    }
    if (auto tempo_check = check_tempos(timing, tempos); !tempo_check) {
        return std::unexpected(std::move(tempo_check.error()));
    }
    if (key && (key->fifths < -KeySignature::max_fifths || key->fifths > KeySignature::max_fifths)) {
        return std::unexpected(SmfExportError::invalid("unrepresentable key signature"));
    }
    std::vector<std::vector<Event>> chunks;
    chunks.reserve(tracks.size() + 1);
    chunks.push_back(to_deltas(conductor_track(timing, tempos, opening_meter, meter_changes, key)));
    for (const SmfTrack& track : tracks) {
        chunks.push_back(to_deltas(note_track(timing, track)));
    }
    auto bytes = smf::write_smf(1, timing.ppq, chunks);
    if (!bytes) {
        return std::unexpected(SmfExportError::encoding(std::move(bytes.error())));
    }
    return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, SmfExportError> export_smf(const SmfTiming& timing,
                                                                    std::span<const SmfTrack> tracks,
                                                                    std::span<const Tempo> tempos,
                                                                    std::optional<SmfMeter> opening_meter,
                                                                    std::span<const Meter> meter_changes,
                                                                    std::optional<KeySignature> key) {
    // Starting from 0 with a strict comparison refuses a change on tick 0, where the opening meter
    // belongs, and two changes on one tick.
    std::uint64_t previous = 0;
    for (const Meter& m : meter_changes) {
        if (m.tick <= previous || m.tick > timing.end_tick) {
            return std::unexpected(SmfExportError::invalid(meter_order_message));
        }
        if (!representable(m.beats, m.unit)) {
            return std::unexpected(SmfExportError::invalid(signature_message));
        }
        previous = m.tick;
    }
    return encode_smf(timing, tracks, tempos, opening_meter, meter_changes, key);
}

}  // namespace midi_core
