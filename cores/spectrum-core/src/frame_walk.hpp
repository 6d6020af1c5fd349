// The frame positions of a framed signal without copying: frames start at 0,
// hop, 2 hop, ... (saturating) while the start lies inside the signal, and
// each covers min(frame_size, remaining) samples that are present; the rest
// of the frame is zero padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "spectrum_core/frame_spec.hpp"

namespace spectrum_core::detail {

struct FramePosition {
    std::size_t index = 0;
    std::size_t start = 0;
    std::span<const float> present;  // the samples before the padding
    float time_seconds = 0.0f;
};

// start / rate in 32-bit float, 0 when the rate is 0.
inline float frame_time(std::size_t start, std::uint32_t sample_rate) {
    return sample_rate == 0 ? 0.0f : static_cast<float>(start) / static_cast<float>(sample_rate);
}

class FrameWalk {
public:
    FrameWalk(std::span<const float> signal, const FrameSpec& framing) : signal_(signal), framing_(framing) {}

    // ceil(length / hop), 0 for an empty signal, frame size or hop.
    std::size_t count() const {
        if (signal_.empty() || framing_.frame_size == 0 || framing_.hop == 0) {
            return 0;
        }
        return (signal_.size() - 1) / framing_.hop + 1;
    }

    std::optional<FramePosition> next() {
        if (signal_.empty() || framing_.frame_size == 0 || framing_.hop == 0 || start_ >= signal_.size()) {
            return std::nullopt;
        }
        const std::size_t remaining = signal_.size() - start_;
        const std::size_t length = remaining < framing_.frame_size ? remaining : framing_.frame_size;
        FramePosition position{index_, start_, signal_.subspan(start_, length), frame_time(start_, framing_.sample_rate)};
        ++index_;
        start_ = framing_.hop > SIZE_MAX - start_ ? SIZE_MAX : start_ + framing_.hop;
        return position;
    }

private:
    std::span<const float> signal_;
    FrameSpec framing_;
    std::size_t index_ = 0;
    std::size_t start_ = 0;
};

}  // namespace spectrum_core::detail
