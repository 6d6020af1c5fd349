/*
 * Turns a track's samples, or a spectrogram supplied by the caller, into a musical key with a
 * confidence and a clarity. run_key_stage wraps analyse_key, which sets up one KeyFrames source,
 * picks its conditioning, estimates the tuning, reduces the frames to chroma vectors with an
 * energy for each, then sharpens, smooths, trims and weights them before a detector scores the
 * keys. Vectors, energies and weights are matched by index, so a step that drops entries must drop
 * the same ones from each list. The conditioner has to be chosen before the first stream() call,
 * because tuning and chroma each run through the frames separately.
 */
#include "quorbel_dsp/key_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "features/chroma/frame_ops.hpp"
#include "features/chroma/stft_frames.hpp"
#include "lib/log.hpp"
#include "lib/numeric.hpp"
#include "quorbel_dsp/features/chroma/conditioning.hpp"
#include "quorbel_dsp/features/chroma/extractor.hpp"
#include "quorbel_dsp/features/chroma/normalization.hpp"
#include "quorbel_dsp/features/chroma/smoothing.hpp"
#include "quorbel_dsp/features/key/detector.hpp"
#include "quorbel_dsp/features/key/key_clarity.hpp"

namespace quorbel {
namespace {

constexpr std::string_view kKeyStageTarget = "quorbel_dsp";
// Lower edge of the band used by the HPSS mask, the semitone range and single-band peak chroma.
// kSemitoneBase is derived from it, so changing one without the other would give semitone values
// the wrong pitch class.
constexpr float kKeyLowHz = 100.0f;
constexpr float kKeyHighHz = 5000.0f;
// floor(s(100 Hz)): the semitone of value 0 of the key's semitone spectrogram.
constexpr std::int32_t kSemitoneBase = 31;

using detail::F32;
using detail::log;
using FrameSink = std::function<void(std::size_t, std::span<const float>)>;

// Harmonic and Smooth both send frames through the TimeSmoother. Harmonic then masks the original
// frame by the smoothed one, while Smooth passes the smoothed frame on as it is. The HPSS mask has
// no entry here because it is applied before streaming.
enum class Conditioner { None, Harmonic, Smooth };

// The key spectrogram as a stream of frames: computed from the samples one
// frame at a time, or read from a spectrogram held elsewhere, and passed
// through the moving-window conditioner on the way.
class KeyFrames {
public:
    // When set, this is the source and view is not consulted.
    std::optional<detail::StftFrames> stft;
    // Borrowed frames: the caller's spectrogram, which must outlive this object's use, or owned
    // after hold().
    SpectrogramView view;
    Spectrogram owned;
    std::size_t fft_size = 0;
    std::size_t hop = 0;
    Conditioner conditioner = Conditioner::None;
    std::size_t half_width = 0;
    float power = 1.0f;

    std::size_t frame_count() const { return stft ? stft->frame_count() : view.size(); }

    // The raw frames, held whole (for the HPSS mask).
    Spectrogram materialize() {
        Spectrogram out(frame_count());
        for (std::size_t i = 0; i < out.size(); ++i) {
            raw(i, out[i]);
        }
        return out;
    }

    // Makes the given frames the new source. The STFT must go, because raw() and frame_count()
    // prefer it, and view is set after the move so that it refers to the frames now stored in
    // owned.
    void hold(Spectrogram frames) {
        stft.reset();
        owned = std::move(frames);
        view = owned;
    }

    // Hands the conditioned frames to the sink in order, numbered from 0. It can be run
    // repeatedly, since the smoother and buffers are local, but an STFT source computes its frames
    // again on each pass. The sink must not keep the span: it may point into a buffer that the
    // next frame overwrites.
    void stream(const FrameSink& sink) {
        std::vector<float> buffer;
        std::vector<float> masked;
        std::size_t out_index = 0;
        detail::TimeSmoother smoother(half_width);
        // The smoother decides when a frame is ready, which need not be during the push that
        // delivered it, so output is numbered by out_index and not by the loop's i.
        const detail::TimeSmoother::Emit emit = [&](std::span<const float> original, std::span<const float> smoothed) {
            if (conditioner == Conditioner::Harmonic) {
                detail::harmonic_mask_frame(original, smoothed, power, masked);
                sink(out_index++, masked);
            } else {
                sink(out_index++, smoothed);
            }
        };
        for (std::size_t i = 0; i < frame_count(); ++i) {
            const std::span<const float> frame = raw(i, buffer);
            if (conditioner == Conditioner::None) {
                sink(i, frame);
            } else {
                smoother.push(frame, emit);
            }
        }
        // Lets the smoother give out the frames it still holds when the input ends; without this
        // the tail of the track would be missing.
        if (conditioner != Conditioner::None) {
            smoother.finish(emit);
        }
    }

private:
    // A computed frame lives in the buffer and lasts until the next call with that buffer; a held
    // frame is returned in place without a copy.
    std::span<const float> raw(std::size_t i, std::vector<float>& buffer) {
        if (stft) {
            stft->compute(i, buffer);
            return buffer;
        }
        return view[i];
    }
};

// Frame checks of a held spectrogram; computed frames always pass.
std::expected<void, AnalysisError> check(const KeyFrames& frames, bool check_empty) {
    if (frames.stft) {
        return {};
    }
    return detail::check_chroma_frames(frames.view, check_empty);
}

// One minus the Shannon entropy over ln 12, so a single active class gives 1 and twelve equal
// classes give 0. Two equal classes have h = ln 2 = 0.693, which gives 1 - 0.693 / 2.485 = 0.721.
float entropy_clarity(std::span<const float> v) {
    float s = 0.0f;
    for (const float x : v) {
        s += x;
    }
    // A silent vector has no distribution to measure, and dividing by its sum would give NaN or
    // huge shares.
    if (s <= 1e-12f) {
        return 0.0f;
    }
    float h = 0.0f;
    for (const float x : v) {
        const float p = x / s;
        // p * log(p) tends to 0 with p, so tiny shares are left out. At p = 0 the product would be
        // 0 times minus infinity, a NaN that spoils h.
        if (p > 1e-12f) {
            h -= p * std::log(p);
        }
    }
    return detail::clamp_to(1.0f - h / std::log(12.0f), 0.0f, 1.0f);
}

// Clarity x relative energy per vector (entropy clarity against 12 classes,
// energy against the median).
std::vector<float> frame_weights_of(const ChromaSequence& vectors, const std::vector<float>& energies,
                                    const TrackAnalysisSettings& s) {
    std::vector<float> sorted = energies;
    // The copy is sorted because energies must stay in frame order. total_less orders NaN as well,
    // where a plain < would break std::sort's requirements.
    std::sort(sorted.begin(), sorted.end(), detail::total_less);
    // For an even count this is the upper middle value: 1, 2, 4, 8 give 4. The energies must not
    // be empty, which the caller tests. The floor keeps the ratio below defined when the median
    // energy is 0.
    const float median = std::fmax(sorted[sorted.size() / 2], 1e-12f);
    const float clarity_exponent = std::max(s.frame_weight_clarity_exponent, 0.0f);
    const float energy_exponent = std::max(s.frame_weight_energy_exponent, 0.0f);
    std::vector<float> weights(vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        float clarity = entropy_clarity(vectors[i]);
        // Zeroing the clarity zeroes the weight only while the clarity exponent is above 0; with
        // exponent 0, pow(0, 0) is 1 and the threshold has no effect.
        if (clarity < s.frame_weight_min_clarity) {
            clarity = 0.0f;
        }
        // Clarity 0.5 with exponent 2 and an energy of 4 times the median with exponent 0.5 give
        // 0.25 x 2 = 0.5.
        const float w = std::pow(clarity, clarity_exponent) *
                        std::pow(std::max(energies[i] / median, 0.0f), energy_exponent);
        weights[i] = w < 0.0f ? 0.0f : w;
    }
    return weights;
}

// Rounds halves away from zero; a negative or NaN input becomes 0 instead of an undefined cast.
std::size_t round_count(float x) { return detail::saturating_count(std::round(x)); }

// Builds the whole report as one string and writes it straight to stderr, so it appears whatever
// the log level is. Weights, when present, need one entry per vector, because both are read with
// the same index.
void debug_key_report(std::uint32_t id, const KeyDetectionResult& r, float clarity, const ChromaSequence& vectors,
                  const std::optional<std::vector<float>>& weights, float tuning, const TrackAnalysisSettings& s) {
    std::size_t used = vectors.size();
    if (weights) {
        used = static_cast<std::size_t>(std::count_if(weights->begin(), weights->end(), [](float w) { return w > 0.0f; }));
    }
    std::string out = fmt::format("\n=== DEBUG key (track_id={}) ===\n", id);
    out += fmt::format(
        "key={} conf={:.4f} clarity={:.4f} frames={} used_frames={} soft_mapping={} sigma={:.3f} harmonic_mask={} "
        "mask_p={:.2f} tuning={:.4f} time_smooth={} margin={} edge_trim={} trim_frac={:.2f}\n",
        display_text(r.key), r.confidence, clarity, vectors.size(), used, s.soft_mapping, s.chroma_sigma,
        s.harmonic_mask, s.harmonic_mask_power, tuning, s.key_time_smoothing, s.key_margin, s.edge_trim,
        s.edge_trim_fraction);
    std::vector<std::string> tops;
    for (const KeyScore& k : r.top_keys) {
        tops.push_back(fmt::format("{}:{:.4f}", display_text(k.key), k.score));
    }
    out += fmt::format("top_keys: {}\n", fmt::join(tops, ", "));
    std::array<float, 12> classes{};
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const float w = weights ? (*weights)[i] : 1.0f;
        // Written as a negation so that a NaN weight is skipped along with zero and negative ones.
        if (!(w > 0.0f)) {
            continue;
        }
        for (std::size_t c = 0; c < 12 && c < vectors[i].size(); ++c) {
            classes[c] += vectors[i][c] * w;
        }
    }
    float total = 0.0f;
    for (const float v : classes) {
        total += v;
    }
    std::vector<std::pair<std::uint32_t, float>> ranked;
    for (std::uint32_t c = 0; c < 12; ++c) {
        ranked.emplace_back(c, total > 1e-12f ? classes[c] / total : classes[c]);
    }
    detail::stable_sort_best_first(ranked, [](const auto& p) { return p.second; });
    std::vector<std::string> pcs;
    for (std::size_t i = 0; i < 6; ++i) {
        // The major key on each tonic serves merely as a printable label for the pitch class; no
        // mode is implied.
        pcs.push_back(fmt::format("{}:{:.3f}", display_text(Key::major(ranked[i].first)), ranked[i].second));
    }
    out += fmt::format("top_pitch_classes(weighted): {}\n", fmt::join(pcs, ", "));
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

// Runs the whole analysis. Too few samples, or a failure of the final detection, give the default
// result, and most optional steps are logged and dropped when they fail. An error is returned when
// the STFT cannot be created or a voting window fails.
std::expected<KeyStageResult, AnalysisError> analyse_key(std::span<const float> samples, std::uint32_t rate,
                                                 SpectrogramView shared, std::span<const float> beats,
                                                 const TrackAnalysisSettings& s) {
    const KeyStageResult fallback{};
    if (samples.size() < s.frame_size) {
        log(LogLevel::Debug, kKeyStageTarget, "Skipping key detection: insufficient samples (need at least {} samples)",
            s.frame_size);
        return fallback;
    }

    KeyFrames frames;
    if (s.use_key_stft) {
        frames.fft_size = std::max<std::size_t>(s.key_fft_size, 256);
        // A hop of 0 could not advance through the samples.
        frames.hop = std::max<std::size_t>(s.key_hop_size, 1);
        auto stft = detail::StftFrames::create(samples, frames.fft_size, frames.hop);
        if (!stft) {
            return std::unexpected(stft.error());
        }
        frames.stft.emplace(std::move(*stft));
    } else {
        // The shared spectrogram carries no sizes of its own here, so it must have been computed
        // with frame_size and hop_size; otherwise bin frequencies and beat positions would be
        // misread.
        frames.view = shared;
        frames.fft_size = s.frame_size;
        frames.hop = s.hop_size;
    }
    const bool has_frames = frames.frame_count() > 0;

    if (has_frames) {
        // The conditioners exclude one another in the order HPSS mask, harmonic mask, time
        // smoothing. The first one enabled is taken, and if it fails the later ones are not tried.
        if (s.key_hpss_mask) {
            // The median filters look far along both axes: this conditioner
            // holds its spectrogram.
            Spectrogram raw = frames.materialize();
            auto masked = hpss_harmonic_mask(raw, rate, frames.fft_size, s.key_hpss_time_step, kKeyLowHz, kKeyHighHz,
                                             s.key_hpss_mask_power, s.key_hpss_time_half_width,
                                             s.key_hpss_freq_half_width);
            if (masked) {
                // The conditioner stays None, since the mask is already part of the held frames.
                frames.hold(std::move(*masked));
            } else {
                log(LogLevel::Warn, kKeyStageTarget, "Key HPSS harmonic mask failed: {}, falling back",
                    to_string(masked.error()));
                frames.hold(std::move(raw));
            }
        } else if (s.harmonic_mask) {
            if (auto ok = check(frames, true); ok) {
                // Set only after the check has passed, so a failure leaves None in place and
                // stream() delivers the frames unconditioned.
                frames.conditioner = Conditioner::Harmonic;
                frames.half_width = s.key_margin;
                frames.power = s.harmonic_mask_power;
            } else {
                log(LogLevel::Warn, kKeyStageTarget, "Key harmonic mask failed: {}, falling back", to_string(ok.error()));
            }
        } else if (s.key_time_smoothing) {
            if (auto ok = check(frames, true); ok) {
                frames.conditioner = Conditioner::Smooth;
                frames.half_width = s.key_margin;
            } else {
                log(LogLevel::Warn, kKeyStageTarget, "Key spectrogram time smoothing failed: {}, using raw spectrogram",
                    to_string(ok.error()));
            }
        }
    }

    std::optional<detail::SemitoneRange> semitones;
    // Only the semitone range is settled here; each frame is converted later, while streaming. On
    // failure semitones stays empty, and that alone steers the steps below to the linear
    // spectrogram.
    if (s.log_frequency && has_frames) {
        std::expected<detail::SemitoneRange, AnalysisError> range = std::unexpected(AnalysisError{});
        if (auto ok = check(frames, false); ok) {
            range = detail::semitone_range(rate, frames.fft_size, kKeyLowHz, kKeyHighHz);
        } else {
            range = std::unexpected(ok.error());
        }
        if (range) {
            semitones = *range;
        } else {
            log(LogLevel::Warn, kKeyStageTarget, "Key log-frequency conversion failed: {}, falling back to linear",
                to_string(range.error()));
        }
    }

    float tuning = 0.0f;
    // Left out when semitones are in use, because that path never reads the tuning. The estimate
    // is made from conditioned frames, the same ones the chroma step will see.
    if (s.enable_tuning_estimation && has_frames && !semitones) {
        if (auto ok = check(frames, true); ok) {
            detail::TuningAccumulator acc(rate, frames.fft_size, s.tuning_frame_step, 80.0f, 2000.0f,
                                          s.tuning_peak_threshold);
            frames.stream([&](std::size_t i, std::span<const float> frame) { acc.add(i, frame); });
            // A negative setting acts like its positive twin: -0.2 and 0.2 both limit the result
            // to -0.2..0.2. Without fabs the lower bound would exceed the upper one.
            const float limit = std::fabs(s.max_tuning_offset);
            tuning = detail::clamp_to(acc.result(), -limit, limit);
        } else {
            log(LogLevel::Warn, kKeyStageTarget, "Key tuning estimation failed: {}", to_string(ok.error()));
        }
    }

    ChromaFrames chroma;
    // Adds a vector and its energy together, which keeps the two lists equally long.
    const auto push = [&](const ChromaVector& v, float energy) {
        chroma.vectors.push_back(v);
        chroma.energies.push_back(energy);
    };
    // The semitone path comes first and wins over beat synchronisation even when beats are given.
    // The per-frame path is what remains.
    if (semitones) {
        std::vector<float> values;
        frames.stream([&](std::size_t, std::span<const float> frame) {
            detail::semitone_frame(frame, *semitones, values);
            push(detail::semitone_frame_chroma(values, kSemitoneBase), detail::frame_energy(values));
        });
    } else if (s.beat_sync_chroma && !beats.empty()) {
        if (has_frames) {
            detail::BeatSyncAccumulator acc(rate, frames.fft_size, frames.hop, s.chroma_sigma, tuning, beats,
                                            s.soft_mapping);
            frames.stream([&](std::size_t i, std::span<const float> frame) { acc.add(i, frame); });
            // The accumulator fills both lists itself, so their equal length is not established
            // here; trimming and weighting test it before they use the energies.
            chroma = acc.finish();
        }
    } else {
        if (has_frames) {
            // No simpler chroma path is left at this point, so a failed check ends in the default
            // key.
            if (auto ok = check(frames, true); !ok) {
                log(LogLevel::Warn, kKeyStageTarget, "Chroma extraction failed: {}, using default key", to_string(ok.error()));
                return fallback;
            }
        }
        PeakChromaParams peak;
        peak.max_peaks = s.chroma_max_peaks;
        peak.sigma = s.chroma_sigma;
        peak.tuning = tuning;
        peak.harmonic_decay = s.chroma_harmonic_decay;
        peak.peak_power = s.chroma_peak_power;
        peak.harmonics = s.chroma_harmonics;
        peak.whitening = s.spectral_whitening;
        peak.whitening_window = s.chroma_whitening_window;
        // Used by frame_chroma alone, which gets exactly 0 for offsets within 1e-6. The peak
        // methods receive the tuning unfiltered through peak.
        const float plain_tuning = s.enable_tuning_estimation && std::fabs(tuning) > 1e-6f ? tuning : 0.0f;
        const std::size_t fft = frames.fft_size;
        frames.stream([&](std::size_t, std::span<const float> frame) {
            ChromaVector v;
            // The bass band needs peak_chroma as well; bass_band_chroma alone falls through to
            // frame_chroma.
            if (s.peak_chroma && s.bass_band_chroma) {
                v = detail::dual_band_frame(frame, rate, fft, peak, s.chroma_bass_min_hz, s.chroma_bass_max_hz,
                                            s.chroma_bass_blend);
            } else if (s.peak_chroma) {
                v = frame_peak_chroma(frame, rate, fft, peak, kKeyLowHz, kKeyHighHz);
            } else {
                v = frame_chroma(frame, rate, fft, s.soft_mapping, s.chroma_sigma, plain_tuning);
            }
            push(v, detail::frame_energy(frame));
        });
    }
    // Frees held frames and STFT state before the remaining steps, none of which read the
    // spectrogram.
    frames = KeyFrames{};

    ChromaSequence vectors;
    vectors.reserve(chroma.vectors.size());
    for (const ChromaVector& v : chroma.vectors) {
        vectors.emplace_back(v.begin(), v.end());
    }
    std::vector<float> energies = std::move(chroma.energies);
    chroma = {};

    // A power of 1 or less leaves the vectors as they are.
    if (s.chroma_sharpening_power > 1.0f) {
        for (auto& v : vectors) {
            v = sharpen_chroma(v, s.chroma_sharpening_power);
        }
        log(LogLevel::Debug, kKeyStageTarget, "Applied chroma sharpening with power {:.2}", F32{s.chroma_sharpening_power});
    }
    if (vectors.size() > 5) {
        vectors = smooth_chroma(vectors, 5);
    }
    // Short tracks, under 200 vectors, keep their edges. With 1000 vectors and a fraction of 0.15,
    // start is 150 and end is 850, so 700 remain.
    if (s.edge_trim && energies.size() == vectors.size() && vectors.size() >= 200) {
        const std::size_t n = vectors.size();
        const float f = detail::clamp_to(s.edge_trim_fraction, 0.0f, 0.49f);
        const std::size_t start = round_count(f * static_cast<float>(n));
        const std::size_t end = round_count((1.0f - f) * static_cast<float>(n));
        // At least 51 vectors must survive. With n = 200 and f = 0.49 the bounds are 98 and 102,
        // so nothing is cut. The test against n guards the iterators below if float rounding
        // pushes end past the list.
        if (end > start + 50 && end <= n) {
            vectors = ChromaSequence(vectors.begin() + static_cast<std::ptrdiff_t>(start),
                                     vectors.begin() + static_cast<std::ptrdiff_t>(end));
            // Cut with the same bounds as the vectors, or each energy would describe another
            // vector.
            energies = std::vector<float>(energies.begin() + static_cast<std::ptrdiff_t>(start),
                                          energies.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    std::optional<std::vector<float>> weights;
    if (s.frame_weighting && !vectors.empty() && energies.size() == vectors.size()) {
        std::vector<float> w = frame_weights_of(vectors, energies, s);
        float sum = 0.0f;
        std::size_t positive = 0;
        for (const float x : w) {
            sum += x;
            positive += x > 0.0f ? 1 : 0;
        }
        // With fewer than 10 positive weights the result would hang on a handful of vectors, so
        // weights stays empty and detection runs unweighted. A NaN weight makes the sum NaN, fails
        // the comparison and has the same effect.
        if (sum > 1e-12f && positive >= 10) {
            weights = std::move(w);
        }
    }
    // Weights for the vectors from start to start + length, or nullopt when unweighted. The span
    // borrows from weights, which must therefore stay unchanged until detection is done.
    const auto weights_view = [&](std::size_t start, std::size_t length) -> FrameWeights {
        if (!weights) {
            return std::nullopt;
        }
        return std::span<const float>(*weights).subspan(start, length);
    };

    const KeyTemplates templates = build_key_templates(s.alt_key_profiles);
    const float mode_ratio = s.mode_heuristics ? s.mode_switch_ratio : 0.0f;
    const auto whole_track = [&](std::span<const std::vector<float>> v, FrameWeights w) {
        // leading_tone alone also selects the refined detector; mode_ratio is then 0.
        if (s.mode_heuristics || s.leading_tone) {
            return detect_key_refined(v, templates, w, s.mode_margin, mode_ratio, s.leading_tone_boost,
                                      s.leading_tone);
        }
        return detect_key(v, templates, w);
    };

    std::expected<KeyDetectionResult, AnalysisError> result = std::unexpected(AnalysisError{});
    // An empty list has no minimum to dereference. The 0 used instead cannot select the
    // multi-scale branch, which tests for an empty list itself.
    const std::size_t shortest =
        s.key_segment_lengths.empty() ? 0 : *std::min_element(s.key_segment_lengths.begin(), s.key_segment_lengths.end());
    // The ensemble comes first, then multi-scale if the track reaches the shortest segment, and
    // otherwise window voting with the whole track as its fallback.
    if (s.key_ensemble) {
        result = detect_key_ensemble(vectors, weights_view(0, vectors.size()), s.ensemble_kk_weight,
                                     s.ensemble_alt_weight);
    } else if (s.use_multi_scale_key && !s.key_segment_lengths.empty() && vectors.size() >= shortest) {
        MultiScaleKeyParams p;
        p.min_clarity = detail::clamp_to(s.multi_scale_min_clarity, 0.0f, 1.0f);
        p.mode_margin = s.mode_margin;
        p.mode_switch_ratio = mode_ratio;
        p.leading_tone_boost = s.leading_tone_boost;
        p.segment_lengths = s.key_segment_lengths;
        p.segment_hop = std::max<std::size_t>(s.key_segment_hop, 1);
        // With no weights configured, the defaults of MultiScaleKeyParams stay in force.
        if (!s.key_segment_weights.empty()) {
            p.segment_weights = s.key_segment_weights;
        }
        p.mode_heuristics = s.mode_heuristics;
        p.leading_tone = s.leading_tone;
        result = detect_key_multi_scale(vectors, templates, weights_view(0, vectors.size()), p);
    } else {
        bool voted = false;
        const std::size_t w = s.key_window_frames;
        // A track shorter than one window cannot vote, and a hop of 0 would keep the loop below
        // from ending.
        if (s.key_window_voting && w >= 120 && vectors.size() >= w && s.key_window_hop != 0) {
            // Capping the hop at the window length leaves no gap between neighbouring windows.
            const std::size_t h = std::min(w, s.key_window_hop);
            const float min_clarity = detail::clamp_to(s.key_window_min_clarity, 0.0f, 1.0f);
            std::array<float, 24> totals{};
            bool counted = false;
            // Only full windows vote. With 550 vectors, w = 200 and h = 100 the starts are 0, 100,
            // 200 and 300, and the last 50 vectors have no say.
            for (std::size_t start = 0; start + w <= vectors.size(); start += h) {
                auto window = whole_track(std::span<const std::vector<float>>(vectors).subspan(start, w),
                                          weights_view(start, w));
                if (!window) {
                    return std::unexpected(window.error());
                }
                const float c = key_clarity(window->scores);
                if (c >= min_clarity) {
                    counted = true;
                    for (const KeyScore& e : window->scores) {
                        // Slots 0 to 11 hold the major keys and 12 to 23 the minor ones, so minor
                        // on tonic 7 goes to slot 19. A score of 0.8 in a window of clarity 0.5
                        // adds 0.4.
                        const std::size_t k = (e.key.mode == Key::Mode::Minor ? 12 : 0) + e.key.tonic % 12;
                        totals[k] += e.score * c;
                    }
                }
            }
            // If no window was clear enough the totals are all 0 and would rank the keys by list
            // order alone, so the whole-track pass below decides.
            if (counted) {
                std::vector<KeyScore> list;
                for (std::uint32_t t = 0; t < 12; ++t) {
                    list.push_back({Key::major(t), totals[t]});
                }
                for (std::uint32_t t = 0; t < 12; ++t) {
                    list.push_back({Key::minor(t), totals[12 + t]});
                }
                // The sort is stable, so on equal totals major precedes minor and the lower tonic
                // comes first.
                detail::stable_sort_best_first(list, [](const KeyScore& e) { return e.score; });
                KeyDetectionResult r;
                r.key = list[0].key;
                const float s1 = list[0].score;
                const float s2 = list[1].score;
                // The lead of the best key over the second, relative to the best: totals of 4 and
                // 3 give 0.25. A negative second total would push the ratio above 1, which the
                // clamp stops.
                r.confidence = s1 > 0.0f ? detail::clamp_to((s1 - s2) / s1, 0.0f, 1.0f) : 0.0f;
                r.top_keys.assign(list.begin(), list.begin() + 3);
                // Moved last, because the key, the confidence and top_keys are all read from list
                // above.
                r.scores = std::move(list);
                result = std::move(r);
                voted = true;
            }
        }
        if (!voted) {
            result = whole_track(vectors, weights_view(0, vectors.size()));
        }
    }
    if (!result) {
        log(LogLevel::Warn, kKeyStageTarget, "Key detection failed: {}, using default", to_string(result.error()));
        return fallback;
    }
    KeyStageResult out{result->key, result->confidence, key_clarity(result->scores)};
    log(LogLevel::Debug, kKeyStageTarget, "Detected key: {}, confidence: {:.3}, clarity: {:.3}", display_text(out.key),
        F32{out.confidence}, F32{out.clarity});
    if (s.debug_track_id) {
        debug_key_report(*s.debug_track_id, *result, out.clarity, vectors, weights, tuning, s);
    }
    return out;
}

}  // namespace

// Reports an allocation failure anywhere in the analysis as an AnalysisError; other exceptions
// pass through to the caller.
std::expected<KeyStageResult, AnalysisError> run_key_stage(std::span<const float> samples, std::uint32_t sample_rate,
                                                           SpectrogramView shared, std::span<const float> beat_times,
                                                           const TrackAnalysisSettings& settings) {
    try {
        return analyse_key(samples, sample_rate, shared, beat_times, settings);
    } catch (const std::bad_alloc&) {
        return std::unexpected(AnalysisError::processing("Not enough memory for the key analysis"));
    }
}

}  // namespace quorbel
