/*
 * Turns the onset, offset, frame and velocity matrices of piano segments into notes. Each key runs
 * its own small state machine: an onset peak starts a note, an offset peak is remembered, and a
 * low frame activation or a new onset ends it. The states and finished notes live in the decoder,
 * so a note may start in one segment and end in a later one. Segments must therefore be decoded in
 * time order with one decoder, and finishing comes last to close what still sounds and sort the
 * result.
 */
#include "pitch_core/piano_note_decoder.hpp"

#include <algorithm>
#include <cmath>

#include <pcm_core/precondition.hpp>

namespace pitch_core {

namespace {

constexpr std::uint64_t frame_ms = 10;
constexpr std::size_t onset_neighbourhood = 2;
constexpr std::size_t offset_neighbourhood = 4;
constexpr float offset_threshold = 0.3F;
// A note ends once its key's frame activation is at or below this.
constexpr float frame_release = 0.1F;
constexpr std::uint64_t shortest_note_ms = 25;

// a - b, or 0 when b is larger.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// base + shift, or 0 when that would be negative.
std::uint64_t shifted(std::uint64_t base, std::int32_t shift_ms) {
    if (shift_ms >= 0) {
        return base + static_cast<std::uint64_t>(shift_ms);
    }
    // The shift is widened to 64 bits before it is negated, because the lowest 32-bit value has no
    // positive 32-bit counterpart.
    return minus_or_zero(base, static_cast<std::uint64_t>(-static_cast<std::int64_t>(shift_ms)));
}

// The model gives loudness in 0..1; MIDI velocity is that times 128, rounded
// half away from zero and held to 1..127 (a value that is not a number
// gives 1).
std::uint8_t velocity_of(float loudness) {
    // A loudness of 0.5 gives 64, while 1.0 gives 128 and is held to 127 below.
    const float scaled = std::round(loudness * 128.0F);
    if (!(scaled >= 1.0F)) {
        return 1;
    }
    return scaled >= 127.0F ? 127 : static_cast<std::uint8_t>(scaled);
}

// Leaves the key's state alone; the caller decides whether the key goes idle or starts its next
// note.
void append_note(PianoNoteDecoder& decoder, const KeyState& key, std::size_t b, std::uint64_t end_ms) {
    decoder.notes.push_back(TranscribedNote{
        .label = "piano-note",
        .extra = std::nullopt,
        .start_ms = key.start_ms,
        .end_ms = end_ms,
        .strength = key.strength,
        .pitch = static_cast<std::uint8_t>(b + piano_lowest_pitch),
        .velocity = key.velocity,
    });
}

}  // namespace

std::optional<RegressionPeak> is_regression_peak(std::span<const float> matrix, std::size_t t, std::size_t b,
                                                 std::size_t neighbourhood, float threshold) {
    pcm_core::require(matrix.size() % piano_key_count == 0, "regression matrix holds whole rows of 88 keys");
    const std::size_t frames = matrix.size() / piano_key_count;
    pcm_core::require(t < frames && b < piano_key_count, "regression peak frame and key lie inside the matrix");
    pcm_core::require(neighbourhood >= 2 && neighbourhood <= 4, "regression peak neighbourhood is 2, 3 or 4 frames");
    const auto x = [&](std::size_t i) { return matrix[i * piano_key_count + b]; };

    const float v = x(t);
    // Written as a negation so that a value that is not a number is no peak; a value equal to the
    // threshold is none either.
    if (!(v > threshold)) {
        return std::nullopt;
    }
    // Values must not rise when walking away from t on either side, step by step. Steps that would
    // leave the matrix are skipped, so a peak may sit on its first or last frame.
    for (std::size_t i = 1; i <= neighbourhood; ++i) {
        if (t >= i && x(t - i) > x(t - i + 1)) {
            return std::nullopt;
        }
        if (t + i <= frames - 1 && x(t + i) > x(t + i - 1)) {
            return std::nullopt;
        }
    }
    // A missing neighbour counts as equal to v, which pushes the shift half a frame to that side:
    // a peak on the first frame with a lower second one gives -5 ms, a peak on the last of several
    // frames +5 ms.
    float left = v;
    float right = v;
    if (t > 0) {
        left = x(t - 1);
        if (t + 1 < frames) {
            right = x(t + 1);
        }
        // On a plateau only the first frame counts, so two equal top values do not give two peaks.
        if (v == left) {
            return std::nullopt;
        }
    } else if (frames > 1) {
        right = x(1);
    }
    // std::min returns its first argument when a comparison with a non-number fails, so a left
    // value that is not a number is replaced by the right one here.
    const float lower = std::isnan(left) ? right : std::min(left, right);
    const float depth = v - lower;
    // Vertex of the parabola through (-1, left), (0, v), (1, right).
    float shift = depth > 0.0F ? (right - left) / (2.0F * depth) : 0.0F;
    // A neighbour that is not a number ends up here and gives no shift. As a normal case, left
    // 0.25, v 0.75 and right 0.5 give a depth of 0.5 and a shift of 0.25 frames, reported as 3 ms
    // after rounding 2.5.
    if (std::isnan(shift)) {
        shift = 0.0F;
    }
    shift = std::clamp(shift, -0.5F, 0.5F);
    return RegressionPeak{static_cast<std::int32_t>(std::round(shift * static_cast<float>(frame_ms)))};
}

void decode_piano_notes(PianoNoteDecoder& decoder, const PianoSegmentOutputs& outputs, std::uint64_t frame_offset,
                        std::size_t first, std::size_t end) {
    const std::size_t values = outputs.onset.size();
    pcm_core::require(values % piano_key_count == 0 && outputs.offset.size() == values &&
                          outputs.frame.size() == values && outputs.velocity.size() == values,
                      "piano segment outputs are four matrices of the same rows of 88 keys");
    pcm_core::require(first <= end && end <= values / piano_key_count, "decoded frames lie inside the segment");

    // Only frames from first up to end are decoded, but the peak tests may look at rows beyond
    // them, so the overlap of a segment still serves as context.
    for (std::size_t t = first; t < end; ++t) {
        const std::uint64_t base = (frame_offset + t) * frame_ms;
        for (std::size_t b = 0; b < piano_key_count; ++b) {
            KeyState& key = decoder.keys[b];
            const std::size_t at = t * piano_key_count + b;
            if (const auto onset = is_regression_peak(outputs.onset, t, b, onset_neighbourhood,
                                                      decoder.onset_threshold)) {
                const std::uint64_t onset_ms = shifted(base, onset->shift_ms);
                // A new onset ends the running note at that moment. If the note began at 1,000 ms
                // and the new onset is at 1,020 ms, the 20 ms are too short and the earlier note
                // is dropped.
                if (key.phase != KeyPhase::Idle && minus_or_zero(onset_ms, key.start_ms) >= shortest_note_ms) {
                    append_note(decoder, key, b, onset_ms);
                }
                key.phase = KeyPhase::Sounding;
                key.start_ms = onset_ms;
                key.strength = outputs.onset[at];
                key.velocity = velocity_of(outputs.velocity[at]);
                // The onset frame itself is not tested for release, so a low frame activation
                // there cannot end the note just started.
                continue;
            }
            if (key.phase == KeyPhase::Idle) {
                continue;
            }
            // Only the first offset peak of a note is kept; once it is seen, later ones are not
            // looked for.
            if (key.phase == KeyPhase::Sounding) {
                if (const auto offset = is_regression_peak(outputs.offset, t, b, offset_neighbourhood,
                                                           offset_threshold)) {
                    key.phase = KeyPhase::OffsetSeen;
                    key.offset_ms = shifted(base, offset->shift_ms);
                }
            }
            // A frame value that is not a number keeps the note sounding.
            if (!(outputs.frame[at] <= frame_release)) {
                continue;
            }
            // The offset peak is the end when it lies nearer the release frame
            // than the start.
            std::uint64_t end_ms = base;
            // For a start at 1,000 and a release frame at 1,400 ms, an offset at 1,300 is used
            // since 300 > 100, but one at 1,100 is not, and the note ends at 1,400.
            if (key.phase == KeyPhase::OffsetSeen &&
                minus_or_zero(key.offset_ms, key.start_ms) > minus_or_zero(base, key.offset_ms)) {
                end_ms = key.offset_ms;
            }
            key.phase = KeyPhase::Idle;
            if (minus_or_zero(end_ms, key.start_ms) >= shortest_note_ms) {
                append_note(decoder, key, b, end_ms);
            }
        }
    }
}

std::vector<TranscribedNote> finish_piano_notes(PianoNoteDecoder& decoder, std::uint64_t duration_ms) {
    for (std::size_t b = 0; b < piano_key_count; ++b) {
        KeyState& key = decoder.keys[b];
        // A note still open ends with the audio, even if an offset peak was seen, because its
        // frame activation never fell to the release level.
        if (key.phase != KeyPhase::Idle && minus_or_zero(duration_ms, key.start_ms) >= shortest_note_ms) {
            append_note(decoder, key, b, duration_ms);
        }
        key.phase = KeyPhase::Idle;
    }
    std::vector<TranscribedNote> notes = std::move(decoder.notes);
    // A moved-from vector has unspecified contents, so it is cleared to leave the decoder without
    // notes.
    decoder.notes.clear();
    // Notes were appended in the order they ended, so a long note can stand behind shorter ones
    // that began after it.
    std::stable_sort(notes.begin(), notes.end(), [](const TranscribedNote& a, const TranscribedNote& b) {
        return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.pitch < b.pitch;
    });
    return notes;
}

}  // namespace pitch_core
