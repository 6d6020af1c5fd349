// StereoDetuneKernel: the studio stereo detune. Two voices, A (reading the
// left line) and B (the right line), each a slightly pitch-shifted, delayed,
// panned copy of the band-limited input added to the dry signal. A voice
// shifts pitch by letting its read position drift at a constant slope; when
// the drift has gone far enough it splices back to the position whose
// waveform best matches the current one (DetuneVoices::best_splice_delay)
// and crossfades there over 6 ms. A slow drift LFO varies each voice's
// detune and a transient detector lowers the voices on attacks.
//
// Settings arrive clamped to the parameter ranges by the effect graph; only
// what changed is derived again. A splice search costs about 2200 cubic
// reads in the frame that starts it and allocates nothing.
//
// The constructor allocates the lines; nothing else allocates. One owner,
// one thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "filter_core/stereo_frame.hpp"
#include "filter_core/svf_section.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/spatial/spatial_buffer.hpp"

namespace fx_core {

using filter_core::StereoFrame;

// The parameters in the effect graph's order.
struct StereoDetuneSettings {
    double dry_level = 1.0;             // 0 .. 1.5
    double wet_level = 1.0;             // 0 .. 1.5
    double voice_a_detune_cents = -9.0;  // -50 .. 50
    double voice_b_detune_cents = 12.0;  // -50 .. 50
    double voice_a_delay_ms = 17.0;     // 6 .. 120
    double voice_a_level = 0.28;        // 0 .. 1
    double voice_a_pan = -0.84;         // -1 .. 1
    double voice_b_delay_ms = 28.0;     // 6 .. 120
    double voice_b_level = 0.28;
    double voice_b_pan = 0.84;
    double wet_low_cut_hz = 130.0;      // 0 (off) .. 900
    double wet_high_cut_hz = 8800.0;    // 1200 .. 18000
    double drift_depth_cents = 1.5;     // 0 .. 12
    double drift_rate_hz = 0.31;        // 0.05 .. 2.5
    double transient_protection = 0.45;  // 0 .. 1
    double transient_recovery_ms = 68.0;  // 12 .. 240
    double voice_input = 0.0;           // 0 own line, 1 both lines

    // Seventeen values in the order above; any other count stops the
    // program.
    static StereoDetuneSettings from_parameters(std::span<const double> values);
};

// The read context of a splice search: the voice's own line and the other
// one, mixed by h (0 = own line only, 0.5 = their mean).
struct DetuneVoices {
    const SpatialBuffer* own;
    const SpatialBuffer* other;
    float mix;

    // The own line's cubic read at `delay`, moved toward the other's by mix.
    float read(double delay) const;
    // The position in low .. high (low <= high) whose 32 reads over 8 ms
    // best match those at `reference`: normalised correlation minus 0.002
    // per full range of distance from `fallback`, coarse (49 positions),
    // then fine (15 around the best) steps, then a parabolic refinement by
    // at most half a fine step. A silent reference returns `fallback`.
    double best_splice_delay(double reference, double low, double high, double fallback,
                             double sample_rate_hz) const;
};

class StereoDetuneKernel {
public:
    static constexpr double kHistoryMs = 147.0;
    [[nodiscard]] static std::expected<HistoryLinePlan, StorageError> line_plan(double sample_rate_hz) {
        return stereo_history_plan(kHistoryMs, sample_rate_hz);
    }

    StereoDetuneKernel(std::uint64_t line_length, float sample_rate_hz, const StereoDetuneSettings& settings);

    void apply_settings(const StereoDetuneSettings& settings);
    StereoFrame process_frame(float left, float right);

    // Lines, filter, splice and transient states cleared, offsets 0, bases
    // from the delays, drift phases 0 and 0.37, the voice-input mix at its
    // target.
    void reset();
    // Both lines hold only zeros and every input filter state is zero.
    bool is_silent() const;

    struct DetuneVoice {
        bool splicing = false;
        double old_position = 0.0;
        std::uint64_t splice_length = 0;
        std::uint64_t splice_counter = 0;
        double base = 0.0;    // samples
        double offset = 0.0;  // of the read position from the base
        float left_gain = 0.0f;
        float right_gain = 0.0f;
        double ratio = 1.0;
        double drift_phase = 0.0;
        float peak = 0.0f;
        float envelope = 0.0f;
        float protection = 0.0f;
    };
    const DetuneVoice& voice(std::size_t index) const { return voices_[index]; }
    // How many splices have started since construction.
    std::uint64_t splice_count() const { return splice_count_; }

private:
    float process_voice(std::size_t index, double h, float& wet_left, float& wet_right);

    std::array<DetuneVoice, 2> voices_{};
    std::array<SpatialBuffer, 2> lines_;
    double low_cut_hz_ = 0.0;
    std::array<filter_core::SvfSection, 2> low_cuts_;
    std::array<filter_core::SvfSection, 2> high_cuts_;
    StereoDetuneSettings settings_;
    float sample_rate_hz_;
    float voice_mix_ = 0.0f;
    float voice_mix_coefficient_;
    float peak_decay_;
    float envelope_coefficient_;
    float recovery_coefficient_ = 1.0f;
    std::uint64_t splice_count_ = 0;
};

}  // namespace fx_core
