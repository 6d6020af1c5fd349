// Classification of a wavetable mixture: a position enclosure (frames) and
// a frequency enclosure (mip levels) become at most four weighted
// components, each weight the product of an affine frame weight in the
// position and an affine level weight in the frequency; and the bound of
// the error a read of that mixture can make.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "dsp_core/enclosure.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::wavetable {

using dsp_core::Enclosure;

// slope x + intercept, x the position (axis 0) or the frequency (axis 1);
// axis 2: absent.
struct MixtureWeight {
    Enclosure slope{};
    Enclosure intercept{};
    std::uint8_t axis = 2;
    friend bool operator==(const MixtureWeight&, const MixtureWeight&) = default;
};

struct ClassifiedComponent {
    std::uint64_t level = 0;
    std::uint64_t frame = 0;
    MixtureWeight frame_weight{{}, {}, 0};
    MixtureWeight level_weight{{}, {}, 1};
    friend bool operator==(const ClassifiedComponent&, const ClassifiedComponent&) = default;
};

struct MixtureClassification {
    Enclosure magnitude{};       // of the widened frequency
    std::uint64_t count = 0;     // valid components, 1 to 4
    std::uint64_t level = 0;     // the selected plan row
    const WavetableMixturePlan* plan = nullptr;
    std::array<ClassifiedComponent, 4> components{};
    std::uint8_t position_is_point = 0;
    std::uint8_t frequency_is_point = 0;
};

// P the position over the panel, F1 the frequency over it, F2 that widened
// by the channel's radius; p and f the values when they are points. None
// when the panel cannot be classified (it then takes the boundary route).
std::optional<MixtureClassification> classify_mixture(const WavetableMixturePlan& plan, bool position_is_point,
                                                      bool frequency_is_point, Enclosure position,
                                                      Enclosure frequency, Enclosure widened_frequency,
                                                      double position_value, double frequency_value);

struct MixtureReadErrorBound {
    bool ok = false;
    double bound = 0.0;  // meaningless unless ok
};
MixtureReadErrorBound mixture_read_error_bound(const WavetableMixturePlan& plan,
                                               const MixtureClassification& classification, double phase_radius,
                                               double position_radius, double frequency_radius);

}  // namespace synth_core::wavetable
