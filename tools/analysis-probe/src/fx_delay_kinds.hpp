// The delay and modulation kernels of `analysis-probe fx`: their parameter
// rows (the effect graph's names, ranges and defaults) and builders, for the
// rows of the kind table in fx_kinds.cpp.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "fx_kinds.hpp"

namespace analysis_probe {

// The echo's "Delay" row reaches this capacity, as the graph's echo does.
inline constexpr double kProbeEchoCapacityMs = 2000.0;

using FxBuild = std::expected<std::unique_ptr<FxRun>, std::string>(std::span<const double> values, unsigned variant,
                                                                   float sample_rate_hz);

std::span<const FxParameter> echo_parameters(unsigned variant);
FxBuild build_echo;
std::span<const FxParameter> stereo_delay_parameters(unsigned variant);
FxBuild build_stereo_delay;
std::span<const FxParameter> pattern_delay_parameters(unsigned variant);
FxBuild build_pattern_delay;
std::span<const FxParameter> chorus_parameters(unsigned variant);
FxBuild build_chorus;
std::span<const FxParameter> stereo_chorus_parameters(unsigned variant);
FxBuild build_stereo_chorus;
std::span<const FxParameter> flanger_parameters(unsigned variant);
FxBuild build_flanger;
std::span<const FxParameter> phaser_parameters(unsigned variant);
FxBuild build_phaser;
std::span<const FxParameter> stereo_phaser_parameters(unsigned variant);
FxBuild build_stereo_phaser;
std::span<const FxParameter> stereo_detune_parameters(unsigned variant);
FxBuild build_stereo_detune;
std::span<const FxParameter> rotary_parameters(unsigned variant);
FxBuild build_rotary;

}  // namespace analysis_probe
