#include "lorvane_engine/service/rhythm/rhythm_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace lorvane_engine {

namespace {

// Onsets closer than this to the previous kept onset belong to one chord.
constexpr std::uint64_t onset_spacing_ms = 45;
// Too little material for a meaningful grid.
constexpr std::size_t min_onsets = 16;
constexpr double min_onset_span_s = 8.0;
// The fit sees about this many onsets (every stride-th one).
constexpr std::size_t max_fit_onsets = 1200;
// Period search: the coarse pass spans 80 steps of 0.00015 x the eighth note
// on either side of the current tempo (about +-1.2 %); the fine pass spans
// 12 steps of a twelfth of that around the coarse result.
constexpr double coarse_step_share = 0.00015;
constexpr int coarse_half_width = 80;
constexpr double fine_step_divisor = 12.0;
constexpr int fine_half_width = 12;
// Weaker fits leave the project's tempo alone.
constexpr double min_fit_strength = 0.62;
// An unsure tempo estimate this close (relative) to half, once or twice the
// project's tempo counts as the same grid: a little more than the coarse
// search's reach.
constexpr double octave_tolerance = 0.02;

// Score origin: the first onset must come early, sit on the grid and agree
// with where the mix turns loud.
constexpr double max_origin_onset_s = 1.5;
constexpr double max_grid_deviation_share = 0.18;
constexpr double max_grid_deviation_s = 0.035;
constexpr std::size_t max_silence_windows = 160;
constexpr double loud_mean_square = 9e-6;
constexpr double max_audio_disagreement_s = 0.08;

// Onset seconds in note order, without the ones that follow the previous
// kept onset by less than onset_spacing_ms (compared in whole milliseconds,
// so exactly 45 ms counts as spaced).
std::vector<double> collect_onsets(std::span<const pitch_core::TranscribedNote> notes) {
    std::vector<double> onsets;
    onsets.reserve(notes.size());
    std::optional<std::uint64_t> last_ms;
    for (const pitch_core::TranscribedNote& note : notes) {
        if (!last_ms || (note.start_ms >= *last_ms && note.start_ms - *last_ms >= onset_spacing_ms)) {
            onsets.push_back(static_cast<double>(note.start_ms) / 1000.0);
            last_ms = note.start_ms;
        }
    }
    return onsets;
}

// Seconds at which the mix first turns loud, scanning windows of a hundredth
// of a second from the start (at most max_silence_windows of them); nothing
// when none of them is loud.
std::optional<double> first_loud_seconds(const pcm_core::AudioBuffer& mix) {
    const std::uint32_t rate = mix.sample_rate;
    if (rate == 0) {
        return std::nullopt;
    }
    const std::size_t window = rate / 100 >= 2 ? rate / 100 : 1;
    const std::vector<float>& samples = mix.samples;
    for (std::size_t index = 0; index < max_silence_windows; ++index) {
        const std::size_t begin = index * window;
        if (begin >= samples.size()) {
            break;
        }
        const std::size_t end = std::min(begin + window, samples.size());
        double energy = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            const double value = samples[i];
            energy += value * value;
        }
        if (energy > static_cast<double>(end - begin) * loud_mean_square) {
            return static_cast<double>(window * index) / static_cast<double>(rate);
        }
    }
    return std::nullopt;
}

// Distance of t from the nearest line of the grid with that period and phase.
double grid_deviation(double t, const GridFit& fit) {
    double a = std::fmod(t - fit.phase + fit.period / 2.0, fit.period);
    if (a < 0.0) {
        a += std::abs(fit.period);
    }
    return std::abs(a - fit.period / 2.0);
}

// The eighth-note grid near `bpm`: a coarse search over about +-1.2 % of
// its eighth note, refined around the best period; nothing when the tempo is
// unusable or the onsets fit the grid too loosely.
std::optional<GridFit> strong_fit(std::span<const double> onsets, std::size_t stride, double bpm) {
    if (!std::isfinite(bpm) || bpm <= 0.0) {
        return std::nullopt;
    }
    const double eighth = 30.0 / bpm;
    const double step = coarse_step_share * eighth;
    const GridFit coarse = search_grid_period(onsets, stride, eighth, step, coarse_half_width);
    const GridFit fit = search_grid_period(onsets, stride, coarse.period, step / fine_step_divisor, fine_half_width);
    if (!(fit.strength >= min_fit_strength)) {
        return std::nullopt;
    }
    return fit;
}

// An estimate within octave_tolerance of half, once or twice the project's
// tempo, where the notes fit both grids or neither.
bool octave_related(double estimate, double bpm) {
    for (const double factor : {0.5, 1.0, 2.0}) {
        if (std::abs(estimate - factor * bpm) <= octave_tolerance * factor * bpm) {
            return true;
        }
    }
    return false;
}

}  // namespace

void build_rhythm_grid(Project& project, std::span<const pitch_core::TranscribedNote> notes,
                       const pcm_core::AudioBuffer& mix, std::optional<float> tempo_estimate) {
    const std::vector<double> onsets = collect_onsets(notes);
    if (onsets.size() < min_onsets || onsets.back() - onsets.front() < min_onset_span_s) {
        return;
    }

    const std::size_t stride = (onsets.size() + max_fit_onsets - 1) / max_fit_onsets;
    // Onsets that fit a grid also fit every grid a whole number of times
    // finer: quarters at 80 BPM (0.75 s) lie on the eighths of 120 BPM
    // (0.25 s) as well as on those of 80. So the estimate, measured from the
    // recording, is searched before the project's default tempo, which the
    // notes would "confirm" all the same. At half or double the project's
    // tempo the two grids are the same grid twice as fine or coarse, and
    // the notes cannot tell which tempo they are in: there the project's
    // tempo is searched first and the estimate only when nothing fits near it.
    const double project_bpm = project.clock.bpm_at(0);
    const bool estimate_first = tempo_estimate && !octave_related(*tempo_estimate, project_bpm);
    std::optional<GridFit> found = strong_fit(onsets, stride, estimate_first ? *tempo_estimate : project_bpm);
    if (!found && tempo_estimate) {
        found = strong_fit(onsets, stride, estimate_first ? project_bpm : *tempo_estimate);
    }
    if (!found) {
        return;
    }
    const GridFit fit = *found;

    // The end and the origin keep their place in time under the new tempo.
    const double end_s = project.clock.tick_to_seconds(project.end_tick);
    const double origin_s = project.clock.tick_to_seconds(project.score_origin);
    project.clock = TempoClock::single_tempo(4, 4, static_cast<float>(30.0 / fit.period));
    project.end_tick = recording_end_tick(project.clock, end_s);
    project.score_origin =
        project.score_origin == 0 ? 0 : std::min(project.end_tick - 1, project.clock.seconds_to_tick(origin_s));

    const double first = onsets.front();
    if (first > max_origin_onset_s) {
        return;
    }
    if (grid_deviation(first, fit) > std::min(max_grid_deviation_share * fit.period, max_grid_deviation_s)) {
        return;
    }
    const std::optional<double> loud = first_loud_seconds(mix);
    if (!loud || std::abs(*loud - first) > max_audio_disagreement_s) {
        return;
    }
    project.score_origin = std::min(project.end_tick - 1, project.clock.seconds_to_tick(first));
}

}  // namespace lorvane_engine
