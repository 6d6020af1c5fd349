/*
 * Checks track effects settings against fixed ranges and names the first field that fails. The
 * effects validation covers the schema version and EQ gains itself, then hands over to the
 * compressor's validation and passes its error on. Nothing is clamped.
 */
#include "fx_core/strip/track_effects_settings.hpp"

#include <cmath>

namespace fx_core {
namespace {

// Finite and within [low, high]; NaN fails every test.
bool within(float value, float low, float high) { return std::isfinite(value) && value >= low && value <= high; }

}  // namespace

std::string to_string(const TrackEffectsSettingError& error) {
    std::string text = "invalid track effects setting: ";
    text += error.field;
    return text;
}

// Returns a copy of the settings when all six fields pass. The enabled flag is not looked at, so a
// disabled compressor must hold valid values too.
std::expected<TrackCompressorSettings, TrackEffectsSettingError> TrackCompressorSettings::validate() const {
    struct Check {
        float value;
        float low;
        float high;
        std::string_view field;
    };
    // The table order decides which field is reported when several are bad.
    const Check checks[] = {
        {threshold, -60.0f, 0.0f, "compressor threshold"}, {ratio, 1.0f, 20.0f, "compressor ratio"},
        {attack, 0.1f, 200.0f, "compressor attack"},       {release, 1.0f, 2000.0f, "compressor release"},
        {knee, 0.0f, 24.0f, "compressor knee"},            {makeup_gain, -12.0f, 12.0f, "compressor makeup gain"},
    };
    for (const Check& check : checks) {
        if (!within(check.value, check.low, check.high)) {
            // The name views a string literal, so it outlives the local table.
            return std::unexpected(TrackEffectsSettingError{check.field});
        }
    }
    return *this;
}

std::expected<void, TrackEffectsSettingError> TrackEffectsSettings::validate() const {
    // Tested first, so settings with another schema version are refused before their values are
    // judged.
    if (schema_version != kTrackEffectsSchemaVersion) {
        return std::unexpected(TrackEffectsSettingError{"schema version"});
    }
    if (!within(low_shelf_gain, -12.0f, 12.0f)) {
        return std::unexpected(TrackEffectsSettingError{"low shelf gain"});
    }
    if (!within(middle_gain, -12.0f, 12.0f)) {
        return std::unexpected(TrackEffectsSettingError{"middle gain"});
    }
    if (!within(high_shelf_gain, -12.0f, 12.0f)) {
        return std::unexpected(TrackEffectsSettingError{"high shelf gain"});
    }
    if (auto checked = compressor.validate(); !checked) {
        return std::unexpected(checked.error());
    }
    return {};
}

}  // namespace fx_core
