// StaffFrame: where one measure of the grand staff lies on its page, in
// points from the top-left corner with y downward. Plain value.
#pragma once

namespace engrave_core {

struct StaffFrame {
    float upper_top = 0.0f;     // y of the upper staff's top line
    float lower_top = 0.0f;     // y of the lower staff's top line
    float x_start = 0.0f;       // the previous barline, or the system's left line
    float prefix_width = 0.0f;  // clef, key and time signature at the start
    float x_end = 0.0f;         // the measure's right barline
    float band_top = 0.0f;      // top of the band for chords, tempo and numbers
    float staff_space = 6.0f;   // always 6
};

}  // namespace engrave_core
