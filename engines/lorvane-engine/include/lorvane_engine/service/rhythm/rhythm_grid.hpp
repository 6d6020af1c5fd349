// The rhythm grid: note onsets fitted to a regular grid of eighth notes.
// When the fit is good the project's single tempo becomes the fitted one,
// and the score origin moves to the first note when the audio confirms it.
// Plain data; never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "lorvane_engine/domain/project/project.hpp"
#include "pcm_core/audio_buffer.hpp"
#include "pitch_core/transcribed_note.hpp"

namespace lorvane_engine {

struct GridFit {
    double period = 0.0;    // seconds, one eighth note
    double strength = 0.0;  // 0..1
    double phase = 0.0;     // seconds
};

// Fits every stride-th onset (seconds; indices 0, stride, ...; a stride of 0
// counts as 1) to the periods centre + k x step, k from -half_width to
// half_width, and keeps the strongest fit, a tie going to the longer period.
GridFit search_grid_period(std::span<const double> onsets, std::size_t stride, double centre, double step,
                           int half_width);

// May replace the project's clock, end tick and score origin; the end tick
// (and a score origin other than 0) keep their time in seconds under a new
// clock. Notes already in the project are not re-timed: the analysis adds
// them afterwards. `notes` are read in list order (ascending starts);
// `mix` is the mono 22,050 Hz analysis mix.
//
// The periods searched lie within about 1.2 % of the project's tempo.
// `tempo_estimate` is the tempo analysis's BPM when the project did not
// take it (its confidence was too low, so the project stands at the default
// 120 BPM): the grid is searched around the estimate first, and around the
// project's tempo when the notes fit no grid there. An estimate at about
// half or double the project's tempo is searched only when the notes fit no
// grid near the project's tempo.
void build_rhythm_grid(Project& project, std::span<const pitch_core::TranscribedNote> notes,
                       const pcm_core::AudioBuffer& mix, std::optional<float> tempo_estimate = std::nullopt);

}  // namespace lorvane_engine
