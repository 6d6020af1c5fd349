// ChordMark: a chord symbol handed to the PDF engraver, placed by measure
// and by offset in the measure's division units. The label is borrowed and
// must outlive the engraving call. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace engrave_core {

struct ChordMark {
    std::string_view label;         // as shown, such as "Am7"
    std::uint64_t measure_index = 0;  // 0-based, in the engraved part
    std::uint32_t offset = 0;         // from the measure start, in divisions
};

}  // namespace engrave_core
