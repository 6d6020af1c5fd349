// The contract every delay and modulation kernel keeps, checked on each
// kind in one table: a dry/wet of 0 returns the input bit for bit; after an
// impulse and zeros the silence test turns true in bounded time (and the
// output is then exactly zero), also after input that is not finite or
// subnormal; reset returns to the constructed state (the same input gives
// the same bits again); processing, settings, reset and the silence test
// never allocate.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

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
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"

namespace fx_core {
namespace {

constexpr double kContractRate = 48000.0;
constexpr double kTempo = 120.0;

// One kernel behind four calls; the lambdas own the kernel.
struct Harness {
    std::function<StereoFrame(StereoFrame)> process;
    std::function<bool()> silent;
    std::function<void()> reset;
    std::function<void()> apply;  // the same settings again
};

struct KindCase {
    const char* name;
    // mix_off: the kind's dry/wet at 0 (the detune: voices silent, dry 1).
    std::function<Harness(bool mix_off)> build;
    std::uint64_t silence_bound_frames;
    // Holds a subnormal input sample (as the kind's rules say) until it has
    // passed through.
    bool keeps_subnormal_input = false;
};

// A kernel behind the harness: `process` runs one frame on it.
template <class Kernel, class Settings, class Process>
Harness kernel_harness(std::shared_ptr<Kernel> k, const Settings& s, Process process) {
    return {[k, process](StereoFrame f) { return process(*k, f); }, [k] { return k->is_silent(); },
            [k] { k->reset(); }, [k, s] { k->apply_settings(s); }};
}

// A studio kernel's own frame, with the tempo when it takes one.
template <class Kernel, class Settings>
Harness kernel_harness(std::shared_ptr<Kernel> k, const Settings& s) {
    return kernel_harness(k, s, [](Kernel& kernel, StereoFrame f) {
        if constexpr (requires { kernel.process_frame(f.left, f.right, kTempo); }) {
            return kernel.process_frame(f.left, f.right, kTempo);
        } else {
            return kernel.process_frame(f.left, f.right);
        }
    });
}

// A graph processor of two channel kernels.
template <class Processor>
Harness processor_harness(std::shared_ptr<Processor> p, const std::vector<double>& values) {
    return {[p](StereoFrame f) { return p->process_frame(f); },
            [p] { return p->left.is_silent() && p->right.is_silent(); },
            [p] {
                p->left.reset();
                p->right.reset();
            },
            [p, values] { p->update(values); }};
}

Harness echo(bool mix_off) {
    EchoSettings s;
    s.dry_wet = mix_off ? 0.0 : 0.25;
    auto k = std::make_shared<EchoKernel>(echo_line_length(48000.0f, 2000.0f), 48000.0f, s);
    k->set_wet_cuts(40.0, 9000.0);
    k->set_wet_width(1.4);
    return kernel_harness(k, s, [](EchoKernel& echo, StereoFrame f) {
        echo.process(std::span(&f.left, 1), std::span(&f.right, 1));
        return f;
    });
}

Harness stereo_delay(bool mix_off) {
    StereoDelaySettings s;
    s.dry_wet = mix_off ? 0.0 : 0.25;
    s.ducking_depth_db = 6.0;
    s.wet_width = 1.5;
    auto k = std::make_shared<StereoDelayKernel>(StereoDelayKernel::line_plan(kContractRate)->length, kContractRate, s);
    return kernel_harness(k, s);
}

Harness pattern_delay(bool mix_off) {
    PatternDelaySettings s;
    s.dry_wet = mix_off ? 0.0 : 0.3;
    s.timing_division = 4.0;
    s.wet_high_cut_hz = 12000.0;
    auto k = std::make_shared<PatternDelayKernel>(PatternDelayKernel::line_plan(kContractRate)->length, kContractRate, s);
    return kernel_harness(k, s);
}

Harness chorus(bool mix_off) {
    const std::vector<double> values = {3.0, 0.8, 0.5, 0.7, mix_off ? 0.0 : 0.35, 14.0, 6.0};
    auto p = std::make_shared<ChorusProcessor>(build_chorus_processor(chorus_line_length(48000.0f), 48000.0f, values));
    return processor_harness(p, values);
}

Harness stereo_chorus(bool mix_off) {
    StereoChorusSettings s;
    s.dry_wet = mix_off ? 0.0 : 0.36;
    s.beats = 2.0;
    s.blend = 0.4;
    auto k = std::make_shared<StereoChorusKernel>(StereoChorusKernel::line_plan(kContractRate)->length, kContractRate, s);
    return kernel_harness(k, s, [](StereoChorusKernel& chorus, StereoFrame f) {
        chorus.set_tempo(kTempo);
        return chorus.process_frame(f.left, f.right);
    });
}

Harness flanger(bool mix_off) {
    FlangerSettings s;
    s.dry_wet = mix_off ? 0.0 : 0.5;
    s.feedback = -0.8;
    auto k = std::make_shared<FlangerKernel>(FlangerKernel::line_plan(kContractRate)->length, kContractRate, s);
    return kernel_harness(k, s);
}

Harness phaser(bool mix_off) {
    const std::vector<double> values = {0.3, 0.8, 0.5, mix_off ? 0.0 : 0.6};
    auto p = std::make_shared<PhaserProcessor>(build_phaser_processor(4, 48000.0f, values));
    return processor_harness(p, values);
}

Harness stereo_phaser(bool mix_off) {
    StereoPhaserSettings s;
    s.dry_wet = mix_off ? 0.0 : 0.5;
    s.bass_protection_hz = 150.0;
    s.envelope_blend = 0.3;
    auto k = std::make_shared<StereoPhaserKernel>(s, 48000.0f);
    return kernel_harness(k, s);
}

Harness stereo_detune(bool mix_off) {
    StereoDetuneSettings s;
    if (mix_off) {
        s.voice_a_level = 0.0;
        s.voice_b_level = 0.0;
    }
    s.voice_input = 1.0;
    auto k = std::make_shared<StereoDetuneKernel>(StereoDetuneKernel::line_plan(kContractRate)->length, 48000.0f, s);
    return kernel_harness(k, s);
}

Harness rotary(bool mix_off) {
    RotarySettings s;
    s.dry_wet = mix_off ? 0.0 : 1.0;
    s.rotor_speed = 1.0;
    auto k = std::make_shared<RotarySpeakerKernel>(*RotarySpeakerKernel::line_plan(kContractRate), 48000.0f, s);
    return kernel_harness(k, s);
}

constexpr std::uint64_t kSecond = 48000;

const KindCase kKinds[] = {
    // The echo's default 4500 Hz feedback low-pass and the phaser node's
    // all-pass states reach exact zeros only because they are flushed.
    {"echo", echo, 60 * kSecond, true},
    {"stereo delay", stereo_delay, 60 * kSecond},
    {"pattern delay", pattern_delay, 60 * kSecond},
    {"chorus", chorus, kSecond, true},
    {"stereo chorus", stereo_chorus, 2 * kSecond},
    {"flanger", flanger, 5 * kSecond},
    {"phaser", phaser, kSecond},
    {"stereo phaser", stereo_phaser, 5 * kSecond, true},
    {"stereo detune", stereo_detune, 2 * kSecond},
    {"rotary", rotary, kSecond},
};

class KernelContract : public testing::TestWithParam<KindCase> {};

// Noise with an impulse, some -0 and a subnormal, as the graph may pass.
std::vector<StereoFrame> test_input(std::size_t frames) {
    std::vector<StereoFrame> x(frames);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (StereoFrame& f : x) {
        f = {noise(random), noise(random)};
    }
    x[10] = {1.0f, -1.0f};
    x[20] = {-0.0f, -0.0f};
    x[30] = {1e-40f, -0.0f};
    return x;
}

TEST_P(KernelContract, DryWetZeroReturnsTheInputExactly) {
    Harness h = GetParam().build(true);
    std::vector<StereoFrame> x = test_input(6000);
    // Not finite: passed on as they are, and nothing after them changes.
    x[40] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    x[41] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t n = 0; n < x.size(); ++n) {
        const StereoFrame y = h.process(x[n]);
        ASSERT_SAME_BITS(x[n].left, y.left) << "frame " << n;
        ASSERT_SAME_BITS(x[n].right, y.right) << "frame " << n;
    }
}

TEST_P(KernelContract, ResetReturnsToTheConstructedStateWithoutAllocating) {
    Harness h = GetParam().build(false);
    const std::vector<StereoFrame> x = test_input(3000);
    std::vector<StereoFrame> first;
    for (const StereoFrame& f : x) {
        first.push_back(h.process(f));
    }
    EXPECT_FALSE(h.silent());
    const test_support::AllocationScope scope;
    h.reset();
    EXPECT_TRUE(h.silent());
    h.apply();
    for (std::size_t n = 0; n < x.size(); ++n) {
        const StereoFrame y = h.process(x[n]);
        ASSERT_SAME_BITS(first[n].left, y.left) << "frame " << n;
        ASSERT_SAME_BITS(first[n].right, y.right) << "frame " << n;
    }
    h.silent();
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
}

TEST_P(KernelContract, AnImpulseDiesAwayToExactSilence) {
    Harness h = GetParam().build(false);
    EXPECT_TRUE(h.silent());
    h.process({1.0f, 1.0f});
    EXPECT_FALSE(h.silent());
    std::uint64_t frames = 0;
    while (!h.silent() && frames < GetParam().silence_bound_frames) {
        h.process({0.0f, 0.0f});
        ++frames;
    }
    ASSERT_TRUE(h.silent()) << "still holding signal after " << frames << " frames";
    for (int n = 0; n < 100; ++n) {
        const StereoFrame y = h.process({0.0f, 0.0f});
        ASSERT_EQ(y.left, 0.0f);
        ASSERT_EQ(y.right, 0.0f);
    }
    EXPECT_TRUE(h.silent());
}

// A subnormal input sample goes into the lines as +0, and the kind stays
// silent; the echo's and the chorus's lines store their input as it is and
// the stereo phaser's double states keep it, until it has passed through.
TEST_P(KernelContract, ASubnormalInputLeavesNoLastingSignal) {
    Harness h = GetParam().build(false);
    h.process({1e-40f, -0.0f});
    EXPECT_EQ(h.silent(), !GetParam().keeps_subnormal_input);
    std::uint64_t frames = 0;
    while (!h.silent() && frames < GetParam().silence_bound_frames) {
        h.process({0.0f, 0.0f});
        ++frames;
    }
    ASSERT_TRUE(h.silent()) << "still holding signal after " << frames << " frames";
    for (int n = 0; n < 100; ++n) {
        ASSERT_EQ(h.process({0.0f, 0.0f}), (StereoFrame{0.0f, 0.0f}));
    }
}

// Samples that are not finite count as 0 on the way into the lines and
// filters: the output stays finite, and the kind still falls silent. They
// arrive while the wet signal sounds (the detune, at "Dry level" 1, passes
// a frame on unchanged while its voices are silent).
TEST_P(KernelContract, NonFiniteInputLeavesNoTrace) {
    Harness h = GetParam().build(false);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    std::vector<StereoFrame> x = test_input(3000);
    const StereoFrame bad[] = {{kNaN, -kNaN}, {kInf, -kInf}, {0.5f, kNaN}};
    x.insert(x.begin() + 1500, std::begin(bad), std::end(bad));
    for (std::size_t n = 0; n < x.size(); ++n) {
        const StereoFrame y = h.process(x[n]);
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << "frame " << n;
    }
    std::uint64_t frames = 0;
    while (!h.silent() && frames < GetParam().silence_bound_frames) {
        const StereoFrame y = h.process({0.0f, 0.0f});
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << "zero frame " << frames;
        ++frames;
    }
    ASSERT_TRUE(h.silent()) << "still holding signal after " << frames << " frames";
    for (int n = 0; n < 100; ++n) {
        ASSERT_EQ(h.process({0.0f, 0.0f}), (StereoFrame{0.0f, 0.0f}));
    }
}

INSTANTIATE_TEST_SUITE_P(DelayAndModulationKernels, KernelContract, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindCase>& info) {
                             std::string name = info.param.name;
                             std::erase(name, ' ');
                             return name;
                         });

}  // namespace
}  // namespace fx_core
