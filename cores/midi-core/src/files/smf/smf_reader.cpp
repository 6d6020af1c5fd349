/*
 * Checks the structure of a Standard MIDI File and decodes its events one at a time. parse_smf
 * reads the header, collects the bodies of the declared track chunks and runs a TrackReader
 * through each to its end. The reader keeps its position, the running status and an end mark
 * between calls of next, which gives an event, an empty optional at the end, or an error text.
 * Track bodies and payloads are views, so the input bytes must outlive them.
 */
#include "files/smf/smf_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace midi_core::smf {

namespace {

std::string invalid(std::string_view description) { return "invalid midi: " + std::string(description); }
std::string malformed(std::string_view description) { return "malformed midi: " + std::string(description); }

// Big-endian, as are all numbers in the format. Neither this nor read_u16 checks bounds; the
// caller must have done so.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

bool has_id(std::span<const std::uint8_t> b, std::size_t at, const char* id) {
    return std::memcmp(b.data() + at, id, 4) == 0;
}

constexpr std::size_t chunk_header_size = 8;  // four-byte id, four-byte length
constexpr std::size_t header_body_size = 6;   // format, track count, division

// Needs a body of at least six bytes, which parse_smf ensures.
std::expected<Header, std::string> decode_header(std::span<const std::uint8_t> body) {
    Header header;
    header.format = read_u16(body, 0);
    header.track_count = read_u16(body, 2);
    const std::uint16_t division = read_u16(body, 4);
    if (header.format > 2) {
        return std::unexpected(invalid("unknown midi format"));
    }
    // A clear top bit means ticks per quarter: 0x03C0 is 960. Zero passes here and is refused by
    // read_smf.
    if ((division & 0x8000) == 0) {
        header.ticks_per_quarter = division;
        return header;
    }
    // Timecode: the high byte is the negated frame rate, the low byte the
    // subframes per frame; -29 stands for 29.97 (drop-frame) frames.
    header.timecode = true;
    header.subframes = static_cast<std::uint8_t>(division & 0xFF);
    // For 0xE728 the high byte is -25, so 25 frames, and the low byte gives 40 subframes.
    switch (static_cast<std::int8_t>(division >> 8)) {
    case -24: header.rate = TimecodeRate::Fps24; break;
    case -25: header.rate = TimecodeRate::Fps25; break;
    case -29: header.rate = TimecodeRate::Fps29; break;
    case -30: header.rate = TimecodeRate::Fps30; break;
    default: return std::unexpected(invalid("unknown timecode frame rate"));
    }
    return header;
}

}  // namespace

std::expected<SmfFile, std::string> parse_smf(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < chunk_header_size) {
        return std::unexpected(malformed("no midi header chunk"));
    }
    if (!has_id(bytes, 0, "MThd")) {
        return std::unexpected(invalid("not a midi file"));
    }
    const std::uint32_t header_length = read_u32(bytes, 4);
    if (header_length < header_body_size) {
        return std::unexpected(invalid("midi header chunk is too short"));
    }
    // Subtracting from the size, already known to be at least 8, avoids a sum that could wrap.
    if (header_length > bytes.size() - chunk_header_size) {
        return std::unexpected(malformed("truncated midi header chunk"));
    }
    auto header = decode_header(bytes.subspan(chunk_header_size, header_body_size));
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }

    SmfFile file{*header, {}};
    // Every chunk holds at least its 8-byte header, so the bytes present
    // bound the list whatever the header declares.
    file.tracks.reserve(std::min<std::size_t>(header->track_count, bytes.size() / chunk_header_size));
    // Uses the declared length, so a header longer than six bytes is accepted and its extra bytes
    // are skipped.
    std::size_t pos = chunk_header_size + header_length;
    while (file.tracks.size() < header->track_count) {
        // The position never passes the end, because each chunk length is checked before it is
        // added; this subtraction therefore cannot wrap.
        if (bytes.size() - pos < chunk_header_size) {
            return std::unexpected(malformed("fewer track chunks than the header declares"));
        }
        const std::uint32_t length = read_u32(bytes, pos + 4);
        if (length > bytes.size() - pos - chunk_header_size) {
            return std::unexpected(malformed("truncated chunk"));
        }
        const auto body = bytes.subspan(pos + chunk_header_size, length);
        // Chunks with another id are stepped over and do not count towards the declared tracks.
        // Bytes after the last declared track are not looked at.
        if (has_id(bytes, pos, "MTrk")) {
            file.tracks.push_back(body);
        }
        pos += chunk_header_size + length;
    }

    // A trial run whose events are thrown away. It lets later readers of the same chunks rely on
    // every event being well formed.
    for (const auto& track : file.tracks) {
        TrackReader reader(track);
        for (;;) {
            auto event = reader.next();
            if (!event) {
                return std::unexpected(std::move(event.error()));
            }
            if (!*event) {
                break;
            }
        }
    }
    return file;
}

// Seven bits per byte, highest first, with the top bit set on all but the last: 83 60 gives 3 x
// 128 + 96 = 480. Four bytes limit the value to 28 bits.
std::expected<std::uint32_t, std::string> TrackReader::read_quantity() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= data_.size()) {
            return std::unexpected(malformed("truncated event"));
        }
        const std::uint8_t byte = data_[pos_++];
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    return std::unexpected(malformed("variable-length quantity longer than 4 bytes"));
}

// Reads a length and returns that many bytes as a view, leaving the position just behind them.
std::expected<std::span<const std::uint8_t>, std::string> TrackReader::read_payload() {
    auto length = read_quantity();
    if (!length) {
        return std::unexpected(std::move(length.error()));
    }
    if (*length > data_.size() - pos_) {
        return std::unexpected(malformed("event length runs past the end of its chunk"));
    }
    const auto payload = data_.subspan(pos_, *length);
    pos_ += *length;
    return payload;
}

std::expected<std::optional<Event>, std::string> TrackReader::next() {
    // A chunk that runs out between events ends normally even without an end-of-track event; bytes
    // after such an event are ignored.
    if (ended_ || pos_ >= data_.size()) {
        return std::nullopt;
    }
    Event event;
    auto delta = read_quantity();
    if (!delta) {
        return std::unexpected(std::move(delta.error()));
    }
    event.delta = *delta;
    if (pos_ >= data_.size()) {
        return std::unexpected(malformed("truncated event"));
    }

    // Only looked at, not yet consumed: below 0x80 it is already the first data byte of a message
    // that reuses the last status.
    std::uint8_t status = data_[pos_];
    if (status >= 0x80) {
        ++pos_;
    } else if (running_status_ != 0) {
        // After 90 3C 40, a delta followed by 3E 40 is a second note on for channel 0.
        status = running_status_;
    } else {
        return std::unexpected(malformed("running status without a status byte"));
    }

    if (status < 0xF0) {
        // Just channel statuses are remembered; the branches for meta and sysex events leave the
        // value alone.
        running_status_ = status;
        event.kind = EventKind::Channel;
        // The status nibble less 8 is the enum's index: 0x90 gives 1, NoteOn. Reordering
        // ChannelKind would break this.
        event.channel.kind = static_cast<ChannelKind>((status >> 4) - 8);
        event.channel.channel = status & 0x0F;
        const std::size_t count = data_length(event.channel.kind);
        if (data_.size() - pos_ < count) {
            return std::unexpected(malformed("truncated event"));
        }
        // The second byte stays 0 for messages that have just one.
        std::uint8_t data[2] = {0, 0};
        for (std::size_t i = 0; i < count; ++i) {
            data[i] = data_[pos_++];
            // extract_track depends on this limit: a larger key would index into the next
            // channel's slots or past the array.
            if (data[i] >= 0x80) {
                return std::unexpected(invalid("channel message data byte above 127"));
            }
        }
        event.channel.data1 = data[0];
        event.channel.data2 = data[1];
        return event;
    }
    if (status == 0xFF) {
        if (pos_ >= data_.size()) {
            return std::unexpected(malformed("truncated event"));
        }
        event.kind = EventKind::Meta;
        event.meta_type = data_[pos_++];
        auto payload = read_payload();
        if (!payload) {
            return std::unexpected(std::move(payload.error()));
        }
        event.external = *payload;
        // The end-of-track event itself is still delivered, so callers can add its delta to the
        // track length; the next call then reports the end.
        ended_ = event.meta_type == meta::end_of_track;
        return event;
    }
    if (status == 0xF0 || status == 0xF7) {
        event.kind = status == 0xF0 ? EventKind::Sysex : EventKind::Escape;
        auto payload = read_payload();
        if (!payload) {
            return std::unexpected(std::move(payload.error()));
        }
        event.external = *payload;
        return event;
    }
    // What remains is 0xF1 to 0xF6 and 0xF8 to 0xFE, which have no event form in a file.
    return std::unexpected(invalid("system message that a file cannot hold"));
}

}  // namespace midi_core::smf
