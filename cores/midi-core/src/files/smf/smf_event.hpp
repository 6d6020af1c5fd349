// The event model that the Standard MIDI File reader delivers and the writer
// takes: channel messages, system-exclusive and escape messages, and meta
// events, each with its delta time in ticks (at most 28 bits).
//
// Payloads are views: the reader's point into the file's bytes, the writer's
// into storage its caller keeps alive, or into the event's own small buffer
// (tempo, time-signature and key-signature payloads). Plain values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace midi_core::smf {

// Largest delta time a four-byte variable-length quantity holds.
inline constexpr std::uint32_t max_delta = 0x0FFFFFFF;

// Channel message kinds in the order of their status nibbles 0x8..0xE.
enum class ChannelKind : std::uint8_t {
    NoteOff,
    NoteOn,
    PolyAftertouch,
    Controller,
    ProgramChange,
    ChannelAftertouch,
    PitchBend,
};

// data1 and data2 are 7-bit; pitch bend carries the low 7 bits of its value in
// data1 and the high 7 bits in data2. One-byte messages leave data2 at 0.
struct ChannelMessage {
    ChannelKind kind = ChannelKind::NoteOn;
    std::uint8_t channel = 0;  // 0..15
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

// Number of data bytes after the status byte.
constexpr std::size_t data_length(ChannelKind kind) {
    return kind == ChannelKind::ProgramChange || kind == ChannelKind::ChannelAftertouch ? 1 : 2;
}

enum class EventKind : std::uint8_t { Channel, Sysex, Escape, Meta };

// Meta event types this program reads or writes.
namespace meta {
inline constexpr std::uint8_t text = 0x01;
inline constexpr std::uint8_t track_name = 0x03;
inline constexpr std::uint8_t end_of_track = 0x2F;
inline constexpr std::uint8_t tempo = 0x51;
inline constexpr std::uint8_t time_signature = 0x58;
inline constexpr std::uint8_t key_signature = 0x59;
}  // namespace meta

struct Event {
    std::uint32_t delta = 0;
    EventKind kind = EventKind::Meta;
    ChannelMessage channel{};    // Channel only
    std::uint8_t meta_type = 0;  // Meta only
    // Payload of a meta, sysex or escape event: the external view when it is
    // set, otherwise the first `small_size` bytes of `small`.
    std::span<const std::uint8_t> external{};
    std::array<std::uint8_t, 4> small{};
    std::uint8_t small_size = 0;

    std::span<const std::uint8_t> payload() const {
        return external.empty() ? std::span<const std::uint8_t>(small.data(), small_size) : external;
    }
};

}  // namespace midi_core::smf
