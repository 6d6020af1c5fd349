// PhaserKernel: one channel of the effect graph's phaser node. A cascade of
// second-order all-pass sections (the cookbook all-pass at Q 1) whose
// centre follows a sine LFO between 200 and 2000 Hz at full depth (1100 Hz
// at depth 0). The feedback value adds a share of the dry input to the
// all-pass output; nothing is fed back into the cascade.
//
// The rate, depth, feedback and dry/wet fields are the graph's to set
// (it clamps depth and dry/wet to 0 .. 1 and feedback to -0.95 .. 0.95).
// All-pass states are flushed to +0 below 2^-126 in magnitude, so silence
// reaches exact zeros.
//
// The constructor allocates the four state arrays; nothing else allocates.
// One owner, one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "filter_core/stereo_frame.hpp"

namespace fx_core {

using filter_core::StereoFrame;

class PhaserKernel {
public:
    // `stages` all-pass sections (the graph allows 2 .. 12); states zero,
    // rate 0.3 Hz, depth 0.8, feedback 0.5, dry/wet 0.6.
    PhaserKernel(std::uint64_t stages, float sample_rate_hz);

    float process_sample(float x);
    // One frame of a left and a right channel, exactly as process_sample()
    // on each; the sections are computed once while both channels' LFOs
    // and depths agree (as the graph keeps them).
    static StereoFrame process_pair(PhaserKernel& left, PhaserKernel& right, StereoFrame frame);

    // States and LFO phase to zero.
    void reset();
    // Every x1, x2, y1 and y2 entry is zero.
    bool is_silent() const;

    std::uint64_t stages() const { return x1_.size(); }
    float phase() const { return phase_; }
    float sample_rate_hz() const { return sample_rate_hz_; }
    // All four state arrays hold exactly `stages` entries.
    bool holds_stages(std::uint64_t stages) const {
        return x1_.size() == stages && x2_.size() == stages && y1_.size() == stages && y2_.size() == stages;
    }

    float rate_hz = 0.3f;
    float depth = 0.8f;
    float feedback = 0.5f;
    float dry_wet = 0.6f;

private:
    struct Sections {
        float b0;
        float b1;
    };
    // The all-pass coefficients at the current LFO phase.
    Sections sections() const;
    bool same_sections(const PhaserKernel& other) const;
    float process_with(float x, Sections sections);

    std::vector<float> x1_;
    std::vector<float> x2_;
    std::vector<float> y1_;
    std::vector<float> y2_;
    float phase_ = 0.0f;
    float sample_rate_hz_;
};

}  // namespace fx_core
