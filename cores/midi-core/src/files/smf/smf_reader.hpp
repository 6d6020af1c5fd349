// The Standard MIDI File reader: header and track chunks, then the events of
// one track chunk on demand.
//
// parse_smf checks the whole file (every chunk length against the bytes
// present, every event of every track) and keeps only views of the track
// chunks, so it allocates one small list whatever the chunks claim.
// TrackReader then decodes the events of a checked chunk one at a time.
//
// Reading rules: the header chunk must come first; chunks other than "MTrk"
// after it are skipped; the header's track count of "MTrk" chunks must be
// present (later ones are ignored). Delta times and lengths are
// variable-length quantities of at most four bytes. A data byte where a
// status is expected reuses the last channel status of the track (running
// status, kept across meta and system-exclusive events for files that rely
// on it); without one the file is malformed. Bytes after the end-of-track
// event of a chunk are ignored. Errors are texts "invalid midi: ..." (a value
// the format forbids) or "malformed midi: ..." (missing or inconsistent
// bytes). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/smf/smf_event.hpp"

namespace midi_core::smf {

enum class TimecodeRate : std::uint8_t { Fps24, Fps25, Fps29, Fps30 };

struct Header {
    std::uint16_t format = 0;       // 0, 1 or 2
    std::uint16_t track_count = 0;  // as declared
    bool timecode = false;
    std::uint16_t ticks_per_quarter = 0;  // metrical division, 0..32767
    TimecodeRate rate = TimecodeRate::Fps24;  // timecode division
    std::uint8_t subframes = 0;               // timecode division
};

struct SmfFile {
    Header header;
    std::vector<std::span<const std::uint8_t>> tracks;  // chunk bodies in file order
};

[[nodiscard]] std::expected<SmfFile, std::string> parse_smf(std::span<const std::uint8_t> bytes);

class TrackReader {
public:
    explicit TrackReader(std::span<const std::uint8_t> chunk) : data_(chunk) {}

    // The next event, nothing at the end of the chunk or after end of track,
    // or the reason the bytes are not a valid event.
    [[nodiscard]] std::expected<std::optional<Event>, std::string> next();

private:
    [[nodiscard]] std::expected<std::uint32_t, std::string> read_quantity();
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> read_payload();

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::uint8_t running_status_ = 0;  // 0: none
    bool ended_ = false;
};

}  // namespace midi_core::smf
