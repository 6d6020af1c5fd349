/*
 * Estimates a tempo by scoring BPM hypotheses against the FFT and autocorrelation tempograms of
 * one or more novelty curves. The full band, optional bin bands and an optional mel curve each
 * become a Variant, and scored_estimate turns their peaks into hypotheses, ranks them and picks
 * one. Well-formed input is processed in overlapping slices, either viewed from a held spectrogram
 * or computed from samples on demand; other input takes the whole-spectrogram path. The full-band
 * variant has to come first and carry the name "full", because scoring relies on both.
 */
#include "quorbel_dsp/features/period/tempogram.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "features/chroma/stft_frames.hpp"
#include "features/period/novelty_parts.hpp"
#include "features/period/peak_runner_up.hpp"
#include "features/period/tempo_reuse.hpp"
#include "lib/frame_checks.hpp"
#include "lib/numeric.hpp"
#include "quorbel_dsp/features/chroma/stft.hpp"
#include "quorbel_dsp/features/period/novelty.hpp"
#include "quorbel_dsp/features/period/tempogram_autocorr.hpp"
#include "quorbel_dsp/features/period/tempogram_fft.hpp"
#include "quorbel_dsp/features/period/tempogram_peak.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kTempogramTarget = "quorbel_dsp::features::period::tempogram";
// Hypotheses closer than this are one; FFT support is looked up within it.
constexpr float kBpmTolerance = 0.75f;
// Limits how many leading peaks of each list become seeds. Every seed proposes up to 7 tempos, so
// the two lists of one variant add at most 112 values before thinning.
constexpr std::size_t kSeedPeaks = 8;

using detail::F32;
using detail::log;

// The two peak lists of one novelty curve, with the divisors that bring their strengths to a
// common 0..1 scale. The name is more than a log label: "full" decides which variant may score
// alone and which one is left out of the agreement bonus.
struct Variant {
    std::vector<TempogramPeak> fft_peaks;
    std::vector<TempogramPeak> autocorr_peaks;
    std::string name;
    float weight;
    float fft_scale;
    float autocorr_scale;
};

// A hypothesis with its final score and the two supports behind it. The supports stay within 0..1,
// while the score can exceed 1 through the agreement bonus. The octave fold compares the supports,
// not the scores.
struct Scored {
    float bpm;
    float score;
    float fft_norm;
    float autocorr_norm;
};

// The values the estimate reads from the options, or their fixed values
// without options.
struct Tuning {
    std::size_t flux_max_filter_bins = 4;
    float spectral_flux_weight = 0.5f;
    float energy_flux_weight = 0.3f;
    float hfc_weight = 0.2f;
    std::size_t local_mean = 16;
    std::size_t smoothing = 5;
    float full_weight = 1.0f;
    float support_threshold = 0.25f;
    float support_bonus = 0.0f;
};

// Only the threshold and the bonus are limited here: a threshold of 1.4 becomes 1 and a negative
// bonus becomes 0. std::fmax also turns a NaN bonus into 0. The other options are taken as given.
Tuning tuning_of(const std::optional<TempogramOptions>& options) {
    Tuning t;
    if (options) {
        t.flux_max_filter_bins = options->flux_max_filter_bins;
        t.spectral_flux_weight = options->spectral_flux_weight;
        t.energy_flux_weight = options->energy_flux_weight;
        t.hfc_weight = options->hfc_weight;
        t.local_mean = options->novelty_local_mean_window;
        t.smoothing = options->novelty_smoothing_window;
        t.full_weight = options->full_weight;
        t.support_threshold = detail::clamp_to(options->support_threshold, 0.0f, 1.0f);
        t.support_bonus = std::fmax(options->support_bonus, 0.0f);
    }
    return t;
}

// Divisor for the strengths of one list. Taking the first peak's strength maps that peak to 1, and
// the floor of 1e-12 prevents a division by zero. An empty list can use any positive divisor,
// since support_of gives 0 for it.
float scale_of(const std::vector<TempogramPeak>& peaks) {
    return peaks.empty() ? 1.0f : std::fmax(peaks.front().strength, 1e-12f);
}

// 0 for no peaks, 0.5 for one, else the first peak's lead over the second
// relative to the first.
float primary_confidence(const std::vector<TempogramPeak>& peaks) {
    if (peaks.empty()) {
        return 0.0f;
    }
    if (peaks.size() == 1) {
        return 0.5f;
    }
    const float p0 = peaks[0].strength;
    const float p1 = peaks[1].strength;
    // Strengths of 0.8 and 0.6 give 0.25. A first peak at or below the floor gives 0, so
    // noise-sized strengths cannot produce a large ratio.
    return p0 > detail::kFloor ? std::fmin(std::fmax(p0 - p1, 0.0f) / p0, 1.0f) : 0.0f;
}

// Strength of the peak nearest to `bpm` within `tolerance` (inclusive; the
// first one wins ties), 0 when none.
float support_of(const std::vector<TempogramPeak>& peaks, float bpm, float tolerance) {
    float best_distance = 0.0f;
    float strength = 0.0f;
    bool found = false;
    for (const TempogramPeak& peak : peaks) {
        const float distance = std::fabs(peak.bpm - bpm);
        // The nearest peak counts, not the strongest: with peaks at 119.5 (strength 0.3) and 120.5
        // (strength 0.9), a query for 119.9 with tolerance 0.75 gives 0.3.
        if (distance <= tolerance && (!found || distance < best_distance)) {
            best_distance = distance;
            strength = peak.strength;
            found = true;
        }
    }
    return strength;
}

// Runs both tempograms over the same curve and BPM range. The FFT one goes first, so its error is
// the one reported when both would fail.
std::expected<Variant, AnalysisError> variant_of(std::span<const float> novelty, std::string name, float weight,
                                                 std::uint32_t sample_rate, std::uint32_t hop_size, float min_bpm,
                                                 float max_bpm, float bpm_resolution) {
    auto fft = fft_tempogram(novelty, sample_rate, hop_size, min_bpm, max_bpm);
    if (!fft) {
        return std::unexpected(std::move(fft.error()));
    }
    auto autocorr = autocorrelation_tempogram(novelty, sample_rate, hop_size, min_bpm, max_bpm, bpm_resolution);
    if (!autocorr) {
        return std::unexpected(std::move(autocorr.error()));
    }
    Variant v{std::move(*fft), std::move(*autocorr), std::move(name), weight, 0.0f, 0.0f};
    // The scales are read from the lists inside the variant, because the local results have been
    // moved from by now.
    v.fft_scale = scale_of(v.fft_peaks);
    v.autocorr_scale = scale_of(v.autocorr_peaks);
    return v;
}

// Spectral-flux, energy-flux and HFC novelty of one bin range (the whole
// spectrogram when `band` is empty), combined and conditioned.
std::expected<std::vector<float>, AnalysisError> combined_of(SpectrogramView frames, std::uint32_t sample_rate,
                                                             const Tuning& t,
                                                             std::optional<std::pair<std::size_t, std::size_t>> band) {
    // Each curve is computed only once the one before it has succeeded, so the order spectral
    // flux, energy, HFC decides which error the caller sees.
    auto spectral = band ? band_spectral_flux_novelty(frames, t.flux_max_filter_bins, band->first, band->second)
                         : spectral_flux_novelty(frames, t.flux_max_filter_bins);
    if (!spectral) {
        return std::unexpected(std::move(spectral.error()));
    }
    auto energy = band ? band_energy_novelty(frames, band->first, band->second) : energy_flux_novelty(frames);
    if (!energy) {
        return std::unexpected(std::move(energy.error()));
    }
    auto hfc = band ? band_hfc_novelty(frames, band->first, band->second) : hfc_novelty(frames, sample_rate);
    if (!hfc) {
        return std::unexpected(std::move(hfc.error()));
    }
    return combined_novelty(*spectral, *energy, *hfc, t.spectral_flux_weight, t.energy_flux_weight, t.hfc_weight,
                            t.local_mean, t.smoothing);
}

bool finite_positive(float x) { return std::isfinite(x) && x > 0.0f; }

// Nearest bin of a frequency, saturating; nothing when the frequency or the
// bin width is not a finite positive number.
std::optional<std::size_t> bin_of(float hz, float bin_width) {
    if (!finite_positive(hz) || !finite_positive(bin_width)) {
        return std::nullopt;
    }
    // With a bin width of 21.53 Hz, 200 Hz lies at 9.29 and gives bin 9.
    return detail::saturating_count(detail::round_half_away(hz / bin_width));
}

// The upper bound is applied last and so wins when `lo` exceeds `hi`. That happens for a
// single-bin spectrum, where bands_of passes 1 and 0 and gets 0; std::clamp has undefined
// behaviour for such bounds.
std::size_t clamp_count(std::size_t x, std::size_t lo, std::size_t hi) {
    if (x < lo) {
        x = lo;
    }
    if (x > hi) {
        x = hi;
    }
    return x;
}

// A half-open bin range [lo, hi) and the weight of its vote. `name` points to a string literal, so
// copies of the pointer stay valid.
struct Band {
    const char* name;
    std::size_t lo;
    std::size_t hi;
    float weight;
};

// Splits the bins into three adjoining ranges, starting at bin 1 so that the DC bin stays out. For
// 1025 bins at 44100 Hz, limits of 200 and 2000 Hz and no upper limit give [1, 9), [9, 93) and
// [93, 1025). A range can come out empty or one bin wide; callers skip those.
std::vector<Band> bands_of(std::size_t bins, std::uint32_t sample_rate, const TempogramOptions& o) {
    const std::size_t twice = bins >= 1 ? 2 * (bins - 1) : 0;
    // Recovers the FFT length from the bin count, for instance 2048 from 1025 bins. The minimum of
    // 2 keeps the bin width finite for zero or one bin.
    const std::size_t fft_size = twice < 3 ? 2 : twice;
    const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(fft_size);
    const std::size_t last = bins >= 1 ? bins - 1 : 0;
    // An unusable low limit falls back to bin 1, which leaves the low band empty. An unusable mid
    // limit falls back to 0 and is then raised to one bin above the low band, so the mid band is
    // too narrow to be used.
    const std::size_t low_end = clamp_count(bin_of(o.low_band_max_hz, bin_width).value_or(1), 1, last);
    std::size_t mid_end = clamp_count(bin_of(o.mid_band_max_hz, bin_width).value_or(0), 0, last);
    mid_end = std::max(mid_end, low_end + 1);
    std::size_t high_end = bins;
    // A zero, negative or NaN limit means none, and the high band runs to the last bin. A limit
    // below the mid band's end is raised to one bin above it, as far as there are bins.
    if (o.high_band_max_hz > 0.0f) {
        const std::size_t high_bin = clamp_count(bin_of(o.high_band_max_hz, bin_width).value_or(0), 0, last);
        high_end = std::min(bins, std::max(high_bin, mid_end + 1));
    }
    return {{"low", 1, low_end, o.low_weight},
            {"mid", low_end, mid_end, o.mid_weight},
            {"high", mid_end, high_end, o.high_weight}};
}

std::string joined_names(const std::vector<const Variant*>& variants) {
    std::string out;
    for (const Variant* v : variants) {
        if (!out.empty()) {
            out += "+";
        }
        out += v->name;
    }
    return out;
}

// The estimate from the tempograms of the novelty variants, the full band's
// first.
std::expected<TempogramEstimate, AnalysisError> scored_estimate(std::vector<Variant> variants, const Tuning& t,
                                                                const std::optional<TempogramOptions>& options,
                                                                float min_bpm, float max_bpm, float bpm_resolution) {
    // The vector must not be empty, and it must stay unchanged from here on, since this reference
    // and the pointers collected below refer to its elements. The full band's first peaks later
    // decide the method agreement.
    const Variant& primary = variants.front();
    const float primary_fft_bpm = primary.fft_peaks.empty() ? 0.0f : primary.fft_peaks.front().bpm;
    const float primary_fft_confidence = primary_confidence(primary.fft_peaks);
    const float primary_autocorr_bpm = primary.autocorr_peaks.empty() ? 0.0f : primary.autocorr_peaks.front().bpm;
    const float primary_autocorr_confidence = primary_confidence(primary.autocorr_peaks);

    // Without options, or with score_full_band_only set, only the full band votes on the score.
    // The other variants still supply seeds and can still count towards the agreement bonus.
    std::vector<const Variant*> scoring;
    for (const Variant& v : variants) {
        if ((options && !options->score_full_band_only) || v.name == "full") {
            scoring.push_back(&v);
        }
    }
    float total_weight = 0.0f;
    for (const Variant* v : scoring) {
        total_weight += std::fmax(v->weight, 0.0f);
    }
    // Keeps the divisions below defined when no scoring variant has a positive weight. Their sums
    // are then 0, and so is every score.
    total_weight = std::fmax(total_weight, 1e-6f);
    // Looks at all variants, not just the scoring ones, because a band with peaks can supply
    // hypotheses even when the full band has none.
    if (std::all_of(variants.begin(), variants.end(),
                    [](const Variant& v) { return v.fft_peaks.empty() && v.autocorr_peaks.empty(); })) {
        return std::unexpected(AnalysisError::processing("Both FFT and autocorrelation tempograms are empty"));
    }

    // Seeds and their metrical relatives, thinned to one per 0.75 BPM.
    std::vector<float> seeds;
    for (const Variant& v : variants) {
        for (std::size_t i = 0; i < std::min(kSeedPeaks, v.fft_peaks.size()); ++i) {
            seeds.push_back(v.fft_peaks[i].bpm);
        }
        for (std::size_t i = 0; i < std::min(kSeedPeaks, v.autocorr_peaks.size()); ++i) {
            seeds.push_back(v.autocorr_peaks[i].bpm);
        }
    }
    if (primary_fft_bpm > 0.0f) {
        seeds.push_back(primary_fft_bpm);
    }
    if (primary_autocorr_bpm > 0.0f) {
        seeds.push_back(primary_autocorr_bpm);
    }
    std::vector<float> values;
    for (const float x : seeds) {
        // A tempogram often peaks at a multiple or fraction of the beat, so each seed also
        // proposes its relatives. A seed of 80 proposes 80, 40, 160, 26.7, 240, 53.3 and 120; a
        // range of 60 to 180 keeps 80, 160 and 120.
        for (const float h : {x, 0.5f * x, 2.0f * x, x / 3.0f, 3.0f * x, 2.0f * x / 3.0f, 1.5f * x}) {
            // This also keeps NaN away from the sort below, whose ordering it would break.
            if (std::isfinite(h) && h >= min_bpm && h <= max_bpm) {
                values.push_back(h);
            }
        }
    }
    std::sort(values.begin(), values.end());
    std::vector<float> hypotheses;
    for (const float h : values) {
        // The distance is taken from the last value kept, not from the neighbour just dropped, so
        // a dense run is thinned instead of vanishing: 120.0, 120.5 and 121.0 leave 120.0 and
        // 121.0. Later steps rely on the resulting gaps of at least 0.75 BPM.
        if (hypotheses.empty() || h - hypotheses.back() >= kBpmTolerance) {
            hypotheses.push_back(h);
        }
    }

    // The autocorrelation window widens with a coarse resolution: 1 BPM gives a window of 1, while
    // 0.1 BPM leaves it at 0.5.
    const float autocorr_tolerance = std::fmax(bpm_resolution, 0.5f);
    const bool bonus_applies =
        options && (options->enable_band_variants || options->enable_mel_variant) && t.support_bonus > 0.0f;
    std::vector<Scored> scored;
    for (const float h : hypotheses) {
        float sum_fft = 0.0f;
        float sum_autocorr = 0.0f;
        for (const Variant* v : scoring) {
            // Written as a negation so that a NaN weight is skipped like a zero or negative one.
            // The total weight counts such variants as 0 too, so sum and divisor cover the same
            // variants.
            if (!(v->weight > 0.0f)) {
                continue;
            }
            // Each support is taken relative to the first peak of its own list, which makes FFT
            // and autocorrelation strengths comparable although their raw sizes differ. The clamp
            // bounds the share when a later peak is the stronger one.
            const float fft_ratio =
                detail::clamp_to(support_of(v->fft_peaks, h, kBpmTolerance) / v->fft_scale, 0.0f, 1.0f);
            const float autocorr_ratio =
                detail::clamp_to(support_of(v->autocorr_peaks, h, autocorr_tolerance) / v->autocorr_scale, 0.0f, 1.0f);
            sum_fft += fft_ratio * v->weight;
            sum_autocorr += autocorr_ratio * v->weight;
        }
        const float fft_norm = detail::clamp_to(sum_fft / total_weight, 0.0f, 1.0f);
        const float autocorr_norm = detail::clamp_to(sum_autocorr / total_weight, 0.0f, 1.0f);
        // With the full band alone, a tempo on its first FFT peak (1.0) and an autocorrelation
        // share of 0.6 scores 0.45 + 0.33 = 0.78. The two factors add up to 1, so the score stays
        // within 0..1 before the bonus.
        float score = 0.45f * fft_norm + 0.55f * autocorr_norm;
        if (bonus_applies) {
            // Counts the variants other than the full band that support the tempo in at least one
            // tempogram, whatever their weight. A single one earns nothing; three with a bonus of
            // 0.1 multiply the score by 1.2.
            std::size_t agreeing = 0;
            for (const Variant& v : variants) {
                if (v.name == "full") {
                    continue;
                }
                const float fft_ratio =
                    detail::clamp_to(support_of(v.fft_peaks, h, kBpmTolerance) / v.fft_scale, 0.0f, 1.0f);
                const float autocorr_ratio = detail::clamp_to(
                    support_of(v.autocorr_peaks, h, autocorr_tolerance) / v.autocorr_scale, 0.0f, 1.0f);
                if (std::fmax(fft_ratio, autocorr_ratio) >= t.support_threshold) {
                    ++agreeing;
                }
            }
            if (agreeing > 1) {
                score *= 1.0f + static_cast<float>(agreeing - 1) * t.support_bonus;
            }
        }
        // Tempo prior against the extremes.
        if (h > 180.0f) {
            score *= 0.8f;
        } else if (h < 60.0f) {
            score *= 0.9f;
        }
        scored.push_back({h, score, fft_norm, autocorr_norm});
    }
    // Everything after this relies on the best score standing first: the fold, the logged ranking
    // and the candidate list that callers may shorten.
    detail::stable_sort_best_first(scored, [](const Scored& s) { return s.score; });
    // This happens when none of the seeds' relatives lies within [min_bpm, max_bpm].
    if (scored.empty()) {
        return std::unexpected(AnalysisError::processing("No BPM candidates could be scored"));
    }

    // Prefer the half tempo of a very fast winner unless the fast tempo
    // dominates both tempograms by more than a factor of 2.
    const Scored& best = scored.front();
    // Points into `scored`, which must therefore not be reordered or grown from here on.
    const Scored* chosen = &best;
    const float half = 0.5f * best.bpm;
    if (best.bpm > 180.0f && half >= min_bpm && half <= max_bpm) {
        // The entries are ordered by score, so the first match is the best-scoring one near the
        // half tempo, not the nearest. For a winner of 184, entries at 91.6 and 92.4 both qualify
        // and the better score wins.
        const auto it = std::find_if(scored.begin(), scored.end(),
                                     [&](const Scored& s) { return std::fabs(s.bpm - half) < kBpmTolerance; });
        if (it != scored.end()) {
            // The small offsets keep the ratios finite when the half tempo has no support. Both
            // ratios must exceed 2 to keep the fast tempo: 0.9 against 0.4 in the FFT (2.25) but
            // 0.8 against 0.5 in the autocorrelation (1.6) still folds.
            const float fft_ratio = (best.fft_norm + 1e-6f) / (it->fft_norm + 1e-6f);
            const float autocorr_ratio = (best.autocorr_norm + 1e-6f) / (it->autocorr_norm + 1e-6f);
            if (!(fft_ratio > 2.0f && autocorr_ratio > 2.0f)) {
                chosen = &*it;
                log(LogLevel::Debug, kTempogramTarget,
                    "Tempo-octave fold applied: {:.2} -> {:.2} (scores: high={:.3}, half={:.3}, ratios: "
                    "autocorr={:.2}, fft={:.2})",
                    F32{best.bpm}, F32{it->bpm}, F32{best.score}, F32{it->score}, F32{autocorr_ratio}, F32{fft_ratio});
            }
        }
    }

    // The runner-up is the best score outside the chosen entry's peak; after
    // a fold that is the fast winner, so the confidence is 0.
    const float s = chosen->score;
    std::vector<detail::TempoHypothesis> ranked;
    ranked.reserve(scored.size());
    for (const Scored& entry : scored) {
        ranked.push_back({entry.bpm, entry.score});
    }
    // The chosen entry is itself in `ranked` at distance 0, so the lookup always finds it and
    // leaves its peak out.
    const float r = detail::runner_up_outside_peak(ranked, chosen->bpm, kBpmTolerance);
    // A score of 0.8 with a rival of 0.6 gives 0.25, and a score without a rival gives 1. A rival
    // above the chosen score is cut to 0 by the inner maximum.
    const float confidence = s > 1e-12f ? detail::clamp_to(std::fmax(s - r, 0.0f) / s, 0.0f, 1.0f) : 0.0f;
    // Ranges from 0 to 2: how many of the full band's two first peaks lie less than 2 BPM from the
    // result. After a fold from 184 to 92, first peaks that both sit at 184 count as 0.
    std::uint32_t agreement = 0;
    if (primary_fft_bpm > 0.0f && std::fabs(primary_fft_bpm - chosen->bpm) < 2.0f) {
        ++agreement;
    }
    if (primary_autocorr_bpm > 0.0f && std::fabs(primary_autocorr_bpm - chosen->bpm) < 2.0f) {
        ++agreement;
    }

    if (log_enabled(LogLevel::Debug)) {
        std::vector<const Variant*> all;
        for (const Variant& v : variants) {
            all.push_back(&v);
        }
        log(LogLevel::Debug, kTempogramTarget,
            "Tempogram metrical selection: chosen {:.2} BPM (score={:.3}, conf={:.3}, fft_norm={:.3}, "
            "autocorr_norm={:.3}), primary FFT={:.2} (conf={:.3}), primary Autocorr={:.2} (conf={:.3}), variants={}",
            F32{chosen->bpm}, F32{chosen->score}, F32{confidence}, F32{chosen->fft_norm}, F32{chosen->autocorr_norm},
            F32{primary_fft_bpm}, F32{primary_fft_confidence}, F32{primary_autocorr_bpm},
            F32{primary_autocorr_confidence},
            fmt::format("seed=[{}], score=[{}]", joined_names(all), joined_names(scoring)));
        if (scored.size() >= 2) {
            log(LogLevel::Debug, kTempogramTarget, "Runner-up {:.2} BPM (score={:.3}, fft_norm={:.3}, autocorr_norm={:.3})",
                F32{scored[1].bpm}, F32{scored[1].score}, F32{scored[1].fft_norm}, F32{scored[1].autocorr_norm});
        }
        for (std::size_t i = 0; i < std::min<std::size_t>(5, scored.size()); ++i) {
            log(LogLevel::Debug, kTempogramTarget, "Top {}: {:.2} BPM (score={:.3}, fft_norm={:.3}, autocorr_norm={:.3})", i + 1,
                F32{scored[i].bpm}, F32{scored[i].score}, F32{scored[i].fft_norm}, F32{scored[i].autocorr_norm});
        }
    }

    TempogramEstimate estimate;
    estimate.bpm = chosen->bpm;
    estimate.confidence = confidence;
    estimate.method_agreement = agreement;
    estimate.candidates.reserve(scored.size());
    // Copies the whole ranking in score order. Because the hypotheses lie at least 0.75 BPM apart,
    // the strict comparison marks the chosen entry alone; after a fold that entry is not the
    // first.
    for (const Scored& entry : scored) {
        estimate.candidates.push_back({entry.bpm, entry.score, entry.fft_norm, entry.autocorr_norm,
                                       std::fabs(entry.bpm - chosen->bpm) < kBpmTolerance});
    }
    return estimate;
}

// Defined below, with the slice-by-slice curve parts it needs.
template <class SliceOf>
std::expected<TempogramEstimate, AnalysisError> estimate_from_slices(
    std::size_t count, std::size_t bins, SliceOf&& slice_of, std::uint32_t sample_rate, std::uint32_t hop_size,
    const std::optional<TempogramOptions>& options, float min_bpm, float max_bpm, float bpm_resolution,
    std::vector<float>* full_novelty);

}  // namespace

std::expected<TempogramEstimate, AnalysisError> estimate_tempogram_bpm(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size,
    const std::optional<TempogramOptions>& options, float min_bpm, float max_bpm, float bpm_resolution) {
    std::vector<float> unused;
    return detail::estimate_tempogram_bpm_keeping_novelty(frames, sample_rate, hop_size, options, min_bpm, max_bpm,
                                                          bpm_resolution, unused);
}

std::expected<TempogramEstimate, AnalysisError> detail::estimate_tempogram_bpm_keeping_novelty(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size,
    const std::optional<TempogramOptions>& options, float min_bpm, float max_bpm, float bpm_resolution,
    std::vector<float>& full_novelty) {
    // The order of these tests matters, as front() may be read only once the size has ruled out an
    // empty spectrogram. They establish what estimate_from_slices requires: two frames, two bins
    // and a positive rate.
    if (frames.size() >= 2 && sample_rate != 0 && frames.front().size() >= 2 && check_frames(frames)) {
        // The slices are plain views of the caller's frames, so nothing is copied and they outlive
        // each call.
        const auto slice_of = [&](std::size_t start, std::size_t end) { return frames.subspan(start, end - start); };
        return estimate_from_slices(frames.size(), frames.front().size(), slice_of, sample_rate, hop_size, options,
                                    min_bpm, max_bpm, bpm_resolution, &full_novelty);
    }
    // Logged after the branch above because estimate_from_slices writes the same line itself;
    // logging earlier would print it twice.
    log(LogLevel::Debug, kTempogramTarget,
        "Estimating BPM using tempogram: {} frames, sample_rate={}, hop_size={}, BPM range=[{:.1}, {:.1}]",
        frames.size(), sample_rate, hop_size, F32{min_bpm}, F32{max_bpm});
    if (frames.empty() || frames.front().empty()) {
        return std::unexpected(AnalysisError::invalid_input("Empty magnitude frames"));
    }
    const Tuning t = tuning_of(options);

    auto full = combined_of(frames, sample_rate, t, std::nullopt);
    if (!full) {
        return std::unexpected(std::move(full.error()));
    }
    if (full->empty()) {
        return std::unexpected(AnalysisError::processing("Novelty curve is empty after extraction"));
    }
    // Stored before the tempograms run, so the caller has the curve even when one of them fails.
    full_novelty = *full;

    std::vector<Variant> variants;
    auto primary = variant_of(*full, "full", t.full_weight, sample_rate, hop_size, min_bpm, max_bpm, bpm_resolution);
    if (!primary) {
        return std::unexpected(std::move(primary.error()));
    }
    variants.push_back(std::move(*primary));

    if (options && options->enable_band_variants) {
        for (const Band& band : bands_of(frames.front().size(), sample_rate, *options)) {
            // A band needs at least two bins: [5, 6) is skipped and [5, 7) is used. A band without
            // a usable weight is dropped here altogether, so it gives neither seeds nor agreement.
            if (band.hi <= band.lo + 1 || !finite_positive(band.weight)) {
                continue;
            }
            auto curve = combined_of(frames, sample_rate, t, std::pair{band.lo, band.hi});
            if (!curve) {
                return std::unexpected(std::move(curve.error()));
            }
            // An empty curve merely drops an optional variant, whereas for the full band it is an
            // error. A failed computation ends the estimate in both cases.
            if (curve->empty()) {
                continue;
            }
            auto v =
                variant_of(*curve, band.name, band.weight, sample_rate, hop_size, min_bpm, max_bpm, bpm_resolution);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            variants.push_back(std::move(*v));
        }
    }
    // The mel weight is not tested here. With a weight of 0 the variant is left out of the
    // weighted sums but still supplies seeds and can count towards the bonus.
    if (options && options->enable_mel_variant) {
        auto curve = mel_flux_novelty(frames, sample_rate, options->mel_band_count, options->mel_max_filter_bins,
                                      options->mel_min_hz, options->mel_max_hz);
        if (!curve) {
            return std::unexpected(std::move(curve.error()));
        }
        if (!curve->empty()) {
            auto v =
                variant_of(*curve, "mel", options->mel_weight, sample_rate, hop_size, min_bpm, max_bpm, bpm_resolution);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            variants.push_back(std::move(*v));
        }
    }

    return scored_estimate(std::move(variants), t, options, min_bpm, max_bpm, bpm_resolution);
}

namespace {

// Frames per slice of a spectrogram computed slice by slice.
constexpr std::size_t kSliceFrames = 1024;

// The un-normalised parts of the curves of one bin range.
struct CurveParts {
    // One value per pair of consecutive frames, while the other two hold one per frame: 3000
    // frames end up as 2999, 3000 and 3000 values. Scaling waits until the last slice, since the
    // maximum is not known before.
    std::vector<float> flux;
    std::vector<float> energy;
    std::vector<float> hfc;
};

// Collects the curve parts of one band across the slices, together with what its Variant needs
// afterwards.
struct BandParts {
    const char* name;
    float weight;
    std::size_t lo;  // clamped to the bin count
    std::size_t hi;
    CurveParts parts;
};

// Appends the parts of one slice of frames (at least two) and of the same
// frames compressed; the energies of the slice's first frame are left out
// when `skip_first` (the previous slice's last frame).
void append_parts(SpectrogramView slice, SpectrogramView compressed, std::size_t lo, std::size_t hi, std::size_t r,
                  bool skip_first, CurveParts& out) {
    // The flux needs both frames of each pair, so it takes the whole slice including the shared
    // frame. Slices [0, 1024) and [1023, 2047) give 1023 + 1023 flux values and 1024 + 1023
    // energies, just what 2047 frames give in one piece.
    const std::vector<float> flux = detail::flux_of_compressed(compressed, lo, hi, r);
    out.flux.insert(out.flux.end(), flux.begin(), flux.end());
    const SpectrogramView own = skip_first ? slice.subspan(1) : slice;
    // The energies come from the uncompressed frames, unlike the flux. The last argument selects
    // the plain sum here and the sum weighted by bin index for the HFC part below.
    const std::vector<float> energy = detail::frame_energies(own, lo, hi, false);
    out.energy.insert(out.energy.end(), energy.begin(), energy.end());
    const std::vector<float> hfc = detail::frame_energies(own, lo, hi, true);
    out.hfc.insert(out.hfc.end(), hfc.begin(), hfc.end());
}

// Takes the curve by value so that callers can move in a curve they no longer need.
std::vector<float> normalised(std::vector<float> curve) {
    detail::normalise_curve(curve);
    return curve;
}

// estimate_tempogram_bpm of a spectrogram of `count` frames (at least two)
// of `bins` bins (at least two) at a positive rate, taken in slices:
// `slice_of(start, end)` gives the frames [start, end), which stay valid
// until the next call; consecutive slices share their boundary frame. The
// curves are those of the novelty functions over the whole spectrogram,
// each frame compressed once for all of its flux curves.
template <class SliceOf>
std::expected<TempogramEstimate, AnalysisError> estimate_from_slices(
    std::size_t count, std::size_t bins, SliceOf&& slice_of, std::uint32_t sample_rate, std::uint32_t hop_size,
    const std::optional<TempogramOptions>& options, float min_bpm, float max_bpm, float bpm_resolution,
    std::vector<float>* full_novelty) {
    log(LogLevel::Debug, kTempogramTarget,
        "Estimating BPM using tempogram: {} frames, sample_rate={}, hop_size={}, BPM range=[{:.1}, {:.1}]", count,
        sample_rate, hop_size, F32{min_bpm}, F32{max_bpm});
    const Tuning t = tuning_of(options);
    // A configured size of 0 becomes 1, the smallest filter the flux functions accept.
    const std::size_t r_full = std::max<std::size_t>(t.flux_max_filter_bins, 1);

    std::vector<BandParts> bands;
    if (options && options->enable_band_variants) {
        for (const Band& band : bands_of(bins, sample_rate, *options)) {
            if (band.hi <= band.lo + 1 || !finite_positive(band.weight)) {
                continue;
            }
            bands.push_back({band.name, band.weight, std::min(bins, band.lo), std::min(bins, band.hi), {}});
        }
    }
    // The outer optional tells whether the mel variant was requested, the inner result whether its
    // bands could be built. A failure is held back until the full band and the other bands are
    // done, so errors come in the same order as on the whole-spectrogram path.
    std::optional<std::expected<detail::MelBands, AnalysisError>> mel;
    std::size_t r_mel = 1;
    if (options && options->enable_mel_variant) {
        mel = detail::mel_bands_of(bins, sample_rate, options->mel_band_count, options->mel_min_hz,
                                   options->mel_max_hz);
        r_mel = std::max<std::size_t>(options->mel_max_filter_bins, 1);
    }

    CurveParts full;
    std::vector<float> mel_flux;
    const std::size_t slice_frames = std::min(count, kSliceFrames);
    // Holds the compressed frames of one slice and is reused for the next, so its size does not
    // grow with the track.
    Spectrogram compressed(slice_frames);
    // Each slice starts on the last frame of the one before, so no flux pair is lost at the seam:
    // 3000 frames give [0, 1024), [1023, 2047) and [2046, 3000). At least two frames per slice are
    // needed for `start` to advance.
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(count, start + slice_frames);
        const bool first = start == 0;
        const SpectrogramView slice = slice_of(start, end);
        if (!first) {
            // A slice that is followed by another is always full, so its last compressed frame
            // sits in the final slot. Swapping it to the front makes it the first frame of this
            // slice without compressing it again.
            std::swap(compressed.front(), compressed[slice_frames - 1]);
        }
        for (std::size_t f = first ? 0 : 1; f < slice.size(); ++f) {
            detail::compress_frame(slice[f], compressed[f]);
        }
        // Limits the view to this slice's frames; after a short last slice the remaining slots
        // still hold frames of the previous one.
        const SpectrogramView packed = SpectrogramView(compressed).first(slice.size());
        append_parts(slice, packed, 0, bins, r_full, !first, full);
        for (BandParts& band : bands) {
            if (band.lo + 1 < band.hi) {
                append_parts(slice, packed, band.lo, band.hi, r_full, !first, band.parts);
            }
        }
        if (mel && *mel) {
            const std::vector<float> flux = detail::mel_flux_of_compressed(packed, **mel, r_mel);
            mel_flux.insert(mel_flux.end(), flux.begin(), flux.end());
        }
        if (end == count) {
            break;
        }
        start = end - 1;
    }

    // The curves as the novelty functions give them for the whole
    // spectrogram, and the variants in the order of estimate_tempogram_bpm.
    std::vector<float> spectral = normalised(std::move(full.flux));
    log(LogLevel::Debug, "quorbel_dsp::features::period::novelty",
        "Computing energy flux novelty: {} frames, {} bins per frame", count, bins);
    // The energies are differenced only after the slices are joined, so a rise between the last
    // frame of one slice and the next frame is kept.
    std::vector<float> energy = detail::rectified_difference(full.energy);
    // Taken before the scaling, so that the log shows the raw maximum instead of 1.
    const float energy_max = detail::fold_max(energy);
    energy = normalised(std::move(energy));
    log(LogLevel::Debug, "quorbel_dsp::features::period::novelty", "Energy flux novelty: {} values, max={:.6}",
        energy.size(), F32{energy_max});
    log(LogLevel::Debug, "quorbel_dsp::features::period::novelty",
        "Computing HFC novelty: {} frames, {} bins per frame, sample_rate={}", count, bins, sample_rate);
    std::vector<float> hfc = detail::rectified_difference(full.hfc);
    const float hfc_max = detail::fold_max(hfc);
    hfc = normalised(std::move(hfc));
    log(LogLevel::Debug, "quorbel_dsp::features::period::novelty", "HFC novelty: {} values, max={:.6}", hfc.size(),
        F32{hfc_max});
    std::vector<float> combined = combined_novelty(spectral, energy, hfc, t.spectral_flux_weight, t.energy_flux_weight,
                                                   t.hfc_weight, t.local_mean, t.smoothing);
    if (combined.empty()) {
        return std::unexpected(AnalysisError::processing("Novelty curve is empty after extraction"));
    }
    // Callers that do not need the curve pass null.
    if (full_novelty != nullptr) {
        *full_novelty = combined;
    }
    std::vector<Variant> variants;
    auto primary =
        variant_of(combined, "full", t.full_weight, sample_rate, hop_size, min_bpm, max_bpm, bpm_resolution);
    if (!primary) {
        return std::unexpected(std::move(primary.error()));
    }
    variants.push_back(std::move(*primary));
    for (BandParts& band : bands) {
        if (!(band.lo + 1 < band.hi)) {
            continue;
        }
        // The same steps as for the full band, with the same tuning. The flux is moved out because
        // the band is not used again after this.
        const std::vector<float> curve = combined_novelty(
            normalised(std::move(band.parts.flux)), normalised(detail::rectified_difference(band.parts.energy)),
            normalised(detail::rectified_difference(band.parts.hfc)), t.spectral_flux_weight, t.energy_flux_weight,
            t.hfc_weight, t.local_mean, t.smoothing);
        if (curve.empty()) {
            continue;
        }
        auto v = variant_of(curve, band.name, band.weight, sample_rate, hop_size, min_bpm, max_bpm, bpm_resolution);
        if (!v) {
            return std::unexpected(std::move(v.error()));
        }
        variants.push_back(std::move(*v));
    }
    // Set only when options are present, which is why the options can be read below without
    // another test.
    if (mel) {
        if (!*mel) {
            return std::unexpected(std::move(mel->error()));
        }
        const std::vector<float> curve = normalised(std::move(mel_flux));
        if (!curve.empty()) {
            auto v =
                variant_of(curve, "mel", options->mel_weight, sample_rate, hop_size, min_bpm, max_bpm, bpm_resolution);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            variants.push_back(std::move(*v));
        }
    }
    return scored_estimate(std::move(variants), t, options, min_bpm, max_bpm, bpm_resolution);
}

}  // namespace

std::expected<TempogramEstimate, AnalysisError> detail::estimate_tempogram_bpm_of_samples(
    std::span<const float> samples, std::size_t frame_size, std::uint32_t sample_rate, std::uint32_t hop_size,
    const std::optional<TempogramOptions>& options, float min_bpm, float max_bpm, float bpm_resolution) {
    // Created first so that bad samples or frame sizes are reported before anything about the
    // sample rate.
    auto stft = detail::StftFrames::create(samples, frame_size, hop_size);
    if (!stft) {
        return std::unexpected(std::move(stft.error()));
    }
    const std::size_t count = stft->frame_count();
    // estimate_from_slices requires at least two frames and a positive rate.
    if (count < 2 || sample_rate == 0) {
        // The cases that end early: through the whole spectrogram.
        auto frames = compute_stft(samples, frame_size, hop_size);
        if (!frames) {
            return std::unexpected(std::move(frames.error()));
        }
        return estimate_tempogram_bpm(*frames, sample_rate, hop_size, options, min_bpm, max_bpm, bpm_resolution);
    }
    const std::size_t bins = stft->bins();
    // One slice of frames, reused throughout. Its length must match the slice length in
    // estimate_from_slices, because the swap below expects the previous slice's last frame in the
    // final slot.
    Spectrogram buffer(std::min(count, kSliceFrames), std::vector<float>(bins));
    // Depends on being called with consecutive slices from 0 on that share one frame. Each call
    // overwrites the buffer, so a returned view is valid only until the next one.
    const auto slice_of = [&](std::size_t start, std::size_t end) {
        if (start != 0) {
            std::swap(buffer.front(), buffer.back());
        }
        // Frame f goes to slot f - start. After the first slice, slot 0 already holds the shared
        // frame: for [1023, 2047), frames 1024 to 2046 are computed into slots 1 to 1023.
        for (std::size_t f = start == 0 ? start : start + 1; f < end; ++f) {
            stft->compute(f, buffer[f - start]);
        }
        return SpectrogramView(buffer).first(end - start);
    };
    return estimate_from_slices(count, bins, slice_of, sample_rate, hop_size, options, min_bpm, max_bpm,
                                bpm_resolution, nullptr);
}

namespace {

// Keeps the tempo, confidence and agreement, drops the candidate list and passes an error on
// unchanged.
std::expected<TempogramSummary, AnalysisError> summary_of(std::expected<TempogramEstimate, AnalysisError> e) {
    if (!e) {
        return std::unexpected(std::move(e.error()));
    }
    return TempogramSummary{e->bpm, e->confidence, e->method_agreement};
}

// Shortens only the list, from its low-scoring end; tempo and confidence still rest on the full
// ranking. After an octave fold the chosen tempo is not the first entry, so a limit of 1 leaves
// the fast winner in the list. A limit of 0 empties it.
std::expected<TempogramEstimate, AnalysisError> cut(std::expected<TempogramEstimate, AnalysisError> e,
                                                    std::size_t max_candidates) {
    if (e && e->candidates.size() > max_candidates) {
        e->candidates.resize(max_candidates);
    }
    return e;
}

}  // namespace

std::expected<TempogramSummary, AnalysisError> estimate_bpm_tempogram(SpectrogramView frames, std::uint32_t sample_rate,
                                                                      std::uint32_t hop_size, float min_bpm,
                                                                      float max_bpm, float bpm_resolution) {
    // Without options the fixed Tuning values apply and the full band is the only variant.
    return summary_of(
        estimate_tempogram_bpm(frames, sample_rate, hop_size, std::nullopt, min_bpm, max_bpm, bpm_resolution));
}

std::expected<TempogramSummary, AnalysisError> estimate_bpm_tempogram_with(SpectrogramView frames,
                                                                           std::uint32_t sample_rate,
                                                                           std::uint32_t hop_size, float min_bpm,
                                                                           float max_bpm, float bpm_resolution,
                                                                           const TempogramOptions& options) {
    return summary_of(estimate_tempogram_bpm(frames, sample_rate, hop_size, options, min_bpm, max_bpm, bpm_resolution));
}

std::expected<TempogramEstimate, AnalysisError> estimate_bpm_tempogram_candidates(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution) {
    return cut(estimate_tempogram_bpm(frames, sample_rate, hop_size, std::nullopt, min_bpm, max_bpm, bpm_resolution),
               max_candidates);
}

std::expected<TempogramEstimate, AnalysisError> estimate_bpm_tempogram_candidates_with(
    SpectrogramView frames, std::uint32_t sample_rate, std::uint32_t hop_size, std::size_t max_candidates,
    float min_bpm, float max_bpm, float bpm_resolution, const TempogramOptions& options) {
    return cut(estimate_tempogram_bpm(frames, sample_rate, hop_size, options, min_bpm, max_bpm, bpm_resolution),
               max_candidates);
}

}  // namespace quorbel
