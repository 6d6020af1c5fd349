// TrackAnalysisSettings: every switch and parameter of a track analysis,
// grouped by the stage that reads it. TrackAnalysisSettings{} (or
// defaults()) holds the defaults the tempo adapter starts from. Units: sizes
// in samples unless named frames or bins, frequencies in Hz, levels in dB,
// tempi in BPM. Plain value; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorbel_dsp/features/period/legacy_bpm.hpp"
#include "quorbel_dsp/preprocessing/normalization.hpp"

namespace quorbel {

struct TrackAnalysisSettings {
    static TrackAnalysisSettings defaults() { return {}; }

    // Threads the analysis may run its independent stages on, the calling
    // one among them (0 counts as 1). The result does not depend on it.
    unsigned worker_threads = 1;

    // General and preprocessing.
    std::size_t frame_size = 2048;
    std::size_t hop_size = 512;
    bool enable_normalization = true;
    NormalizationMethod normalization_method = NormalizationMethod::Peak;
    bool enable_silence_trimming = true;
    float silence_threshold_db = -40.0f;
    std::optional<std::uint32_t> debug_track_id;
    std::optional<float> debug_reference_bpm;

    // Onsets: detector switches and the consensus vote. Weights in the
    // order energy flux, spectral flux, HFC, HPSS.
    bool enable_onset_consensus = true;
    bool enable_hpss_onsets = false;
    float onset_threshold_percentile = 0.8f;
    std::size_t onset_hpss_margin = 10;
    std::array<float, 4> consensus_weights = {0.25f, 0.25f, 0.25f, 0.25f};
    std::uint32_t consensus_tolerance_ms = 50;

    // Tempo.
    float min_bpm = 40.0f;
    float max_bpm = 240.0f;
    float bpm_resolution = 1.0f;
    bool force_legacy_bpm = false;
    bool enable_bpm_validator = false;
    bool use_legacy_guardrails = true;
    LegacyGuardrails legacy_guardrails = {72.0f, 168.0f, 60.0f, 210.0f, 1.3f, 0.7f, 0.01f};
    bool enable_multi_res_escalation = true;
    bool emit_tempogram_candidates = false;
    std::size_t max_tempogram_candidates = 10;
    std::size_t multi_res_candidate_count = 25;
    float weight_512 = 0.45f;
    float weight_256 = 0.35f;
    float weight_1024 = 0.2f;
    float octave_support_weight = 0.85f;
    float anchor_weight = 0.92f;
    float switch_margin = 0.08f;
    bool mid_tempo_bonus = false;
    bool enable_percussive_fallback = false;
    std::size_t mel_band_count = 40;
    std::size_t mel_max_filter_bins = 2;
    std::size_t novelty_local_mean_window = 16;
    std::size_t novelty_smoothing_window = 5;
    std::size_t debug_top_n = 5;
    std::size_t flux_max_filter_bins = 4;
    float low_band_max_hz = 200.0f;
    float mid_band_max_hz = 2000.0f;
    float high_band_max_hz = 8000.0f;
    float full_weight = 0.4f;
    float low_weight = 0.25f;
    float mid_weight = 0.2f;
    float high_weight = 0.15f;
    float support_threshold = 0.25f;
    float support_bonus = 0.08f;
    float mel_min_hz = 30.0f;
    float mel_max_hz = 8000.0f;
    float mel_weight = 0.15f;
    float spectral_flux_weight = 0.3f;
    float energy_flux_weight = 0.35f;
    float hfc_weight = 0.35f;
    bool enable_band_variants = true;
    bool score_full_band_only = true;
    bool enable_mel_variant = true;

    // Key stage. Without detect_key the stage is not run and the result
    // keeps the default key with confidence and clarity 0 (for callers that
    // read only the tempo and the beats).
    bool detect_key = true;
    bool use_key_stft = true;
    std::size_t key_fft_size = 8192;
    std::size_t key_hop_size = 512;
    bool key_hpss_mask = false;
    std::size_t key_hpss_time_step = 4;
    std::size_t key_hpss_time_half_width = 8;
    std::size_t key_hpss_freq_half_width = 8;
    float key_hpss_mask_power = 2.0f;
    bool harmonic_mask = true;
    float harmonic_mask_power = 2.0f;
    bool key_time_smoothing = true;
    std::size_t key_margin = 12;
    bool log_frequency = false;
    bool enable_tuning_estimation = false;
    std::size_t tuning_frame_step = 20;
    float tuning_peak_threshold = 0.35f;
    float max_tuning_offset = 0.08f;  // semitones
    bool beat_sync_chroma = false;
    bool soft_mapping = true;
    float chroma_sigma = 0.5f;
    bool peak_chroma = true;
    bool bass_band_chroma = false;
    std::size_t chroma_max_peaks = 24;
    std::size_t chroma_harmonics = 4;
    std::size_t chroma_whitening_window = 31;
    bool spectral_whitening = false;
    float chroma_harmonic_decay = 0.6f;
    float chroma_peak_power = 0.5f;
    float chroma_bass_min_hz = 55.0f;
    float chroma_bass_max_hz = 300.0f;
    float chroma_bass_blend = 0.35f;
    float chroma_sharpening_power = 1.0f;
    bool edge_trim = false;
    float edge_trim_fraction = 0.15f;
    bool frame_weighting = true;
    float frame_weight_min_clarity = 0.0f;
    float frame_weight_clarity_exponent = 2.0f;
    float frame_weight_energy_exponent = 0.5f;
    bool alt_key_profiles = false;
    bool key_ensemble = false;
    float ensemble_kk_weight = 0.5f;
    float ensemble_alt_weight = 0.5f;
    bool use_multi_scale_key = false;
    std::vector<std::size_t> key_segment_lengths = {120, 360, 720};  // chroma frames
    std::vector<float> key_segment_weights;
    std::size_t key_segment_hop = 60;
    float multi_scale_min_clarity = 0.2f;
    bool key_window_voting = true;
    std::size_t key_window_frames = 1024;
    std::size_t key_window_hop = 512;
    float key_window_min_clarity = 0.2f;
    bool mode_heuristics = false;
    float mode_margin = 0.0f;
    float mode_switch_ratio = 0.6f;
    bool leading_tone = false;
    float leading_tone_boost = 0.2f;
};

}  // namespace quorbel
