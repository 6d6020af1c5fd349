/*
 * Turns raw samples into a TrackAnalysis with tempo, beat grid, key, confidences and warnings.
 * analyze_audio copies the input, optionally normalises and trims it, and computes one spectrogram
 * that the later stages share. Onset detection with the legacy tempo estimate runs beside the
 * tempogram, whose escalation lives in Analyzer; the two tempo results are then fused into one
 * BPM. The beat grid needs that BPM and the onsets, and the key stage needs the beats, which fixes
 * their order. Failures of the tempogram, the consensus or the beat grid are logged and leave a
 * fallback, while other stage errors end the analysis.
 */
#include "quorbel_dsp/analyze_audio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "features/period/tempo_reuse.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "pcm_core/parallel_for.hpp"
#include "quorbel_dsp/analysis/confidence.hpp"
#include "quorbel_dsp/features/beat_tracking/beat_grid.hpp"
#include "quorbel_dsp/features/chroma/stft.hpp"
#include "quorbel_dsp/features/onset/consensus.hpp"
#include "quorbel_dsp/features/onset/energy_flux.hpp"
#include "quorbel_dsp/features/onset/hfc.hpp"
#include "quorbel_dsp/features/onset/hpss.hpp"
#include "quorbel_dsp/features/onset/spectral_flux.hpp"
#include "quorbel_dsp/features/period/legacy_bpm.hpp"
#include "quorbel_dsp/features/period/multi_resolution.hpp"
#include "quorbel_dsp/features/period/tempogram.hpp"
#include "quorbel_dsp/key_stage.hpp"
#include "quorbel_dsp/preprocessing/normalization.hpp"
#include "quorbel_dsp/preprocessing/silence.hpp"

namespace quorbel {
namespace {

using detail::F32;
constexpr std::string_view kAnalyzeAudioTarget = "quorbel_dsp";

// These four values are fixed here and are not part of TrackAnalysisSettings, so callers cannot
// change them.
constexpr float target_loudness_lufs = -14.0f;
constexpr float max_headroom_db = 1.0f;
constexpr std::uint32_t min_silence_ms = 500;
constexpr float energy_flux_threshold_db = -20.0f;

template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    detail::log(LogLevel::Debug, kAnalyzeAudioTarget, format, std::forward<Args>(args)...);
}

template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    detail::log(LogLevel::Warn, kAnalyzeAudioTarget, format, std::forward<Args>(args)...);
}

// One line of a DEBUG report on standard error.
template <class... Args>
void report(fmt::format_string<Args...> format, Args&&... args) {
    // The newline is added before the single fputs call, so a line stays whole even when another
    // thread writes to standard error at the same time.
    std::fputs((fmt::format(format, std::forward<Args>(args)...) + "\n").c_str(), stderr);
}

using detail::clamp01;

std::uint32_t to_u32(std::size_t value) {
    // Values above the 32-bit maximum are clamped instead of wrapped: with a 64-bit size_t, 2^32
    // becomes 4294967295 and not 0.
    return static_cast<std::uint32_t>(std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Frame indices of the shared spectrogram to sample positions: index x hop,
// dropping products that overflow or fall at or past the sample count;
// ascending, without duplicates.
std::vector<std::size_t> frames_to_samples(const std::vector<std::size_t>& frames, std::size_t hop,
                                           std::size_t sample_count) {
    std::vector<std::size_t> positions;
    positions.reserve(frames.size());
    for (const std::size_t frame : frames) {
        // Dividing the maximum by hop detects the overflow before the multiplication happens, and
        // the hop != 0 test guards that division. With hop 0 every frame maps to position 0.
        if (hop != 0 && frame > std::numeric_limits<std::size_t>::max() / hop) {
            continue;
        }
        const std::size_t position = frame * hop;
        if (position < sample_count) {
            positions.push_back(position);
        }
    }
    std::ranges::sort(positions);
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

// Filters the voted candidates by how many methods support them and returns their positions in
// ascending order without repeats. A min_methods of 0 keeps every candidate, which the caller uses
// as its fallback when the stricter call returns nothing.
std::vector<std::size_t> sorted_unique_positions(const std::vector<OnsetCandidate>& candidates,
                                                 std::uint32_t min_methods) {
    std::vector<std::size_t> positions;
    for (const OnsetCandidate& candidate : candidates) {
        if (candidate.method_count >= min_methods) {
            positions.push_back(candidate.position);
        }
    }
    std::ranges::sort(positions);
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

// Copies the tempogram settings field by field. An option added to TempogramOptions has to be
// copied here too, or it keeps its default whatever the track settings say.
TempogramOptions tempogram_options(const TrackAnalysisSettings& s) {
    TempogramOptions o;
    o.debug_track_id = s.debug_track_id;
    o.debug_reference_bpm = s.debug_reference_bpm;
    o.mel_band_count = s.mel_band_count;
    o.mel_max_filter_bins = s.mel_max_filter_bins;
    o.novelty_local_mean_window = s.novelty_local_mean_window;
    o.novelty_smoothing_window = s.novelty_smoothing_window;
    o.debug_top_n = s.debug_top_n;
    o.flux_max_filter_bins = s.flux_max_filter_bins;
    o.low_band_max_hz = s.low_band_max_hz;
    o.mid_band_max_hz = s.mid_band_max_hz;
    o.high_band_max_hz = s.high_band_max_hz;
    o.full_weight = s.full_weight;
    o.low_weight = s.low_weight;
    o.mid_weight = s.mid_weight;
    o.high_weight = s.high_weight;
    o.support_threshold = s.support_threshold;
    o.support_bonus = s.support_bonus;
    o.mel_min_hz = s.mel_min_hz;
    o.mel_max_hz = s.mel_max_hz;
    o.mel_weight = s.mel_weight;
    o.spectral_flux_weight = s.spectral_flux_weight;
    o.energy_flux_weight = s.energy_flux_weight;
    o.hfc_weight = s.hfc_weight;
    o.enable_band_variants = s.enable_band_variants;
    o.score_full_band_only = s.score_full_band_only;
    o.enable_mel_variant = s.enable_mel_variant;
    return o;
}

// The largest candidate score (from 0) among candidates within `tolerance`
// BPM of `bpm`.
float best_score_near(const std::vector<TempogramCandidate>& candidates, float bpm, float tolerance) {
    // Starting from 0 makes "no candidate in range" read as score 0, which escalate treats as no
    // support. std::fmax also passes over a NaN score.
    float best = 0.0f;
    for (const TempogramCandidate& c : candidates) {
        if (std::fabs(c.bpm - bpm) <= tolerance) {
            best = std::fmax(best, c.score);
        }
    }
    return best;
}

// The difference is absolute and the limit strict: 1.96 counts as near 2.0, 1.9 does not. The
// width is small enough to keep the ratios 4/3 and 3/2 apart.
bool near(float value, float reference) { return std::fabs(value - reference) < 0.05f; }

struct EscalationFlags {
    bool multi_res_triggered = false;
    bool multi_res_used = false;
    bool percussive_triggered = false;
    // Empty when the percussive fallback is disabled; false means it was enabled but its estimate
    // was not taken.
    std::optional<bool> percussive_used;
};

// Runs the tempogram estimators with one set of settings and one sample rate. It stores a
// reference to the settings, so they must outlive the object. The methods are const and keep
// nothing between calls: the caller passes the output of candidates_keeping, with its novelty, on
// to escalate.
class Analyzer {
public:
    Analyzer(const TrackAnalysisSettings& settings, std::uint32_t rate) : s_(settings), rate_(rate) {}

    // Returns the estimate with up to max candidates. The options form is used only when
    // use_options() says that a setting calls for it; otherwise the estimator runs with its own
    // defaults.
    std::expected<TempogramEstimate, AnalysisError> candidates(SpectrogramView frames, std::size_t max) const {
        if (use_options()) {
            return estimate_bpm_tempogram_candidates_with(frames, rate_, to_u32(s_.hop_size), max, s_.min_bpm,
                                                          s_.max_bpm, s_.bpm_resolution, tempogram_options(s_));
        }
        return estimate_bpm_tempogram_candidates(frames, rate_, to_u32(s_.hop_size), max, s_.min_bpm, s_.max_bpm,
                                                 s_.bpm_resolution);
    }

    // The candidate form that also keeps the scored full-band novelty.
    std::expected<TempogramEstimate, AnalysisError> candidates_keeping(SpectrogramView frames, std::size_t max,
                                                                       std::vector<float>& novelty) const {
        const std::optional<TempogramOptions> options =
            use_options() ? std::optional<TempogramOptions>(tempogram_options(s_)) : std::nullopt;
        auto estimate = detail::estimate_tempogram_bpm_keeping_novelty(frames, rate_, to_u32(s_.hop_size), options,
                                                                       s_.min_bpm, s_.max_bpm, s_.bpm_resolution,
                                                                       novelty);
        // The call above takes no maximum, so the list is shortened here; resize keeps the entries
        // at the front and drops the tail.
        if (estimate && estimate->candidates.size() > max) {
            estimate->candidates.resize(max);
        }
        return estimate;
    }

    std::expected<TempogramEstimate, AnalysisError> plain(SpectrogramView frames) const {
        auto summary = use_options() ? estimate_bpm_tempogram_with(frames, rate_, to_u32(s_.hop_size), s_.min_bpm,
                                                                   s_.max_bpm, s_.bpm_resolution,
                                                                   tempogram_options(s_))
                                     : estimate_bpm_tempogram(frames, rate_, to_u32(s_.hop_size), s_.min_bpm,
                                                              s_.max_bpm, s_.bpm_resolution);
        if (!summary) {
            return std::unexpected(summary.error());
        }
        // The summary carries no candidates, so the list stays empty. This form serves the mode
        // that neither escalates nor emits candidates.
        return TempogramEstimate{summary->bpm, summary->confidence, summary->method_agreement, {}};
    }

    // Step 9.1: escalation of the base estimate.
    // `shared_novelty` is the base estimate's full-band novelty; `limit` is
    // at least the multi-resolution candidate count.
    TempogramEstimate escalate(TempogramEstimate base, std::span<const float> samples, SpectrogramView shared,
                               std::span<const float> shared_novelty, std::size_t limit,
                               EscalationFlags& flags) const {
        // Copies of the base figures, needed because base is moved into current further down while
        // the later decisions still compare against the original values.
        const float b = base.bpm;
        const float c = base.confidence;
        const std::uint32_t a = base.method_agreement;
        // Both trap zones and fold_into_trap have inclusive bounds. fold_into_trap covers a base
        // of 85 to 100 BPM, whose double lands in the upper zone: 90 BPM doubles to 180.
        const bool trap_low = b >= 55.0f && b <= 80.0f;
        const bool trap_high = b >= 170.0f && b <= 200.0f;
        const bool fold_into_trap = 2.0f * b >= 170.0f && 2.0f * b <= 200.0f;
        // At least 2 BPM, so a fine resolution does not make the search for half and double tempo
        // candidates too narrow.
        const float tolerance = std::fmax(s_.bpm_resolution, 2.0f);
        const float s_base = best_score_near(base.candidates, b, tolerance);
        const float s_2x = best_score_near(base.candidates, 2.0f * b, tolerance);
        const float s_half = best_score_near(base.candidates, b / 2.0f, tolerance);
        // A half or double tempo competes when it reaches 90% of the base score: with s_base 0.50,
        // a double tempo score of 0.46 passes the limit of 0.45. The `> 0` tests keep missing
        // candidates from competing when s_base is 0 as well.
        const bool family_competes = (s_2x > 0.0f && s_2x >= 0.9f * s_base) || (s_half > 0.0f && s_half >= 0.9f * s_base);
        // Low confidence or no agreeing method is not enough on its own; it leads to escalation
        // only together with fold_into_trap. A base of 90 BPM with confidence 0.05 is ambiguous,
        // while 128 BPM with the same confidence is not, unless a related tempo competes.
        const bool weak_base = c < 0.06f || a == 0;
        const bool ambiguous = trap_low || trap_high || family_competes || (weak_base && fold_into_trap);

        // The detailed reports depend on debug_track_id alone and go to standard error through
        // report, not through the log.
        const bool reports = s_.debug_track_id.has_value();
        if (reports) {
            report("");
            report("=== DEBUG base tempogram (track_id={}) ===", *s_.debug_track_id);
            if (s_.debug_reference_bpm) {
                report("GT bpm: {:.3}", F32{*s_.debug_reference_bpm});
            }
            report("base_est: bpm={:.2} conf={:.4} agree={} (trap_low={} trap_high={} ambiguous={})", F32{b}, F32{c},
                   a, trap_low, trap_high, ambiguous);
            report("ambiguity signals: family_competes={} (s_base={:.4} s_2x={:.4} s_half={:.4}) weak_base={} "
                   "fold_into_trap={}",
                   family_competes, F32{s_base}, F32{s_2x}, F32{s_half}, weak_base, fold_into_trap);
            if (!ambiguous) {
                report("NOTE: multi-res not run (outside trap zones).");
            }
        }

        TempogramEstimate current = std::move(base);
        bool used_multi_res = false;
        bool used_percussive = false;
        if (ambiguous) {
            // The shared spectrogram and the base estimate are the 512-hop
            // resolution of the multi-resolution analysis when the hop is 512.
            const std::optional<TempogramOptions> options = tempogram_options(s_);
            // The options are passed here even when use_options() is false, unlike in candidates
            // and plain. The hop 512 call hands over the spectrogram, candidates and novelty
            // already at hand; current must therefore still hold the base estimate at this point.
            auto multi =
                s_.hop_size == 512
                    ? detail::estimate_multi_resolution_bpm_reusing(
                          samples, rate_, s_.frame_size, s_.multi_res_candidate_count, s_.min_bpm, s_.max_bpm,
                          s_.bpm_resolution, s_.weight_512, s_.weight_256, s_.weight_1024, s_.octave_support_weight,
                          s_.anchor_weight, s_.switch_margin, s_.mid_tempo_bonus, options,
                          detail::Hop512{shared, current.candidates, shared_novelty})
                    : estimate_multi_resolution_bpm(samples, rate_, s_.frame_size, s_.multi_res_candidate_count,
                                                    s_.min_bpm, s_.max_bpm, s_.bpm_resolution, s_.weight_512,
                                                    s_.weight_256, s_.weight_1024, s_.octave_support_weight,
                                                    s_.anchor_weight, s_.switch_margin, s_.mid_tempo_bonus, options);
            // A failure here is not passed on: current stays the base estimate, and the percussive
            // step below can still run.
            if (!multi) {
                debug("Multi-resolution escalation skipped (failed): {}", to_string(multi.error()));
            } else {
                const float m = multi->bpm;
                const float cm = multi->confidence;
                const std::uint32_t am = multi->method_agreement;
                // Taking the larger of the two quotients makes the ratio at least 1 in either
                // direction: 70 against 140 BPM gives 2, and so does 140 against 70. One
                // comparison per ratio then covers both cases. A base near zero gives 1, which
                // matches none of the related ratios.
                const float rel = b > 1e-6f ? std::fmax(m / b, b / m) : 1.0f;
                const bool family_related = near(rel, 2.0f) || near(rel, 1.5f) || near(rel, 4.0f / 3.0f);
                // Multi-resolution may not lift a base of 180 BPM or less above 180, however
                // confident it is.
                const bool forbid_promote_high = m > 180.0f && b <= 180.0f;
                // Three routes lead to a switch: a confidence gain of 0.05, more agreeing methods
                // at 90% of the base confidence, or a related tempo from a trap zone at 88%.
                // Example: base 70 BPM with confidence 0.20 and agreement 1, against 140 BPM with
                // 0.18 and agreement 1. The first route needs 0.25 and the second a higher
                // agreement, but the third needs only 0.176 and a ratio near 2, so 140 wins.
                const bool better =
                    !forbid_promote_high &&
                    (cm >= c + 0.05f || (am > a && cm >= 0.9f * c) ||
                     (cm >= 0.88f * c && (trap_low || trap_high) && family_related &&
                      ((m >= 70.0f && m <= 180.0f) || b > 180.0f)));
                if (reports) {
                    report("");
                    report("=== DEBUG multi-res decision (track_id={}) ===", *s_.debug_track_id);
                    if (s_.debug_reference_bpm) {
                        report("GT bpm: {:.3}", F32{*s_.debug_reference_bpm});
                    }
                    report("base_est: bpm={:.2} conf={:.4} agree={}", F32{b}, F32{c}, a);
                    report("mr_est:   bpm={:.2} conf={:.4} agree={}", F32{m}, F32{cm}, am);
                    report("ambiguous(trap_low||trap_high)={}", ambiguous);
                    report("rel={:.3} family_related={} forbid_promote_high={}", F32{rel}, family_related,
                           forbid_promote_high);
                    report("mr_better={} used_mr={}", better, better);
                }
                if (better) {
                    current = std::move(*multi);
                    used_multi_res = true;
                }
            }

            // The trigger looks at the base BPM, so this step runs for a base of 55 to 80 BPM even
            // when multi-resolution has already replaced it. The comparison below is against
            // current, the winner so far.
            if (trap_low && s_.enable_percussive_fallback) {
                // When the separation fails the percussive tempogram is
                // skipped and the current estimate stays.
                auto parts = separate_hpss(shared, s_.onset_hpss_margin);
                if (!parts) {
                    debug("HPSS decomposition for percussive tempogram failed: {}", to_string(parts.error()));
                } else {
                    // The tempogram is repeated on the percussive part of the same spectrogram,
                    // with the candidate limit that the base estimate used.
                    auto percussive = candidates(parts->percussive, limit);
                    if (!percussive) {
                        debug("Percussive tempogram fallback failed: {}", to_string(percussive.error()));
                    } else {
                        const float p = percussive->bpm;
                        const float cp = percussive->confidence;
                        const std::uint32_t ap = percussive->method_agreement;
                        const float x = current.bpm;
                        const float cx = current.confidence;
                        const std::uint32_t ax = current.method_agreement;
                        const float ratio = x > 1e-6f ? std::fmax(p / x, x / p) : 1.0f;
                        // The percussive tempo must be related to the current one by a simple
                        // ratio, and it may not move a tempo of 180 BPM or less above 180.
                        const bool family = (near(ratio, 2.0f) || near(ratio, 1.5f) || near(ratio, 4.0f / 3.0f) ||
                                             near(ratio, 2.0f / 3.0f) || near(ratio, 0.75f)) &&
                                            (x > 180.0f || p <= 180.0f);
                        // A related tempo must also lie in 70 to 180 BPM and come close enough in
                        // confidence. Example: base and current are 65 BPM with confidence 0.20,
                        // percussive is 130 BPM with 0.18. The ratio is 2, and since trap_low
                        // holds in this branch the limit is 0.85 * 0.20 = 0.17, so 130 is taken
                        // although its confidence is lower.
                        const bool take = p >= 70.0f && p <= 180.0f && family &&
                                          (cp >= cx + 0.04f || ((b < 95.0f || trap_low) && cp >= 0.85f * cx) ||
                                           (ap > ax && cp >= 0.92f * cx));
                        if (take) {
                            current = std::move(*percussive);
                            used_percussive = true;
                        }
                    }
                }
            }
        }
        debug("Tempogram BPM estimate: {:.2} (confidence: {:.3}, method_agreement: {}, multi_res={})",
              F32{current.bpm}, F32{current.confidence}, current.method_agreement, used_multi_res);
        // The triggered flags record that the base estimate called for a step, the used flags that
        // its result was adopted. percussive_triggered is therefore also set when the fallback is
        // disabled, and percussive_used then stays empty.
        flags.multi_res_triggered = ambiguous;
        flags.multi_res_used = used_multi_res;
        flags.percussive_triggered = ambiguous && trap_low;
        if (s_.enable_percussive_fallback) {
            flags.percussive_used = used_percussive;
        }
        return current;
    }

private:
    // Any one of these three settings selects the options form. While all are off, the other
    // tempogram settings, such as the weights, have no effect on candidates and plain.
    bool use_options() const { return s_.enable_band_variants || s_.enable_mel_variant || s_.support_bonus > 0.0f; }

    const TrackAnalysisSettings& s_;
    std::uint32_t rate_;
};

}  // namespace

std::expected<TrackAnalysis, AnalysisError> analyze_audio(std::span<const float> input, std::uint32_t sample_rate,
                                                          TrackAnalysisSettings settings) {
    const auto start = std::chrono::steady_clock::now();
    const TrackAnalysisSettings& s = settings;
    debug("Starting audio analysis: {} samples at {} Hz", input.size(), sample_rate);

    if (input.empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty audio samples"));
    }
    if (sample_rate == 0) {
        return std::unexpected(AnalysisError::invalid_input("Invalid sample rate"));
    }
    // The input span is read-only, so the stages that change the audio work on this copy.
    std::vector<float> samples(input.begin(), input.end());

    if (s.enable_normalization) {
        const NormalizationConfig config{target_loudness_lufs, max_headroom_db, s.normalization_method};
        auto normalized = normalize(samples, config, static_cast<float>(sample_rate));
        if (!normalized) {
            return std::unexpected(normalized.error());
        }
    } else {
        debug("Skipping normalization (enable_normalization=false)");
    }

    if (s.enable_silence_trimming) {
        auto trimmed = trim_silence(samples, sample_rate, SilenceConfig{s.frame_size, s.silence_threshold_db, min_silence_ms});
        if (!trimmed) {
            return std::unexpected(trimmed.error());
        }
        samples = std::move(trimmed->samples);
        // Ending here means the stages below receive at least one sample; without trimming, the
        // empty-input check above already ensures that.
        if (samples.empty()) {
            return std::unexpected(AnalysisError::processing("Audio is entirely silent after trimming"));
        }
    } else {
        debug("Skipping silence trimming (enable_silence_trimming=false)");
    }
    // samples is not changed after this point, which lets the parallel stages read it without a
    // lock. Onset positions, beat times and duration_seconds all refer to this trimmed audio, not
    // to the caller's input.
    const std::size_t n = samples.size();
    // The stages below that do not depend on each other run side by side
    // on up to this many threads; each writes only its own result, so the
    // analysis is the same whatever the count (only the order of the log
    // lines may change).
    const unsigned workers = std::max(s.worker_threads, 1U);

    std::expected<std::vector<std::size_t>, AnalysisError> energy;
    std::expected<Spectrogram, AnalysisError> stft;
    pcm_core::run_side_by_side(
        workers, [&] { stft = compute_stft(samples, s.frame_size, s.hop_size, workers); },
        [&] { energy = detect_energy_flux_onsets(samples, s.frame_size, s.hop_size, energy_flux_threshold_db); });
    // The errors are looked at only after both tasks have ended and in a fixed order, so when both
    // fail the energy flux error is returned, whichever task finished first.
    if (!energy) {
        return std::unexpected(energy.error());
    }
    const std::vector<std::size_t> energy_onsets = std::move(*energy);
    debug("Detected {} onsets using energy flux", energy_onsets.size());
    // A working copy that the consensus may replace. energy_onsets itself is kept as one of the
    // inputs to the vote and for the onset figure at the end.
    std::vector<std::size_t> onsets = energy_onsets;

    if (!stft) {
        return std::unexpected(stft.error());
    }
    const Spectrogram shared = std::move(*stft);

    // The onset detectors and the legacy estimate on one side, the
    // tempogram (with its escalation) on the other: neither reads the other.
    std::optional<BpmEstimate> legacy;
    // The lambda cannot return from analyze_audio, so it leaves its error here to be returned once
    // both tasks have ended.
    std::optional<AnalysisError> legacy_error;
    // While the two tasks run, only the tempogram task writes to result and tempogram, and only
    // the onset task writes to onsets, legacy and legacy_error. This split replaces locking;
    // writing to result from the onset task would be a data race.
    TrackAnalysis result;
    std::optional<TempogramEstimate> tempogram;
    const auto onsets_and_legacy = [&] {
        if (s.enable_onset_consensus && !shared.empty()) {
            std::vector<std::size_t> spectral;
            std::vector<std::size_t> hfc;
            std::vector<std::size_t> hpss;
            std::expected<std::vector<std::size_t>, AnalysisError> spectral_frames;
            std::expected<std::vector<std::size_t>, AnalysisError> hfc_frames;
            std::optional<std::expected<std::vector<std::size_t>, AnalysisError>> hpss_frames;
            std::optional<AnalysisError> hpss_parts_error;
            // Each index fills its own variables, and the outcomes are examined and logged only
            // after the loop. Index 2 exists only when enable_hpss_onsets is set and fills either
            // hpss_parts_error or hpss_frames; with neither filled, hpss stays empty and no
            // warning is given.
            pcm_core::parallel_for(s.enable_hpss_onsets ? 3 : 2, workers, [&](std::size_t detector) {
                if (detector == 0) {
                    spectral_frames = detect_spectral_flux_onsets(shared, s.onset_threshold_percentile);
                } else if (detector == 1) {
                    hfc_frames = detect_hfc_onsets(shared, sample_rate, s.onset_threshold_percentile);
                } else if (auto parts = separate_hpss(shared, s.onset_hpss_margin); !parts) {
                    hpss_parts_error = std::move(parts.error());
                } else {
                    hpss_frames = detect_hpss_onsets(parts->percussive, s.onset_threshold_percentile);
                }
            });
            if (spectral_frames) {
                // These detectors return frame indices, while energy_onsets already holds sample
                // positions. The conversion puts all lists on one scale before the vote: frame 100
                // at hop 512 becomes sample 51200.
                spectral = frames_to_samples(*spectral_frames, s.hop_size, n);
            } else {
                warn("Spectral flux onset detection failed: {}", to_string(spectral_frames.error()));
            }
            if (hfc_frames) {
                hfc = frames_to_samples(*hfc_frames, s.hop_size, n);
            } else {
                warn("HFC onset detection failed: {}", to_string(hfc_frames.error()));
            }
            if (hpss_parts_error) {
                warn("HPSS onset detection failed: {}", to_string(*hpss_parts_error));
            } else if (hpss_frames && *hpss_frames) {
                hpss = frames_to_samples(**hpss_frames, s.hop_size, n);
            } else if (hpss_frames) {
                warn("HPSS onset detection failed: {}", to_string(hpss_frames->error()));
            }
            debug("Onset detectors: energy_flux(samples)={}, spectral_flux(samples)={}, hfc(samples)={}, "
                  "hpss(samples)={}",
                  energy_onsets.size(), spectral.size(), hfc.size(), hpss.size());
            // A detector that failed takes part with an empty list, so the vote goes ahead with
            // the others.
            auto votes = vote_onsets(
                OnsetConsensus{energy_onsets, std::move(spectral), std::move(hfc), std::move(hpss)},
                s.consensus_weights, s.consensus_tolerance_ms, sample_rate);
            if (!votes) {
                warn("Onset consensus voting failed: {}", to_string(votes.error()));
            } else {
                // Positions backed by at least two methods are preferred. If there are none, every
                // voted position is used, so chosen is empty only when the vote itself returned
                // nothing.
                std::vector<std::size_t> strong = sorted_unique_positions(*votes, 2);
                std::vector<std::size_t> chosen =
                    strong.empty() ? sorted_unique_positions(*votes, 0) : std::move(strong);
                if (!chosen.empty()) {
                    const auto strong_count = std::ranges::count_if(*votes, [](const OnsetCandidate& c) {
                        return c.method_count > 1;
                    });
                    debug("Onset consensus: chosen {} onsets (strong>=2 methods: {}, total_clusters: {})",
                          chosen.size(), strong_count, votes->size());
                    onsets = std::move(chosen);
                } else {
                    debug("Onset consensus produced no candidates; using energy-flux onsets");
                }
            }
        }

        // With fewer than two onsets there is no interval to measure, and legacy simply stays
        // empty. This is not an error, and the tempogram can still supply the tempo.
        if (onsets.size() >= 2) {
            std::optional<LegacyGuardrails> guardrails;
            if (s.use_legacy_guardrails) {
                guardrails = s.legacy_guardrails;
            }
            auto estimate = estimate_bpm(onsets, sample_rate, s.hop_size, guardrails, s.min_bpm, s.max_bpm,
                                         s.bpm_resolution, n);
            if (!estimate) {
                // An error from the legacy estimator ends the whole analysis after both tasks
                // finish, even if the tempogram succeeded.
                legacy_error = std::move(estimate.error());
                return;
            }
            legacy = *estimate;
        }
    };

    // Picks one of three modes. Escalation comes first and uses the form that keeps the novelty;
    // emitting candidates without escalation uses the plain candidate list; otherwise only the
    // summary is computed. With force_legacy_bpm or an empty spectrogram, tempogram stays empty.
    const auto tempogram_estimate = [&] {
        if (s.force_legacy_bpm) {
            debug("Forcing legacy BPM estimation (force_legacy_bpm=true)");
        } else if (shared.empty()) {
            warn("Could not compute STFT for tempogram");
        } else {
            const Analyzer analyzer(s, sample_rate);
            std::expected<TempogramEstimate, AnalysisError> estimate;
            if (s.enable_multi_res_escalation) {
                // escalate expects at least multi_res_candidate_count candidates, and the list
                // never gets a limit below 10: settings of 3 and 5 give 10, settings of 15 and 5
                // give 15.
                const std::size_t limit =
                    std::max({s.multi_res_candidate_count, s.max_tempogram_candidates, std::size_t{10}});
                std::vector<float> novelty;
                estimate = analyzer.candidates_keeping(shared, limit, novelty);
                if (estimate) {
                    EscalationFlags flags;
                    // escalate returns an estimate in every case, because its own failures keep
                    // the current one. An error in estimate can thus only come from the base call
                    // above.
                    estimate = analyzer.escalate(std::move(*estimate), samples, shared, novelty, limit, flags);
                    result.multi_res_triggered = flags.multi_res_triggered;
                    result.multi_res_used = flags.multi_res_used;
                    result.percussive_triggered = flags.percussive_triggered;
                    result.percussive_used = flags.percussive_used;
                }
            } else if (s.emit_tempogram_candidates) {
                estimate = analyzer.candidates(shared, s.max_tempogram_candidates);
                if (estimate) {
                    debug("Tempogram BPM estimate: {:.2} (confidence: {:.3}, method_agreement: {}, "
                          "candidates_emitted={})",
                          F32{estimate->bpm}, F32{estimate->confidence}, estimate->method_agreement,
                          estimate->candidates.size());
                }
            } else {
                estimate = analyzer.plain(shared);
                if (estimate) {
                    debug("Tempogram BPM estimate: {:.2} (confidence: {:.3}, method_agreement: {})", F32{estimate->bpm},
                          F32{estimate->confidence}, estimate->method_agreement);
                }
            }
            if (!estimate) {
                // Only logged, since the legacy estimate may still provide a tempo in the fusion
                // below.
                warn("Tempogram BPM detection failed: {}", to_string(estimate.error()));
            } else {
                tempogram = std::move(*estimate);
                if (s.emit_tempogram_candidates) {
                    result.tempogram_candidates = tempogram->candidates;
                }
            }
        }
    };
    pcm_core::run_side_by_side(workers, onsets_and_legacy, tempogram_estimate);
    if (legacy_error) {
        return std::unexpected(std::move(*legacy_error));
    }

    float bpm = 0.0f;
    float bpm_confidence = 0.0f;
    // The order of precedence is forced legacy, validator fusion, tempogram alone, legacy alone.
    // When the chosen branch has no estimate, bpm keeps its starting 0, which marks failure below.
    if (s.force_legacy_bpm) {
        if (legacy) {
            bpm = legacy->bpm;
            bpm_confidence = legacy->confidence;
        }
    } else if (s.enable_bpm_validator && tempogram) {
        const float q = clamp01(tempogram->confidence);
        const float t = tempogram->bpm;
        const std::uint32_t agree = tempogram->method_agreement;
        // Written as a negation so that NaN is treated like zero or a negative tempo, and the
        // legacy estimate takes over if there is one.
        if (!(t > 0.0f)) {
            if (legacy) {
                bpm = legacy->bpm;
                bpm_confidence = legacy->confidence;
            }
        } else if (!legacy || !(legacy->bpm > 0.0f)) {
            bpm = t;
            bpm_confidence = q;
            debug("BPM fusion (validator): tempogram {:.2} kept; no legacy estimate available; temp_agree={}", F32{t},
                  agree);
        } else {
            const float l = legacy->bpm;
            // The legacy tempo supports the tempogram when it lies within 2 BPM of it or of its
            // half, double, two-thirds or one-and-a-half multiple. For t = 120 these are 60, 240,
            // 80 and 180: a legacy 81.5 agrees, 100 does not.
            bool agrees = std::fabs(l - t) <= 2.0f;
            for (const float k : {0.5f, 2.0f, 2.0f / 3.0f, 1.5f}) {
                agrees = agrees || std::fabs(l - k * t) <= 2.0f;
            }
            // The legacy tempo never replaces a positive tempogram tempo here; it only moves the
            // confidence.
            bpm = t;
            if (agrees) {
                // Agreement adds up to 0.12, scaled by the legacy confidence: q = 0.50 with legacy
                // 0.40 gives 0.548. The clamp keeps the sum at 1 or below.
                bpm_confidence = std::clamp(q + 0.12f * clamp01(legacy->confidence), 0.0f, 1.0f);
                debug("BPM fusion (validator): tempogram {:.2} kept; legacy {:.2} validates (agree\u2248true); conf "
                      "{:.3}->{:.3}; temp_agree={}",
                      F32{t}, F32{l}, F32{q}, F32{bpm_confidence}, agree);
            } else {
                // Disagreement costs a tenth of the confidence, so 0.50 becomes 0.45.
                bpm_confidence = std::clamp(0.9f * q, 0.0f, 1.0f);
                debug("BPM fusion (validator): tempogram {:.2} kept; legacy {:.2} disagrees; conf {:.3}->{:.3}; "
                      "temp_agree={}",
                      F32{t}, F32{l}, F32{q}, F32{bpm_confidence}, agree);
            }
        }
    } else if (tempogram) {
        bpm = tempogram->bpm;
        bpm_confidence = tempogram->confidence;
    } else if (legacy) {
        bpm = legacy->bpm;
        bpm_confidence = legacy->confidence;
    }
    // The exact comparison works because 0 is the starting value that no branch has replaced; an
    // estimator that itself returned 0 counts as failed too. The flag is kept for the warning
    // added near the end.
    const bool bpm_failed = bpm == 0.0f;
    if (bpm_failed) {
        warn("Could not estimate BPM: tempogram and legacy methods both failed");
        bpm = 0.0f;
        bpm_confidence = 0.0f;
    } else {
        debug("Estimated BPM: {:.2} (confidence: {:.3})", F32{bpm}, F32{bpm_confidence});
    }
    result.bpm = bpm;
    result.bpm_confidence = bpm_confidence;

    // The grid needs a positive tempo and at least two onsets; otherwise it stays empty and the
    // key stage receives no beats.
    if (bpm > 0.0f && onsets.size() >= 2) {
        std::vector<float> times;
        times.reserve(onsets.size());
        for (const std::size_t position : onsets) {
            // The grid generator takes seconds, so sample 22050 at 44100 Hz becomes 0.5.
            times.push_back(static_cast<float>(position) / static_cast<float>(sample_rate));
        }
        auto grid = generate_beat_grid(times, sample_rate, bpm, bpm_confidence);
        if (grid) {
            debug("Beat grid generated: {} beats, {} downbeats, stability={:.3}", grid->beats.size(),
                  grid->downbeats.size(), F32{grid->stability});
            result.beat_grid.beats = std::move(grid->beats);
            result.beat_grid.downbeats = std::move(grid->downbeats);
            result.beat_grid.bar_starts = std::move(grid->bar_starts);
            result.grid_stability = grid->stability;
            result.time_signature = grid->time_signature;
            result.time_signature_confidence = grid->time_signature_confidence;
        } else {
            warn("Beat tracking failed: {}, using empty grid", to_string(grid.error()));
        }
    } else {
        debug("Skipping beat tracking: BPM={:.2}, onsets={}", F32{bpm}, energy_onsets.size());
    }

    if (s.detect_key) {
        // Runs after the grid because it takes the beats, which may be empty. Unlike a failed beat
        // grid, a failed key stage ends the analysis. With detect_key off, the key fields keep
        // their defaults, and the key checks below still run on them.
        auto key = run_key_stage(samples, sample_rate, shared, result.beat_grid.beats, s);
        if (!key) {
            return std::unexpected(key.error());
        }
        result.key = key->key;
        result.key_confidence = key->confidence;
        result.key_clarity = key->clarity;
    }

    // steady_clock does not jump when the system time is adjusted. The measured time ends here,
    // before the warnings and confidence scores are put together.
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    result.processing_time_ms = static_cast<float>(elapsed.count());

    if (bpm_failed) {
        result.warnings.emplace_back("BPM detection failed: insufficient onsets or estimation error");
    }
    // The limits in these checks are strict, so a stability of exactly 0.5 gives no warning. The
    // checks are independent, and one track can collect several warnings.
    if (result.grid_stability < 0.5f) {
        result.warnings.push_back(fmt::format("Low beat grid stability: {:.2} (may indicate tempo variation)",
                                              F32{result.grid_stability}));
    }
    if (result.key_confidence < 0.3f) {
        result.warnings.push_back(fmt::format(
            "Low key detection confidence: {:.2} (may indicate ambiguous or atonal music)", F32{result.key_confidence}));
    }
    if (result.key_clarity < 0.2f) {
        result.warnings.push_back(fmt::format("Low key clarity: {:.2} (track may be atonal or have weak tonality)",
                                              F32{result.key_clarity}));
        // The flag depends on clarity alone; low key confidence adds a warning but no flag.
        result.flags.push_back(AnalysisFlag::WeakTonality);
    }

    result.algorithm_version = "0.1.0-alpha";
    result.methods_used = {"energy_flux", "chroma_extraction", "key_detection"};
    result.duration_seconds = static_cast<float>(n) / static_cast<float>(sample_rate);
    result.sample_rate = sample_rate;
    // A marker for whether energy flux found anything, 1 or 0, and not a count. It looks at
    // energy_onsets, so the consensus does not affect it.
    result.energy_flux_onsets_found = energy_onsets.empty() ? 0.0f : 1.0f;

    // Called last because it reads the filled result. The scores are only logged here and not
    // stored in the returned analysis.
    const ConfidenceScores scores = confidence_scores(result);
    debug("Analysis complete: BPM={:.2} (conf={:.3}), Key={} (conf={:.3}), Overall confidence={:.3}", F32{result.bpm},
          F32{scores.bpm_confidence}, display_text(result.key), F32{scores.key_confidence},
          F32{scores.overall_confidence});
    return result;
}

}  // namespace quorbel
