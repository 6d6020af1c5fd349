// PlateReverbKernel: the plate reverb of the effect graph's plate node and of
// the playback studio stage, a Dattorro plate. The two inputs are summed to
// mono, delayed, smeared by four input all-passes and fed into a tank of four
// delay lines; each line's output is damped by a one-pole low-pass, freed of
// its lowest frequencies (a 25 Hz one-pole subtracted), passed through a
// modulated all-pass and fed back through a 4 x 4 Householder matrix scaled
// by the decay. Two sums of the tank outputs pass through two all-passes each
// and the wet low-cut/high-cut pair with its stereo width, and are mixed with
// the dry input. Everything runs in f32 except the cut pair (f64).
//
// Every value written into a line and the damping and dc states are flushed
// to +0 once subnormal, so a silent input drains the tank to exact zeros (the
// silence test reads the lines' non-zero counts) and the arithmetic never
// runs on subnormals.
//
// The constructor allocates every line from the layout (running out of
// memory stops the process); process_frame, reset, the setters and the
// silence test never allocate, lock or fail. One owner, one thread.
#pragma once

#include <array>
#include <cstdint>

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/history/delay_buffer.hpp"
#include "fx_core/reverb/plate_reverb_layout.hpp"

namespace fx_core {

// One all-pass of the plate: delay = the buffer's length.
// The modulated tank all-pass's extra delay at an LFO phase: min(E,
// round((sin phase + 1) x 0.5 x E)) in 32-bit arithmetic with the library
// sine, the same count every time. Only the rounded count matters, and it
// can differ from the one an exact sine gives only within a few 32-bit
// units of a half-way point: the count is read from a close f64 sine, and
// the 32-bit sine is taken only near those points (and for phases outside
// 0 .. 2 pi). `hold` receives how many further frames, each moving the
// phase by `increment` (with its rounding and the wrap at 2 pi), surely
// give the same count.
std::uint64_t plate_lfo_offset(float phase, float increment, std::uint64_t excursion, std::uint64_t& hold);

struct PlateAllPass {
    DelayBuffer buffer;
    std::uint64_t position = 0;
    float coefficient = 0.0f;

    // v = buffer[p]; y = v - g x; buffer[p] = x + g y; p advances.
    float step(float x);
    // x[0 .. n) in place, frame t with coefficient g[t] (g null: the
    // coefficient as it is): exactly n step() calls, each after setting the
    // coefficient.
    void run(float* x, const float* g, std::size_t n);
    void clear();
};

class PlateReverbKernel {
public:
    // Lines from the layout at its rate, parameters at their defaults
    // (decay 0.8, damping 0.4, mix 0.3, predelay 20 ms, both diffusions 1),
    // both cuts off, width 1.
    explicit PlateReverbKernel(const PlateReverbLayout& layout);

    filter_core::StereoFrame process_frame(float left, float right);
    // n frames, each exactly as process_frame (out may be in).
    void process_block(const float* in_left, const float* in_right, float* out_left, float* out_right,
                       std::size_t n);
    // Lines, states and LFO phases back to their built values; the smoothed
    // diffusions and the cut pair jump to their targets; parameters stay.
    void reset();
    // Every line's non-zero count, every damping and dc state and the cut
    // pair's filter states are exactly zero.
    bool is_silent() const;

    // A finite damping is held to 0 .. 0.999 (anything else keeps the stored
    // one); the damping corner is derived again either way, from 11000 Hz
    // at damping 0 down to 1509.5 Hz at 0.999.
    void set_damping(float damping);
    // A finite decay is held to 0 .. 0.999; anything else is ignored.
    void set_decay(float decay);

    float decay() const { return decay_; }
    float damping() const { return damping_; }
    float damping_coefficient() const { return damping_coefficient_; }
    float dc_coefficient() const { return dc_coefficient_; }
    float sample_rate_hz() const { return sample_rate_hz_; }
    std::uint64_t modulation_excursion() const { return excursion_; }
    // Whether a frame has run since building or the last reset.
    bool active() const { return active_; }
    const DelayBuffer& predelay_line() const { return predelay_; }
    const DelayBuffer& tank_delay(std::size_t i) const { return tank_delays_[i]; }
    const PlateAllPass& input_diffuser(std::size_t i) const { return input_diffusers_[i]; }
    const PlateAllPass& tank_allpass(std::size_t i) const { return tank_allpasses_[i]; }
    // Left 1, left 2, right 1, right 2.
    const PlateAllPass& output_diffuser(std::size_t i) const { return output_diffusers_[i]; }

    // Written by the owners directly (the graph from the node's parameters).
    float mix = 0.3f;             // wet share of the output
    float predelay_ms = 20.0f;    // limited to the ring's length - 1
    float input_diffusion = 1.0f;
    float input_diffusion_target = 1.0f;
    float tank_diffusion = 1.0f;
    float tank_diffusion_target = 1.0f;
    CutFilterPair cut_filters;

private:
    void process_chunk(const float* in_left, const float* in_right, float* out_left, float* out_right,
                       std::size_t n);
    DelayBuffer predelay_;
    std::uint64_t predelay_position_ = 0;
    std::array<PlateAllPass, 4> input_diffusers_;
    std::array<DelayBuffer, 4> tank_delays_;
    std::array<std::uint64_t, 4> tank_positions_{};
    std::array<PlateAllPass, 4> tank_allpasses_;
    std::array<std::uint64_t, 4> base_delays_{};
    std::array<PlateAllPass, 4> output_diffusers_;
    std::array<float, 4> damping_state_{};
    std::array<float, 4> dc_state_{};
    std::array<float, 4> lfo_phase_{};
    std::array<float, 4> lfo_increment_{};
    std::uint64_t excursion_ = 0;
    // Each branch's last modulation offset and how many more frames it is
    // sure to keep (the phase cannot reach a rounding point sooner).
    std::array<std::uint64_t, 4> lfo_offset_{};
    std::array<std::uint64_t, 4> lfo_hold_{};
    float damping_coefficient_ = 0.0f;
    float dc_coefficient_ = 0.0f;
    float input_smoothing_ = 1.0f;
    float tank_smoothing_ = 1.0f;
    float decay_ = 0.8f;
    float damping_ = 0.4f;
    float sample_rate_hz_ = 48000.0f;
    bool active_ = false;
};

}  // namespace fx_core
