// The report of the contraction guard: the kernel tables and a run of every
// kernel at each level, as hexadecimal bits. The test program and a probe
// program built with FMA available both form it; the two must agree.
#pragma once

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"

namespace phase_contraction {

namespace pr = synth_core::phase_reconstruction;

// Sixteen zero-padded hex digits and a newline, so 1.0 becomes 3ff0000000000000 and each value
// takes 17 characters. A difference in the last bit shows, which rounded decimal text could hide.
inline void append_bits(std::string& report, double value) {
    report += fmt::format("{:016x}\n", std::bit_cast<std::uint64_t>(value));
}

inline std::string phase_contraction_report() {
    std::string report;
    const pr::InterpolationKernels rows = pr::InterpolationKernels::build_at_level(synth_core::KernelSimdLevel::Portable);
    for (const auto& row : rows.rows) {
        for (const double w : row) {
            append_bits(report, w);
        }
    }
    auto sine = std::make_unique<pr::SineKernelTable>();
    pr::SineKernelTable::build_at_level(*sine, synth_core::KernelSimdLevel::Portable);
    for (const auto& segment : sine->segments) {
        for (const double c : segment) {
            append_bits(report, c);
        }
    }
    const pr::DecimatorKernels taps = pr::DecimatorKernels::build_at_level(synth_core::KernelSimdLevel::Portable);
    for (const double c : taps.halfband) {
        append_bits(report, c);
    }
    for (const double l : taps.lowpass) {
        append_bits(report, l);
    }
    append_bits(report, taps.lowpass_centre);

    // The levels run without a look at the processor; the guard test checks for AVX-512F before it
    // calls this function.
    for (const auto level : {synth_core::KernelSimdLevel::Portable, synth_core::KernelSimdLevel::Wide256,
                             synth_core::KernelSimdLevel::Wide512}) {
        auto plan = std::make_shared<pr::ReconstructedPhasePlan>();
        plan->interpolation = pr::InterpolationKernels::build_at_level(level);
        pr::SineKernelTable::build_at_level(plan->sine, level);
        plan->decimator = pr::DecimatorKernels::build_at_level(level);
        pr::SharedSourceState state = pr::SharedSourceState::allocate(
            dsp_core::SharedBacking(std::shared_ptr<const void>(plan)), 48000.0f, 0.3);
        // Seeded anew for each level, so all three levels get the same draws.
        std::mt19937_64 random(6611);
        std::uniform_real_distribution<double> modulation(-2.0, 2.0);
        std::uniform_real_distribution<float> frequency(100.0f, 9000.0f);
        for (int n = 0; n < 150; ++n) {
            // Frames 0, 11, 22 and so on to 143 draw a frequency; the ten after each use 1234.5.
            // The draw is a statement of its own, so it always precedes the modulation draw.
            const float f = n % 11 == 0 ? frequency(random) : 1234.5f;
            append_bits(report, pr::SineKernelSource::render_frame(state, {modulation(random), f, 0.75f, 0.0f}));
            // Both calls advance the one state, so the two sources' frames alternate in its
            // history and swapping the calls would feed it differently. These controls take
            // frequency first and modulation second, the reverse of the line above.
            append_bits(report, pr::ReconstructedFmSource::render_block(state, {f * 1.5, 0.25, 0.5, 0.0}));
        }
    }
    return report;
}

}  // namespace phase_contraction
