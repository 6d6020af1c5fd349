#include "fx_kinds.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "filter_core/filter_band.hpp"
#include "fx_core/distortion/saturation.hpp"
#include "fx_core/dynamics/bus_compressor.hpp"
#include "fx_core/dynamics/de_esser.hpp"
#include "fx_core/dynamics/dynamic_eq.hpp"
#include "fx_core/dynamics/envelope_filter.hpp"
#include "fx_core/dynamics/transient_shaper.hpp"
#include "fx_core/gate/expander.hpp"
#include "fx_core/graph/compressor_kernel.hpp"
#include "fx_core/graph/stereobus.hpp"
#include "fx_core/loudness/limiter.hpp"
#include "fx_core/modulation/harmonic_tremolo.hpp"
#include "fx_core/multiband/harmonic_drive.hpp"
#include "fx_core/multiband/multiband_kernel.hpp"
#include "fx_core/octave/octave_kernel.hpp"
#include "fx_core/resonance/suppressor.hpp"
#include "fx_core/reverb/dattorro.hpp"
#include "fx_core/spatial/room.hpp"
#include "fx_core/stretch/vocoder.hpp"
#include "fx_core/strip/track_effects.hpp"
#include "fx_delay_kinds.hpp"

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

// ---- room and acoustic-room ----

constexpr std::array<FxParameter, 13> kRoomRows{{
    {"Dry/wet", 0.25, 0.0, 1.0},
    {"Predelay", 16.0, 0.0, 250.0},
    {"Decay time (RT60)", 2.1, 0.15, 20.0},
    {"Room size", 1.0, 0.5, 2.0},
    {"Diffusion", 0.78, 0.0, 1.0},
    {"Early/late balance", 0.76, 0.0, 1.0},
    {"High-band decay ratio", 0.48, 0.1, 1.0},
    {"Decay crossover", 3900.0, 200.0, 172800.0, false, true},
    {"Wet low cut", 80.0, 0.0, 3000.0, false, true},
    {"Wet high cut", 10500.0, 200.0, 172800.0, false, true},
    {"Wet stereo width", 1.0, 0.0, 2.0},
    {"Modulation rate", 0.62, 0.02, 4.0},
    {"Modulation depth", 0.15, 0.0, 2.0},
}};

constexpr std::array<FxParameter, 18> kAcousticRoomRows{{
    {"Dry/wet", 0.25, 0.0, 1.0},
    {"Mid decay (RT60)", 1.5, 0.15, 16.0},
    {"Predelay", 18.0, 0.0, 250.0},
    {"Room size", 0.92, 0.5, 2.0},
    {"Reflection width", 0.72, 0.0, 2.0},
    {"Early/late balance", 0.68, 0.0, 1.0},
    {"Diffusion", 0.75, 0.0, 1.0},
    {"Tail width", 1.18, 0.0, 2.0},
    {"Modulation rate", 0.46, 0.02, 4.0},
    {"Modulation depth", 0.2, 0.0, 2.0},
    {"Bass decay ratio", 0.82, 0.2, 2.0},
    {"Bass crossover", 225.0, 60.0, 700.0, false, true},
    {"Treble decay ratio", 0.55, 0.2, 2.0},
    {"Treble crossover", 4100.0, 1100.0, 14000.0, false, true},
    {"Wet low cut", 95.0, 0.0, 1800.0, false, true},
    {"Wet high cut", 9800.0, 900.0, 20000.0, false, true},
    {"Ducking depth", 4.0, 0.0, 24.0},
    {"Ducking recovery", 230.0, 30.0, 1800.0},
}};

std::span<const FxParameter> room_parameters(unsigned) { return kRoomRows; }
std::span<const FxParameter> acoustic_room_parameters(unsigned) { return kAcousticRoomRows; }

// The rooms, drives and listening kernels are built from their values in
// descriptor order and handed the same values again before every frame, as
// the graph does (the kernels derive nothing for values that did not change).

class RoomRun final : public FxRun {
public:
    RoomRun(fx_core::RoomKernel kernel, std::span<const double> values)
        : kernel_(std::move(kernel)), values_(values.begin(), values.end()) {}
    StereoFrame process_frame(StereoFrame f, double) override {
        if (kernel_.acoustic()) {
            fx_core::AcousticRoomKernel::set_parameters(kernel_, values_);
        } else {
            kernel_.set_parameters(values_);
        }
        return kernel_.process_frame(f);
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    fx_core::RoomKernel kernel_;
    std::vector<double> values_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_room(std::span<const double> v, unsigned, float rate) {
    auto layout = fx_core::room_line_lengths(rate);
    if (!layout) {
        return std::unexpected(std::string(dsp_core::to_string(layout.error())));
    }
    return std::make_unique<RoomRun>(fx_core::RoomKernel(*layout, fx_core::RoomSettings::from_parameters(v)), v);
}

std::expected<std::unique_ptr<FxRun>, std::string> build_acoustic_room(std::span<const double> v, unsigned,
                                                                      float rate) {
    auto layout = fx_core::room_line_lengths(rate);
    if (!layout) {
        return std::unexpected(std::string(dsp_core::to_string(layout.error())));
    }
    return std::make_unique<RoomRun>(
        fx_core::AcousticRoomKernel::create(*layout, fx_core::AcousticRoomSettings::from_parameters(v)), v);
}

// ---- plate: the plate reverb by its fields ----

constexpr std::array<FxParameter, 9> kPlateRows{{
    {"decay", 0.8, 0.0, 0.999},
    {"damping", 0.4, 0.0, 0.999},
    {"mix", 0.3, 0.0, 1.0},
    {"predelay_ms", 20.0, 0.0, 200.0},
    {"input_diffusion", 1.0, 0.0, 1.0},
    {"tank_diffusion", 1.0, 0.0, 1.0},
    {"low_cut_hz", 0.0, 0.0, 2400.0},
    {"high_cut_hz", 0.0, 0.0, 20000.0},
    {"width", 1.0, 0.0, 2.0},
}};

std::span<const FxParameter> plate_parameters(unsigned) { return kPlateRows; }

class PlateRun final : public FxRun {
public:
    explicit PlateRun(fx_core::PlateReverbKernel kernel) : kernel_(std::move(kernel)) {}
    StereoFrame process_frame(StereoFrame f, double) override { return kernel_.process_frame(f.left, f.right); }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    fx_core::PlateReverbKernel kernel_;
};

// Configured once, as the graph does before its first frame: the smoothed
// diffusions start at their targets and the cuts without glide.
std::expected<std::unique_ptr<FxRun>, std::string> build_plate(std::span<const double> v, unsigned, float rate) {
    auto layout = fx_core::PlateReverbLayout::for_sample_rate(rate);
    if (!layout) {
        return std::unexpected(fx_core::to_string(layout.error()));
    }
    fx_core::PlateReverbKernel kernel(*layout);
    const auto f = [&](std::size_t i) { return static_cast<float>(v[i]); };
    kernel.set_decay(f(0));
    kernel.set_damping(f(1));
    kernel.mix = f(2);
    kernel.predelay_ms = f(3);
    kernel.input_diffusion = kernel.input_diffusion_target = f(4);
    kernel.tank_diffusion = kernel.tank_diffusion_target = f(5);
    kernel.cut_filters.set_cutoffs(v[6], v[7], false);
    kernel.cut_filters.set_width(v[8]);
    return std::make_unique<PlateRun>(std::move(kernel));
}

// ---- bus-imager: the stereo bus imager by its descriptor names ----

constexpr std::array<FxParameter, 8> kImagerRows{{
    {"Stereo width", 1.0, 0.0, 2.0},
    {"Bass mono cutoff", 0.0, 0.0, 600.0},
    {"Bass mono slope", 0.0, 0.0, 1.0, true},
    {"Mid trim", 0.0, -24.0, 12.0},
    {"Side shelf frequency", 3500.0, 500.0, 12000.0},
    {"Side shelf gain", 0.0, -12.0, 12.0},
    {"Image monitor", 0.0, 0.0, 2.0, true},
    {"Output trim", 0.0, -24.0, 12.0},
}};

std::span<const FxParameter> imager_parameters(unsigned) { return kImagerRows; }

class ImagerRun final : public FxRun {
public:
    ImagerRun(std::span<const double> values, float rate)
        : values_(values.begin(), values.end()), kernel_(values_, rate) {}
    StereoFrame process_frame(StereoFrame f, double) override {
        kernel_.apply_settings(values_);
        return kernel_.process_frame(f.left, f.right);
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    std::vector<double> values_;
    fx_core::StereoBusImagerKernel kernel_;
};

std::expected<std::unique_ptr<FxRun>, std::string> build_imager(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<ImagerRun>(v, rate);
}

// A kernel with a settings record (Settings::from_parameters), built by
// `make` and handed the record by apply_settings() before every frame.
template <class Kernel, class Settings>
class SettingsRun final : public FxRun {
public:
    template <class Make>
    SettingsRun(std::span<const double> v, Make&& make)
        : settings_(Settings::from_parameters(v)), kernel_(make(settings_)) {}
    StereoFrame process_frame(StereoFrame f, double tempo_bpm) override {
        kernel_.apply_settings(settings_);
        if constexpr (requires { kernel_.process_frame(f, tempo_bpm); }) {
            return kernel_.process_frame(f, tempo_bpm);
        } else {
            return kernel_.process_frame(f);
        }
    }
    std::uint64_t latency_frames() const override {
        if constexpr (requires { kernel_.latency_frames(); }) {
            return kernel_.latency_frames();
        } else {
            return 0;
        }
    }
    std::optional<bool> is_silent() const override {
        if constexpr (std::is_same_v<Kernel, fx_core::EnvelopeFilterKernel>) {
            // The graph asks with the node's "Dry/wet", "Listen to sidechain"
            // and "Low-end protection" values.
            return kernel_.is_silent(settings_.dry_wet, settings_.listen_to_sidechain,
                                     settings_.low_end_protection_hz);
        } else {
            return kernel_.is_silent();
        }
    }

private:
    Settings settings_;
    Kernel kernel_;
};

// ---- saturation ----

constexpr std::array<FxParameter, 8> kSaturationRows{{
    {"Drive", 7.0, -12.0, 36.0},
    {"Bias", 0.0, -0.65, 0.65},
    {"Saturation curve", 0.25, 0.0, 1.0},
    {"Wet low cut", 15.0, 0.0, 3000.0, false, true},
    {"Wet high cut", 18000.0, 1000.0, 172800.0, false, true},
    {"Drive compensation", 0.45, 0.0, 1.0},
    {"Output gain", 0.0, -30.0, 18.0},
    {"Dry/wet", 1.0, 0.0, 1.0},
}};

std::span<const FxParameter> saturation_parameters(unsigned) { return kSaturationRows; }


std::expected<std::unique_ptr<FxRun>, std::string> build_saturation(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::SaturationKernel, fx_core::SaturationSettings>>(
        v, [&](const fx_core::SaturationSettings& s) { return fx_core::SaturationKernel(s, rate); });
}

// ---- harmonic-drive ----

constexpr std::array<FxParameter, 21> kDriveRows{{
    {"Low crossover", 180.0, 30.0, 18000.0, false, true},
    {"High crossover", 2800.0, 80.0, 20000.0, false, true},
    {"Parallel mix", 1.0, 0.0, 1.0},
    {"Output gain", 0.0, -18.0, 18.0},
    {"Drive compensation", 0.55, 0.0, 1.0},
    {"Drive monitor", 0.0, 0.0, 4.0, true},
    {"Low drive", 3.0, 0.0, 36.0},
    {"Low drive curve", 0.0, 0.0, 2.0, true},
    {"Low drive mix", 0.22, 0.0, 1.0},
    {"Low band level", 0.0, -18.0, 18.0},
    {"Low transient protection", 0.3, 0.0, 1.0},
    {"Mid drive", 8.0, 0.0, 36.0},
    {"Mid drive curve", 1.0, 0.0, 2.0, true},
    {"Mid drive mix", 0.45, 0.0, 1.0},
    {"Mid band level", 0.0, -18.0, 18.0},
    {"Mid transient protection", 0.4, 0.0, 1.0},
    {"High drive", 4.0, 0.0, 36.0},
    {"High drive curve", 2.0, 0.0, 2.0, true},
    {"High drive mix", 0.2, 0.0, 1.0},
    {"High band level", 0.0, -18.0, 18.0},
    {"High transient protection", 0.2, 0.0, 1.0},
}};

std::span<const FxParameter> drive_parameters(unsigned) { return kDriveRows; }


std::expected<std::unique_ptr<FxRun>, std::string> build_drive(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::HarmonicDriveKernel, fx_core::HarmonicDriveSettings>>(
        v, [&](const fx_core::HarmonicDriveSettings& s) { return fx_core::HarmonicDriveKernel(s, rate); });
}

// ---- resonance: the resonance suppressor ----

constexpr std::array<FxParameter, 11> kResonanceRows{{
    {"Detection low", 1400.0, 90.0, 10000.0, false, true, 0.42},
    {"Detection high", 5800.0, 300.0, 12500.0, false, true, 0.42},
    {"Maximum cut", 10.0, 0.0, 18.0},
    {"Peak prominence", 9.0, 3.0, 30.0},
    {"Detector floor", -48.0, -75.0, -12.0},
    {"Notch Q", 14.0, 3.0, 26.0},
    {"Peak persistence", 18.0, 0.0, 100.0},
    {"Attack", 7.0, 1.0, 120.0},
    {"Release", 100.0, 8.0, 1200.0},
    {"Parallel mix", 1.0, 0.0, 1.0},
    {"Difference listen", 0.0, 0.0, 1.0, true},
}};

std::span<const FxParameter> resonance_parameters(unsigned) { return kResonanceRows; }


std::expected<std::unique_ptr<FxRun>, std::string> build_resonance(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::ResonanceKernel, fx_core::ResonanceSettings>>(
        v, [&](const fx_core::ResonanceSettings& s) {
            return fx_core::ResonanceKernel(fx_core::resonance_analysis_config(rate), s);
        });
}

// ---- octave ----

constexpr std::array<FxParameter, 15> kOctaveRows{{
    {"Dry level", 1.0, 0.0, 1.5},
    {"One octave down", 0.55, 0.0, 1.5},
    {"Two octaves down", 0.2, 0.0, 1.5},
    {"One octave up", 0.0, 0.0, 1.5},
    {"Sub color", 0.28, 0.0, 1.0},
    {"Upper color", 0.38, 0.0, 1.0},
    {"Subsonic cut", 18.0, 0.0, 60.0},
    {"Voice cutoff", 2400.0, 80.0, 8000.0, false, true},
    {"Tracking low", 27.0, 24.0, 210.0},
    {"Tracking high", 350.0, 65.0, 440.0},
    {"Lock confidence", 0.88, 0.6, 0.98},
    {"Note floor", -48.0, -75.0, -12.0},
    {"Attack time", 8.0, 1.0, 120.0},
    {"Release time", 100.0, 10.0, 750.0},
    {"Pitch glide", 14.0, 0.0, 140.0},
}};

std::span<const FxParameter> octave_parameters(unsigned) { return kOctaveRows; }


std::expected<std::unique_ptr<FxRun>, std::string> build_octave(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::OctaveKernel, fx_core::OctaveSettings>>(
        v, [&](const fx_core::OctaveSettings& s) { return fx_core::OctaveKernel(s, rate); });
}

// ---- harmonic-tremolo ("Timing division" is the graph's index 0 .. 7) ----

constexpr std::array<FxParameter, 17> kTremoloRows{{
    {"Rate", 3.2, 0.05, 24.0},
    {"Low depth", 0.64, 0.0, 1.0},
    {"High depth", 0.76, 0.0, 1.0},
    {"Mix", 1.0, 0.0, 1.0},
    {"Timing division", 0.0, 0.0, 7.0, true},
    {"Wave shape", 0.18, 0.0, 1.0},
    {"Symmetry", 0.5, 0.15, 0.85},
    {"Optical response", 4.0, 0.0, 45.0},
    {"Band phase", 180.0, 0.0, 360.0},
    {"Stereo phase", 52.0, -180.0, 180.0},
    {"Crossover", 630.0, 180.0, 3200.0, false, true},
    {"Low trim", 0.0, -12.0, 6.0},
    {"High trim", 0.0, -12.0, 6.0},
    {"Wet trim", 0.0, -12.0, 9.0},
    {"Pick protection", 0.35, 0.0, 1.0},
    {"Pick floor", -40.0, -60.0, -8.0},
    {"Pick recovery", 95.0, 12.0, 320.0},
}};

std::span<const FxParameter> tremolo_parameters(unsigned) { return kTremoloRows; }


std::expected<std::unique_ptr<FxRun>, std::string> build_tremolo(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::HarmonicTremoloKernel, fx_core::HarmonicTremoloSettings>>(
        v, [&](const fx_core::HarmonicTremoloSettings& s) { return fx_core::HarmonicTremoloKernel(s, rate); });
}

// ---- envelope-filter ----

constexpr std::array<FxParameter, 18> kEnvelopeRows{{
    {"Base cutoff", 115.0, 45.0, 1800.0, false, true},
    {"Sweep span", 3.75, 0.0, 5.0},
    {"Resonance", 1.9, 0.5, 7.5},
    {"Dry/wet", 0.84, 0.0, 1.0},
    {"Filter morph", -0.3, -1.0, 1.0},
    {"Sweep direction", 0.0, 0.0, 1.0, true},
    {"Low-end protection", 145.0, 0.0, 380.0},
    {"Wet trim", -1.0, -18.0, 9.0},
    {"Sensitivity", -24.0, -54.0, 0.0},
    {"Attack", 3.2, 0.5, 100.0},
    {"Release", 160.0, 18.0, 850.0},
    {"Envelope shape", 0.6, 0.0, 1.0},
    {"Stereo link", 1.0, 0.0, 1.0},
    {"Sidechain low cut", 45.0, 0.0, 1200.0, false, true},
    {"Sidechain high cut", 3600.0, 0.0, 12000.0, false, true},
    {"Peak/RMS blend", 0.26, 0.0, 1.0},
    {"RMS average", 16.0, 2.0, 100.0},
    {"Listen to sidechain", 0.0, 0.0, 1.0, true},
}};

std::span<const FxParameter> envelope_parameters(unsigned) { return kEnvelopeRows; }


std::expected<std::unique_ptr<FxRun>, std::string> build_envelope(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<SettingsRun<fx_core::EnvelopeFilterKernel, fx_core::EnvelopeFilterSettings>>(
        v, [&](const fx_core::EnvelopeFilterSettings& s) { return fx_core::EnvelopeFilterKernel(s, rate); });
}

constexpr FxKind kKinds[] = {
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
    {"room", 1, room_parameters, build_room},
    {"acoustic-room", 1, acoustic_room_parameters, build_acoustic_room},
    {"plate", 1, plate_parameters, build_plate},
    {"bus-imager", 1, imager_parameters, build_imager},
    {"saturation", 1, saturation_parameters, build_saturation},
    {"harmonic-drive", 1, drive_parameters, build_drive},
    {"resonance", 1, resonance_parameters, build_resonance},
    {"octave", 1, octave_parameters, build_octave},
    {"harmonic-tremolo", 1, tremolo_parameters, build_tremolo},
    {"envelope-filter", 1, envelope_parameters, build_envelope},
    {"echo", 1, echo_parameters, build_echo},
    {"stereo-delay", 1, stereo_delay_parameters, build_stereo_delay},
    {"pattern-delay", 1, pattern_delay_parameters, build_pattern_delay},
    {"chorus", 1, chorus_parameters, build_chorus},
    {"stereo-chorus", 1, stereo_chorus_parameters, build_stereo_chorus},
    {"flanger", 1, flanger_parameters, build_flanger},
    // The variant is the all-pass stage count, 2 .. 12; 4 without --variant.
    {"phaser", 13, phaser_parameters, build_phaser, 2, 4},
    {"stereo-phaser", 1, stereo_phaser_parameters, build_stereo_phaser},
    {"stereo-detune", 1, stereo_detune_parameters, build_stereo_detune},
    {"rotary", 1, rotary_parameters, build_rotary},
};

}  // namespace

std::span<const FxKind> fx_kinds() { return kKinds; }

}  // namespace analysis_probe
