/*
 * Supplies the parameter rows and the builders of the delay and modulation kinds. Each kernel or
 * processor is wrapped in an FxRun adapter, so the caller can feed it a stereo frame and a tempo
 * without knowing its own call shape. The rows and the builder of a kind belong together, because
 * a builder's values arrive in the order in which the rows list them. Builders that need a line
 * plan hand its error back as text; the others have no error path.
 */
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












// A studio kernel behind the run interface: the tempo reaches it as its
// frame argument or, for the stereo chorus, before each frame, as its studio
// processor passes it.
template <class Kernel>
class KernelRun final : public FxRun {
public:
    explicit KernelRun(Kernel kernel) : kernel_(std::move(kernel)) {}
    StereoFrame process_frame(StereoFrame f, double tempo_bpm) override {
        // The branch is chosen at compile time from what the kernel offers. A kernel with neither
        // a tempo argument nor set_tempo() gets no tempo at all. If a kernel's signatures change,
        // this may still compile and take another branch, so check here which one it lands in.
        if constexpr (requires { kernel_.process_frame(f.left, f.right, tempo_bpm); }) {
            return kernel_.process_frame(f.left, f.right, tempo_bpm);
        } else {
            if constexpr (requires { kernel_.set_tempo(tempo_bpm); }) {
                // Has to stay ahead of process_frame(), so that the frame is computed with the
                // tempo it came with.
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
    // The plan depends on the rate and its length sizes the lines, so it has to exist before the
    // kernel. A rate that has no plan ends here as text, with nothing built.
    const auto plan = Kernel::line_plan(rate);
    if (!plan) {
        return std::unexpected(std::string(dsp_core::to_string(plan.error())));
    }
    // Settings reads v by position and no count is checked here; the caller passes one value per
    // row, as parameter_values() produces them.
    return std::make_unique<KernelRun<Kernel>>(Kernel(plan->length, rate, Settings::from_parameters(v)));
}

// The graph's chorus and phaser processors: two channel kernels.
template <class Processor>
class ProcessorRun final : public FxRun {
public:
    explicit ProcessorRun(Processor processor) : processor_(std::move(processor)) {}
    // The tempo is dropped, as these processors take nothing but the frame.
    StereoFrame process_frame(StereoFrame f, double) override { return processor_.process_frame(f); }
    std::optional<bool> is_silent() const override {
        // Both channels have to be silent, because one may still ring after the other has died
        // away.
        return processor_.left.is_silent() && processor_.right.is_silent();
    }

private:
    Processor processor_;
};

// Fits a kernel that works on blocks in place to the frame-by-frame interface. The frame is taken
// by value, so overwriting it leaves the caller's copy alone.
class EchoRun final : public FxRun {
public:
    explicit EchoRun(fx_core::EchoKernel kernel) : kernel_(std::move(kernel)) {}
    StereoFrame process_frame(StereoFrame f, double) override {
        // Two one-sample spans over the local frame: the kernel writes its output over its input,
        // and f then holds the result.
        kernel_.process(std::span(&f.left, 1), std::span(&f.right, 1));
        return f;
    }
    std::optional<bool> is_silent() const override { return kernel_.is_silent(); }

private:
    fx_core::EchoKernel kernel_;
};

}  // namespace

// The rows describe an echo of the same capacity for which build_echo() sizes its lines. Both have
// to use the one constant, or the range of "Delay" and the length of the lines would no longer
// agree.
std::span<const FxParameter> echo_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::echo(static_cast<float>(kProbeEchoCapacityMs)));
}
// The kind is made from its tag alone, so the variant plays no part; the other rows made with
// plain() work the same way.
std::span<const FxParameter> stereo_delay_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::StereoDelay));
}
std::span<const FxParameter> pattern_delay_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::PatternDelay));
}
std::span<const FxParameter> chorus_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Chorus));
}
std::span<const FxParameter> stereo_chorus_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::StereoChorus));
}
std::span<const FxParameter> flanger_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::Flanger));
}
// Here the variant counts: it becomes the payload of the kind whose rows are returned, and
// build_phaser() has to be given the same number.
std::span<const FxParameter> phaser_parameters(unsigned variant) {
    return graph_parameters(fx_core::EffectNodeKind::phaser(variant));
}
std::span<const FxParameter> stereo_phaser_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::StereoPhaser));
}
std::span<const FxParameter> stereo_detune_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::StereoDetune));
}
std::span<const FxParameter> rotary_parameters(unsigned) {
    return graph_parameters(fx_core::EffectNodeKind::plain(fx_core::EffectKindTag::RotarySpeaker));
}

// The echo node as the graph builds and configures it: the lines of a
// 2000 ms capacity, "Delay" at least one sample period, the offset, wet
// cuts and width written before the first frame.
std::expected<std::unique_ptr<FxRun>, std::string> build_echo(std::span<const double> v, unsigned, float rate) {
    // Ten values are read by position, v[0] to v[9], so this order has to match the rows of
    // echo_parameters().
    fx_core::EchoSettings s;
    // One sample period in milliseconds is the floor: at 48000 Hz a delay of 0 becomes 1000 /
    // 48000, about 0.0208 ms.
    s.delay_ms = std::max(v[0], 1000.0 / static_cast<double>(rate));
    s.feedback = v[1];
    s.dry_wet = v[2];
    s.feedback_lowpass_hz = v[3];
    s.time_constant_ms = v[4];
    // The switch arrives as a number like the other values; 0.5 and above turn it on.
    s.ping_pong = v[5] >= 0.5;
    fx_core::EchoKernel kernel(fx_core::echo_line_length(rate, static_cast<float>(kProbeEchoCapacityMs)), rate, s);
    kernel.set_offset_ms(v[6]);
    kernel.set_wet_cuts(v[7], v[8]);
    kernel.set_wet_width(v[9]);
    // The kernel is moved into its run after the setters, because FxRun offers no way to reach
    // them later.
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
    // The line length is computed from the rate and passed straight on, with no plan that could be
    // refused, so this builder always returns a run.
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
    // This kernel takes its settings first and the rate second, and no line length, so
    // history_kernel_run() does not fit it.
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
    // The kernel takes the whole plan and not just its length, which is why the steps of
    // history_kernel_run() are written out here.
    return std::make_unique<KernelRun<fx_core::RotarySpeakerKernel>>(
        fx_core::RotarySpeakerKernel(*plan, rate, fx_core::RotarySettings::from_parameters(v)));
}

}  // namespace analysis_probe
