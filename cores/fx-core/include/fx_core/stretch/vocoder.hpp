// OutputPitchShifter: shifts the pitch of one output channel by up to two
// octaves either way without changing its duration. The input is written
// into a ring of 4 W samples; two read heads half a cycle apart move through
// it at the shifted speed 2^(semitones/12) and are crossfaded with a Hann
// window, so each head jumps back while its weight is zero. W is 60 ms at the
// rate (0.06 x rate rounded, held to 256 ..= 4096 samples).
//
// Construction allocates the ring (running out of memory there stops the
// process); set_semitones() and process_sample() never allocate, lock or
// call the system, and are meant for the device callback thread. A shift of
// 0 bypasses the shifter (the ring keeps filling). One per channel and
// stream; there is no reset.
#pragma once

#include <cstddef>
#include <vector>

namespace fx_core {

class OutputPitchShifter {
public:
    // Rate 48000 Hz when not finite, else 8000 ..= 384000 Hz.
    explicit OutputPitchShifter(float sample_rate_hz);

    // Non-finite counts as 0; clamped to -24 ..= 24. A change below 0.001
    // semitones is ignored; a shift of exactly 0 restarts the phase.
    void set_semitones(float semitones);
    // Input clamped to -1 ..= 1; output within -1 ..= 1.
    float process_sample(float input);

    std::size_t window() const { return window_; }
    std::size_t ring_size() const { return ring_.size(); }
    std::size_t write_index() const { return write_index_; }
    float sample_rate_hz() const { return sample_rate_hz_; }
    float phase() const { return phase_; }
    float semitones() const { return semitones_; }
    float ratio() const { return ratio_; }
    // 0 while bypassed.
    float phase_step() const { return phase_step_; }

private:
    float read_head(double write_position, float phase) const;

    std::vector<float> ring_;
    std::size_t window_;
    std::size_t write_index_ = 0;
    float sample_rate_hz_;
    float phase_ = 0.0f;
    float semitones_ = 0.0f;
    float ratio_ = 1.0f;
    float phase_step_ = 0.0f;
};

}  // namespace fx_core
