// The page and system layout of the PDF score: page constants, the page
// header, system breaking with natural widths, and the vertical extents of
// a system. Points from the top-left corner, y downward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "draw/pdf_canvas.hpp"
#include "score_core/score_measure.hpp"

namespace engrave_core {

inline constexpr float staves_left = 38.0f;
inline constexpr float staves_right = 557.28f;
inline constexpr float system_width = 519.28f;  // staves_right - staves_left
inline constexpr float system_bottom_limit = 799.89f;
inline constexpr std::size_t max_system_measures = 5;

// The first 53 printable characters of the title.
std::string header_title(std::string_view title);

// Title (size 22 at y 51 on page 1, else size 12 at y 38) and the page
// number at (547.28, 819.89) size 9; the y of the page's first system band.
float draw_page_header(PdfCanvas& canvas, std::string_view title, std::uint32_t page_number);

// 78 + 8 x max(n - 4, 0), n the distinct event starts; plus 42 for the
// system's first measure; at most the system width.
float natural_measure_width(const score_core::ScoreMeasure& measure, bool first_in_system);

struct SystemBreak {
    std::size_t count = 0;        // measures in the system
    std::vector<float> widths;    // scaled to fill the system width
};
SystemBreak break_system(const std::vector<score_core::ScoreMeasure>& measures, std::size_t first);

struct SystemExtents {
    float upper_above = 5.0f;
    float upper_below = 5.0f;
    float lower_above = 5.0f;
    float lower_below = 5.0f;
    float staff_distance = 48.0f;  // top line to top line
    float height = 0.0f;
};
SystemExtents system_extents(const std::vector<score_core::ScoreMeasure>& measures, std::size_t first,
                             std::size_t count);

}  // namespace engrave_core
