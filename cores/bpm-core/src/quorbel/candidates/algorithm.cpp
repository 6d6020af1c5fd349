/*
 * Estimates a recording's tempo and settles on one value with a matching beat grid. analyze_tempo
 * reduces the audio to mono, runs the quorbel analysis on it, and hands that result to
 * select_tempo together with an independent estimate that onset_interval_bpm takes from the same
 * samples. select_tempo lists the candidates and departs from the package's tempo only when the
 * onset estimate lies close to its half or double. The outcome decides which beats go to
 * build_beat_grid, and whether that function must replace them. The functions share no state
 * beyond their arguments.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "bpm_core/tempo_analysis.hpp"
#include "quorbel_dsp/analyze_audio.hpp"
#include "quorbel/clamp01.hpp"

namespace bpm_core {
namespace {

constexpr std::size_t rms_frame = 1024;
// Half a frame, so neighbouring frames overlap and an onset on a frame edge falls inside the next
// one.
constexpr std::size_t rms_hop = 512;
constexpr float rms_floor = 1.1920929e-7f;  // f32 machine epsilon
// A level must reach this share of the loudest frame to count as a peak.
constexpr float peak_ratio = 0.35f;
constexpr float min_peak_spacing_s = 0.15f;
constexpr float min_interval_s = 0.05f;

using detail::clamp01;

// Converts a float to a count without the undefined behaviour of an out-of-range cast. The negated
// comparison sends NaN to 0 along with negative values. The largest size_t may round up as a
// float, so `>=` is needed to catch the first value that no longer fits.
std::size_t saturating_samples(float x) {
    if (!(x > 0.0f)) {
        return 0;
    }
    if (x >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(x);
}

// A NaN value fails both comparisons and counts as outside.
bool in_range(float value, BpmRange range) { return value >= range.first && value <= range.second; }

}  // namespace

std::optional<float> onset_interval_bpm(std::span<const float> x, std::uint32_t rate) {
    if (x.size() < rms_frame || rate == 0) {
        return std::nullopt;
    }
    std::vector<std::size_t> offsets;
    std::vector<float> levels;
    for (std::size_t offset = 0; offset + rms_frame <= x.size(); offset += rms_hop) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < rms_frame; ++i) {
            sum += x[offset + i] * x[offset + i];
        }
        offsets.push_back(offset);
        levels.push_back(std::sqrt(sum / static_cast<float>(rms_frame)));
    }
    float m = 0.0f;
    // fmax ignores a NaN level, so one bad frame does not spoil the maximum.
    for (const float level : levels) {
        m = std::fmax(m, level);
    }
    // Near-silence would make the ratio below meaningless. Three levels are the minimum because a
    // peak needs a neighbour on both sides.
    if (m <= rms_floor || levels.size() < 3) {
        return std::nullopt;
    }
    // At 44,100 Hz this is 6,615 samples. Offsets move in steps of 512, so two peaks are then at
    // least 13 hops, or 6,656 samples, apart.
    const std::size_t spacing = saturating_samples(static_cast<float>(rate) * min_peak_spacing_s);
    std::vector<std::size_t> peaks;
    std::size_t last = 0;
    for (std::size_t k = 1; k + 1 < levels.size(); ++k) {
        // `last` starts at 0, so the first peak too must lie at least the minimum spacing after
        // the start of the recording.
        const std::size_t since = offsets[k] > last ? offsets[k] - last : 0;
        // Equality is allowed on both sides so that a flat top still counts; the spacing test then
        // drops the frames that follow closely on the same plateau.
        if (levels[k] / m >= peak_ratio && levels[k] >= levels[k - 1] && levels[k] >= levels[k + 1] &&
            since >= spacing) {
            peaks.push_back(offsets[k]);
            last = offsets[k];
        }
    }
    // Four peaks give at least three intervals, the least from which a median is taken here.
    if (peaks.size() < 4) {
        return std::nullopt;
    }
    std::vector<float> intervals;
    for (std::size_t i = 0; i + 1 < peaks.size(); ++i) {
        const float seconds = static_cast<float>(peaks[i + 1] - peaks[i]) / static_cast<float>(rate);
        if (seconds > min_interval_s) {
            intervals.push_back(seconds);
        }
    }
    if (intervals.empty()) {
        return std::nullopt;
    }
    std::ranges::sort(intervals);
    // With an even count this takes the upper of the two middle values: 0.4, 0.5, 0.6 and 0.7 s
    // give 0.6 s, hence 100 BPM.
    const float bpm = 60.0f / intervals[intervals.size() / 2];
    if (bpm < 40.0f || bpm > 240.0f) {
        return std::nullopt;
    }
    return bpm;
}

TempoAnalysis select_tempo(const PackageTempo& package, std::optional<float> onset_bpm, BpmRange range,
                           std::uint64_t sample_count, std::uint32_t sample_rate) {
    TempoAnalysis result;
    std::vector<TempoCandidate>& list = result.candidates;
    for (const PackageCandidate& c : package.tempogram_candidates) {
        list.push_back({"quorbel-dsp-tempogram", c.selected ? "selected" : "candidate", c.bpm, clamp01(c.score),
                        c.selected});
    }
    if (onset_bpm) {
        list.push_back({"music-core-onset-interval", "onset_peak_interval", *onset_bpm, 0.7f, false});
    }
    const float b = package.bpm;
    // Runs before the metrical checks are added, so the package's own tempo is listed whenever
    // neither tempogram nor onset candidates exist, even if it is 0.
    if (list.empty()) {
        list.push_back({"quorbel-dsp", "selected", b, clamp01(package.confidence), true});
    }
    const float metrical_score = clamp01(0.75f * package.confidence);
    // Half and double time are listed for information only: they enter unselected, and the
    // correction below looks solely at the onset candidate.
    if (const float half = b * 0.5f; in_range(half, range)) {
        list.push_back({"music-core-metrical-check", "half_time", half, metrical_score, false});
    }
    if (const float twice = b * 2.0f; in_range(twice, range)) {
        list.push_back({"music-core-metrical-check", "double_time", twice, metrical_score, false});
    }

    float bpm = b;
    float confidence = package.confidence;
    bool corrected = false;
    const auto interval = std::ranges::find(list, std::string("onset_peak_interval"), &TempoCandidate::method);
    if (interval != list.end()) {
        const float v = interval->bpm;
        // With b = 70, an onset tempo of 141.5 is 1.5 from the double and is taken over. An onset
        // tempo of 72 is far from both 140 and 35, so 70 stays.
        if (in_range(v, range) && (std::fabs(v - 2.0f * b) <= 2.5f || std::fabs(v - 0.5f * b) <= 2.5f)) {
            corrected = true;
            bpm = v;
            // The onset score of 0.7 yields 0.63, so the package's confidence wins when it is
            // higher. The value is not clamped until the result is filled in.
            confidence = std::fmax(0.9f * interval->score, package.confidence);
        }
    }
    if (corrected) {
        // Clears the package's choice first, so that the correction is the one selected entry.
        for (TempoCandidate& c : list) {
            c.selected = false;
        }
        list.push_back({"music-core-half-double-correction", "selected_correction", bpm, confidence, true});
    }

    std::vector<GridBeat> beats;
    if (corrected) {
        // build_beat_grid always rebuilds a corrected grid, so these beats serve mainly to anchor
        // it at 0.
        beats = uniform_beats(sample_count, sample_rate, bpm, confidence);
    } else {
        const float beat_confidence = clamp01(package.grid_stability);
        beats.reserve(package.beat_times.size());
        for (const float t : package.beat_times) {
            beats.push_back(GridBeat{beats.size(), t, beat_confidence});
        }
    }
    result.grid = build_beat_grid(std::move(beats), sample_count, sample_rate, corrected, bpm, confidence);
    result.bpm = bpm;
    result.confidence = clamp01(confidence);
    return result;
}

std::expected<TempoAnalysis, TempoError> analyze_tempo(const pcm_core::AudioBuffer& audio, BpmRange range,
                                                       unsigned workers) {
    // A mono recording (the analysis mix) is read where it is.
    std::optional<pcm_core::AudioBuffer> downmixed;
    if (audio.layout.kind() != pcm_core::PcmLayout::Kind::Mono) {
        downmixed = audio.downmix_to_mono();
    }
    // Refers either to the caller's buffer or to `downmixed`, which must therefore stay alive
    // until the onset estimate at the end has read the samples.
    const pcm_core::AudioBuffer& mono = downmixed ? *downmixed : audio;
    if (mono.samples.empty()) {
        return std::unexpected(TempoError{"cannot analyze tempo for empty audio"});
    }
    quorbel::TrackAnalysisSettings settings = quorbel::TrackAnalysisSettings::defaults();
    settings.max_tempogram_candidates = 8;
    settings.emit_tempogram_candidates = true;
    // Only the tempo, the candidates and the beats are read below.
    settings.detect_key = false;
    settings.worker_threads = workers;
    auto analysis = quorbel::analyze_audio(mono.samples, mono.sample_rate, std::move(settings));
    if (!analysis) {
        return std::unexpected(TempoError{fmt::format("quorbel tempo failed: {}", quorbel::to_string(analysis.error()))});
    }
    PackageTempo package;
    package.bpm = analysis->bpm;
    package.confidence = analysis->bpm_confidence;
    if (analysis->tempogram_candidates) {
        for (const quorbel::TempogramCandidate& c : *analysis->tempogram_candidates) {
            package.tempogram_candidates.push_back({c.bpm, c.score, c.selected});
        }
    }
    package.beat_times = std::move(analysis->beat_grid.beats);
    package.grid_stability = analysis->grid_stability;
    return select_tempo(package, onset_interval_bpm(mono.samples, mono.sample_rate), range, mono.samples.size(),
                        mono.sample_rate);
}

}  // namespace bpm_core
