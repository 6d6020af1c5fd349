// The plate reverb and the stereo bus imager: line plans, the dry and wet
// paths, the parameter setters, reset and silence; the imager's neutral
// path, width, monitor and bass-mono glides, shelf switch and sanitising.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fx_core/graph/stereobus.hpp"
#include "fx_core/reverb/dattorro.hpp"
#include "test_support/allocation_counter.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"
#include "test_support/sample_hash.hpp"

namespace fx_core {
namespace {

using filter_core::StereoFrame;

using test_support::kNaNf;
using test_support::kInff;

PlateReverbKernel plate_at(float rate = 48000.0f) {
    const auto layout = PlateReverbLayout::for_sample_rate(rate);
    EXPECT_TRUE(layout.has_value());
    return PlateReverbKernel(*layout);
}

std::vector<StereoFrame> stereo_noise(std::size_t frames, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<StereoFrame> out(frames);
    for (StereoFrame& f : out) {
        f = {u(random), u(random)};
    }
    return out;
}

std::uint64_t held_samples(const PlateReverbKernel& p) {
    std::uint64_t n = p.predelay_line().nonzero_count();
    for (std::size_t i = 0; i < 4; ++i) {
        n += p.tank_delay(i).nonzero_count() + p.input_diffuser(i).buffer.nonzero_count() +
             p.tank_allpass(i).buffer.nonzero_count() + p.output_diffuser(i).buffer.nonzero_count();
    }
    return n;
}

// ---- plate reverb ----

TEST(PlateReverb, LinesScaleWithTheRate) {
    struct Row {
        float rate;
        std::array<std::uint64_t, 4> tanks;
        std::uint64_t excursion;
    };
    const Row rows[] = {{48000.0f, {672, 4453, 1800, 3720}, 4}, {96000.0f, {1344, 8906, 3600, 7440}, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        const PlateReverbKernel p = plate_at(row.rate);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(p.tank_delay(i).length(), row.tanks[i]);
        }
        EXPECT_EQ(p.modulation_excursion(), row.excursion);
        EXPECT_EQ(p.tank_allpass(0).buffer.length(), (row.rate == 48000.0f ? 142u : 284u) + row.excursion + 1);
        EXPECT_FLOAT_EQ(p.damping_coefficient(), 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 7200.0f / row.rate));
        EXPECT_FALSE(p.active());
        EXPECT_TRUE(p.is_silent());
    }
}

// The dry path is immediate; the wet path starts no earlier than the
// predelay and reaches the right output only through the tank.
TEST(PlateReverb, ImpulseIsDryAtOnceAndWetOnTheRightLater) {
    PlateReverbKernel p = plate_at();
    const StereoFrame first = p.process_frame(1.0f, 0.0f);
    EXPECT_TRUE(p.active());
    EXPECT_EQ(first.left, 1.0f - p.mix);
    EXPECT_EQ(first.right, 0.0f);
    float right_peak = 0.0f;
    for (int n = 1; n < 9600; ++n) {
        const StereoFrame out = p.process_frame(0.0f, 0.0f);
        if (n < 960) {
            ASSERT_EQ(out, (StereoFrame{0.0f, 0.0f})) << "frame " << n;
        }
        right_peak = std::max(right_peak, std::fabs(out.right));
    }
    EXPECT_GT(right_peak, 1e-3f);

    // mix 0: the inputs come back unchanged while the tank keeps running.
    PlateReverbKernel dry = plate_at();
    dry.mix = 0.0f;
    for (const StereoFrame& f : stereo_noise(2000)) {
        ASSERT_EQ(dry.process_frame(f.left, f.right), f);
    }
    EXPECT_GT(dry.tank_delay(0).nonzero_count(), 0u);
}

// mix 1 is the wet signal alone: another mix is exactly that wet signal
// blended with the input, and before the predelay has passed it is silence.
TEST(PlateReverb, MixBlendsTheWetSignalWithTheInput) {
    PlateReverbKernel wet = plate_at();
    PlateReverbKernel blend = plate_at();
    wet.mix = 1.0f;
    wet.predelay_ms = blend.predelay_ms = 5.0f;
    const std::vector<StereoFrame> input = stereo_noise(4800);
    for (std::size_t n = 0; n < input.size(); ++n) {
        const StereoFrame w = wet.process_frame(input[n].left, input[n].right);
        const StereoFrame b = blend.process_frame(input[n].left, input[n].right);
        if (n < 240) {
            ASSERT_EQ(w, (StereoFrame{0.0f, 0.0f})) << "frame " << n;
        }
        ASSERT_EQ(b.left, 0.3f * w.left + 0.7f * input[n].left) << "frame " << n;
        ASSERT_EQ(b.right, 0.3f * w.right + 0.7f * input[n].right) << "frame " << n;
    }
}

// A predelay beyond the ring reads its oldest slot: the input reaches the
// tank length - 1 frames later.
TEST(PlateReverb, PredelayIsLimitedToTheRing) {
    PlateReverbKernel p = plate_at();
    const std::uint64_t ring = p.predelay_line().length();
    EXPECT_EQ(ring, 3072u + 9600u);
    p.predelay_ms = 1e9f;
    p.process_frame(1.0f, 1.0f);
    for (std::uint64_t n = 1; n < ring; ++n) {
        ASSERT_EQ(p.tank_delay(0).nonzero_count(), 0u) << "frame " << n;
        p.process_frame(0.0f, 0.0f);
    }
    EXPECT_EQ(p.tank_delay(0).nonzero_count(), 1u);
}

// Decay 0: lines 2 and 4 get only zeros, lines 1 and 3 the diffused input
// and nothing else (the same samples in the same slots).
TEST(PlateReverb, DecayZeroFeedsOnlyTheDiffusedInput) {
    PlateReverbKernel p = plate_at();
    p.set_decay(0.0f);
    p.predelay_ms = 0.0f;
    for (const StereoFrame& f : stereo_noise(600)) {
        p.process_frame(f.left, f.right);
    }
    EXPECT_EQ(p.tank_delay(1).nonzero_count(), 0u);
    EXPECT_EQ(p.tank_delay(3).nonzero_count(), 0u);
    EXPECT_EQ(p.tank_delay(0).nonzero_count(), 600u);
    for (std::size_t i = 0; i < 600; ++i) {
        ASSERT_EQ(p.tank_delay(0).samples()[i], p.tank_delay(2).samples()[i]) << "slot " << i;
    }
}

TEST(PlateReverb, SettersClampAndIgnoreNonFiniteValues) {
    PlateReverbKernel p = plate_at();
    const auto corner = [&](float hz) { return 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * hz / 48000.0f); };
    p.set_damping(0.0f);
    EXPECT_EQ(p.damping(), 0.0f);
    EXPECT_EQ(p.damping_coefficient(), corner(11000.0f));
    p.set_damping(5.0f);
    EXPECT_EQ(p.damping(), 0.999f);
    EXPECT_EQ(p.damping_coefficient(), corner((1.0f - 0.999f) * 9500.0f + 1500.0f));
    p.set_damping(kNaNf);
    EXPECT_EQ(p.damping(), 0.999f);
    EXPECT_EQ(p.damping_coefficient(), corner((1.0f - 0.999f) * 9500.0f + 1500.0f));

    const struct {
        const char* name;
        float value;
        float stored;
    } decays[] = {{"in range", 0.5f, 0.5f}, {"negative", -1.0f, 0.0f}, {"above", 2.0f, 0.999f},
                  {"NaN", kNaNf, 0.999f},    {"inf", kInff, 0.999f},     {"top", 0.999f, 0.999f}};
    for (const auto& row : decays) {
        SCOPED_TRACE(row.name);
        p.set_decay(row.value);
        EXPECT_EQ(p.decay(), row.stored);
    }
}

TEST(PlateReverb, ResetReturnsToSilenceWithoutAllocating) {
    PlateReverbKernel p = plate_at();
    p.input_diffusion_target = 0.5f;
    p.cut_filters.set_cutoffs(200.0, 8000.0, false);
    p.cut_filters.set_width(1.5);
    const std::vector<StereoFrame> input = stereo_noise(9600);
    const test_support::AllocationScope scope;
    for (const StereoFrame& f : input) {
        p.process_frame(f.left, f.right);
    }
    EXPECT_FALSE(p.is_silent());
    p.reset();
    EXPECT_FALSE(p.active());
    EXPECT_TRUE(p.is_silent());
    EXPECT_EQ(p.input_diffusion, 0.5f);
    for (int n = 0; n < 20000; ++n) {
        ASSERT_EQ(p.process_frame(0.0f, 0.0f), (StereoFrame{0.0f, 0.0f})) << "frame " << n;
        ASSERT_EQ(held_samples(p), 0u);
    }
    EXPECT_TRUE(p.is_silent());
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
}

// Without the subnormal flush the tank never empties: values round back to
// themselves below 2^-126 and the dc one-pole stalls there.
TEST(PlateReverb, NoiseThenZerosFallsSilentWithinAMinute) {
    PlateReverbKernel p = plate_at();
    for (const StereoFrame& f : stereo_noise(48000)) {
        p.process_frame(f.left, f.right);
    }
    std::uint64_t n = 0;
    for (; n < 60u * 48000u && !p.is_silent(); ++n) {
        p.process_frame(0.0f, 0.0f);
    }
    ASSERT_TRUE(p.is_silent()) << held_samples(p) << " samples still held";
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(p.process_frame(0.0f, 0.0f), (StereoFrame{0.0f, 0.0f}));
    }
}

// The tank's modulation count as the per-frame rule writes it.
std::uint64_t direct_offset(float phase, std::uint64_t excursion) {
    const float w = std::round((std::sin(phase) + 1.0f) * 0.5f * static_cast<float>(excursion));
    return std::min<std::uint64_t>(excursion, w > 0.0f ? static_cast<std::uint64_t>(w) : 0);
}

TEST(PlateReverb, ModulationOffsetsAreTheLibrarySinesCounts) {
    // Along the phase runs the tank takes (each branch's increment at 44.1
    // and 96 kHz, wrapped at 2 pi, the count held for the frames promised),
    // at random phases, and around every half-way point, where the count is
    // decided by the last bits of the 32-bit sine.
    for (const float rate : {44100.0f, 96000.0f, 8000.0f}) {
        const auto layout = PlateReverbLayout::for_sample_rate(rate);
        ASSERT_TRUE(layout.has_value());
        const std::uint64_t e = layout->modulation_headroom;
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, branch " << i);
            const float increment = layout->modulation_steps[i];
            float phase = 0.9f * static_cast<float>(i);
            std::uint64_t held = 0, hold = 0, mismatches = 0;
            for (int frame = 0; frame < 400000; ++frame) {
                if (hold > 0) {
                    --hold;
                } else {
                    held = plate_lfo_offset(phase, increment, e, hold);
                }
                mismatches += held != direct_offset(phase, e) ? 1 : 0;
                const float next = phase + increment;
                phase = next > 2.0f * std::numbers::pi_v<float> ? next - 2.0f * std::numbers::pi_v<float> : next;
            }
            EXPECT_EQ(mismatches, 0u);
        }
        std::mt19937 random(5);
        std::uniform_real_distribution<float> u(0.0f, 2.0f * std::numbers::pi_v<float>);
        std::uint64_t mismatches = 0, hold = 0;
        for (int k = 0; k < 200000; ++k) {
            const float phase = u(random);
            mismatches += plate_lfo_offset(phase, 1e-3f, e, hold) != direct_offset(phase, e) ? 1 : 0;
        }
        for (std::uint64_t k = 0; k < e; ++k) {
            const double s = (static_cast<double>(k) + 0.5) * 2.0 / static_cast<double>(e) - 1.0;
            for (const double at : {std::asin(s), std::numbers::pi - std::asin(s), 2.0 * std::numbers::pi + std::asin(s)}) {
                float phase = static_cast<float>(at);
                for (int step = 0; step < 200; ++step) {
                    phase = std::nextafter(phase, -1.0f);
                }
                for (int step = 0; step < 400; ++step, phase = std::nextafter(phase, 10.0f)) {
                    mismatches += plate_lfo_offset(phase, 1e-3f, e, hold) != direct_offset(phase, e) ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << rate << " Hz";
    }
}

TEST(PlateReverb, BlocksGiveTheFramesBitForBit) {
    PlateReverbKernel frames = plate_at(44100.0f);
    PlateReverbKernel blocks = plate_at(44100.0f);
    for (PlateReverbKernel* p : {&frames, &blocks}) {
        p->predelay_ms = 0.0f;
        p->input_diffusion_target = 0.4f;
        p->mix = 0.6f;
    }
    const std::vector<StereoFrame> in = stereo_noise(20000, 3);
    std::vector<float> left(in.size()), right(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        left[i] = i < 15000 ? in[i].left : 0.0f;
        right[i] = i < 15000 ? in[i].right : 0.0f;
    }
    std::vector<float> block_left = left, block_right = right;
    for (std::size_t at = 0, k = 0; at < in.size(); ++k) {
        const std::size_t n = std::min<std::size_t>(k % 3 == 0 ? 700 : 37, in.size() - at);
        blocks.process_block(block_left.data() + at, block_right.data() + at, block_left.data() + at,
                             block_right.data() + at, n);
        at += n;
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
        const StereoFrame out = frames.process_frame(left[i], right[i]);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out.left), std::bit_cast<std::uint32_t>(block_left[i])) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out.right), std::bit_cast<std::uint32_t>(block_right[i])) << i;
    }
    EXPECT_EQ(held_samples(frames), held_samples(blocks));
}

// Noise for `sounding` frames of `frames`, then a tail of zeros of
// alternating sign that drains the tank.
std::pair<std::vector<float>, std::vector<float>> noise_then_signed_zeros(std::size_t frames, std::size_t sounding,
                                                                          unsigned seed) {
    const std::vector<StereoFrame> in = stereo_noise(frames, seed);
    std::vector<float> left(in.size()), right(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const float zero = i % 2 == 0 ? 0.0f : -0.0f;
        left[i] = i < sounding ? in[i].left : zero;
        right[i] = i < sounding ? in[i].right : zero;
    }
    return {std::move(left), std::move(right)};
}

// Runs the plate in place over the whole input in blocks of changing sizes
// (1 to 700 frames, which meet its chunk limits), calling before(at) ahead
// of each block, and hashes every output sample.
template <class Before>
std::uint64_t hash_in_blocks(PlateReverbKernel& plate, std::vector<float>& left, std::vector<float>& right,
                             Before before) {
    constexpr std::size_t kSizes[] = {1, 64, 37, 700, 5, 63, 2};
    test_support::SampleHash hash;
    for (std::size_t at = 0, k = 0; at < left.size(); ++k) {
        before(at);
        const std::size_t n = std::min(kSizes[k % std::size(kSizes)], left.size() - at);
        plate.process_block(left.data() + at, right.data() + at, left.data() + at, right.data() + at, n);
        for (std::size_t i = at; i < at + n; ++i) {
            hash.add(left[i]);
            hash.add(right[i]);
        }
        at += n;
    }
    return hash.value;
}

// The plate's output bits for fixed inputs and settings, as the frame rule
// gave them when the kernel was first written stage by stage: any faster
// form of the kernel (vector lanes, bypassed idle stages) must keep them.
// Blocks of changing sizes (1 to 700 frames) meet the chunk limits; the
// settings move half way (decay, damping, cuts switched on with their
// glide, width), and the tail of signed zeros drains the tank.
TEST(PlateReverb, OutputBitsStayAsTheFrameRuleGaveThem) {
    struct Case {
        float rate;
        float predelay_ms;
        float input_diffusion;
        float tank_diffusion;
        float mix;
        double low_cut_hz;
        double high_cut_hz;
        double width;
        std::uint64_t hash;
        std::uint64_t held;
    };
    const Case cases[] = {
        {44100.0f, 24.0f, 1.0f, 1.0f, 0.25f, 0.0, 0.0, 1.0, 3453534854705629068ull, 20402},
        {48000.0f, 0.0f, 0.4f, 0.7f, 0.6f, 120.0, 9000.0, 1.3, 4776131053877135898ull, 21675},
        {8000.0f, 3.0f, 0.9f, 1.0f, 1.0f, 0.0, 2500.0, 0.0, 804929535276463462ull, 2618},
    };
    for (const Case& c : cases) {
        PlateReverbKernel plate = plate_at(c.rate);
        plate.predelay_ms = c.predelay_ms;
        plate.input_diffusion_target = c.input_diffusion;
        plate.tank_diffusion_target = c.tank_diffusion;
        plate.mix = c.mix;
        auto [left, right] = noise_then_signed_zeros(9000, 6000, 11);
        const std::uint64_t hash = hash_in_blocks(plate, left, right, [&](std::size_t at) {
            if (at >= 3000 && at < 3000 + 700) {
                plate.set_decay(0.95f);
                plate.set_damping(0.1f);
                plate.cut_filters.set_cutoffs(c.low_cut_hz, c.high_cut_hz, true);
                plate.cut_filters.set_width(c.width);
            }
        });
        EXPECT_EQ(hash, c.hash) << c.rate << " Hz";
        EXPECT_EQ(held_samples(plate), c.held) << c.rate << " Hz";
    }
}

// The cut pair is passed over only while both cuts are off, faded and
// cleared and the width rests at 1. Cuts switched off with their glide and
// a width brought back towards 1 while the plate rings keep the bits the
// frame rule gave (pinned before the pass-over was written): the cuts
// fade to idle with the width at 1 (the first and third case), or the
// width is still gliding when they are idle (the others).
TEST(PlateReverb, TheCutPairGoingIdleKeepsTheFrameRuleBits) {
    struct Case {
        float rate;
        double low_cut_hz;
        double high_cut_hz;
        double width;
        std::uint64_t hash;
        std::uint64_t held;
    };
    const Case cases[] = {
        {44100.0f, 150.0, 6000.0, 1.0, 3080496729943416967ull, 14402},
        {48000.0f, 0.0, 4000.0, 0.4, 14681678948763972552ull, 15675},
        {8000.0f, 300.0, 0.0, 1.0, 198278303143180823ull, 2463},
        {96000.0f, 0.0, 0.0, 1.8, 11051338856935677021ull, 39346},
        {44100.0f, 200.0, 0.0, 1.6, 11651164632004419255ull, 14402},
    };
    for (const Case& c : cases) {
        PlateReverbKernel plate = plate_at(c.rate);
        plate.cut_filters.set_cutoffs(c.low_cut_hz, c.high_cut_hz, false);
        plate.cut_filters.set_width(c.width);
        auto [left, right] = noise_then_signed_zeros(24000, 8000, 5);
        bool switched = false;
        const std::uint64_t hash = hash_in_blocks(plate, left, right, [&](std::size_t at) {
            if (at >= 2000 && !switched) {
                plate.cut_filters.set_cutoffs(0.0, 0.0, true);
                plate.cut_filters.set_width(1.0);
                switched = true;
            }
        });
        EXPECT_EQ(hash, c.hash) << c.rate << " Hz";
        EXPECT_EQ(held_samples(plate), c.held) << c.rate << " Hz";
        EXPECT_TRUE(plate.cut_filters.low_cut.idle() && plate.cut_filters.high_cut.idle()) << c.rate << " Hz";
    }
}

// ---- stereo bus imager ----

// Width, bass cutoff, slope, mid trim, shelf frequency, shelf gain,
// monitor, output trim.
using ImagerValues = std::array<double, 8>;
constexpr ImagerValues kNeutral = {1, 0, 0, 0, 3500, 0, 0, 0};

ImagerValues with(std::size_t index, double value) {
    ImagerValues v = kNeutral;
    v[index] = value;
    return v;
}

TEST(StereoBusImager, SettingsSanitiseEachParameter) {
    const double nan = std::nan("");
    const auto s = [](const ImagerValues& v) { return StereoBusImagerSettings::from_parameters(v, 48000.0); };
    EXPECT_EQ(s(kNeutral), StereoBusImagerSettings{});
    EXPECT_EQ(StereoBusImagerSettings::from_parameters({}, 48000.0), StereoBusImagerSettings{});
    EXPECT_EQ(s(with(0, 3.0)).width, 2.0);
    EXPECT_EQ(s(with(0, nan)).width, 1.0);
    EXPECT_EQ(s(with(1, 5e-7)).bass_cutoff_hz, 0.0);
    EXPECT_EQ(s(with(1, 0.1)).bass_cutoff_hz, 0.25);
    EXPECT_EQ(s(with(1, 900.0)).bass_cutoff_hz, 600.0);
    EXPECT_EQ(s(with(2, 0.5)).slope, 1.0);
    EXPECT_EQ(s(with(3, -30.0)).mid_trim_db, -24.0);
    EXPECT_EQ(s(with(3, 1e-10)).mid_trim_db, 0.0);
    EXPECT_EQ(s(with(4, 20000.0)).shelf_frequency_hz, 12000.0);
    EXPECT_EQ(StereoBusImagerSettings::from_parameters(with(4, 20000.0), 8000.0).shelf_frequency_hz, 3600.0);
    EXPECT_EQ(s(with(4, nan)).shelf_frequency_hz, 3500.0);
    EXPECT_EQ(s(with(5, 20.0)).shelf_gain_db, 12.0);
    EXPECT_EQ(s(with(7, 20.0)).output_trim_db, 12.0);
    const auto monitor = [&](double p6) {
        const StereoBusImagerSettings m = s(with(6, p6));
        return std::pair{m.monitor_left, m.monitor_mid};
    };
    EXPECT_EQ(monitor(0.4), (std::pair{1.0, 0.0}));
    EXPECT_EQ(monitor(0.5), (std::pair{0.0, 0.0}));
    EXPECT_EQ(monitor(7.0), (std::pair{0.0, 1.0}));
    EXPECT_EQ(monitor(nan), (std::pair{1.0, 0.0}));
}

TEST(StereoBusImager, NeutralWidthAndInfiniteInputs) {
    StereoBusImagerKernel neutral(kNeutral, 48000.0f);
    StereoBusImagerKernel mono(with(0, 0.0), 48000.0f);
    StereoBusImagerKernel wide(with(0, 2.0), 48000.0f);
    EXPECT_EQ(neutral.ramp_length(), 384u);
    for (const StereoFrame& f : stereo_noise(2000)) {
        const float mid = (f.left + f.right) * 0.5f;
        const float side = (f.left - f.right) * 0.5f;
        ASSERT_EQ(neutral.process_frame(f.left, f.right), (StereoFrame{mid + side, mid - side}));
        ASSERT_EQ(mono.process_frame(f.left, f.right), (StereoFrame{mid, mid}));
        ASSERT_EQ(wide.process_frame(f.left, f.right), (StereoFrame{mid + 2.0f * side, mid - 2.0f * side}));
    }
    // An infinite or NaN sample counts as 0, on the fast path and the full one.
    StereoBusImagerKernel trimmed(with(7, 6.0), 48000.0f);
    for (StereoBusImagerKernel* k : {&neutral, &trimmed}) {
        const StereoFrame a = k->process_frame(kInff, 0.5f);
        const StereoFrame b = k->process_frame(-kInff, kNaNf);
        EXPECT_TRUE(std::isfinite(a.left) && std::isfinite(a.right));
        EXPECT_EQ(b, (StereoFrame{0.0f, 0.0f}));
    }
    // Gains that would overflow f32 are held to the largest float.
    StereoBusImagerKernel loud(with(7, 12.0), 48000.0f);
    const StereoFrame big = loud.process_frame(3e38f, 3e38f);
    EXPECT_EQ(big.left, std::numeric_limits<float>::max());
}

// "Image monitor" 0 -> 2 glides linearly over 384 frames from the normal
// output to the side signal on both channels.
TEST(StereoBusImager, MonitorModeGlidesLinearly) {
    StereoBusImagerKernel k(kNeutral, 48000.0f);
    k.apply_settings(with(6, 2.0));
    const float left = 0.75f;
    const float right = 0.25f;
    const double mid = 0.5;
    const double side = 0.25;
    for (int n = 1; n <= 400; ++n) {
        const StereoFrame out = k.process_frame(left, right);
        const double t = std::min(n, 384) / 384.0;
        // l = 1 - t, m = t: C = t S + (1 - t) M.
        const double c = t * side + (1.0 - t) * mid;
        ASSERT_NEAR(out.left, c + (1.0 - t) * side, 1e-6) << "frame " << n;
        ASSERT_NEAR(out.right, c - (1.0 - t) * side, 1e-6) << "frame " << n;
    }
    EXPECT_EQ(k.process_frame(left, right), (StereoFrame{0.25f, 0.25f}));
}

// 120 Hz bass mono fades the side's lows out over 8 ms; back at 0 it fades
// them in and clears the crossover states when the fade ends.
TEST(StereoBusImager, BassMonoFadesAndClearsItsCrossover) {
    StereoBusImagerKernel k(kNeutral, 48000.0f);
    const auto side_tone = [](int n) {
        const float s = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 40.0 * n / 48000.0));
        return StereoFrame{s, -s};
    };
    k.apply_settings(with(1, 120.0));
    int n = 0;
    for (; n < 384; ++n) {
        k.process_frame(side_tone(n).left, side_tone(n).right);
        ASSERT_NEAR(k.bass_amount().current, (n + 1) / 384.0, 1e-12) << "frame " << n;
    }
    // After the fade a 40 Hz side tone is removed far down (12 dB/octave).
    double peak = 0.0;
    for (; n < 48000; ++n) {
        const StereoFrame out = k.process_frame(side_tone(n).left, side_tone(n).right);
        if (n > 24000) {
            peak = std::max(peak, std::fabs(static_cast<double>(out.left)));
        }
    }
    EXPECT_LT(peak, 0.5 * 0.2);
    EXPECT_FALSE(k.is_silent());
    k.apply_settings(kNeutral);
    for (int i = 0; i < 383; ++i, ++n) {
        k.process_frame(side_tone(n).left, side_tone(n).right);
        ASSERT_GT(k.bass_amount().current, 0.0);
        ASSERT_FALSE(k.crossover(0).is_silent());
    }
    const StereoFrame last = k.process_frame(side_tone(n).left, side_tone(n).right);
    EXPECT_EQ(k.bass_amount().current, 0.0);
    EXPECT_TRUE(k.is_silent());
    EXPECT_EQ(last, side_tone(n));
}

// Shelf gain 0 switches the shelf off whatever its frequency; a gain lifts
// the side's highs and leaves the mid alone.
TEST(StereoBusImager, SideShelfGainZeroDisablesTheShelf) {
    ImagerValues off = with(4, 800.0);
    StereoBusImagerKernel flat(off, 48000.0f);
    ImagerValues lifted = off;
    lifted[5] = 12.0;
    StereoBusImagerKernel shelf(lifted, 48000.0f);
    double side_energy = 0.0;
    double mid_error = 0.0;
    for (int n = 0; n < 4800; ++n) {
        const float s = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 9000.0 * n / 48000.0));
        const float m = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 300.0 * n / 48000.0));
        ASSERT_EQ(flat.process_frame(m + s, m - s), (StereoFrame{(m + s + (m - s)) * 0.5f + ((m + s) - (m - s)) * 0.5f,
                                                                  (m + s + (m - s)) * 0.5f - ((m + s) - (m - s)) * 0.5f}));
        const StereoFrame out = shelf.process_frame(m + s, m - s);
        if (n >= 2400) {
            side_energy += std::pow((out.left - out.right) * 0.5, 2);
            mid_error = std::max(mid_error, std::fabs((out.left + out.right) * 0.5 - m));
        }
    }
    // +12 dB above the shelf: about four times the side amplitude.
    EXPECT_NEAR(std::sqrt(side_energy / 2400.0), 4.0 * 0.25 / std::sqrt(2.0), 0.1);
    EXPECT_LT(mid_error, 1e-6);
    EXPECT_TRUE(flat.is_silent());
}

TEST(StereoBusImager, ResetSettlesAndNothingAllocates) {
    ImagerValues busy = {1.5, 100.0, 1.0, -3.0, 2000.0, 4.0, 0.0, -2.0};
    ImagerValues mid_only = busy;
    mid_only[6] = 1.0;
    StereoBusImagerKernel k(kNeutral, 48000.0f);
    const std::vector<StereoFrame> input = stereo_noise(1000);
    const test_support::AllocationScope scope;
    k.apply_settings(busy);
    for (const StereoFrame& f : input) {
        k.process_frame(f.left, f.right);
        k.apply_settings(busy);
    }
    k.apply_settings(mid_only);
    k.process_frame(0.1f, 0.2f);
    k.reset();
    EXPECT_TRUE(k.is_silent());
    EXPECT_EQ(k.bass_amount().current, 1.0);
    EXPECT_EQ(scope.counts(), test_support::AllocationCounts{});
    // Settled in mid-only monitoring: both outputs are the trimmed mid.
    const StereoFrame out = k.process_frame(0.5f, 0.5f);
    EXPECT_NEAR(out.left, 0.5 * std::pow(10.0, -0.15) * std::pow(10.0, -0.1), 1e-6);
    EXPECT_EQ(out.left, out.right);
}

}  // namespace
}  // namespace fx_core
