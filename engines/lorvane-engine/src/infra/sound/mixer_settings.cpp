/*
 * Decides which tracks of the mixer are heard and how loud. preset_plays is the one table of what
 * a listening preset plays; apply_preset writes it into the mutes, matches_preset compares the
 * mutes with it, and effective_gain turns mutes, solo and gains into the final level.
 */
#include "lorvane_engine/infra/sound/mixer_settings.hpp"

namespace lorvane_engine {

namespace {

// The kinds a preset decides; the click is left alone.
constexpr TrackKind preset_kinds[] = {TrackKind::Original, TrackKind::Keyboard, TrackKind::Backing, TrackKind::Score};

// The enumerator's value is the channel index, with no range check here; effective_gain checks it
// before indexing.
std::size_t channel_of(TrackKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// With both stems, the original mix is played as keyboard plus backing and the original track is
// silent; otherwise the same music would sound twice.
bool preset_plays(ListenPreset preset, TrackKind kind, bool both_stems) {
    switch (kind) {
        case TrackKind::Original: return preset == ListenPreset::OriginalMix && !both_stems;
        case TrackKind::Keyboard:
            return preset == ListenPreset::IsolatedPiano || (preset == ListenPreset::OriginalMix && both_stems);
        case TrackKind::Backing:
            return preset == ListenPreset::NoKeys || preset == ListenPreset::BackingWithScore ||
                   (preset == ListenPreset::OriginalMix && both_stems);
        case TrackKind::Score: return preset == ListenPreset::BackingWithScore || preset == ListenPreset::ScoreOnly;
        case TrackKind::Click: return false;
    }
    return false;
}

MixerSettings MixerSettings::defaults() {
    MixerSettings settings;
    settings.apply_preset(ListenPreset::ScoreOnly, false);
    return settings;
}

// The solo is cleared because it would silence tracks the preset plays. Gains stay as they are.
void MixerSettings::apply_preset(ListenPreset preset, bool both_stems) {
    solo = no_solo_channel;
    for (const TrackKind kind : preset_kinds) {
        muted[channel_of(kind)] = !preset_plays(preset, kind, both_stems);
    }
}

// Gains and the click do not count, so changing a volume keeps the preset matched.
bool MixerSettings::matches_preset(ListenPreset preset, bool both_stems) const {
    if (solo != no_solo_channel) {
        return false;
    }
    for (const TrackKind kind : preset_kinds) {
        if (muted[channel_of(kind)] != !preset_plays(preset, kind, both_stems)) {
            return false;
        }
    }
    return true;
}

float MixerSettings::effective_gain(TrackKind kind) const {
    const std::size_t channel = channel_of(kind);
    if (channel >= mixer_channel_count) {
        return 0.0f;
    }
    // The click ignores solo and needs its own switch as well as an open mute.
    if (kind == TrackKind::Click) {
        return click_enabled && !muted[channel] ? gains[channel] : 0.0f;
    }
    // A soloed channel that is also muted stays silent.
    const bool other_soloed = solo != no_solo_channel && solo != channel;
    return other_soloed || muted[channel] ? 0.0f : gains[channel];
}

}  // namespace lorvane_engine
