/*
 * Checks a project against its limits in three groups: overall size, notes, then chords and key.
 * The first group that fails decides the error, so a project with several faults reports just one.
 * The later groups compare notes and chords with end_tick, which the first group has already
 * bounded, and the note count is limited before the set of seen ids is reserved.
 */
#include <cmath>
#include <unordered_set>

#include "lorvane_engine/domain/project/project.hpp"
#include "utf8_scan.hpp"

namespace lorvane_engine {

namespace {

using L = ProjectLimits;

bool in_unit_range(float value) { return value >= 0.0f && value <= 1.0f; }  // false for NaN

bool score_size_ok(const Project& p) {
    if (p.title.size() < L::min_title_bytes || p.title.size() > L::max_title_bytes) return false;
    if (p.score_origin >= p.end_tick) return false;
    if (p.notes.size() > L::max_notes) return false;
    // Written as a negated comparison so that NaN is refused too.
    if (!(p.clock.tick_to_seconds(p.end_tick) <= L::max_seconds)) return false;
    if (p.next_id > L::max_next_id) return false;
    if (p.split < L::min_pitch || p.split > L::max_pitch) return false;
    // Counted from tick 0 whatever the origin; the layout stops at its
    // measure limit, so a piece that needs more ends past the last measure.
    const std::vector<Measure> layout = p.clock.measures(0, p.end_tick);
    return !layout.empty() && layout.back().end >= p.end_tick;
}

bool notes_ok(const Project& p) {
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(p.notes.size());
    for (const Note& n : p.notes) {
        // Ids run from 1 to next_id - 1, so the id add_note hands out next is unused. A failed
        // insert means a duplicate.
        if (n.id == 0 || n.id >= p.next_id || !seen.insert(n.id).second) return false;
        if (n.start >= n.end || n.end > p.end_tick) return false;
        if (n.pitch < L::min_pitch || n.pitch > L::max_pitch) return false;
        if (n.velocity < L::min_velocity || n.velocity > L::max_velocity) return false;
        if (n.confidence && !in_unit_range(*n.confidence)) return false;
    }
    return true;
}

// Not empty once white space is trimmed from both ends, at most 64 bytes,
// no control character. Malformed UTF-8 is refused as well.
bool label_ok(const std::string& label) {
    if (label.size() > L::max_chord_label_bytes) return false;
    const auto code_points = detail::decode_utf8(label);
    if (!code_points) return false;
    bool visible = false;
    // The loop does not stop at the first visible character, since a control character after it
    // must still be refused.
    for (char32_t c : *code_points) {
        if (detail::is_control(c)) return false;
        visible = visible || !detail::is_unicode_white_space(c);
    }
    return visible;
}

bool chords_and_key_ok(const Project& p) {
    if (p.chords.size() > L::max_chords) return false;
    for (const Chord& c : p.chords) {
        if (c.start >= c.end || c.end > p.end_tick) return false;
        if (!label_ok(c.label)) return false;
        if (!in_unit_range(c.confidence)) return false;
    }
    // Chords must be in order without overlap, which the binary search in chord_at relies on.
    // Touching is allowed: 0..480 may be followed by 480..960.
    for (std::size_t i = 1; i < p.chords.size(); ++i) {
        if (p.chords[i].start < p.chords[i - 1].end) return false;
    }
    if (p.key) {
        if (p.key->tonic > L::max_tonic) return false;
        if (p.key->fifths < -L::max_fifths || p.key->fifths > L::max_fifths) return false;
    }
    return true;
}

}  // namespace

std::expected<void, ProjectValidationError> Project::validate() const {
    if (!score_size_ok(*this)) return std::unexpected(ProjectValidationError::ExceedsLimits);
    if (!notes_ok(*this)) return std::unexpected(ProjectValidationError::InvalidNote);
    if (!chords_and_key_ok(*this)) return std::unexpected(ProjectValidationError::InvalidChordOrKey);
    return {};
}

}  // namespace lorvane_engine
