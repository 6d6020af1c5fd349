/*
 * Answers caret and hit-test questions on a finished galley: a byte offset becomes a row and an x,
 * and a point becomes an offset. Both directions read the stops between a row's stop_begin and
 * stop_end.
 */
#include "tessix_ui/text/galley.hpp"

#include <algorithm>
#include <cmath>

#include "text/utf8.hpp"

namespace tessix_ui {

std::size_t Galley::char_count() const { return text::count_chars(text); }

std::size_t Galley::row_of(std::uint32_t byte_index) const {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const GalleyRow& row = rows[i];
        // A wrapped row ends where the next begins; the caret at that offset
        // belongs to the next row.
        const bool last = i + 1 == rows.size();
        // With rows 0 to 5 and 5 to 9, offset 5 goes to the second row if the first was wrapped,
        // and to the first if a newline ended it.
        if (byte_index < row.byte_end || (byte_index == row.byte_end && (row.ends_with_newline || last))) {
            return i;
        }
        if (!last && byte_index < rows[i + 1].byte_begin) {
            return i;
        }
    }
    return rows.empty() ? 0 : rows.size() - 1;
}

float Galley::caret_x(std::uint32_t byte_index) const {
    if (rows.empty()) {
        return 0.0f;
    }
    const GalleyRow& row = rows[row_of(byte_index)];
    float x = 0.0f;
    // Relies on ascending stop offsets: an offset between two stops takes the earlier one's x.
    for (std::uint32_t s = row.stop_begin; s < row.stop_end; ++s) {
        if (stops[s].byte_index > byte_index) {
            break;
        }
        x = stops[s].x;
    }
    return x;
}

std::uint32_t Galley::byte_at(float x, float y) const {
    if (rows.empty()) {
        return 0;
    }
    std::size_t r = 0;
    // Negated so that a NaN y ends on the last row, as a y below the text does.
    while (r + 1 < rows.size() && !(y < rows[r].top + rows[r].height)) {
        ++r;
    }
    const GalleyRow& row = rows[r];
    std::uint32_t best = row.byte_begin;
    float best_distance = std::numeric_limits<float>::infinity();
    for (std::uint32_t s = row.stop_begin; s < row.stop_end; ++s) {
        const float distance = std::fabs(stops[s].x - x);
        if (distance < best_distance) {
            best_distance = distance;
            best = stops[s].byte_index;
        }
    }
    return best;
}

}  // namespace tessix_ui
