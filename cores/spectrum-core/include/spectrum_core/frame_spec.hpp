// Framing of a mono signal into overlapping, zero-padded frames.
//
// Frames start at 0, hop, 2 hop, ... while the start lies inside the signal,
// so a signal of L samples gives ceil(L / hop) frames; each frame holds
// frame_size samples, copied and zero-padded past the end. slice_frames
// allocates every frame. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace spectrum_core {

struct FrameSpec {
    std::size_t frame_size = 0;   // samples per frame
    std::size_t hop = 0;          // samples from one frame start to the next
    std::uint32_t sample_rate = 0;  // Hz; only times the frames
};

struct AnalysisFrame {
    std::vector<float> samples;  // frame_size values from start_sample on, zero-padded
    std::size_t index = 0;       // position in the frame list
    std::size_t start_sample = 0;
    float time_seconds = 0.0f;   // start_sample / sample_rate; 0 when the rate is 0
};

// Empty for an empty signal, a frame size of 0 or a hop of 0.
std::vector<AnalysisFrame> slice_frames(std::span<const float> signal, const FrameSpec& framing);

}  // namespace spectrum_core
