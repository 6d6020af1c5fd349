/*
 * Limits stereo peaks with lookahead, using one gain per channel and block. Each frame is trimmed,
 * paired with a crossfade-weighted copy and pushed through the true-peak estimator, whose result
 * lowers the required gains of the blocks it touches. At the last frame of block k the gains of
 * block k - 1 are decided. Delayed samples leave with a crossfade between the gains of blocks k -
 * 3 and k - 2, which are both settled by then. Block entries live in a ring of eight, indexed by
 * block number modulo 8.
 */
#include "fx_core/loudness/limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "precondition.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

// Lowers the working ceiling by about 0.17 dB: a setting of -1 dB becomes 0.891 x 0.981 = 0.874.
constexpr float kCosPiOver16 = 0.98078525f;

float limiter_rate(float rate) { return std::isfinite(rate) ? std::max(rate, 1.0f) : 48000.0f; }

float trim_gain_of(const LimiterSettings& s) { return std::pow(10.0f, s.input_trim / 20.0f); }
float ceiling_gain_of(const LimiterSettings& s) { return std::pow(10.0f, s.ceiling / 20.0f) * kCosPiOver16; }

float trimmed(float sample, float trim) {
    return std::isfinite(sample) ? std::clamp(sample * trim, -1e6f, 1e6f) : 0.0f;
}

// ceil(hold / block) blocks, saturating to the u32 range.
std::uint32_t hold_blocks(float hold_ms, float block_ms) {
    const float blocks = std::ceil(hold_ms / block_ms);
    // A NaN quotient fails this test too and gives no hold. At 48 kHz a block lasts 2.67 ms, so a
    // hold of 10 ms is 3.75 blocks, rounded up to 4.
    if (!(blocks > 0.0f)) {
        return 0;
    }
    return blocks >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(blocks);
}

}  // namespace

LimiterSettings LimiterSettings::from_descriptor_order(std::span<const double> v) {
    if (v.size() != LimiterKernel::kParameterCount) {
        fail_precondition("limiter descriptor shape");
    }
    const auto f = [&](std::size_t i) { return static_cast<float>(v[i]); };
    // Descriptor index 5 is the gain contour, which the record keeps last, after the two link
    // amounts at 6 and 7.
    return {f(0), f(1), f(2), f(3), f(4), f(6), f(7), f(5)};
}

LimiterSettings LimiterSettings::clamped() const {
    return {clamped_or(input_trim, 0.0f, -24.0f, 24.0f),     clamped_or(ceiling, -1.0f, -24.0f, 0.0f),
            clamped_or(release, 75.0f, 5.0f, 1000.0f),        clamped_or(hold, 0.0f, 0.0f, 200.0f),
            clamped_or(program_release, 0.35f, 0.0f, 1.0f),   clamped_or(transient_link, 1.0f, 0.0f, 1.0f),
            clamped_or(release_link, 1.0f, 0.0f, 1.0f),       clamped_or(gain_contour, 0.65f, 0.0f, 1.0f)};
}

LimiterKernel::LimiterKernel(std::span<const double> values, float rate)
    : settings_(LimiterSettings::from_descriptor_order(values).clamped()),
      sample_rate_hz_(limiter_rate(rate)),
      block_ms_(128000.0f / sample_rate_hz_),
      program_coefficient_(1.0f - std::exp(-block_ms_ / 120.0f)),
      trim_current_(trim_gain_of(settings_)),
      trim_target_(trim_current_),
      trim_coefficient_(1.0f - std::exp(-1.0f / (0.006f * sample_rate_hz_))),
      ceiling_(ceiling_gain_of(settings_)) {}

// A new trim only sets a target that process_frame glides to; a new ceiling applies from the next
// frame.
void LimiterKernel::apply_settings(std::span<const double> values) {
    const LimiterSettings s = LimiterSettings::from_descriptor_order(values).clamped();
    if (s.input_trim != settings_.input_trim) {
        trim_target_ = trim_gain_of(s);
    }
    if (s.ceiling != settings_.ceiling) {
        ceiling_ = ceiling_gain_of(s);
    }
    settings_ = s;
}

void LimiterKernel::decide_block(std::uint64_t block) {
    LimiterBlockGains& entry = blocks_[block & 7];
    float r[2] = {entry.required_left, entry.required_right};
    const float m = std::isnan(r[0]) ? r[1] : std::min(r[0], r[1]);
    const float hold = settings_.hold;
    float next[2];
    for (std::size_t ch = 0; ch < 2; ++ch) {
        // Link 1 gives both channels the lower requirement m; link 0 leaves each its own.
        r[ch] = r[ch] + (m - r[ch]) * settings_.transient_link;
        program_[ch] = program_[ch] + ((1.0f - r[ch]) - program_[ch]) * program_coefficient_;
        const float g = gain_[ch];
        // A lower requirement is taken at once and restarts the hold; the crossfade between blocks
        // spreads the drop over time.
        if (r[ch] < g) {
            next[ch] = r[ch];
            hold_[ch] = hold_blocks(hold, block_ms_);
        } else if (hold_[ch] != 0) {
            --hold_[ch];
            next[ch] = g;
        } else if (r[ch] - g >= 1e-6f) {
            // Sustained reduction lengthens the release: 75 ms with program release 0.35 and
            // average reduction 0.5 becomes 75 x 1.7 = 127.5 ms.
            const float time = settings_.release * (1.0f + 4.0f * settings_.program_release * program_[ch]);
            next[ch] = g + (r[ch] - g) * (1.0f - std::exp(-block_ms_ / time));
        } else {
            next[ch] = r[ch];
        }
    }
    // While both channels are reduced, the faster rise is pulled towards the slower one. Rises of
    // 0.10 and 0.04 at link 0.5 become 0.07 and 0.04. Falling gains have a rise of 0 and stay as
    // they are, so linking never raises a gain.
    if (gain_[0] < 1.0f && gain_[1] < 1.0f) {
        float rise[2];
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const float d = next[ch] - gain_[ch];
            rise[ch] = d > 0.0f ? d : 0.0f;
        }
        const float shared = std::min(rise[0], rise[1]);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            next[ch] = next[ch] - settings_.release_link * (rise[ch] - shared);
        }
    }
    entry.applied_left = next[0];
    entry.applied_right = next[1];
    gain_ = {next[0], next[1]};
}

StereoFrame LimiterKernel::process_frame(StereoFrame frame) {
    const std::uint64_t c = frame_counter_;
    const std::uint64_t k = c / kBlockFrames;
    const std::uint64_t b = c % kBlockFrames;
    // The entry for block k + 1 still holds block k - 7 and must be cleared before a frame of this
    // block places a demand on it.
    if (b == 0) {
        blocks_[(k + 1) & 7] = {};
    }
    if (std::fabs(trim_target_ - trim_current_) < 1e-7f) {
        trim_current_ = trim_target_;
    } else {
        trim_current_ = trim_current_ + (trim_target_ - trim_current_) * trim_coefficient_;
    }
    const float x_left = trimmed(frame.left, trim_current_);
    const float x_right = trimmed(frame.right, trim_current_);
    const float w = static_cast<float>(b) / 128.0f;
    // Blends a straight ramp with the smooth curve 6w^5 - 15w^4 + 10w^3. At w = 0.25 the curve
    // gives 0.104, so a contour of 0.65 yields 0.155.
    const float weight = w + (((6.0f * w - 15.0f) * w + 10.0f) * w * w * w - w) * settings_.gain_contour;
    const ReconstructionFrame in{x_left, x_right, x_left * weight, x_right * weight};

    const TruePeakEstimate estimate = reconstruction_.push_frame(in, kBlockFrames - b);
    const float needed_left = estimate.peak_left > ceiling_ ? ceiling_ / estimate.peak_left : 1.0f;
    const float needed_right = estimate.peak_right > ceiling_ ? ceiling_ / estimate.peak_right : 1.0f;
    const auto require = [&](std::uint64_t block) {
        LimiterBlockGains& entry = blocks_[block & 7];
        entry.required_left = std::isnan(entry.required_left) ? needed_left : std::min(entry.required_left, needed_left);
        entry.required_right =
            std::isnan(entry.required_right) ? needed_right : std::min(entry.required_right, needed_right);
    };
    // These flags name blocks relative to k; k + 7 is k - 1 modulo 8. The strictest demand on a
    // block wins, and NaN counts as no demand yet.
    if (estimate.previous) {
        require(k + 7);
    }
    if (estimate.current) {
        require(k);
    }
    if (estimate.next) {
        require(k + 1);
    }
    // Frames of block k can still lower the gain of block k - 1, so its decision waits for the
    // last of them. The second test keeps k - 1 from wrapping in block 0.
    if (b == kBlockFrames - 1 && c >= kBlockFrames) {
        decide_block(k - 1);
    }

    // The slot holds the frame from kLatencyFrames ago, which must be read and uncounted before
    // the new one overwrites it.
    float* slot = lookahead_.data() + 4 * (c % kLatencyFrames);
    const ReconstructionFrame out = {slot[0], slot[1], slot[2], slot[3]};
    lookahead_nonzero_ += static_cast<std::int64_t>(input_present(in.data())) -
                          static_cast<std::int64_t>(input_present(out.data()));
    std::copy(in.begin(), in.end(), slot);
    ++frame_counter_;
    if (c < kLatencyFrames) {
        return {0.0f, 0.0f};
    }
    const LimiterBlockGains& from = blocks_[(k + 5) & 7];  // block k - 3
    const LimiterBlockGains& to = blocks_[(k + 6) & 7];    // block k - 2
    // Equal gains take the direct product, so a gain of 1 returns the sample without rounding from
    // the split.
    const auto mix = [](float x, float xw, float j, float kk) { return j == kk ? x * j : xw * kk + (x - xw) * j; };
    return {mix(out[0], out[2], from.applied_left, to.applied_left),
            mix(out[1], out[3], from.applied_right, to.applied_right)};
}

// Settings and ceiling stay; the trim jumps to its target instead of finishing its glide.
void LimiterKernel::reset() {
    reconstruction_.clear();
    lookahead_.fill(0.0f);
    lookahead_nonzero_ = 0;
    blocks_.fill({});
    frame_counter_ = 0;
    gain_ = {1.0f, 1.0f};
    hold_ = {0, 0};
    program_ = {0.0f, 0.0f};
    trim_current_ = trim_target_;
}

}  // namespace fx_core
