// The legacy stereo output history.
#include "stereo_history.hpp"

#include <algorithm>
#include <bit>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

constexpr std::uint64_t stereo_history_taps = 79;

// The maker has already limited the count to 1, 2 or 4, so the last case stands for 4 alone.
std::uint8_t oversampler_mode(std::uint64_t samples) { return samples <= 1 ? 0 : samples == 2 ? 1 : 2; }

// Comparing bits makes +0 and -0 differ and lets identical NaNs match, which a float comparison
// would do the other way round. The four-iterator std::equal also compares the lengths.
bool same_span_bits(std::span<const float> a, std::span<const float> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); });
}

}  // namespace

LegacyStereoHistory make_legacy_stereo_history(std::uint64_t samples_per_frame) {
    pcm_core::require(samples_per_frame == 1 || samples_per_frame == 2 || samples_per_frame == 4,
                      "stereo history of 1, 2 or 4 samples per frame");
    const std::uint8_t mode = oversampler_mode(samples_per_frame);
    return {fx_core::HalfbandOversampler(mode, stereo_history_taps),
            fx_core::HalfbandOversampler(mode, stereo_history_taps), samples_per_frame, true};
}

std::pair<float, float> legacy_stereo_history(LegacyStereoHistory& history, std::span<const float> left,
                                              std::span<const float> right, float gain) {
    const std::uint64_t n = history.samples_per_frame;
    pcm_core::require(left.size() >= n && right.size() >= n, "stereo history frame samples");
    // One sample per frame needs no decimation, so neither decimator nor the shared flag is
    // touched.
    if (n == 1) {
        return {gain * left[0], gain * right[0]};
    }
    const auto l = left.first(n);
    const auto r = right.first(n);
    if (history.shared) {
        pcm_core::require(n <= 4, "stereo history of at most 4 samples per frame");
        if (same_span_bits(l, r)) {
            const float value = gain * history.first.downsample(l);
            return {value, value};
        }
        // On the first frame whose channels differ, the right decimator takes over the state of
        // the left before either consumes the frame. Copying later would put this frame's left
        // samples into the right history. The flag stays false from here on.
        pcm_core::require(history.second.copy_state(history.first), "stereo history decimator modes");
        history.shared = false;
    }
    return {gain * history.first.downsample(l), gain * history.second.downsample(r)};
}

}  // namespace synth_core::modular
