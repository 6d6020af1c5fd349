// The multi-level reads of a prepared sample: which level is read, where and
// with which bandwidth, and how two levels are blended.
#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth_core/prepared_sample.hpp"

namespace synth_core {

namespace {

// Level k of the sample as a read request at a base-frame position: the
// position in the level's frames (wrapped or clamped into it) and the
// bandwidth rate / factor, at most 2.
dsp_core::SincReadRequest prepared_level_request(const PreparedSample& sample, std::size_t k, double position,
                                                 double rate) {
    // Level 0 is the sample's own frames and level k is levels[k - 1], so k may equal
    // levels.size() but not exceed it.
    pcm_core::require(k <= sample.levels.size(), "prepared sample level exists");
    const double factor = sample.factor(k);
    std::span<const float> left;
    std::span<const float> right;
    if (k == 0) {
        left = sample.frames->left;
        right = sample.frames->right;
    } else {
        left = sample.levels[k - 1].left;
        right = sample.levels[k - 1].right;
    }
    // Positions arrive in base frames, so a level with factor 4 reads base position 100 at its own
    // frame 25. A non-finite quotient becomes 0 here, because neither the wrap nor the clamp below
    // would turn a NaN into a usable position.
    double p = position / factor;
    if (!std::isfinite(p)) {
        p = 0.0;
    }
    // The left channel alone sets the length. PreparedSample::make has checked that the right
    // channel is at least as long.
    const double n = static_cast<double>(left.size());
    if (sample.wrap) {
        // A position already inside the level skips the fmod. Otherwise fmod keeps the sign of p,
        // so with n = 100 a p of 250 gives 50, while -30 stays -30 and needs n added to give 70.
        if (!(p >= 0.0 && p < n)) {
            p = std::fmod(p, n);
            if (p < 0.0) {
                p += n;
            }
            // A tiny negative remainder plus n can round to exactly n, which is one past the last
            // frame, so it becomes 0.
            if (p >= n) {
                p = 0.0;
            }
        }
    } else {
        // The upper bound n - 1 is not below 0 because make refuses empty channels; std::clamp
        // needs its bounds in that order.
        p = std::clamp(p, 0.0, n - 1.0);
    }
    return {left, right, p, std::min(rate / factor, 2.0)};
}

// The level k to read at rate r (made non-negative) and the weight w of
// level k + 1 blended into it (0: level k alone).
struct PreparedLevelChoice {
    // Counts as in prepared_level_request: 0 is the base frames, levels.size() the last level.
    std::size_t level = 0;
    double weight = 0.0;
};

// A negative rate reads with the same bandwidth as its positive counterpart. A non-finite rate
// counts as 0, which also keeps ilogb in choose_prepared_level to finite input.
double prepared_rate_magnitude(double rate) { return std::isfinite(rate) ? std::fabs(rate) : 0.0; }

// Takes the largest level whose factor the rate has reached and blends linearly towards the next
// one. With factors 1, 2 and 4, r = 3 gives exponent 1, so level 1 with weight (3 - 2) / (4 - 2) =
// 0.5, and r = 4 gives level 2 alone.
PreparedLevelChoice choose_prepared_level(const PreparedSample& sample, double r) {
    const std::size_t count = sample.levels.size();
    // floor(log2 r) from the exponent for r >= 1; 0 below (and for r = 0).
    const std::size_t e = r >= 1.0 ? static_cast<std::size_t>(std::ilogb(r)) : 0;
    std::size_t k = std::min(e, count);
    // The exponent is a first guess that fits factors near powers of two. If the next factor lies
    // slightly below its power, say 1.999, a rate of 1.9995 has exponent 0 but already belongs to
    // level 1.
    if (e < count && r >= sample.factor(k + 1)) {
        k += 1;
    }
    // The last level has no successor to blend with, and returning here keeps factor(k + 1) from
    // being asked for past the end.
    if (k == count) {
        return {k, 0.0};
    }
    const double lower = sample.factor(k);
    // The divisor is positive because make demands strictly increasing factors. The clamp gives
    // weight 0 when r is below the chosen level's factor, as for slow rates at level 0.
    const double w = std::clamp((r - lower) / (sample.factor(k + 1) - lower), 0.0, 1.0);
    return {k, w};
}

dsp_core::StereoFrame blend_prepared_levels(dsp_core::StereoFrame primary, dsp_core::StereoFrame secondary,
                                            double w) {
    // The mix is formed in double and rounded to float once per channel.
    return {static_cast<float>(static_cast<double>(primary.left) * (1.0 - w) +
                               static_cast<double>(secondary.left) * w),
            static_cast<float>(static_cast<double>(primary.right) * (1.0 - w) +
                               static_cast<double>(secondary.right) * w)};
}

dsp_core::StereoFrame read_prepared_request(const PreparedSample& sample, const dsp_core::SincReadRequest& request) {
    return sample.window.read_stereo(request.left, request.right, sample.wrap, request.position, request.rate_ratio);
}

// Reads all lanes at their chosen levels in one batch, then, if some lane blends, runs a second
// batch for the next level up. Per lane, the level choice, the requests and the blend are those of
// read_prepared_frame.
template <std::size_t Lanes, typename BatchRead>
std::array<dsp_core::StereoFrame, Lanes> read_prepared_lanes(const PreparedSample& sample,
                                                             std::span<const double, Lanes> positions,
                                                             std::span<const double, Lanes> rates,
                                                             BatchRead batch_read) {
    std::array<PreparedLevelChoice, Lanes> choices;
    std::array<dsp_core::SincReadRequest, Lanes> requests;
    bool any_blend = false;
    for (std::size_t i = 0; i < Lanes; ++i) {
        const double r = prepared_rate_magnitude(rates[i]);
        choices[i] = choose_prepared_level(sample, r);
        requests[i] = prepared_level_request(sample, choices[i].level, positions[i], r);
        any_blend = any_blend || choices[i].weight != 0.0;
    }
    std::array<dsp_core::StereoFrame, Lanes> primary;
    batch_read(std::span<dsp_core::StereoFrame, Lanes>(primary),
               std::span<const dsp_core::SincReadRequest, Lanes>(requests));
    // When no lane has a weight, the second batch would contribute nothing, so it is skipped.
    if (!any_blend) {
        return primary;
    }
    for (std::size_t i = 0; i < Lanes; ++i) {
        // A lane without a weight keeps its first request, since the batch takes a request for
        // each lane. Its second result is then ignored, and asking for level + 1 could fail the
        // level check when the lane is already at the last level.
        if (choices[i].weight != 0.0) {
            requests[i] = prepared_level_request(sample, choices[i].level + 1, positions[i],
                                                 prepared_rate_magnitude(rates[i]));
        }
    }
    std::array<dsp_core::StereoFrame, Lanes> secondary;
    batch_read(std::span<dsp_core::StereoFrame, Lanes>(secondary),
               std::span<const dsp_core::SincReadRequest, Lanes>(requests));
    for (std::size_t i = 0; i < Lanes; ++i) {
        if (choices[i].weight != 0.0) {
            primary[i] = blend_prepared_levels(primary[i], secondary[i], choices[i].weight);
        }
    }
    return primary;
}

// The right channel may be longer than the left; the surplus plays no part in the length used for
// positions.
void require_prepared_channels(std::span<const float> left, std::span<const float> right, const char* text) {
    pcm_core::require(!left.empty(), text);
    pcm_core::require(right.size() >= left.size(), "prepared sample channels differ in length");
}

}  // namespace

std::shared_ptr<const PreparedSample> PreparedSample::make(std::shared_ptr<const SampleFrames> frames,
                                                          std::vector<SampleLevel> levels, bool wrap) {
    pcm_core::require(frames != nullptr, "prepared sample has frames");
    require_prepared_channels(frames->left, frames->right, "prepared sample has frames");
    // Starting from 1 forces the first level's factor above 1. Factors 2, 4 pass, while 1, 2 and
    // 2, 2 fail, and so does a NaN, since its comparison is false.
    double previous = 1.0;
    for (const SampleLevel& level : levels) {
        require_prepared_channels(level.left, level.right, "prepared sample level has frames");
        pcm_core::require(level.factor > previous, "prepared sample level factors increase");
        previous = level.factor;
    }
    auto sample = std::make_shared<PreparedSample>();
    sample->frames = std::move(frames);
    sample->levels = std::move(levels);
    sample->window = dsp_core::SincWindow::standard();
    sample->wrap = wrap;
    return sample;
}

// Reads exactly one level without blending. The rate is used as given, whereas read_prepared_frame
// passes one already made finite and non-negative.
dsp_core::StereoFrame read_prepared_level(const PreparedSample& sample, std::size_t level, double position,
                                          double rate) {
    return read_prepared_request(sample, prepared_level_request(sample, level, position, rate));
}

dsp_core::StereoFrame read_prepared_frame(const PreparedSample& sample, double position, double rate) {
    const double r = prepared_rate_magnitude(rate);
    const PreparedLevelChoice choice = choose_prepared_level(sample, r);
    const dsp_core::StereoFrame primary = read_prepared_level(sample, choice.level, position, r);
    if (choice.weight == 0.0) {
        return primary;
    }
    // A non-zero weight is given out just below the last level, so choice.level + 1 exists here.
    return blend_prepared_levels(primary, read_prepared_level(sample, choice.level + 1, position, r), choice.weight);
}

// Four lanes through read_prepared_lanes; the lambda supplies the batch reader, which differs from
// the one used for eight lanes.
std::array<dsp_core::StereoFrame, 4> read_prepared_frames4(const PreparedSample& sample,
                                                           std::span<const double, 4> positions,
                                                           std::span<const double, 4> rates) {
    return read_prepared_lanes<4>(sample, positions, rates,
                                  [&](std::span<dsp_core::StereoFrame, 4> out,
                                      std::span<const dsp_core::SincReadRequest, 4> requests) {
                                      dsp_core::sample_sinc_read_batch_addressed(out, sample.window, requests,
                                                                                 sample.wrap);
                                  });
}

std::array<dsp_core::StereoFrame, 8> read_prepared_frames8(const PreparedSample& sample,
                                                           std::span<const double, 8> positions,
                                                           std::span<const double, 8> rates) {
    return read_prepared_lanes<8>(sample, positions, rates,
                                  [&](std::span<dsp_core::StereoFrame, 8> out,
                                      std::span<const dsp_core::SincReadRequest, 8> requests) {
                                      dsp_core::sample_sinc_read_batch(out, sample.window, requests, sample.wrap);
                                  });
}

}  // namespace synth_core
