// Builders of Standard MIDI File bytes for tests: events are appended to a
// track body one at a time, and the file frames the bodies in chunks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace midi_core::test {

using Bytes = std::vector<std::uint8_t>;

inline void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

// Writes a variable-length quantity: seven bits a byte, highest group first, with the top bit set
// on every byte but the last. 480 is 3 * 128 + 96 and becomes 0x83 0x60. The do loop makes 0 one
// byte; a value of 2^28 or more takes five bytes, which the reader refuses.
inline void put_vlq(Bytes& out, std::uint32_t v) {
    Bytes groups;
    do {
        groups.push_back(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    // The test comes before the decrement, so i runs from the last index down to 1 and leaves
    // groups[0] for the unmarked final byte.
    for (std::size_t i = groups.size(); i-- > 1;) {
        out.push_back(groups[i] | 0x80);
    }
    out.push_back(groups[0]);
}

inline void put_u32(Bytes& out, std::uint32_t v) {
    append(out, {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

// Every method appends one event and returns the body, so calls can be chained. A delta counts
// from the event before it. Nothing is checked and no end of track is added, so a test must call
// end() when it wants one.
class TrackBody {
public:
    // A negative b means the message has one data byte, as for a program change. The status byte
    // is written each time, so running status has to be spelled out by hand.
    TrackBody& channel(std::uint32_t delta, std::uint8_t status, std::uint8_t a, int b = -1) {
        put_vlq(bytes, delta);
        append(bytes, {status, a});
        if (b >= 0) bytes.push_back(static_cast<std::uint8_t>(b));
        return *this;
    }
    // The channel is merged into the low four bits of the status, so it must lie between 0 and 15.
    TrackBody& on(std::uint32_t delta, std::uint8_t ch, std::uint8_t key, std::uint8_t vel) {
        return channel(delta, 0x90 | ch, key, vel);
    }
    TrackBody& off(std::uint32_t delta, std::uint8_t ch, std::uint8_t key, std::uint8_t vel = 64) {
        return channel(delta, 0x80 | ch, key, vel);
    }
    TrackBody& program(std::uint32_t delta, std::uint8_t ch, std::uint8_t program) {
        return channel(delta, 0xC0 | ch, program);
    }
    TrackBody& meta(std::uint32_t delta, std::uint8_t type, const Bytes& data) {
        put_vlq(bytes, delta);
        append(bytes, {0xFF, type});
        put_vlq(bytes, static_cast<std::uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    TrackBody& name(std::uint32_t delta, std::string_view text) { return meta(delta, 0x03, Bytes(text.begin(), text.end())); }
    // Only the low 24 bits are stored: 600000 is 0x0927C0 and becomes 09 27 C0.
    TrackBody& tempo(std::uint32_t delta, std::uint32_t micros) {
        return meta(delta, 0x51, {std::uint8_t(micros >> 16), std::uint8_t(micros >> 8), std::uint8_t(micros)});
    }
    // The unit is given as a power of two, so 6 and 3 mean 6/8.
    TrackBody& time_signature(std::uint32_t delta, std::uint8_t numerator, std::uint8_t power) {
        return meta(delta, 0x58, {numerator, power, 24, 8});
    }
    // Flats are negative and stored in two's complement: -1 becomes 0xFF.
    TrackBody& key_signature(std::uint32_t delta, std::int8_t fifths, std::uint8_t mode) {
        return meta(delta, 0x59, {static_cast<std::uint8_t>(fifths), mode});
    }
    TrackBody& end(std::uint32_t delta) { return meta(delta, 0x2F, {}); }
    TrackBody& raw(std::initializer_list<std::uint8_t> b) {
        append(bytes, b);
        return *this;
    }

    Bytes bytes;
};

// Exactly four characters of id are read, so it must have at least that many. The length counts
// the body without the eight bytes of id and length.
inline Bytes chunk(const char* id, const Bytes& body) {
    Bytes out(id, id + 4);
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes smf_file(std::uint16_t format, std::uint16_t division, const std::vector<TrackBody>& tracks) {
    Bytes body;
    append(body, {std::uint8_t(format >> 8), std::uint8_t(format), std::uint8_t(tracks.size() >> 8),
                  std::uint8_t(tracks.size()), std::uint8_t(division >> 8), std::uint8_t(division)});
    Bytes out = chunk("MThd", body);
    for (const TrackBody& t : tracks) {
        const Bytes c = chunk("MTrk", t.bytes);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

}  // namespace midi_core::test
