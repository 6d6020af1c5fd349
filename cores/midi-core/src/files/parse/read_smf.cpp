/*
 * Turns the bytes of a Standard MIDI File into tracks of notes with a tempo map, a length and a
 * key. parse_smf checks the whole file first, so the later walks over its chunks can take a reader
 * error simply as the end of a track. Divisions that give no usable ticks per quarter are refused
 * next. collect_points then walks the tracks for tempo, meter and key, and extract_track walks
 * each chunk once more for its notes.
 */
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "files/parse/track/extraction.hpp"
#include "files/smf/smf_reader.hpp"
#include "midi_core/midi_import.hpp"

namespace midi_core {

namespace {

std::string_view rate_name(smf::TimecodeRate rate) {
    switch (rate) {
    case smf::TimecodeRate::Fps24: return "Fps24";
    case smf::TimecodeRate::Fps25: return "Fps25";
    case smf::TimecodeRate::Fps29: return "Fps29";
    case smf::TimecodeRate::Fps30: return "Fps30";
    }
    return {};
}

// Largest power of two a time signature's denominator may name: 2^7 = 128.
constexpr std::uint8_t max_unit_power = 7;

// What collect_points gathers over all tracks; key_tick has a meaning only while key is set.
struct Points {
    std::vector<Tempo> tempos;
    std::vector<Meter> meters;
    std::uint64_t end_tick = 0;
    std::optional<KeySignature> key;
    std::uint64_t key_tick = 0;
};

// A key-signature payload: fifths as a signed byte, then the mode, 0 major
// or 1 minor. Anything else names no key.
std::optional<KeySignature> key_signature(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return std::nullopt;
    // The signed cast keeps flat keys negative: byte 0xFD becomes -3.
    const auto fifths = static_cast<std::int8_t>(payload[0]);
    if (fifths < -KeySignature::max_fifths || fifths > KeySignature::max_fifths || payload[1] > 1) {
        return std::nullopt;
    }
    return KeySignature{fifths, payload[1] == 1};
}

// Tempo and meter points of every track in file order, the earliest valid
// key signature, and the file's length: the largest final running tick of
// any track.
Points collect_points(const smf::SmfFile& file) {
    Points points;
    for (const auto& chunk : file.tracks) {
        smf::TrackReader reader(chunk);
        // Deltas count from the start of their own track, so the clock restarts here while the
        // points land on one shared timeline.
        std::uint64_t tick = 0;
        for (;;) {
            auto next = reader.next();
            if (!next || !*next) {
                break;
            }
            const smf::Event& e = **next;
            // Added before the kind test, because skipped events still move time forward.
            tick += e.delta;
            if (e.kind != smf::EventKind::Meta) {
                continue;
            }
            const auto payload = e.payload();
            if (e.meta_type == smf::meta::tempo && payload.size() >= 3) {
                const std::uint32_t micros = (std::uint32_t{payload[0]} << 16) | (std::uint32_t{payload[1]} << 8) |
                                             std::uint32_t{payload[2]};
                // A zero tempo is dropped here, since build_tempo_map would refuse the whole list
                // for it.
                if (micros != 0) {
                    points.tempos.push_back(Tempo{tick, micros});
                }
            } else if (e.meta_type == smf::meta::time_signature && payload.size() >= 2) {
                const std::uint8_t numerator = payload[0];
                // Capping the power keeps the shifted unit within 8 bits; payload bytes 6 and 3
                // give 6/8.
                const std::uint8_t power = std::min(payload[1], max_unit_power);
                // Zero beats become 4/4, as build_meter_map would otherwise fail the import.
                points.meters.push_back(numerator == 0 ? Meter{tick, 4, 4}
                                                       : Meter{tick, numerator, static_cast<std::uint8_t>(1u << power)});
            } else if (e.meta_type == smf::meta::key_signature && (!points.key || tick < points.key_tick)) {
                // A later track can replace the key only with a strictly earlier tick, so on equal
                // ticks the first in file order stays. An invalid payload changes nothing.
                if (const auto key = key_signature(payload)) {
                    points.key = key;
                    points.key_tick = tick;
                }
            }
        }
        // The tick includes the delta of the end-of-track event, so trailing silence counts.
        points.end_tick = std::max(points.end_tick, tick);
    }
    // Stability matters: points of different tracks on one tick keep file order, and the map
    // builders let the last of them win.
    std::stable_sort(points.tempos.begin(), points.tempos.end(),
                     [](const Tempo& a, const Tempo& b) { return a.tick < b.tick; });
    std::stable_sort(points.meters.begin(), points.meters.end(),
                     [](const Meter& a, const Meter& b) { return a.tick < b.tick; });
    return points;
}

}  // namespace

std::expected<MidiImport, MidiFileError> read_smf(std::span<const std::uint8_t> bytes) {
    auto file = smf::parse_smf(bytes);
    if (!file) {
        return std::unexpected(MidiFileError::parse(fmt::format("invalid SMF data: {}", file.error())));
    }
    const smf::Header& header = file->header;
    if (header.format == 2) {
        return std::unexpected(MidiFileError::parse(
            "SMF format 2 (sequential independent tracks) is not supported; re-export as format 0 or 1"));
    }
    if (header.timecode) {
        return std::unexpected(MidiFileError::parse(
            fmt::format("SMPTE timecode division ({}, {} subframes) is not supported; only metrical "
                        "ticks-per-beat files can be imported",
                        rate_name(header.rate), header.subframes)));
    }
    if (header.ticks_per_quarter == 0) {
        return std::unexpected(MidiFileError::parse("metrical division declares zero ticks per beat"));
    }

    Points points = collect_points(*file);
    auto map = build_tempo_map(header.ticks_per_quarter, points.tempos, points.meters);
    if (!map) {
        return std::unexpected(std::move(map.error()));
    }

    std::vector<MidiTrack> tracks;
    for (const auto& chunk : file->tracks) {
        // One chunk may give several records, one for each sounding channel, so tracks can
        // outnumber chunks.
        std::vector<MidiTrack> records = extract_track(chunk);
        tracks.insert(tracks.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    return MidiImport{std::move(tracks), std::move(*map), points.end_tick, points.key};
}

}  // namespace midi_core
