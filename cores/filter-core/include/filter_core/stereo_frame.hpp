// One stereo frame, the unit every effect kernel and filter section works
// in: single precision for the audio path, double precision for the few
// pieces (cut filters) that keep their signal in f64.
#pragma once

namespace filter_core {

struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;

    friend bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

struct StereoFrameF64 {
    double left = 0.0;
    double right = 0.0;

    friend bool operator==(const StereoFrameF64&, const StereoFrameF64&) = default;
};

}  // namespace filter_core
