/*
 * Turns lists of events with relative delta times into the bytes of a Standard MIDI File.
 * write_smf reserves the buffer, writes the header and hands the lists in order to write_track,
 * which appends to the same buffer. The length of a chunk is not known up front, so a zero
 * placeholder goes out first and is overwritten once the events are in. The first failure drops
 * the partial buffer and returns just the text.
 */
#include "files/smf/smf_writer.hpp"

#include <limits>

namespace midi_core::smf {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_id(std::vector<std::uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// Seven bits per byte, most significant group first; every byte but the last
// carries the continuation bit. `v` is at most max_delta (four bytes).
void put_quantity(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Groups are collected lowest first and sent in reverse: 960 is 7 * 128 + 64, so groups holds
    // 64, 7 and the output is 0x87 0x40. Zero still gives one byte, because the loop body runs
    // before the test.
    std::uint8_t groups[4];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0 && count < 4);
    while (count > 1) {
        out.push_back(groups[--count] | 0x80);
    }
    out.push_back(groups[0]);
}

// Kind 1 on channel 2 gives 0x80 | 0x10 | 0x02 = 0x92.
std::uint8_t status_of(const ChannelMessage& m) {
    return static_cast<std::uint8_t>(0x80 | (static_cast<std::uint8_t>(m.kind) << 4) | (m.channel & 0x0F));
}

std::expected<void, std::string> write_track(std::vector<std::uint8_t>& out, std::span<const Event> events) {
    put_id(out, "MTrk");
    const std::size_t length_at = out.size();
    put_u32(out, 0);
    // A real status has bit 7 set, so 0 matches none and the first channel message of a track
    // writes its status byte.
    std::uint8_t running_status = 0;
    for (const Event& e : events) {
        if (e.delta > max_delta) {
            return std::unexpected(std::string("delta time exceeds 28 bit range"));
        }
        put_quantity(out, e.delta);
        const auto payload = e.payload();
        switch (e.kind) {
        case EventKind::Channel: {
            const std::uint8_t status = status_of(e.channel);
            if (status != running_status) {
                out.push_back(status);
                running_status = status;
            }
            out.push_back(e.channel.data1 & 0x7F);
            if (data_length(e.channel.kind) == 2) {
                out.push_back(e.channel.data2 & 0x7F);
            }
            continue;
        }
        case EventKind::Meta:
            out.push_back(0xFF);
            out.push_back(e.meta_type);
            break;
        case EventKind::Sysex: out.push_back(0xF0); break;
        case EventKind::Escape: out.push_back(0xF7); break;
        }
        // Reached by the meta, sysex and escape cases alone, since the channel case continues the
        // loop; the next channel message must then write its status again.
        running_status = 0;
        if (payload.size() > max_delta) {
            return std::unexpected(std::string("event length exceeds 28 bit range"));
        }
        put_quantity(out, static_cast<std::uint32_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    // Leaves out the chunk id and the four length bytes themselves.
    const std::size_t length = out.size() - length_at - 4;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(std::string("midi chunk size exceeds 32 bit range"));
    }
    for (int i = 0; i < 4; ++i) {
        out[length_at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> write_smf(std::uint16_t format, std::uint16_t ticks_per_quarter,
                                                                std::span<const std::vector<Event>> tracks) {
    if (tracks.size() > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(std::string("track count exceeds 16 bit range"));
    }
    // Fourteen header bytes, then eight for a chunk's id and length and four per event; longer
    // events simply make the vector grow.
    std::size_t estimate = 14;
    for (const auto& track : tracks) {
        estimate += 8 + 4 * track.size();
    }
    std::vector<std::uint8_t> out;
    out.reserve(estimate);
    put_id(out, "MThd");
    put_u32(out, 6);
    put_u16(out, format);
    put_u16(out, static_cast<std::uint16_t>(tracks.size()));
    // A set top bit would mark a timecode division, so it is cleared.
    put_u16(out, ticks_per_quarter & 0x7FFF);
    for (const auto& track : tracks) {
        if (auto written = write_track(out, track); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    return out;
}

}  // namespace midi_core::smf
