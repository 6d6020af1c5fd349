/*
 * Computes the sizes that the page drawing code relies on, and writes the page header.
 * Horizontally, each measure gets a natural width from its rhythm, and break_system fills a line
 * with these and stretches them to the full width. Vertically, system_extents turns the pitches of
 * the same measures into the room needed around and between the staves. Apart from the header,
 * nothing here draws or keeps state.
 */
#include "staff/page/page_layout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "score_core/spelled_pitch.hpp"
#include "text/utf8.hpp"
#include "text_core/utf8_text.hpp"

namespace engrave_core {

std::string header_title(std::string_view title) {
    constexpr std::size_t shown_characters = 53;
    std::string out;
    std::size_t count = 0;
    for (const char32_t c : decode_utf8(title)) {
        if (is_control_character(c)) continue;
        // The limit counts decoded characters after control characters are dropped, so a
        // multi-byte character is not cut in half.
        if (count == shown_characters) break;
        text_core::append_utf8(out, c);
        ++count;
    }
    return out;
}

float draw_page_header(PdfCanvas& canvas, std::string_view title, std::uint32_t page_number) {
    const bool first = page_number == 1;
    pdf_text_run(canvas, header_title(title), staves_left, first ? 51.0f : 38.0f, first ? 22.0f : 12.0f);
    pdf_text_run(canvas, fmt::format("{}", page_number), 547.28f, 819.89f, 9.0f);
    return first ? 66.0f : 54.0f;
}

float natural_measure_width(const score_core::ScoreMeasure& measure, bool first_in_system) {
    std::vector<std::uint32_t> starts;
    starts.reserve(measure.events.size());
    for (const auto& event : measure.events) starts.push_back(score_core::event_start(event));
    std::sort(starts.begin(), starts.end());
    // Sorting first lets unique merge equal starts, so a chord counts once. Six distinct starts in
    // a system's first measure give 78 + 16 + 42 = 136 points.
    const auto n = static_cast<float>(std::unique(starts.begin(), starts.end()) - starts.begin());
    float width = 78.0f + 8.0f * std::max(n - 4.0f, 0.0f) + (first_in_system ? 42.0f : 0.0f);
    return std::min(width, system_width);
}

SystemBreak break_system(const std::vector<score_core::ScoreMeasure>& measures, std::size_t first) {
    SystemBreak result;
    float sum = 0.0f;
    for (std::size_t i = first; i < measures.size() && result.count < max_system_measures; ++i) {
        const float width = natural_measure_width(measures[i], i == first);
        // The first measure is exempt from both tests, which guarantees progress to the caller
        // even if it alone fills the line.
        if (i > first && (sum + width > system_width || measures[i].new_system == true)) break;
        result.widths.push_back(width);
        sum += width;
        ++result.count;
    }
    // Natural widths 120, 78, 78, 78 and 78 sum to 432, so the scale is about 1.202 and the first
    // becomes about 144.2. A short last system is stretched too.
    const float scale = system_width / std::max(sum, 1.0f);
    for (float& width : result.widths) width *= scale;
    return result;
}

SystemExtents system_extents(const std::vector<score_core::ScoreMeasure>& measures, std::size_t first,
                             std::size_t count) {
    SystemExtents e;
    for (std::size_t i = first; i < first + count; ++i) {
        for (const auto& event : measures[i].events) {
            const auto* note = score_core::as_note(event);
            if (note == nullptr) continue;
            const bool lower = note->staff == 2;
            // 38 is F5 on the treble top line, 26 A3 on the bass top line;
            // 3 points is half a staff space.
            const float offset =
                static_cast<float>((lower ? 26 : 38) - score_core::staff_position(note->pitch)) * 3.0f;
            float& above = lower ? e.lower_above : e.upper_above;
            float& below = lower ? e.lower_below : e.upper_below;
            // Both sides reserve 17 points beyond the note, measured from the top line above and
            // from the bottom line, 24 lower, below. C4 on the upper staff has offset 30, so
            // upper_below becomes 23.
            above = std::max(above, 17.0f - offset);
            below = std::max(below, offset - 7.0f);
        }
    }
    // With that C4 and a lower staff at its default of 5, the distance grows from 48 to 23 + 24 +
    // 5 = 52.
    e.staff_distance = std::max(e.upper_below + 24.0f + e.lower_above, 48.0f);
    e.height = e.upper_above + 37.0f + e.staff_distance + 24.0f + e.lower_below + 13.0f;
    return e;
}

}  // namespace engrave_core
