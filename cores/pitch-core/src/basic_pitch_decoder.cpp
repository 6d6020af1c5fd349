/*
 * Turns frame-by-key activations into a sorted list of notes. decode_basic_pitch can strengthen
 * the onsets with rises in the note matrix, picks their peaks, and follows each peak through a
 * working copy of the note matrix. Both tracking passes zero cells in that copy as they claim
 * them, so the second pass, which starts from the strongest cell left, finds what the onset pass
 * did not take. Strengths come from the untouched note matrix. A cancel seen at a poll ends the
 * call with an error and drops the notes gathered so far.
 */
#include "pitch_core/basic_pitch_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "basic_pitch_decode_steps.hpp"

namespace pitch_core {

namespace {

constexpr std::size_t keys = basic_pitch_keys;
constexpr std::size_t poll_stride = 256;
// The frames of one model window, and how far each complete window pulls
// the frame times back: the windows' 172 frames span a little more than
// their hop, so the frame grid is corrected by 0.010326076 s per window.
constexpr std::size_t frames_per_window = 172;
constexpr float window_shift_seconds = 0.010326076F;
// A maximum at or below this counts as silence, which keeps infer_onsets from dividing by it.
constexpr float silence_floor = 1.1920929e-7F;  // 2^-23
// A note lasts at least this long, however few frames it has.
constexpr std::uint64_t min_note_ms = 30;
// Frames of silence that end a note.
constexpr std::size_t end_silence_frames = 11;

float at(std::span<const float> matrix, std::size_t frame, std::size_t column) {
    const std::size_t index = frame * keys + column;
    return index < matrix.size() ? matrix[index] : 0.0F;
}

// Zeroes a cell and the keys a semitone either side, stopping at the matrix edge: column 0 clears
// 0 and 1, column 87 clears 86 and 87. Without the stops the write would land outside this frame's
// row. The frame is not checked and must lie inside the matrix.
void clear_neighbours(std::vector<float>& remaining, std::size_t frame, std::size_t column) {
    const std::size_t first = column == 0 ? 0 : column - 1;
    const std::size_t last = std::min(column + 1, keys - 1);
    for (std::size_t c = first; c <= last; ++c) {
        remaining[frame * keys + c] = 0.0F;
    }
}

// The end is exclusive and must be above the start, or the division is by 0; both callers check
// the length first.
float mean_activation(std::span<const float> note, std::size_t start, std::size_t end, std::size_t column) {
    float sum = 0.0F;
    for (std::size_t f = start; f < end; ++f) {
        sum += at(note, f, column);
    }
    return std::clamp(sum / static_cast<float>(end - start), 0.0F, 1.0F);
}

std::uint64_t round_half_away(double value) {
    // Written as a negated comparison so that NaN gives 0, as negative values do.
    if (!(value >= 0.0)) {
        return 0;
    }
    const double rounded = std::round(value);
    // The bound is 2^64: a double this large does not fit the result type, and casting it would be
    // undefined.
    if (rounded >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rounded);
}

}  // namespace

// The whole-number division steps the correction once per 172 frames. Frame 171 lies at 1985 ms;
// frame 172 would lie at 1997 ms, and one shift of about 10 ms brings it to 1987 ms.
std::uint64_t basic_pitch_frame_ms(std::size_t frame) {
    const float seconds = static_cast<float>(frame) * 256.0F / 22050.0F -
                          static_cast<float>(frame / frames_per_window) * window_shift_seconds;
    if (!(seconds > 0.0F)) {
        return 0;
    }
    return round_half_away(static_cast<double>(seconds) * 1000.0);
}

namespace detail {

std::expected<std::vector<float>, TranscriptionError> infer_onsets(std::span<const float> note,
                                                                   std::span<const float> onset,
                                                                   const DecodeGrid& grid, bool infer) {
    const std::size_t n = grid.frames;
    // The span must hold at least n rows; decode_basic_pitch takes n from the shorter matrix to
    // ensure this.
    std::vector<float> result(onset.begin(), onset.begin() + static_cast<std::ptrdiff_t>(n * keys));
    if (!infer) {
        return result;
    }
    float max_onset = 0.0F;
    for (std::size_t f = 0; f < n; ++f) {
        if (grid.cancelled_at(f)) {
            return std::unexpected(transcription_cancelled());
        }
        for (std::size_t b = grid.lo; b <= grid.hi; ++b) {
            const float v = result[f * keys + b];
            if (v > max_onset) {
                max_onset = v;
            }
        }
    }
    std::vector<float> rises(n * keys, 0.0F);
    float max_rise = 0.0F;
    for (std::size_t f = 2; f < n; ++f) {
        if (grid.cancelled_at(f)) {
            return std::unexpected(transcription_cancelled());
        }
        for (std::size_t b = grid.lo; b <= grid.hi; ++b) {
            const float d1 = at(note, f, b) - at(note, f - 1, b);
            const float d2 = at(note, f, b) - at(note, f - 2, b);
            // Takes the smaller of the two rises, so the recovery from a one-frame dip does not
            // look like an attack: 0.6, 0.1, 0.6 gives 0.5 and 0, hence 0. If one difference is
            // NaN the other is used; if both are, the next line turns the result into 0.
            float d = std::isnan(d1) ? d2 : (d2 < d1 ? d2 : d1);
            d = d > 0.0F ? d : 0.0F;
            rises[f * keys + b] = d;
            if (d > max_rise) {
                max_rise = d;
            }
        }
    }
    if (n > 2 && max_rise > silence_floor && max_onset > silence_floor) {
        for (std::size_t f = 0; f < n; ++f) {
            if (grid.cancelled_at(f)) {
                return std::unexpected(transcription_cancelled());
            }
            for (std::size_t b = grid.lo; b <= grid.hi; ++b) {
                float& o = result[f * keys + b];
                // Scaled so that the steepest rise equals the largest onset: with maxima 0.5 and
                // 0.8, a rise of 0.25 becomes 0.4 and replaces an onset of 0.3.
                const float scaled = rises[f * keys + b] / max_rise * max_onset;
                // std::max would keep a NaN in its first argument, so that case is handled apart.
                o = std::isnan(o) ? scaled : std::max(o, scaled);
            }
        }
    }
    return result;
}

std::expected<std::vector<OnsetPeak>, TranscriptionError> pick_onset_peaks(std::span<const float> onset,
                                                                           const DecodeGrid& grid,
                                                                           float onset_threshold) {
    std::vector<OnsetPeak> peaks;
    const std::size_t n = grid.frames;
    if (n < 3) {
        return peaks;
    }
    // Frame 0 is the start of the recording: nothing before it rises above
    // it, so an attack at 0 s peaks there when the next frame is lower.
    for (std::size_t f = 0; f + 1 < n; ++f) {
        if (grid.cancelled_at(f)) {
            return std::unexpected(transcription_cancelled());
        }
        for (std::size_t b = grid.lo; b <= grid.hi; ++b) {
            const float v = onset[f * keys + b];
            // Both comparisons are strict, so a plateau such as 0.2, 0.7, 0.7, 0.3 yields no peak.
            // The loop stops one frame early because the last frame has no next one.
            if (v >= onset_threshold && (f == 0 || v > onset[(f - 1) * keys + b]) && v > onset[(f + 1) * keys + b]) {
                peaks.push_back({f, b});
            }
        }
    }
    // track_onset_peak relies on this order: a later note clears its cells first, so an earlier
    // one on the same key meets zeros there, which count as silence for a threshold above 0. No
    // two peaks are equal, so an unstable sort is enough.
    std::sort(peaks.begin(), peaks.end(), [](const OnsetPeak& a, const OnsetPeak& b) {
        return a.frame != b.frame ? a.frame > b.frame : a.column > b.column;
    });
    return peaks;
}

std::expected<void, TranscriptionError> track_onset_peak(const OnsetPeak& peak, std::span<const float> note,
                                                         std::vector<float>& remaining, const DecodeGrid& grid,
                                                         const BasicPitchConfig& config,
                                                         std::vector<TranscribedNote>& notes) {
    const std::size_t n = grid.frames;
    const std::size_t s = peak.frame;
    const std::size_t b = peak.column;
    if (s + 1 >= n) {
        return {};
    }
    std::size_t e = s + 1;
    if (s + 1 < n - 1) {
        std::size_t i = s + 1;
        std::size_t k = 0;
        while (k < end_silence_frames) {
            if (grid.cancelled_at(i)) {
                return std::unexpected(transcription_cancelled());
            }
            const float v = at(remaining, i, b);
            ++i;
            k = v < config.frame_threshold ? k + 1 : 0;
            if (i == n - 1) {
                break;
            }
        }
        // Steps back over the silent run, so the end is one past the last sounding frame. With the
        // peak at 10 and silence from 21 on, the scan stops after frame 31 with i = 32 and k = 11,
        // giving 21. A shorter dip resets k and stays inside the note.
        e = i >= k ? i - k : 0;
    }
    if (e <= s || e - s <= config.min_note_frames) {
        return {};
    }
    const float strength = mean_activation(note, s, e, b);
    // Cells are cleared only once the note is accepted, so those of a note that is too short stay
    // available to later tracking.
    for (std::size_t f = s; f < e; ++f) {
        clear_neighbours(remaining, f, b);
    }
    push_basic_pitch_note(s, e, b, strength, notes);
    return {};
}

// Each round takes the largest cell left and grows a note forwards and backwards from it. The
// cells visited are zeroed even when the note proves too short, so every round removes at least
// its own maximum and the loop ends.
std::expected<void, TranscriptionError> track_remaining_frame_peaks(std::span<const float> note,
                                                                    std::vector<float>& remaining,
                                                                    const DecodeGrid& grid,
                                                                    const BasicPitchConfig& config,
                                                                    std::vector<TranscribedNote>& notes) {
    const std::size_t n = grid.frames;
    const float threshold = config.frame_threshold;
    while (true) {
        bool found = false;
        float best = 0.0F;
        std::size_t m = 0;
        std::size_t b = 0;
        for (std::size_t f = 0; f < n; ++f) {
            if (grid.cancelled_at(f)) {
                return std::unexpected(transcription_cancelled());
            }
            for (std::size_t c = grid.lo; c <= grid.hi; ++c) {
                const float v = remaining[f * keys + c];
                if (!found ? !std::isnan(v) : v > best) {
                    found = true;
                    best = v;
                    m = f;
                    b = c;
                }
            }
        }
        if (!found) {
            return {};
        }
        if (grid.cancel != nullptr && grid.cancel->is_cancelled()) {
            return std::unexpected(transcription_cancelled());
        }
        // Clearing a cell that is not above 0 would not lower the maximum;
        // stopping there keeps a threshold below 0 from looping forever.
        if (threshold >= best || !(best > 0.0F)) {
            return {};
        }
        remaining[m * keys + b] = 0.0F;

        std::size_t e = m;
        {
            std::size_t i = m + 1;
            std::size_t k = 0;
            bool ran = false;
            while (i + 1 < n && k <= 10) {
                if (grid.cancelled_at(i)) {
                    return std::unexpected(transcription_cancelled());
                }
                ran = true;
                const float v = remaining[i * keys + b];
                clear_neighbours(remaining, i, b);
                ++i;
                k = v < threshold ? k + 1 : 0;
            }
            if (ran) {
                // Unlike in the onset pass, this is the last sounding frame itself: from a maximum
                // at 50 with silence from 61 on, the scan stops with i = 72 and k = 11, giving 60.
                // As the end is exclusive, that frame is not in the mean.
                e = i >= 1 + k ? i - 1 - k : 0;
            }
        }
        std::size_t s = m;
        if (m >= 2) {
            std::size_t j = m - 1;
            std::size_t k = 0;
            while (true) {
                if (grid.cancelled_at(j)) {
                    return std::unexpected(transcription_cancelled());
                }
                const float v = remaining[j * keys + b];
                clear_neighbours(remaining, j, b);
                k = v < threshold ? k + 1 : 0;
                if (j < 2) {
                    break;
                }
                --j;
                if (k > 10) {
                    // Undoes the step, so that j is the last frame read on either way out of the
                    // loop.
                    ++j;
                    break;
                }
            }
            // Skips the silent run back to the first sounding frame: silence from 39 downwards
            // stops the scan at j = 29 with k = 11, giving 40.
            s = j + k;
        }
        const std::size_t length = e > s ? e - s : 0;
        if (length > config.min_remaining_note_frames) {
            push_basic_pitch_note(s, e, b, mean_activation(note, s, e, b), notes);
        }
    }
}

void push_basic_pitch_note(std::size_t start, std::size_t end, std::size_t column, float strength,
                           std::vector<TranscribedNote>& notes) {
    const std::uint64_t start_ms = basic_pitch_frame_ms(start);
    // Adding the minimum must not wrap round, so a start this close to the limit is its own
    // shortest end.
    const std::uint64_t shortest_end =
        start_ms > std::numeric_limits<std::uint64_t>::max() - min_note_ms ? start_ms : start_ms + min_note_ms;
    // A strength of 0.5 gives 63.5 and so velocity 64. NaN becomes 0, since casting it to an
    // integer is undefined.
    const float scaled = std::round(strength * 127.0F);
    const auto velocity = static_cast<std::uint8_t>(std::clamp(std::isnan(scaled) ? 0.0F : scaled, 0.0F, 127.0F));
    notes.push_back(TranscribedNote{
        .label = "basic-pitch",
        .extra = std::nullopt,
        .start_ms = start_ms,
        .end_ms = std::max(basic_pitch_frame_ms(end), shortest_end),
        .strength = strength,
        .pitch = static_cast<std::uint8_t>(column + basic_pitch_lowest_pitch),
        .velocity = velocity,
    });
}

}  // namespace detail

std::expected<std::vector<TranscribedNote>, TranscriptionError> decode_basic_pitch(
    const Activations& activations, const BasicPitchConfig& config, const onnx_core::CancelToken* cancel) {
    if (cancel != nullptr && cancel->is_cancelled()) {
        return std::unexpected(transcription_cancelled());
    }
    const auto& note = activations.note();
    const auto& onset = activations.onset();
    std::vector<TranscribedNote> notes;
    // The upper pitch is checked here because grid.hi subtracts the lowest pitch from it, which
    // must not go below 0.
    if (note.size() < keys || onset.size() < keys || config.min_pitch > config.max_pitch ||
        config.max_pitch < basic_pitch_lowest_pitch) {
        return notes;
    }
    detail::DecodeGrid grid;
    grid.frames = std::min(note.size() / keys, onset.size() / keys);
    // Pitches become columns: with 21 as the lowest pitch, 40..200 becomes 19..87. A range wholly
    // above the keyboard, such as 110..120, gives lo 89 and hi 87 and so no notes.
    grid.lo = config.min_pitch <= basic_pitch_lowest_pitch ? 0 : config.min_pitch - basic_pitch_lowest_pitch;
    grid.hi = std::min<std::size_t>(config.max_pitch - basic_pitch_lowest_pitch, keys - 1);
    grid.cancel = cancel;
    if (grid.hi < grid.lo) {
        return notes;
    }
    auto onsets = detail::infer_onsets(note, onset, grid, config.infer_onsets);
    if (!onsets) {
        return std::unexpected(std::move(onsets.error()));
    }
    auto peaks = detail::pick_onset_peaks(*onsets, grid, config.onset_threshold);
    if (!peaks) {
        return std::unexpected(std::move(peaks.error()));
    }
    std::vector<float> remaining(note.begin(), note.begin() + static_cast<std::ptrdiff_t>(grid.frames * keys));
    for (std::size_t i = 0; i < peaks->size(); ++i) {
        if (i % poll_stride == 0 && cancel != nullptr && cancel->is_cancelled()) {
            return std::unexpected(transcription_cancelled());
        }
        if (auto ok = detail::track_onset_peak((*peaks)[i], note, remaining, grid, config, notes); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    if (config.track_remaining) {
        if (auto ok = detail::track_remaining_frame_peaks(note, remaining, grid, config, notes); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    if (cancel != nullptr && cancel->is_cancelled()) {
        return std::unexpected(transcription_cancelled());
    }
    // Stable, so of two notes with equal start and pitch the one from the onset pass stays first.
    std::stable_sort(notes.begin(), notes.end(), [](const TranscribedNote& a, const TranscribedNote& b) {
        return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.pitch < b.pitch;
    });
    return notes;
}

}  // namespace pitch_core
