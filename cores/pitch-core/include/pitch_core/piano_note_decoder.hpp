// The note decoder of the piano transcription model: one small state machine
// per key, driven frame by frame (10 ms frames) over the model's four
// outputs. A peak of the onset regression starts a note (its start refined
// to the millisecond from the shape of the peak, its velocity from the
// velocity output); a peak of the offset regression marks a candidate end;
// the note ends when the key's frame activation falls to 0.1 or below, or
// when the next onset arrives on the same key. The state carries over from
// one segment to the next, so a note may span segments.
//
// Times are unsigned milliseconds from the start of the recording. Column b
// of every matrix is MIDI pitch b + 21. The outputs are read in place; the
// decoder allocates only when it appends a note. A decoder belongs to one
// transcription run on one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pitch_core/transcribed_note.hpp"

namespace pitch_core {

inline constexpr std::size_t piano_key_count = 88;
inline constexpr std::uint8_t piano_lowest_pitch = 21;  // MIDI A0, column 0

enum class KeyPhase : std::uint8_t {
    Idle,        // no note
    Sounding,    // a note has started
    OffsetSeen,  // a note has started and an offset peak has been seen
};

struct KeyState {
    KeyPhase phase = KeyPhase::Idle;
    std::uint64_t offset_ms = 0;  // meaningful in OffsetSeen
    std::uint64_t start_ms = 0;
    float strength = 0.0F;        // onset regression value at the onset frame
    std::uint8_t velocity = 0;    // 1..127 once a note has started
};

// Four read-only matrices of one segment, each `frames` x 88 values,
// frame-major: value (t, b) at index t * 88 + b.
struct PianoSegmentOutputs {
    std::span<const float> onset;     // onset regression
    std::span<const float> offset;    // offset regression
    std::span<const float> frame;     // key sounding
    std::span<const float> velocity;  // onset loudness
};

class PianoNoteDecoder {
public:
    // Every key idle, no notes; the threshold is the run's, 0..1.
    explicit PianoNoteDecoder(float onset_threshold) : onset_threshold(onset_threshold) {}

    std::array<KeyState, piano_key_count> keys{};
    std::vector<TranscribedNote> notes;  // finished so far, in the order found
    float onset_threshold;
};

// A peak of a regression output, with the sub-frame position of its top in
// whole milliseconds (-5..5, half a frame either way).
struct RegressionPeak {
    std::int32_t shift_ms = 0;
};

// Whether frame t of column b of a frames x 88 matrix is a peak above the
// threshold: no rise anywhere within `neighbourhood` frames (2, 3 or 4) on
// either side while moving away from t (equal values allowed), and not equal
// to its left neighbour. The shift comes from a parabola through the top and
// its two neighbours. A value that is not a number is never a peak.
// Preconditions: the matrix holds whole rows of 88, t and b lie inside it.
std::optional<RegressionPeak> is_regression_peak(std::span<const float> matrix, std::size_t t, std::size_t b,
                                                 std::size_t neighbourhood, float threshold);

// Advances every key over frames first .. end - 1 of the segment whose frame
// 0 is global frame `frame_offset`, and appends the notes that end there.
// Preconditions: the four matrices have the same whole number of rows of 88,
// first <= end <= that number.
void decode_piano_notes(PianoNoteDecoder& decoder, const PianoSegmentOutputs& outputs, std::uint64_t frame_offset,
                        std::size_t first, std::size_t end);

// Ends every sounding note at the duration (a seen offset is not used; notes
// under 25 ms are dropped), makes every key idle and gives all notes sorted
// by start and then pitch (stable). The decoder's list is moved out.
std::vector<TranscribedNote> finish_piano_notes(PianoNoteDecoder& decoder, std::uint64_t duration_ms);

}  // namespace pitch_core
