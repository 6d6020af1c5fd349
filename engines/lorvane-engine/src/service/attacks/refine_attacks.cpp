#include "lorvane_engine/service/attacks/refine_attacks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

#include "pitch_core/basic_pitch_decoder.hpp"

namespace lorvane_engine {

namespace {

// A note that starts at most this long after the end of the previous note of
// its pitch may be a re-detection of that note rather than a new strike.
constexpr std::uint64_t merge_gap_ms = 35;
// An onset activation this high is an attack whatever its neighbours show.
constexpr float own_attack_activation = 0.86F;
// Otherwise the note's onset must reach this share of the strongest onset of
// any pitch around its peak frame.
constexpr float own_attack_share = 0.85F;

std::uint64_t ms_distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

float onset_at(const pitch_core::Activations& activations, std::size_t frame, std::uint8_t pitch) {
    return activations.get(frame, pitch).value_or(0.0F);
}

// The largest onset activation of any pitch in frames first..last, at least
// 0; NaN values never win.
float strongest_onset(const pitch_core::Activations& activations, std::size_t first, std::size_t last) {
    const std::vector<float>& onset = activations.onset();
    float strongest = 0.0F;
    for (std::size_t frame = first; frame <= last; ++frame) {
        const std::size_t row = frame * pitch_core::basic_pitch_keys;
        for (std::size_t column = 0; column < pitch_core::basic_pitch_keys && row + column < onset.size();
             ++column) {
            const float value = onset[row + column];
            if (value > strongest) {
                strongest = value;
            }
        }
    }
    return strongest;
}

}  // namespace

AttackPeak attacks_peak_frame(std::uint8_t pitch, std::size_t first, std::size_t last,
                              const pitch_core::Activations& activations) {
    AttackPeak peak{first, onset_at(activations, first, pitch)};
    for (std::size_t frame = first; frame < last;) {
        ++frame;
        const float value = onset_at(activations, frame, pitch);
        // Total order (NaN above every number); a tie moves to the later frame.
        if (std::strong_order(value, peak.activation) >= 0) {
            peak = AttackPeak{frame, value};
        }
    }
    return peak;
}

std::vector<pitch_core::TranscribedNote> refine_attacks(std::vector<pitch_core::TranscribedNote> notes,
                                                        const pitch_core::Activations& activations) {
    const std::size_t frames = activations.frames();
    if (frames == 0) {
        return notes;
    }

    std::vector<pitch_core::TranscribedNote> kept;
    kept.reserve(notes.size());
    // Per MIDI pitch, the index in `kept` of the last note of that pitch.
    std::array<std::optional<std::size_t>, 128> last_of_pitch{};

    // The cursor only moves forward: for notes in ascending start order it
    // finds each note's nearest frame and visits every frame once in all.
    std::size_t cursor = 0;
    std::uint64_t cursor_ms = pitch_core::basic_pitch_frame_ms(0);

    for (pitch_core::TranscribedNote& note : notes) {
        while (cursor + 1 < frames) {
            const std::uint64_t next_ms = pitch_core::basic_pitch_frame_ms(cursor + 1);
            if (ms_distance(next_ms, note.start_ms) >= ms_distance(cursor_ms, note.start_ms)) {
                break;
            }
            ++cursor;
            cursor_ms = next_ms;
        }

        // Pitches past the table (never produced by the decoder) are kept as
        // they are and never merged.
        const bool tracked = note.pitch < last_of_pitch.size();
        if (tracked && last_of_pitch[note.pitch]) {
            pitch_core::TranscribedNote& earlier = kept[*last_of_pitch[note.pitch]];
            const std::uint64_t reach = earlier.end_ms > std::numeric_limits<std::uint64_t>::max() - merge_gap_ms
                                            ? std::numeric_limits<std::uint64_t>::max()
                                            : earlier.end_ms + merge_gap_ms;
            if (note.start_ms <= reach) {
                const std::size_t first = cursor == 0 ? 0 : cursor - 1;
                const std::size_t last = std::min(cursor + 1, frames - 1);
                const AttackPeak peak = attacks_peak_frame(note.pitch, first, last, activations);
                const float around = strongest_onset(activations, peak.frame == 0 ? 0 : peak.frame - 1,
                                                     std::min(peak.frame + 1, frames - 1));
                const float level = peak.activation;
                const bool own_attack =
                    level >= own_attack_activation || (level > 0.0F && level >= own_attack_share * around);
                if (!own_attack) {
                    earlier.end_ms = std::max(earlier.end_ms, note.end_ms);
                    continue;
                }
            }
        }

        kept.push_back(std::move(note));
        if (tracked) {
            last_of_pitch[kept.back().pitch] = kept.size() - 1;
        }
    }
    return kept;
}

}  // namespace lorvane_engine
