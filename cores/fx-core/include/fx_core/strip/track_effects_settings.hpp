// TrackEffectsSettings: the per-track tone and dynamics record that the
// engine sends to playback (a three-band equaliser and a compressor with a
// bypass), with its validation. Plain values, copied by value; validation
// never allocates.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace fx_core {

// The first field that failed validation, by its name ("middle gain",
// "compressor ratio", "sample rate", ...).
struct TrackEffectsSettingError {
    std::string_view field;

    friend bool operator==(const TrackEffectsSettingError&, const TrackEffectsSettingError&) = default;
};

// "invalid track effects setting: " followed by the field's name.
std::string to_string(const TrackEffectsSettingError& error);

struct TrackCompressorSettings {
    float threshold = -18.0f;   // dBFS, -60 ..= 0
    float ratio = 4.0f;         // 1 ..= 20
    float attack = 10.0f;       // ms, 0.1 ..= 200
    float release = 120.0f;     // ms, 1 ..= 2000
    float knee = 6.0f;          // dB, 0 ..= 24
    float makeup_gain = 0.0f;   // dB, -12 ..= 12
    bool enabled = false;       // the compressor acts only when true

    // Checks the six values in field order (finite and within their
    // inclusive bounds) and returns a copy, or the first failing field.
    [[nodiscard]] std::expected<TrackCompressorSettings, TrackEffectsSettingError> validate() const;

    friend bool operator==(const TrackCompressorSettings&, const TrackCompressorSettings&) = default;
};

// Stored record version; a record of any other version is refused.
inline constexpr std::uint32_t kTrackEffectsSchemaVersion = 1;

struct TrackEffectsSettings {
    std::uint32_t schema_version = kTrackEffectsSchemaVersion;
    float low_shelf_gain = 0.0f;   // dB, -12 ..= 12
    float middle_gain = 0.0f;      // dB, -12 ..= 12
    float high_shelf_gain = 0.0f;  // dB, -12 ..= 12
    TrackCompressorSettings compressor;
    bool bypass = true;            // the output fades to the unprocessed input

    // The record every track's strip starts from (the defaults above): flat
    // gains, compressor off, bypass on.
    static TrackEffectsSettings neutral() { return {}; }

    // Version, the three gains, then the compressor, stopping at the first
    // failure.
    [[nodiscard]] std::expected<void, TrackEffectsSettingError> validate() const;

    friend bool operator==(const TrackEffectsSettings&, const TrackEffectsSettings&) = default;
};

}  // namespace fx_core
