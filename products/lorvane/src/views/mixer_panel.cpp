/*
 * Draws the mixer's listening presets and fader strips, and a separate instrument selector, and
 * turns what the user changes into queued actions. The current mix comes from the playback, or
 * from defaults without one, and the session tells which channels and presets have something to
 * play. Widgets edit local copies only, so a change shows in the mix once its action has been
 * applied. The strips share one channel numbering, 0 to 4, and the master goes through the same
 * strip function under the number just past the last channel.
 */
#include "views/mixer_panel.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "lorvane_engine/infra/tracks/track_buffer.hpp"
#include "state/catalog.hpp"
#include "tessix_kit/components/select.hpp"
#include "tessix_kit/components/toggles.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/fader/fader.hpp"

namespace lorvane {

namespace le = lorvane_engine;
using tessix_ui::Color32;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

// Four of these gaps lie between the five strips; they are the 16 points that mixer_strip_width
// subtracts, so the two must change together.
constexpr float kStripGap = 4.0f;
constexpr float kStripMinHeight = 108.0f;
// The faders' top, about 3.5 dB above unity gain.
constexpr float kGainUpper = 1.5f;
// The click has its own on/off setting in the mix, so its strip takes separate branches for the
// mute button.
constexpr std::uint8_t kClickChannel = 4;

// Indexed by preset number, not by position in kListenPresetOrder, so reordering the segments
// leaves this table alone.
constexpr std::string_view mixer_preset_keys[] = {"mixer.original", "mixer.isolated", "mixer.preset_backing",
                                                  "mixer.backing_keys", "mixer.score"};
// Indexed by channel number. The master has no entry and gets its label separately.
constexpr std::string_view mixer_channel_keys[] = {"mixer.original", "mixer.ch_stem", "mixer.backing",
                                                   "mixer.ch_score", "mixer.click"};
// An entry's position is the instrument number that SetInstrument carries, so reordering these
// would change what a choice means.
constexpr std::string_view instrument_keys[] = {"audio.acoustic", "audio.electric", "audio.synth"};

const le::MixerSettings& mixer_mix_of(const PageModel& page) {
    // Static because the function returns a reference, which has to outlive the call.
    static const le::MixerSettings defaults = le::MixerSettings::defaults();
    return page.playback != nullptr ? page.playback->mix() : defaults;
}

MixerContent mixer_content_of(const PageModel& page) {
    return page.session != nullptr ? mixer_content(*page.session) : MixerContent{};
}

// Decides whether a channel's strip is enabled. The click has no material of its own, so it falls
// to the default and follows whether there is any content.
bool channel_has_content(std::uint8_t channel, const MixerContent& content) {
    switch (channel) {
    case 0: return content.original;
    case 1: return content.stem;
    case 2: return content.backing;
    case 3: return content.notes;
    default: return content.any;
    }
}

// Channels 0 and 1 can share a colour because mixer_strip_channels shows just one of them at a
// time.
Color32 channel_color(std::uint8_t channel, const tessix_kit::KitTheme& theme) {
    switch (channel) {
    case 0:
    case 1: return theme.accent;
    case 2: return theme.success;
    case 3: return theme.dark ? Color32::from_hex(0x70A8E2) : Color32::from_hex(0x2E6CB2);
    default: return theme.text_muted;
    }
}

// The strip's height: the region's, at least the fader's minimum.
float mixer_strip_height(const Ui& ui) {
    const float h = ui.available_size().y;
    // An unbounded region reports a height that is not finite, and std::max would pass infinity
    // on, so the minimum is used instead.
    return std::isfinite(h) ? std::max(h, kStripMinHeight) : kStripMinHeight;
}

}  // namespace

// The result is a position in kListenPresetOrder, not a preset number. The first available match
// wins; a preset the content cannot serve is skipped even if the mix equals it, so a disabled
// segment is not lit.
std::optional<std::size_t> selected_preset_segment(const le::MixerSettings& mix, const MixerContent& content) {
    for (std::size_t i = 0; i < kListenPresetOrder.size(); ++i) {
        const std::uint8_t preset = kListenPresetOrder[i];
        if (listen_preset_available(preset, content) &&
            mix.matches_preset(static_cast<le::ListenPreset>(preset), content.stems())) {
            return i;
        }
    }
    return std::nullopt;
}

// Five equal strips after the gaps, rounded down to whole points: 416 gives 400 / 5 = 80. The
// minimum wins in a narrow region: 200 would give 36 but yields 56, and the row then needs 296
// points, more than it was offered. A width that is not finite also yields 56.
float mixer_strip_width(float available_width) {
    const float w = std::isfinite(available_width) ? std::floor((available_width - 16.0f) / 5.0f) : 0.0f;
    return std::max(w, 56.0f);
}

// The first slot holds the stem when the content has stems, otherwise the original. The master is
// not listed; mixer_channel_strips adds it last.
std::array<std::uint8_t, 4> mixer_strip_channels(const MixerContent& content) {
    return {static_cast<std::uint8_t>(content.stems() ? 1 : 0), 2, 3, kClickChannel};
}

float channel_meter_level(const PageModel& page, std::uint8_t channel) {
    if (page.playback == nullptr || !page.playback->playing() || page.rendered_tracks.empty()) return 0.0f;
    // The channel number is cast directly, so the channel numbering here and the TrackKind values
    // must stay in step.
    const auto kind = static_cast<le::TrackKind>(channel);
    const float level = le::track_level_at(page.rendered_tracks, kind, page.playhead) *
                        page.playback->mix().effective_gain(kind);
    // The square root lifts quiet levels on the meter: 0.25 shows as 0.5 and 0.01 as 0.1. Negative
    // values are raised to 0 first, since their root would be NaN, and a loud channel at 1.44 is
    // cut from 1.2 to 1.
    return std::isfinite(level) ? std::clamp(std::sqrt(std::max(level, 0.0f)), 0.0f, 1.0f) : 0.0f;
}

// Measures the labels that mixer_presets_row shows, in the same order. If the row's labels or
// control size change, this must follow or the width will no longer fit.
float mixer_tabs_width(Ui& ui, tessix_kit::UiLanguage language) {
    std::array<tessix_kit::Segment, kListenPresetOrder.size()> segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        segments[i].label = catalog_text(language, mixer_preset_keys[kListenPresetOrder[i]]);
    }
    // The small segmented control's 12-point labels and its 4-point rim.
    float sum = 4.0f;
    for (const float w : tessix_kit::segment_widths(ui, segments, tessix_ui::FontId::proportional(12.0f))) sum += w;
    return sum;
}

void mixer_presets_row(Ui& ui, const PageModel& page, tessix_kit::UiLanguage language, std::vector<UiAction>& actions) {
    const MixerContent content = mixer_content_of(page);
    std::array<tessix_kit::Segment, kListenPresetOrder.size()> segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::uint8_t preset = kListenPresetOrder[i];
        segments[i].label = catalog_text(language, mixer_preset_keys[preset]);
        segments[i].enabled = listen_preset_available(preset, content);
    }
    // No segment lit when the mix matches no preset.
    const std::optional<std::size_t> shown = selected_preset_segment(mixer_mix_of(page), content);
    // One past the last segment stands for no selection, so the index must be checked before it is
    // used on an array.
    std::size_t selected = shown.value_or(segments.size());
    tessix_kit::SegmentedControl control("lorvi-listen");
    control.size = tessix_kit::ButtonSize::Small;  // the row's 24 points
    control.width(ui.available_size().x);
    const tessix_ui::Response r = control.show(ui, selected, segments);
    (void)r.on_hover_text(std::string(catalog_text(language, "mixer.preset_hint")));
    // Rejects the past-the-end index and disabled segments. The position is mapped back to a
    // preset number before it is queued.
    if (r.changed && selected < segments.size() && segments[selected].enabled) {
        actions.push_back(UiAction{UiAction::ApplyListenPreset{kListenPresetOrder[selected]}});
    }
}

// Sets up one strip from the mix, draws it, then queues an action for whatever the user changed. A
// channel without content is still drawn, but disabled and with its results ignored.
void mixer_channel_strip(Ui& ui, const PageModel& page, std::uint8_t channel, float width, float height,
                         tessix_kit::UiLanguage language, std::vector<UiAction>& actions) {
    const le::MixerSettings& mix = mixer_mix_of(page);
    const MixerContent content = mixer_content_of(page);
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    // Any number from the channel count upward means the master. This has to be settled first,
    // because such a number would run past the gains, the mute flags and the label table.
    const bool master = channel >= le::mixer_channel_count;
    const bool enabled = master || channel_has_content(channel, content);

    // A local copy for the fader to edit; the mix itself is changed only through the queued
    // action.
    float gain = master ? mix.master_gain : mix.gains[channel];
    const tessix_ui::Id id = master ? tessix_ui::Id::from_str("lorvi-master")
                                    : tessix_ui::Id::from_str("lorvi-channel").with("channel", channel);
    tessix_studio_kit::FaderStrip strip(id, gain);
    strip.size(width, height);
    strip.label = catalog_text(language, master ? std::string_view("mixer.master") : mixer_channel_keys[channel]);
    strip.lower = 0.0f;
    strip.upper = kGainUpper;
    strip.default_value = 1.0f;
    if (!master) {
        strip.color = channel_color(channel, theme);
        strip.meter_level = channel_meter_level(page, channel);
        const std::string_view mute_text = catalog_text(language, "mixer.mute");
        if (channel == kClickChannel) {
            // Inverted, because the mix stores whether the click is on while the button shows
            // whether it is muted.
            strip.mute_state = mix.click_enabled ? 0 : 1;
            strip.mute_tooltip = mute_text;
        } else {
            strip.mute_state = mix.muted[channel] ? 1 : 0;
            strip.mute_tooltip = mute_text;
            // The mix holds a single solo value, so at most one channel's button is lit.
            strip.solo_state = mix.solo == channel ? 1 : 0;
            strip.solo_tooltip = catalog_text(language, "mixer.solo");
        }
    }

    Ui scope = ui.child_ui(Rect::from_min_size(ui.available_rect().min, Vec2{strip.width, strip.height}),
                           tessix_ui::Layout::horizontal(), ui.id().with("strip", channel));
    // Must come before the fader is drawn, so that the strip is laid out in the disabled state.
    if (!enabled) scope.disable();
    const tessix_studio_kit::FaderStripResult result = tessix_studio_kit::fader_strip(strip, scope);
    // Done before the early return, so a disabled strip still takes its place and the next one
    // does not land on top of it.
    ui.advance_past_child(scope);
    if (!enabled) return;
    if (result.value_changed) {
        if (master) {
            actions.push_back(UiAction{UiAction::SetMasterGain{gain}});
        } else {
            actions.push_back(UiAction{UiAction::SetChannelGain{channel, gain}});
        }
    }
    if (master) {
        // The unity mark, lit within 0.015 of 1.0.
        const Rect frame = scope.min_rect();
        // Reads the mix, not the edited copy, so the mark reflects the gain in force when the
        // frame was drawn: 1.01 lights it, 1.02 does not.
        const bool unity = std::abs(mix.master_gain - 1.0f) <= 0.015f;
        (void)tessix_kit::paint_text_at(ui.painter(), Vec2{frame.center().x, frame.max.y - 4.0f},
                                        tessix_kit::Anchor2{tessix_ui::Align::Center, tessix_ui::Align::Max}, "0 dB",
                                        tessix_ui::FontId::proportional(10.0f),
                                        unity ? theme.accent_strong : theme.text_muted);
        return;
    }
    if (result.mute_clicked) {
        if (channel == kClickChannel) {
            actions.push_back(UiAction{UiAction::ToggleClick{}});
        } else {
            actions.push_back(UiAction{UiAction::ToggleMute{channel}});
        }
    }
    if (result.solo_clicked) actions.push_back(UiAction{UiAction::ToggleSolo{channel}});
}

// Width and height are measured once, before the row is created, so that every strip gets the same
// size and not a share of what the earlier strips left over.
void mixer_channel_strips(Ui& ui, const PageModel& page, tessix_kit::UiLanguage language,
                          std::vector<UiAction>& actions) {
    const float width = mixer_strip_width(ui.available_size().x);
    const float height = mixer_strip_height(ui);
    Ui row = ui.child_ui(ui.available_rect(), tessix_ui::Layout::horizontal(), ui.id().with("lorvi-channels"));
    tessix_ui::Style style = row.style();
    // Replaces the inherited spacing, since the strip width was worked out for exactly this gap.
    style.spacing.item_spacing.x = kStripGap;
    row.set_style(std::move(style));
    for (const std::uint8_t channel : mixer_strip_channels(mixer_content_of(page))) {
        mixer_channel_strip(row, page, channel, width, height, language, actions);
    }
    mixer_channel_strip(row, page, static_cast<std::uint8_t>(le::mixer_channel_count), width, height, language,
                        actions);
    ui.advance_past_child(row);
}

// Splits the region into a preset row of fixed height and the strips below it, each with its own
// child rectangle and id.
void mixer_panel(Ui& ui, const PageModel& page, tessix_kit::UiLanguage language, std::vector<UiAction>& actions) {
    const Rect area = ui.available_rect();
    {
        const Rect presets{area.min, Vec2{area.max.x, area.min.y + kMixerPresetsHeight}};
        Ui row = ui.child_ui(presets, tessix_ui::Layout::horizontal(), ui.id().with("mixer-presets"));
        mixer_presets_row(row, page, language, actions);
    }
    // Capped at the region's bottom, so a region shorter than the preset row leaves an empty
    // rectangle for the strips instead of an inverted one.
    const float top = std::min(area.min.y + kMixerPresetsHeight + ui.spacing().item_spacing.y, area.max.y);
    Ui strips = ui.child_ui(Rect{Vec2{area.min.x, top}, area.max}, tessix_ui::Layout::horizontal(),
                            ui.id().with("mixer-strips"));
    mixer_channel_strips(strips, page, language, actions);
}

void instrument_select(Ui& ui, const PageModel& page, tessix_kit::UiLanguage language,
                       std::vector<UiAction>& actions) {
    std::array<std::string_view, std::size(instrument_keys)> labels;
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = catalog_text(language, instrument_keys[i]);
    const std::vector<tessix_kit::SelectOption> options(labels.begin(), labels.end());
    const float widest = widest_text_width(ui.painter(), labels, tessix_ui::FontId::proportional(13.0f), 0.0f);
    tessix_kit::SelectField field(ui.ctx(), "lorvi-patch");
    // Sized for the widest label plus 38 points, so the field keeps its width whichever instrument
    // is chosen; a label of 61.3 gives 100.
    field.width(std::ceil(widest + 38.0f));
    // A number outside the table shows the first entry, and nothing is queued until the user picks
    // a different one.
    std::size_t index = page.instrument < labels.size() ? page.instrument : 0;
    const std::size_t before = index;
    const tessix_ui::Response r = field.show_index(ui, index, options);
    if (r.changed && index != before && index < labels.size()) {
        actions.push_back(UiAction{UiAction::SetInstrument{static_cast<std::uint8_t>(index)}});
    }
}

}  // namespace lorvane
