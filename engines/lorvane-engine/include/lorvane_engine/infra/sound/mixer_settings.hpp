// The mix the application shows and plays: listen presets, per-channel
// gains, mutes and solo, the click switch, loop, speed and the transport
// state. A plain value, copied freely; the channels are indexed by
// TrackKind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "lorvane_engine/infra/tracks/audio_track.hpp"

namespace lorvane_engine {

enum class ListenPreset : std::uint8_t {
    OriginalMix = 0,
    IsolatedPiano = 1,
    NoKeys = 2,
    BackingWithScore = 3,
    ScoreOnly = 4,
};

// The mixer's hint on the presets.
inline constexpr std::string_view listen_preset_hint =
    "Original mix \u00b7 No Keys backing \u00b7 Backing + Score synth \u00b7 Isolated Piano stem \u00b7 Score synth only";

inline constexpr std::size_t mixer_channel_count = 5;
// The solo value of no soloed channel.
inline constexpr std::uint8_t no_solo_channel = 5;

// Whether a preset plays a kind; `both_stems` is set when the session has
// both a keyboard and a backing track. Presets never play the click.
[[nodiscard]] bool preset_plays(ListenPreset preset, TrackKind kind, bool both_stems);

struct MixerSettings {
    std::optional<std::pair<double, double>> loop;  // start and end seconds
    double rate = 1.0;                               // played clamped to 0.5..1.5
    std::array<float, mixer_channel_count> gains{1.0f, 1.0f, 1.0f, 1.0f, 0.7f};
    float master_gain = 1.0f;
    std::array<bool, mixer_channel_count> muted{};
    bool click_enabled = false;
    bool playing = false;
    std::uint8_t solo = no_solo_channel;  // 0..4, or no_solo_channel

    // The table's values with ScoreOnly applied: Original, Keyboard and
    // Backing muted, Score playing.
    [[nodiscard]] static MixerSettings defaults();

    // Clears the solo and mutes each of Original, Keyboard, Backing and
    // Score that the preset does not play; the click and the rest stay.
    void apply_preset(ListenPreset preset, bool both_stems);
    void apply_preset_plain(ListenPreset preset) { apply_preset(preset, false); }
    // No solo, and those four mutes as apply_preset would set them.
    [[nodiscard]] bool matches_preset(ListenPreset preset, bool both_stems) const;
    // The click's gain when it is on and not muted (whatever the solo);
    // another kind's gain unless it is muted or another channel is soloed;
    // else 0.
    [[nodiscard]] float effective_gain(TrackKind kind) const;

    friend bool operator==(const MixerSettings&, const MixerSettings&) = default;
};

}  // namespace lorvane_engine
