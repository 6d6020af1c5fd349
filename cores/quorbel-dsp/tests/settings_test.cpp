/*
 * Pins the settings that TrackAnalysisSettings::defaults() returns and the state of a
 * TrackAnalysis that nothing has filled in, so that a changed default fails here by name and not
 * only as a shifted analysis result. No audio is analysed. Values are compared exactly, floats
 * included, so a literal here and the stored value must round to the same float. Fields that
 * belong together are gathered into arrays and checked in one assertion. A default that is changed
 * on purpose has to be changed here in the same step.
 */
#include <gtest/gtest.h>

#include "quorbel_dsp/track_analysis.hpp"
#include "quorbel_dsp/track_analysis_settings.hpp"

namespace quorbel {
namespace {

// EXPECT goes on after a mismatch, so a single run lists every default that has moved.
TEST(TrackAnalysisSettings, Defaults) {
    const TrackAnalysisSettings s = TrackAnalysisSettings::defaults();
    // General and preprocessing.
    EXPECT_EQ(s.frame_size, 2048u);
    EXPECT_EQ(s.hop_size, 512u);
    EXPECT_TRUE(s.enable_normalization);
    EXPECT_EQ(s.normalization_method, NormalizationMethod::Peak);
    EXPECT_TRUE(s.enable_silence_trimming);
    EXPECT_EQ(s.silence_threshold_db, -40.0f);
    // An empty optional means unset, which a plain 0 BPM or track 0 could not be told apart from.
    EXPECT_FALSE(s.debug_track_id.has_value());
    EXPECT_FALSE(s.debug_reference_bpm.has_value());
    // Onsets.
    EXPECT_TRUE(s.enable_onset_consensus);
    EXPECT_FALSE(s.enable_hpss_onsets);
    EXPECT_EQ(s.onset_threshold_percentile, 0.8f);
    EXPECT_EQ(s.onset_hpss_margin, 10u);
    // The four weights are equal and sum to 1. The outer parentheses are needed: the preprocessor
    // does not treat braces as grouping, so the commas would otherwise split the macro's
    // arguments.
    EXPECT_EQ(s.consensus_weights, (std::array<float, 4>{0.25f, 0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(s.consensus_tolerance_ms, 50u);
    // Tempo.
    EXPECT_EQ(s.min_bpm, 40.0f);
    EXPECT_EQ(s.max_bpm, 240.0f);
    EXPECT_EQ(s.bpm_resolution, 1.0f);
    EXPECT_FALSE(s.force_legacy_bpm);
    EXPECT_FALSE(s.enable_bpm_validator);
    EXPECT_TRUE(s.use_legacy_guardrails);
    const LegacyGuardrails& g = s.legacy_guardrails;
    // The order of the seven values matters, as a failure prints them without names. The soft
    // range 60 to 210 encloses the preferred range 72 to 168, and the multipliers fall from 1.3
    // through 0.7 to 0.01.
    EXPECT_EQ((std::array<float, 7>{g.preferred_min_bpm, g.preferred_max_bpm, g.soft_min_bpm, g.soft_max_bpm,
                                    g.preferred_multiplier, g.soft_multiplier, g.outside_multiplier}),
              (std::array<float, 7>{72.0f, 168.0f, 60.0f, 210.0f, 1.3f, 0.7f, 0.01f}));
    EXPECT_TRUE(s.enable_multi_res_escalation);
    EXPECT_FALSE(s.emit_tempogram_candidates);
    EXPECT_EQ(s.max_tempogram_candidates, 10u);
    EXPECT_EQ(s.multi_res_candidate_count, 25u);
    // The first three weights share out a whole: 0.45 + 0.35 + 0.2 = 1. The last three are
    // separate values and do not belong to that sum.
    EXPECT_EQ((std::array<float, 6>{s.weight_512, s.weight_256, s.weight_1024, s.octave_support_weight, s.anchor_weight,
                                    s.switch_margin}),
              (std::array<float, 6>{0.45f, 0.35f, 0.2f, 0.85f, 0.92f, 0.08f}));
    EXPECT_FALSE(s.mid_tempo_bonus);
    EXPECT_FALSE(s.enable_percussive_fallback);
    EXPECT_EQ((std::array<std::size_t, 6>{s.mel_band_count, s.mel_max_filter_bins, s.novelty_local_mean_window,
                                          s.novelty_smoothing_window, s.debug_top_n, s.flux_max_filter_bins}),
              (std::array<std::size_t, 6>{40, 2, 16, 5, 5, 4}));
    // The band edges must rise, 200 < 2000 < 8000, for each band to have some width.
    EXPECT_EQ((std::array<float, 3>{s.low_band_max_hz, s.mid_band_max_hz, s.high_band_max_hz}),
              (std::array<float, 3>{200.0f, 2000.0f, 8000.0f}));
    // These also sum to 1: 0.4 + 0.25 + 0.2 + 0.15. The mel weight checked below comes on top of
    // them.
    EXPECT_EQ((std::array<float, 4>{s.full_weight, s.low_weight, s.mid_weight, s.high_weight}),
              (std::array<float, 4>{0.4f, 0.25f, 0.2f, 0.15f}));
    EXPECT_EQ(s.support_threshold, 0.25f);
    EXPECT_EQ(s.support_bonus, 0.08f);
    EXPECT_EQ((std::array<float, 3>{s.mel_min_hz, s.mel_max_hz, s.mel_weight}),
              (std::array<float, 3>{30.0f, 8000.0f, 0.15f}));
    EXPECT_EQ((std::array<float, 3>{s.spectral_flux_weight, s.energy_flux_weight, s.hfc_weight}),
              (std::array<float, 3>{0.3f, 0.35f, 0.35f}));
    EXPECT_TRUE(s.enable_band_variants);
    EXPECT_TRUE(s.score_full_band_only);
    EXPECT_TRUE(s.enable_mel_variant);
    // Key stage.
    EXPECT_TRUE(s.use_key_stft);
    // Four times the general frame size of 2048 at the same hop of 512. At 44.1 kHz the bins lie
    // 5.4 Hz apart instead of 21.5 Hz.
    EXPECT_EQ(s.key_fft_size, 8192u);
    EXPECT_EQ(s.key_hop_size, 512u);
    EXPECT_FALSE(s.key_hpss_mask);
    EXPECT_EQ(
        (std::array<std::size_t, 3>{s.key_hpss_time_step, s.key_hpss_time_half_width, s.key_hpss_freq_half_width}),
        (std::array<std::size_t, 3>{4, 8, 8}));
    EXPECT_EQ(s.key_hpss_mask_power, 2.0f);
    EXPECT_TRUE(s.harmonic_mask);
    EXPECT_EQ(s.harmonic_mask_power, 2.0f);
    EXPECT_TRUE(s.key_time_smoothing);
    EXPECT_EQ(s.key_margin, 12u);
    EXPECT_FALSE(s.log_frequency);
    EXPECT_FALSE(s.enable_tuning_estimation);
    EXPECT_EQ(s.tuning_frame_step, 20u);
    EXPECT_EQ(s.tuning_peak_threshold, 0.35f);
    EXPECT_EQ(s.max_tuning_offset, 0.08f);
    EXPECT_FALSE(s.beat_sync_chroma);
    EXPECT_TRUE(s.soft_mapping);
    EXPECT_EQ(s.chroma_sigma, 0.5f);
    EXPECT_TRUE(s.peak_chroma);
    EXPECT_FALSE(s.bass_band_chroma);
    EXPECT_EQ((std::array<std::size_t, 3>{s.chroma_max_peaks, s.chroma_harmonics, s.chroma_whitening_window}),
              (std::array<std::size_t, 3>{24, 4, 31}));
    EXPECT_FALSE(s.spectral_whitening);
    EXPECT_EQ(s.chroma_harmonic_decay, 0.6f);
    EXPECT_EQ(s.chroma_peak_power, 0.5f);
    EXPECT_EQ((std::array<float, 3>{s.chroma_bass_min_hz, s.chroma_bass_max_hz, s.chroma_bass_blend}),
              (std::array<float, 3>{55.0f, 300.0f, 0.35f}));
    EXPECT_EQ(s.chroma_sharpening_power, 1.0f);
    EXPECT_FALSE(s.edge_trim);
    EXPECT_EQ(s.edge_trim_fraction, 0.15f);
    EXPECT_TRUE(s.frame_weighting);
    EXPECT_EQ(s.frame_weight_min_clarity, 0.0f);
    EXPECT_EQ(s.frame_weight_clarity_exponent, 2.0f);
    EXPECT_EQ(s.frame_weight_energy_exponent, 0.5f);
    EXPECT_FALSE(s.alt_key_profiles);
    EXPECT_FALSE(s.key_ensemble);
    EXPECT_EQ(s.ensemble_kk_weight, 0.5f);
    EXPECT_EQ(s.ensemble_alt_weight, 0.5f);
    EXPECT_FALSE(s.use_multi_scale_key);
    EXPECT_EQ(s.key_segment_lengths, (std::vector<std::size_t>{120, 360, 720}));
    // The weights are empty although three segment lengths are listed, so code that reads both
    // lists cannot index the weights by segment without checking their size first.
    EXPECT_TRUE(s.key_segment_weights.empty());
    EXPECT_EQ(s.key_segment_hop, 60u);
    EXPECT_EQ(s.multi_scale_min_clarity, 0.2f);
    EXPECT_TRUE(s.key_window_voting);
    EXPECT_EQ(s.key_window_frames, 1024u);
    EXPECT_EQ(s.key_window_hop, 512u);
    EXPECT_EQ(s.key_window_min_clarity, 0.2f);
    EXPECT_FALSE(s.mode_heuristics);
    EXPECT_EQ(s.mode_margin, 0.0f);
    EXPECT_EQ(s.mode_switch_ratio, 0.6f);
    EXPECT_FALSE(s.leading_tone);
    EXPECT_EQ(s.leading_tone_boost, 0.2f);
}

TEST(TrackAnalysis, EmptyResultAndFlagCodes) {
    const TrackAnalysis result;
    // A const object without an initializer compiles only if the type gives its members initial
    // values, so a new plain field without one can break the build here.
    EXPECT_EQ(result.key, Key::major(0));
    EXPECT_FALSE(result.tempogram_candidates.has_value());
    EXPECT_FALSE(result.multi_res_triggered.has_value());
    EXPECT_FALSE(result.percussive_used.has_value());
    // The numbers themselves are pinned, so reordering the flags or putting a new one ahead of
    // them fails.
    EXPECT_EQ(static_cast<int>(AnalysisFlag::LowBpmConfidence), 0);
    EXPECT_EQ(static_cast<int>(AnalysisFlag::WeakTonality), 1);
    EXPECT_EQ(static_cast<int>(AnalysisFlag::LowGridStability), 2);
    EXPECT_EQ(debug_name(NormalizationMethod::RMS), "RMS");
    EXPECT_EQ(debug_name(NormalizationMethod::Loudness), "Loudness");
}

}  // namespace
}  // namespace quorbel
