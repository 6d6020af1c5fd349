#include "fx_kinds.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "filter_core/filter_band.hpp"
#include "fx_core/dynamics/bus_compressor.hpp"
#include "fx_core/dynamics/de_esser.hpp"
#include "fx_core/dynamics/dynamic_eq.hpp"
#include "fx_core/dynamics/transient_shaper.hpp"
#include "fx_core/gate/expander.hpp"
#include "fx_core/graph/compressor_kernel.hpp"
#include "fx_core/loudness/limiter.hpp"
#include "fx_core/multiband/multiband_kernel.hpp"
#include "fx_core/strip/track_effects.hpp"
#include "fx_core/stretch/output_pitch_shifter.hpp"

namespace analysis_probe {
namespace {

using filter_core::StereoFrame;

constexpr double kAny = std::numeric_limits<double>::infinity();

// ---- eq-band: the graph's filter-band node (variant = FilterBandType) ----

constexpr std::array<FxParameter, 3> kBandRows{{
    {"Frequency", 1000.0, 20.0, 172800.0, false, true},
    {"Gain", 0.0, -24.0, 24.0},
    {"Q", 0.707, 0.1, 24.0},
}};
constexpr std::array<FxParameter, 2> kPassRows{{kBandRows[0], kBandRows[2]}};

bool is_pass_type(unsigned variant) {
    return variant == static_cast<unsigned>(filter_core::FilterBandType::LowPass) ||
           variant == static_cast<unsigned>(filter_core::FilterBandType::HighPass);
}

std::span<const FxParameter> band_parameters(unsigned variant) {
    if (is_pass_type(variant)) {
        return kPassRows;
    }
    return kBandRows;
}

class BandRun final : public FxRun {
public:
    BandRun(const filter_core::FilterBandSettings& s, float rate) : band_(s, rate) {}
    StereoFrame process_frame(StereoFrame f, double) override { return band_.process_frame(f.left, f.right); }
    std::optional<bool> is_silent() const override { return band_.is_silent(); }

private:
    filter_core::FilterBand band_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_band(std::span<const double> v, unsigned variant, float rate) {
    // Low-pass and high-pass bands are built with gain 0.
    const filter_core::FilterBandSettings s = is_pass_type(variant)
                                                  ? filter_core::FilterBandSettings{v[0], 0.0, v[1], static_cast<std::uint8_t>(variant)}
                                                  : filter_core::FilterBandSettings{v[0], v[1], v[2], static_cast<std::uint8_t>(variant)};
    return std::make_unique<BandRun>(s, rate);
}

// ---- strip: the track effects strip, parameters by record field ----

constexpr std::array<FxParameter, 12> kStripRows{{
    {"schema_version", 1.0, 0.0, 4294967295.0, true},
    {"low_shelf_gain", 0.0, -kAny, kAny},
    {"middle_gain", 0.0, -kAny, kAny},
    {"high_shelf_gain", 0.0, -kAny, kAny},
    {"threshold", -18.0, -kAny, kAny},
    {"ratio", 4.0, -kAny, kAny},
    {"attack", 10.0, -kAny, kAny},
    {"release", 120.0, -kAny, kAny},
    {"knee", 6.0, -kAny, kAny},
    {"makeup_gain", 0.0, -kAny, kAny},
    {"enabled", 0.0, 0.0, 1.0, true},
    {"bypass", 1.0, 0.0, 1.0, true},
}};

std::span<const FxParameter> strip_parameters(unsigned) { return kStripRows; }

class StripRun final : public FxRun {
public:
    explicit StripRun(fx_core::TrackEffects strip) : strip_(std::move(strip)) {}
    StereoFrame process_frame(StereoFrame f, double) override { return strip_.process_frame(f); }

private:
    fx_core::TrackEffects strip_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_strip(std::span<const double> v, unsigned, float rate) {
    const auto f = [&](std::size_t i) { return static_cast<float>(v[i]); };
    fx_core::TrackEffectsSettings s;
    s.schema_version = static_cast<std::uint32_t>(v[0]);
    s.low_shelf_gain = f(1);
    s.middle_gain = f(2);
    s.high_shelf_gain = f(3);
    s.compressor = {f(4), f(5), f(6), f(7), f(8), f(9), v[10] != 0.0};
    s.bypass = v[11] != 0.0;
    auto strip = fx_core::TrackEffects::create(s, rate);
    if (!strip) {
        return std::unexpected(fx_core::to_string(strip.error()));
    }
    return std::make_unique<StripRun>(std::move(*strip));
}

// ---- bus-compressor: the graph's bus compressor node ----

constexpr std::array<FxParameter, 9> kBusRows{{
    {"Compressor", 0.0, 0.0, 1.0, true},
    {"Threshold", -20.0, -120.0, 0.0},
    {"Ratio", 4.0, 1.0, 100.0},
    {"Attack", 10.0, 0.01, 1000.0},
    {"Compressor release", 120.0, 1.0, 5000.0},
    {"Knee", 6.0, 0.0, 48.0},
    {"Makeup", 0.0, -24.0, 48.0},
    {"Sample ceiling", 0.95, 0.01, 1.0},
    {"Peak-guard release", 60.0, 1.0, 5000.0},
}};

std::span<const FxParameter> bus_parameters(unsigned) { return kBusRows; }

class BusRun final : public FxRun {
public:
    explicit BusRun(fx_core::BusCompressorKernel kernel) : kernel_(kernel) {}
    StereoFrame process_frame(StereoFrame f, double) override { return kernel_.process_frame(f); }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    fx_core::BusCompressorKernel kernel_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_bus(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<BusRun>(fx_core::BusCompressorKernel::from_parameters(v, rate));
}

// ---- pitch-shifter: one output pitch shifter per channel ----

constexpr std::array<FxParameter, 1> kShifterRows{{{"semitones", 0.0, -kAny, kAny}}};

std::span<const FxParameter> shifter_parameters(unsigned) { return kShifterRows; }

class ShifterRun final : public FxRun {
public:
    ShifterRun(float semitones, float rate) : left_(rate), right_(rate) {
        left_.set_semitones(semitones);
        right_.set_semitones(semitones);
    }
    StereoFrame process_frame(StereoFrame f, double) override {
        return {left_.process_sample(f.left), right_.process_sample(f.right)};
    }

private:
    fx_core::OutputPitchShifter left_;
    fx_core::OutputPitchShifter right_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_shifter(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<ShifterRun>(static_cast<float>(v[0]), rate);
}

// ---- the dynamics nodes: built from their values in descriptor order, and
// handed the same values before every frame as the graph does ----

template <class Kernel>
class DynamicsRun final : public FxRun {
public:
    DynamicsRun(Kernel kernel, std::span<const double> values) : kernel_(std::move(kernel)), values_(values.begin(), values.end()) {}
    StereoFrame process_frame(StereoFrame f, double) override {
        kernel_.apply_settings(values_);
        return kernel_.process_frame(f);
    }
    std::uint64_t latency_frames() const override {
        if constexpr (requires(const Kernel& k) { k.latency_frames(); }) {
            return kernel_.latency_frames();
        } else if constexpr (requires { Kernel::kLatencyFrames; }) {
            return Kernel::kLatencyFrames;
        } else {
            return 0;
        }
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    Kernel kernel_;
    std::vector<double> values_;
};

template <class Kernel>
std::expected<std::unique_ptr<FxRun>, std::string> build_dynamics(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<DynamicsRun<Kernel>>(Kernel(v, rate), v);
}

constexpr std::array<FxParameter, 16> kCompressorRows{{
    kBusRows[1], kBusRows[2], kBusRows[3], kBusRows[4], kBusRows[5], kBusRows[6],
    {"Parallel dry/wet", 1.0, 0.0, 1.0},
    {"Sidechain low cut", 0.0, 0.0, 3000.0, false, true},
    {"Sidechain high cut", 0.0, 0.0, 20000.0, false, true},
    {"RMS average", 12.0, 1.0, 80.0},
    {"Peak/RMS blend", 0.0, 0.0, 1.0},
    {"Reduction limit (0 = off)", 0.0, 0.0, 72.0},
    {"Gain hold", 0.0, 0.0, 500.0},
    {"Program release", 0.0, 0.0, 1.0},
    {"Stereo link", 1.0, 0.0, 1.0},
    {"Listen to sidechain", 0.0, 0.0, 1.0, true},
}};

std::span<const FxParameter> compressor_parameters(unsigned) { return kCompressorRows; }

constexpr std::array<FxParameter, 32> kMultibandRows{{
    {"Low crossover", 180.0, 30.0, 18000.0, false, true},
    {"High crossover", 2800.0, 80.0, 20000.0, false, true},
    {"Parallel mix", 1.0, 0.0, 1.0},
    {"Stereo link", 1.0, 0.0, 1.0},
    {"Solo band", 0.0, 0.0, 3.0, true},
    {"Low threshold", -24.0, -80.0, 0.0},
    {"Low ratio", 2.5, 1.0, 20.0},
    {"Low attack", 24.0, 0.1, 250.0},
    {"Low release", 160.0, 5.0, 2500.0},
    {"Low knee", 6.0, 0.0, 24.0},
    {"Low reduction cap", 12.0, 0.0, 36.0},
    {"Low makeup", 0.0, -18.0, 18.0},
    {"Low RMS blend", 0.8, 0.0, 1.0},
    {"Low RMS time", 18.0, 0.5, 100.0},
    {"Mid threshold", -22.0, -80.0, 0.0},
    {"Mid ratio", 2.0, 1.0, 20.0},
    {"Mid attack", 12.0, 0.1, 250.0},
    {"Mid release", 110.0, 5.0, 2500.0},
    {"Mid knee", 6.0, 0.0, 24.0},
    {"Mid reduction cap", 12.0, 0.0, 36.0},
    {"Mid makeup", 0.0, -18.0, 18.0},
    {"Mid RMS blend", 0.8, 0.0, 1.0},
    {"Mid RMS time", 12.0, 0.5, 100.0},
    {"High threshold", -26.0, -80.0, 0.0},
    {"High ratio", 2.5, 1.0, 20.0},
    {"High attack", 4.0, 0.1, 250.0},
    {"High release", 75.0, 5.0, 2500.0},
    {"High knee", 6.0, 0.0, 24.0},
    {"High reduction cap", 12.0, 0.0, 36.0},
    {"High makeup", 0.0, -18.0, 18.0},
    {"High RMS blend", 0.65, 0.0, 1.0},
    {"High RMS time", 6.0, 0.5, 100.0},
}};

std::span<const FxParameter> multiband_parameters(unsigned) { return kMultibandRows; }

constexpr std::array<FxParameter, 16> kExpanderRows{{
    {"Threshold", -40.0, -96.0, 0.0},
    {"Expansion ratio", 3.0, 1.0, 20.0},
    {"Knee", 6.0, 0.0, 24.0},
    {"Max attenuation", 30.0, 0.0, 96.0},
    {"Hysteresis", 4.0, 0.0, 24.0},
    {"Attack time", 0.8, 0.0, 120.0},
    {"Hold", 25.0, 0.0, 1000.0},
    {"Release time", 90.0, 5.0, 2000.0},
    {"Peak decay", 12.0, 0.5, 180.0},
    {"Peak/RMS blend", 0.25, 0.0, 1.0},
    {"RMS detector time", 10.0, 0.5, 150.0},
    {"Sidechain low cut", 80.0, 0.0, 18000.0, false, true},
    {"Sidechain high cut", 0.0, 0.0, 20000.0, false, true},
    {"Stereo link", 1.0, 0.0, 1.0},
    {"Listen to sidechain", 0.0, 0.0, 1.0, true},
    {"Dry/wet", 1.0, 0.0, 1.0},
}};

std::span<const FxParameter> expander_parameters(unsigned) { return kExpanderRows; }

// The variant is the node's lookahead choice.
std::expected<std::unique_ptr<FxRun>, std::string> build_expander(std::span<const double> v, unsigned variant,
                                                                   float rate) {
    return std::make_unique<DynamicsRun<fx_core::ExpanderKernel>>(
        fx_core::ExpanderKernel(v, static_cast<std::uint8_t>(variant), rate), v);
}

constexpr std::array<FxParameter, 13> kDynamicEqRows{{
    {"Frequency", 2800.0, 20.0, 20000.0, false, true},
    {"Q", 2.0, 0.35, 24.0},
    {"Static gain", 0.0, -18.0, 18.0},
    {"Dynamic range", -6.0, -18.0, 18.0},
    {"Threshold", -24.0, -84.0, 0.0},
    {"Ratio", 2.5, 1.0, 20.0},
    {"Knee", 6.0, 0.0, 24.0},
    {"Attack time", 8.0, 0.1, 200.0},
    {"Release time", 110.0, 5.0, 2000.0},
    {"Peak/RMS blend", 1.0, 0.0, 1.0},
    {"RMS detector time", 12.0, 0.5, 100.0},
    {"Stereo link", 1.0, 0.0, 1.0},
    {"Listen to sidechain", 0.0, 0.0, 1.0, true},
}};

std::span<const FxParameter> dynamic_eq_parameters(unsigned) { return kDynamicEqRows; }

constexpr std::array<FxParameter, 13> kDeEsserRows{{
    {"Sibilance frequency", 7000.0, 650.0, 172800.0, false, true},
    {"Sibilance Q", 1.8, 0.25, 10.0},
    {"Threshold", -25.0, -90.0, 0.0},
    {"Ratio", 5.0, 1.0, 40.0},
    {"Maximum reduction", 10.0, 0.0, 36.0},
    {"Attack", 1.5, 0.1, 100.0},
    {"Release", 60.0, 5.0, 1000.0},
    {"Knee", 6.0, 0.0, 24.0},
    {"RMS detector time", 3.0, 0.3, 40.0},
    {"Stereo link", 1.0, 0.0, 1.0},
    {"Split-band blend", 1.0, 0.0, 1.0},
    {"Dry/wet", 1.0, 0.0, 1.0},
    {"Listen to sidechain", 0.0, 0.0, 1.0, true},
}};

std::span<const FxParameter> de_esser_parameters(unsigned) { return kDeEsserRows; }

constexpr std::array<FxParameter, 8> kTransientRows{{
    {"Attack gain", 4.0, -18.0, 18.0},
    {"Sustain gain", 0.0, -18.0, 18.0},
    {"Fast detector time", 1.8, 0.15, 15.0},
    {"Slow detector time", 45.0, 20.0, 350.0},
    {"Stereo link", 1.0, 0.0, 1.0},
    {"Detector low cut", 0.0, 0.0, 3000.0, false, true},
    {"Output gain", 0.0, -24.0, 12.0},
    {"Dry/wet", 1.0, 0.0, 1.0},
}};

std::span<const FxParameter> transient_parameters(unsigned) { return kTransientRows; }

constexpr std::array<FxParameter, 8> kLimiterRows{{
    {"Input trim", 0.0, -24.0, 24.0},
    {"True-peak ceiling", -1.0, -24.0, 0.0},
    {"Limiter release", 75.0, 5.0, 500.0},
    {"Gain hold", 0.0, 0.0, 200.0},
    {"Program release", 0.35, 0.0, 1.0},
    {"Gain contour", 0.65, 0.0, 1.0},
    {"Transient link", 1.0, 0.0, 1.0},
    {"Release link", 1.0, 0.0, 1.0},
}};

std::span<const FxParameter> limiter_parameters(unsigned) { return kLimiterRows; }

constexpr std::array<FxKind, 11> kKinds{{
    {"eq-band", 5, band_parameters, build_band},
    {"strip", 1, strip_parameters, build_strip},
    {"bus-compressor", 1, bus_parameters, build_bus},
    {"pitch-shifter", 1, shifter_parameters, build_shifter},
    {"compressor", 1, compressor_parameters, build_dynamics<fx_core::CompressorKernel>},
    {"multiband", 1, multiband_parameters, build_dynamics<fx_core::MultibandKernel>},
    {"expander", 4, expander_parameters, build_expander},
    {"dynamic-eq", 1, dynamic_eq_parameters, build_dynamics<fx_core::DynamicEqKernel>},
    {"de-esser", 1, de_esser_parameters, build_dynamics<fx_core::DeEsserKernel>},
    {"transient-shaper", 1, transient_parameters, build_dynamics<fx_core::TransientShaperKernel>},
    {"limiter", 1, limiter_parameters, build_dynamics<fx_core::LimiterKernel>},
}};

}  // namespace

std::span<const FxKind> fx_kinds() { return kKinds; }

}  // namespace analysis_probe
