#include "fx_kinds.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "filter_core/filter_band.hpp"
#include "fx_core/dynamics/bus_compressor.hpp"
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

constexpr std::array<FxKind, 4> kKinds{{
    {"eq-band", 5, band_parameters, build_band},
    {"strip", 1, strip_parameters, build_strip},
    {"bus-compressor", 1, bus_parameters, build_bus},
    {"pitch-shifter", 1, shifter_parameters, build_shifter},
}};

}  // namespace

std::span<const FxKind> fx_kinds() { return kKinds; }

}  // namespace analysis_probe
