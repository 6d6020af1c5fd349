// Crossfades that move a delay (or any value read at two positions) without
// sliding the read position: the old and the new position are both read and
// mixed along the smoothstep u^2 (3 - 2u) over a fixed number of frames. A
// change that arrives while a crossfade runs waits until it has ended.
//
// The delay kernels crossfade over round(0.024 x rate) frames (24 ms). Plain
// values; nothing allocates.
#pragma once

#include <cmath>
#include <cstdint>

namespace fx_core {

// u^2 (3 - 2u) in f32: 0 at 0, 1 at 1, flat at both ends.
inline float smoothstep(float u) { return u * u * (3.0f - 2.0f * u); }

// round(0.024 x rate), halves away from zero; 0 for a rate that is not a
// positive number.
inline std::uint64_t crossfade_length(double sample_rate_hz) {
    const double frames = std::round(0.024 * sample_rate_hz);
    return frames > 0.0 ? static_cast<std::uint64_t>(frames) : 0;
}

// One frame of a crossfade: read at `from` and at `to`, then mix by
// `weight` (0 = only from, 1 = only to).
template <class T>
struct Crossfaded {
    T from;
    T to;
    float weight;
};

template <class T>
class SmoothstepCrossfade {
public:
    // No crossfade running (counter = length), at T{}.
    explicit SmoothstepCrossfade(std::uint64_t length) : counter(length), length(length) {}

    // Stands at `target` with no crossfade running (the first frame after
    // construction or reset).
    void snap(T target) {
        from = to = target;
        counter = length;
    }

    // One frame. A running crossfade advances without looking at the
    // target; otherwise a new target starts one (weight 0 on this frame).
    Crossfaded<T> step(T target) {
        if (counter < length) {
            const float weight = smoothstep(static_cast<float>(counter) / static_cast<float>(length));
            ++counter;
            return {from, to, weight};
        }
        if (target != to) {
            from = to;
            to = target;
            counter = 1;
            return {from, to, 0.0f};
        }
        return {to, to, 1.0f};
    }

    T from{};
    T to{};
    std::uint64_t counter;
    std::uint64_t length;
};

// One frame of a gliding delay: both delays in samples and the mix weight.
struct CrossfadedDelay {
    double from_delay = 0.0;
    double to_delay = 0.0;
    float weight = 1.0f;
};

// A gliding delay in samples.
class DelayCrossfade : public SmoothstepCrossfade<double> {
public:
    using SmoothstepCrossfade::SmoothstepCrossfade;

    CrossfadedDelay step(double target) {
        const Crossfaded<double> c = SmoothstepCrossfade::step(target);
        return {c.from, c.to, c.weight};
    }
};

}  // namespace fx_core
