#include "fx_delay_kinds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "fx_core/delay/echo_kernel.hpp"
#include "fx_core/delay/stereo_delay_kernel.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/graph/modulation_processors.hpp"
#include "fx_core/spatial/flanger_kernel.hpp"
#include "fx_core/spatial/pattern_delay_kernel.hpp"
#include "fx_core/spatial/rotary_speaker_kernel.hpp"
#include "fx_core/spatial/stereo_chorus_kernel.hpp"
#include "fx_core/spatial/stereo_detune_kernel.hpp"
#include "fx_core/spatial/stereo_phaser_kernel.hpp"

namespace analysis_probe {
namespace {

using filter_core::StereoFrame;

// Rows of the effect graph's descriptor tables: name, default, minimum,
// maximum, discrete, capped at 0.45 x rate (the frequencies, crossovers and
// cuts).
constexpr bool kWhole = true;
constexpr bool kCapped = true;

constexpr std::array<FxParameter, 10> kEchoRows{{
    {"Delay", 350.0, 0.0, kProbeEchoCapacityMs},
    {"Feedback", 0.35, 0.0, 0.98},
    {"Dry/wet", 0.25, 0.0, 1.0},
    {"Feedback lowpass", 4500.0, 200.0, 172800.0, false, kCapped},
    {"Delay time constant", 80.0, 0.0, 5000.0},
    {"Ping pong", 0.0, 0.0, 1.0, kWhole},
    {"L/R offset", 0.0, -100.0, 100.0},
    {"Wet low cut", 0.0, 0.0, 2400.0, false, kCapped},
    {"Wet high cut", 0.0, 0.0, 20000.0, false, kCapped},
    {"Wet stereo width", 1.0, 0.0, 2.0},
}};

constexpr std::array<FxParameter, 15> kStereoDelayRows{{
    {"Left delay", 340.0, 1.0, 2000.0},
    {"Right delay", 435.0, 1.0, 2000.0},
    {"Feedback", 0.38, 0.0, 0.97},
    {"Feedback crossfeed", 0.35, 0.0, 1.0},
    {"Feedback low cut", 95.0, 0.0, 3000.0, false, kCapped},
    {"Feedback high cut", 6500.0, 200.0, 172800.0, false, kCapped},
    {"Modulation rate", 0.4, 0.02, 8.0},
    {"Modulation depth", 0.22, 0.0, 6.0},
    {"Right modulation phase", 90.0, 0.0, 180.0},
    {"Ducking depth", 0.0, 0.0, 30.0},
    {"Ducking recovery", 250.0, 20.0, 2000.0},
    {"Wet stereo width", 1.0, 0.0, 2.0},
    {"Dry/wet", 0.25, 0.0, 1.0},
    {"Left time in beats (0 = ms)", 0.0, 0.0, 4.0},
    {"Right time in beats (0 = ms)", 0.0, 0.0, 4.0},
}};

constexpr std::array<FxParameter, 38> kPatternDelayRows{{
    {"Dry/wet", 0.3, 0.0, 1.0},
    {"Base time", 360.0, 20.0, 1500.0},
    {"Timing division", 0.0, 0.0, 7.0, kWhole},
    {"Feedback", 0.28, 0.0, 0.94},
    {"Feedback tap", 2.0, 0.0, 7.0, kWhole},
    {"Crossfeed", 0.25, 0.0, 1.0},
    {"Feedback low cut", 90.0, 0.0, 1500.0},
    {"Feedback high cut", 6600.0, 0.0, 20000.0, false, kCapped},
    {"Wet low cut", 70.0, 0.0, 1800.0, false, kCapped},
    {"Wet high cut", 0.0, 0.0, 20000.0, false, kCapped},
    {"Ducking depth", 3.0, 0.0, 24.0},
    {"Ducking recovery", 190.0, 30.0, 1800.0},
    {"Stereo width", 1.0, 0.0, 2.0},
    {"Wet trim", -1.5, -18.0, 6.0},
    {"A time factor", 0.5, 0.125, 4.0},
    {"A level", 0.84, 0.0, 1.0},
    {"A pan", -0.6, -1.0, 1.0},
    {"B time factor", 0.75, 0.125, 4.0},
    {"B level", 0.39, 0.0, 1.0},
    {"B pan", 0.65, -1.0, 1.0},
    {"C time factor", 1.0, 0.125, 4.0},
    {"C level", 0.53, 0.0, 1.0},
    {"C pan", 0.0, -1.0, 1.0},
    {"D time factor", 1.5, 0.125, 4.0},
    {"D level", 0.26, 0.0, 1.0},
    {"D pan", 0.8, -1.0, 1.0},
    {"E time factor", 2.0, 0.125, 4.0},
    {"E level", 0.0, 0.0, 1.0},
    {"E pan", -0.7, -1.0, 1.0},
    {"F time factor", 2.5, 0.125, 4.0},
    {"F level", 0.0, 0.0, 1.0},
    {"F pan", 0.65, -1.0, 1.0},
    {"G time factor", 3.0, 0.125, 4.0},
    {"G level", 0.0, 0.0, 1.0},
    {"G pan", -0.45, -1.0, 1.0},
    {"H time factor", 4.0, 0.125, 4.0},
    {"H level", 0.0, 0.0, 1.0},
    {"H pan", 0.35, -1.0, 1.0},
}};

constexpr std::array<FxParameter, 7> kChorusRows{{
    {"Voices", 3.0, 1.0, 4.0, kWhole},
    {"LFO rate", 0.8, 0.01, 16.0},
    {"Depth", 0.5, 0.0, 1.0},
    {"Voice phase spread", 0.7, 0.0, 1.0},
    {"Dry/wet", 0.35, 0.0, 1.0},
    {"Base delay", 14.0, 1.0, 30.0},
    {"Maximum excursion", 6.0, 0.0, 12.0},
}};

constexpr std::array<FxParameter, 15> kStereoChorusRows{{
    {"Voices", 3.0, 1.0, 4.0, kWhole},
    {"Modulation rate", 0.65, 0.02, 12.0},
    {"Modulation excursion", 3.2, 0.0, 12.0},
    {"Base delay", 9.0, 2.0, 48.0},
    {"Tap spread", 7.0, 0.0, 18.0},
    {"Voice phase spread", 0.9, 0.0, 1.0},
    {"Right modulation phase", 110.0, 0.0, 180.0},
    {"Sine/triangle blend", 0.0, 0.0, 1.0},
    {"Modulation drift", 0.18, 0.0, 1.0},
    {"Wet low cut", 120.0, 0.0, 2400.0, false, kCapped},
    {"Wet high cut", 9600.0, 0.0, 20000.0, false, kCapped},
    {"Wet stereo width", 1.0, 0.0, 2.0},
    {"Wet gain", 0.0, -18.0, 12.0},
    {"Dry/wet", 0.36, 0.0, 1.0},
    {"Cycle in beats (0 = Hz)", 0.0, 0.0, 16.0},
}};

constexpr std::array<FxParameter, 8> kFlangerRows{{
    {"Modulation rate", 0.24, 0.02, 8.0},
    {"Base delay", 3.8, 0.4, 12.0},
    {"Modulation depth", 2.9, 0.0, 8.0},
    {"Feedback", 0.5, -0.95, 0.95},
    {"Feedback lowpass", 7000.0, 200.0, 172800.0, false, kCapped},
    {"Right modulation phase", 90.0, 0.0, 180.0},
    {"Invert wet signal", 0.0, 0.0, 1.0, kWhole},
    {"Dry/wet", 0.5, 0.0, 1.0},
}};

constexpr std::array<FxParameter, 4> kPhaserRows{{
    {"LFO rate", 0.3, 0.01, 16.0},
    {"Depth", 0.8, 0.0, 1.0},
    {"Feedback", 0.5, -0.95, 0.95},
    {"Dry/wet", 0.6, 0.0, 1.0},
}};

constexpr std::array<FxParameter, 16> kStereoPhaserRows{{
    {"Modulation rate", 0.45, 0.05, 12.0},
    {"Sweep depth", 0.65, 0.0, 1.0},
    {"Regeneration", 0.35, -0.88, 0.88},
    {"Dry/wet", 0.5, 0.0, 1.0},
    {"Stages", 1.0, 0.0, 3.0, kWhole},
    {"Sweep center", 870.0, 80.0, 6000.0, false, kCapped},
    {"Sine\u2013triangle", 0.18, 0.0, 1.0},
    {"Cycle in beats", 0.0, 0.0, 16.0},
    {"Stage spread", 0.45, 0.0, 3.0},
    {"Stereo phase", 78.0, 0.0, 180.0},
    {"Stereo offset", 0.0, -12.0, 12.0},
    {"Feedback damping", 6400.0, 180.0, 18000.0, false, kCapped},
    {"Bass protection", 0.0, 0.0, 800.0, false, kCapped},
    {"Wet trim", 0.0, -12.0, 12.0},
    {"Envelope blend", 0.0, -1.0, 1.0},
    {"Envelope release", 165.0, 25.0, 900.0},
}};

constexpr std::array<FxParameter, 17> kStereoDetuneRows{{
    {"Dry level", 1.0, 0.0, 1.5},
    {"Wet level", 1.0, 0.0, 1.5},
    {"Voice A detune", -9.0, -50.0, 50.0},
    {"Voice B detune", 12.0, -50.0, 50.0},
    {"Voice A delay", 17.0, 6.0, 120.0},
    {"Voice A level", 0.28, 0.0, 1.0},
    {"Voice A pan", -0.84, -1.0, 1.0},
    {"Voice B delay", 28.0, 6.0, 120.0},
    {"Voice B level", 0.28, 0.0, 1.0},
    {"Voice B pan", 0.84, -1.0, 1.0},
    {"Wet low cut", 130.0, 0.0, 900.0, false, kCapped},
    {"Wet high cut", 8800.0, 1200.0, 18000.0, false, kCapped},
    {"Drift depth", 1.5, 0.0, 12.0},
    {"Drift rate", 0.31, 0.05, 2.5},
    {"Transient protection", 0.45, 0.0, 1.0},
    {"Transient recovery", 68.0, 12.0, 240.0},
    {"Voice input", 0.0, 0.0, 1.0, kWhole},
}};

constexpr std::array<FxParameter, 18> kRotaryRows{{
    {"Rotor speed", 0.0, 0.0, 2.0, kWhole},
    {"Drum / horn balance", 0.0, -1.0, 1.0},
    {"Doppler", 1.0, 0.0, 1.0},
    {"Dry/wet", 1.0, 0.0, 1.0},
    {"Horn slow speed", 0.88, 0.1, 2.5},
    {"Horn fast speed", 6.65, 2.5, 12.0},
    {"Horn acceleration", 270.0, 30.0, 6000.0},
    {"Horn deceleration", 480.0, 30.0, 6000.0},
    {"Drum slow speed", 0.68, 0.1, 2.5},
    {"Drum fast speed", 5.95, 2.5, 12.0},
    {"Drum acceleration", 1250.0, 30.0, 8000.0},
    {"Drum deceleration", 1900.0, 30.0, 8000.0},
    {"Cabinet crossover", 800.0, 250.0, 2400.0, false, kCapped},
    {"Mic distance", 0.62, 0.28, 2.4},
    {"Mic angle", 100.0, 0.0, 180.0},
    {"Directivity", 0.82, 0.0, 1.0},
    {"Cabinet high cut", 14000.0, 1600.0, 20000.0, false, kCapped},
    {"Wet trim", 0.0, -18.0, 12.0},
}};

// A studio kernel behind the run interface: the tempo reaches it as its
// frame argument or, for the stereo chorus, before each frame, as its studio
// processor passes it.
template <class Kernel>
class KernelRun final : public FxRun {
public:
    explicit KernelRun(Kernel kernel) : kernel_(std::move(kernel)) {}
    StereoFrame process_frame(StereoFrame f, double tempo_bpm) override {
        if constexpr (requires { kernel_.process_frame(f.left, f.right, tempo_bpm); }) {
            return kernel_.process_frame(f.left, f.right, tempo_bpm);
        } else {
            if constexpr (requires { kernel_.set_tempo(tempo_bpm); }) {
                kernel_.set_tempo(tempo_bpm);
            }
            return kernel_.process_frame(f.left, f.right);
        }
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    Kernel kernel_;
};

// A studio kernel on the two history lines of its plan at the rate, built
// from the values in descriptor order.
template <class Kernel, class Settings>
std::expected<std::unique_ptr<FxRun>, std::string> history_kernel_run(std::span<const double> v, float rate) {
    const auto plan = Kernel::line_plan(rate);
    if (!plan) {
        return std::unexpected(std::string(dsp_core::to_string(plan.error())));
    }
    return std::make_unique<KernelRun<Kernel>>(Kernel(plan->length, rate, Settings::from_parameters(v)));
}

// The graph's chorus and phaser processors: two channel kernels.
template <class Processor>
class ProcessorRun final : public FxRun {
public:
    explicit ProcessorRun(Processor processor) : processor_(std::move(processor)) {}
    StereoFrame process_frame(StereoFrame f, double) override { return processor_.process_frame(f); }
    std::optional<bool> is_silent() const override {
        return processor_.left.is_silent() && processor_.right.is_silent();
    }

private:
    Processor processor_;
};

class EchoRun final : public FxRun {
public:
    explicit EchoRun(fx_core::EchoKernel kernel) : kernel_(std::move(kernel)) {}
    StereoFrame process_frame(StereoFrame f, double) override {
        kernel_.process(std::span(&f.left, 1), std::span(&f.right, 1));
        return f;
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    fx_core::EchoKernel kernel_;
};

}  // namespace

std::span<const FxParameter> echo_parameters(unsigned) { return kEchoRows; }
std::span<const FxParameter> stereo_delay_parameters(unsigned) { return kStereoDelayRows; }
std::span<const FxParameter> pattern_delay_parameters(unsigned) { return kPatternDelayRows; }
std::span<const FxParameter> chorus_parameters(unsigned) { return kChorusRows; }
std::span<const FxParameter> stereo_chorus_parameters(unsigned) { return kStereoChorusRows; }
std::span<const FxParameter> flanger_parameters(unsigned) { return kFlangerRows; }
std::span<const FxParameter> phaser_parameters(unsigned) { return kPhaserRows; }
std::span<const FxParameter> stereo_phaser_parameters(unsigned) { return kStereoPhaserRows; }
std::span<const FxParameter> stereo_detune_parameters(unsigned) { return kStereoDetuneRows; }
std::span<const FxParameter> rotary_parameters(unsigned) { return kRotaryRows; }

// The echo node as the graph builds and configures it: the lines of a
// 2000 ms capacity, "Delay" at least one sample period, the offset, wet
// cuts and width written before the first frame.
std::expected<std::unique_ptr<FxRun>, std::string> build_echo(std::span<const double> v, unsigned, float rate) {
    fx_core::EchoSettings s;
    s.delay_ms = std::max(v[0], 1000.0 / static_cast<double>(rate));
    s.feedback = v[1];
    s.dry_wet = v[2];
    s.feedback_lowpass_hz = v[3];
    s.time_constant_ms = v[4];
    s.ping_pong = v[5] >= 0.5;
    fx_core::EchoKernel kernel(fx_core::echo_line_length(rate, static_cast<float>(kProbeEchoCapacityMs)), rate, s);
    kernel.set_offset_ms(v[6]);
    kernel.set_wet_cuts(v[7], v[8]);
    kernel.set_wet_width(v[9]);
    return std::make_unique<EchoRun>(std::move(kernel));
}

std::expected<std::unique_ptr<FxRun>, std::string> build_stereo_delay(std::span<const double> v, unsigned,
                                                                      float rate) {
    return history_kernel_run<fx_core::StereoDelayKernel, fx_core::StereoDelaySettings>(v, rate);
}

std::expected<std::unique_ptr<FxRun>, std::string> build_pattern_delay(std::span<const double> v, unsigned,
                                                                       float rate) {
    return history_kernel_run<fx_core::PatternDelayKernel, fx_core::PatternDelaySettings>(v, rate);
}

std::expected<std::unique_ptr<FxRun>, std::string> build_chorus(std::span<const double> v, unsigned, float rate) {
    return std::make_unique<ProcessorRun<fx_core::ChorusProcessor>>(
        fx_core::build_chorus_processor(fx_core::chorus_line_length(rate), rate, v));
}

std::expected<std::unique_ptr<FxRun>, std::string> build_stereo_chorus(std::span<const double> v, unsigned,
                                                                       float rate) {
    return history_kernel_run<fx_core::StereoChorusKernel, fx_core::StereoChorusSettings>(v, rate);
}

std::expected<std::unique_ptr<FxRun>, std::string> build_flanger(std::span<const double> v, unsigned, float rate) {
    return history_kernel_run<fx_core::FlangerKernel, fx_core::FlangerSettings>(v, rate);
}

// The variant is the node's all-pass stage count.
std::expected<std::unique_ptr<FxRun>, std::string> build_phaser(std::span<const double> v, unsigned variant,
                                                                float rate) {
    return std::make_unique<ProcessorRun<fx_core::PhaserProcessor>>(fx_core::build_phaser_processor(variant, rate, v));
}

std::expected<std::unique_ptr<FxRun>, std::string> build_stereo_phaser(std::span<const double> v, unsigned,
                                                                       float rate) {
    return std::make_unique<KernelRun<fx_core::StereoPhaserKernel>>(
        fx_core::StereoPhaserKernel(fx_core::StereoPhaserSettings::from_parameters(v), rate));
}

std::expected<std::unique_ptr<FxRun>, std::string> build_stereo_detune(std::span<const double> v, unsigned,
                                                                       float rate) {
    return history_kernel_run<fx_core::StereoDetuneKernel, fx_core::StereoDetuneSettings>(v, rate);
}

std::expected<std::unique_ptr<FxRun>, std::string> build_rotary(std::span<const double> v, unsigned, float rate) {
    const auto plan = fx_core::RotarySpeakerKernel::line_plan(rate);
    if (!plan) {
        return std::unexpected(std::string(dsp_core::to_string(plan.error())));
    }
    return std::make_unique<KernelRun<fx_core::RotarySpeakerKernel>>(
        fx_core::RotarySpeakerKernel(*plan, rate, fx_core::RotarySettings::from_parameters(v)));
}

}  // namespace analysis_probe
