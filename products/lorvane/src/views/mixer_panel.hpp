// The mixer in the workspace's right pane: a row of listen presets above a
// row of fader strips (the recording or its keyboard stem, backing, score
// synth, click and master), and the score instrument's select, which the
// transport row shows. Every control reads the playback's mix through the
// page model and queues actions; none changes the mix. The numbers are pure
// functions; UI thread for the drawing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "state/desktop_app.hpp"
#include "state/mixer_content.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

inline constexpr float kMixerPresetsHeight = 24.0f;

// Segment order of the presets row: Original, No Keys, +Score, Piano, Score.
inline constexpr std::array<std::uint8_t, 5> kListenPresetOrder = {0, 2, 3, 1, 4};

// The segment position (in `kListenPresetOrder`) of the first available
// preset that the mix equals; none after a manual mute or solo.
[[nodiscard]] std::optional<std::size_t> selected_preset_segment(const lorvane_engine::MixerSettings& mix,
                                                                 const MixerContent& content);

// max(floor((width - 16) / 5), 56) points.
[[nodiscard]] float mixer_strip_width(float available_width);

// The channels' strips left to right: the stem (with stems) or the
// recording, then backing, score synth and click; the master strip follows.
[[nodiscard]] std::array<std::uint8_t, 4> mixer_strip_channels(const MixerContent& content);

// A channel's meter: sqrt(level x effective gain) in 0..1 while playing with
// rendered tracks, else 0.
[[nodiscard]] float channel_meter_level(const PageModel& page, std::uint8_t channel);

// The width the listen-preset tabs need to show every label whole, in the
// language (the mixer pane is given at least this much, plus its margins).
[[nodiscard]] float mixer_tabs_width(tessix_ui::Ui& ui, tessix_kit::UiLanguage language);
void mixer_presets_row(tessix_ui::Ui& ui, const PageModel& page, tessix_kit::UiLanguage language,
                       std::vector<UiAction>& actions);
void mixer_channel_strip(tessix_ui::Ui& ui, const PageModel& page, std::uint8_t channel, float width, float height,
                         tessix_kit::UiLanguage language, std::vector<UiAction>& actions);
void mixer_channel_strips(tessix_ui::Ui& ui, const PageModel& page, tessix_kit::UiLanguage language,
                          std::vector<UiAction>& actions);
void mixer_panel(tessix_ui::Ui& ui, const PageModel& page, tessix_kit::UiLanguage language,
                 std::vector<UiAction>& actions);

// "lorvi-patch": acoustic, electric or synth keys; queues SetInstrument.
void instrument_select(tessix_ui::Ui& ui, const PageModel& page, tessix_kit::UiLanguage language,
                       std::vector<UiAction>& actions);

}  // namespace lorvane
