// Project notes and chords in render frames, and the note shaping of the
// score render.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>

#include "lorvane_engine/infra/sound/render_tracks.hpp"

namespace lorvane_engine {

namespace {

constexpr std::uint64_t shaping_u64_max = std::numeric_limits<std::uint64_t>::max();
// Reaches to both sides, edges included: for a start at 1000 the window holds starts from 471 to
// 1529.
constexpr std::uint64_t chord_window = 529;

// Adds and stops at the largest value, so a sum near the limit cannot wrap round to an early
// frame.
std::uint64_t shaping_add(std::uint64_t a, std::uint64_t b) { return a > shaping_u64_max - b ? shaping_u64_max : a + b; }

// For each event, the first span in list order that contains its start
// (none: nullptr). The starts are swept in ascending order; spans that began
// wait in a heap ordered by list position, and a span that ended before the
// current start is dropped for good, since later starts lie further on.
std::vector<const ChordSpan*> spans_holding(std::span<const RenderEvent> events, std::span<const std::size_t> by_start,
                                            std::span<const ChordSpan> spans) {
    // Indexed like events. The pointers lead into the caller's spans, which must outlive the
    // result.
    std::vector<const ChordSpan*> holding(events.size(), nullptr);
    if (spans.empty()) {
        return holding;
    }
    // Indices are sorted and not the spans, since the heap needs each span's position in the list.
    std::vector<std::size_t> spans_by_start(spans.size());
    std::iota(spans_by_start.begin(), spans_by_start.end(), std::size_t{0});
    std::stable_sort(spans_by_start.begin(), spans_by_start.end(),
                     [&](std::size_t a, std::size_t b) { return spans[a].start < spans[b].start; });
    // std::greater puts the smallest list position on top.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> begun;
    std::size_t next = 0;
    for (const std::size_t i : by_start) {
        const std::uint64_t s = events[i].start;
        while (next < spans_by_start.size() && spans[spans_by_start[next]].start <= s) {
            begun.push(spans_by_start[next]);
            ++next;
        }
        // Ends are exclusive. An ended span below the top may stay, as only the top is read. With
        // spans 0 to 100 and 50 to 200 in list order, a start at 60 gets the first and a start at
        // 100 the second.
        while (!begun.empty() && spans[begun.top()].end <= s) {
            begun.pop();
        }
        if (!begun.empty()) {
            holding[i] = &spans[begun.top()];
        }
    }
    return holding;
}

}  // namespace

std::uint64_t render_frame_of_tick(const Project& project, std::uint64_t tick) {
    const double frames = std::max(project.clock.tick_to_seconds(tick), 0.0) * render_sample_rate;
    // Catches NaN, which std::max above lets through because the comparison with it is false.
    if (!(frames >= 0.0)) {
        return 0;
    }
    const double rounded = std::round(frames);
    // The literal is 2^64. Converting a double of that size or more to a 64-bit integer is
    // undefined, so the largest value is returned instead.
    if (rounded >= 18446744073709551616.0) {
        return shaping_u64_max;
    }
    return static_cast<std::uint64_t>(rounded);
}

// Gives one event per note, in the same order. An event lasts at least one frame, even if both
// ticks round to the same frame, and its velocity lies in 1 to 127: 0 becomes 1 and 200 becomes
// 127.
std::vector<RenderEvent> notes_to_sample_events(const Project& project) {
    std::vector<RenderEvent> events;
    events.reserve(project.notes.size());
    for (const Note& note : project.notes) {
        RenderEvent event;
        event.start = render_frame_of_tick(project, note.start);
        event.end = std::max(render_frame_of_tick(project, note.end), shaping_add(event.start, 1));
        event.key = note.pitch;
        event.velocity = note.velocity == 0 ? 1 : std::min<std::uint8_t>(note.velocity, 127);
        events.push_back(event);
    }
    return events;
}

// A span may come out empty, with its end equal to its start; spans_holding then matches it to no
// event.
std::vector<ChordSpan> chords_to_sample_spans(const Project& project) {
    std::vector<ChordSpan> spans;
    spans.reserve(project.chords.size());
    for (const Chord& chord : project.chords) {
        ChordSpan span;
        span.start = render_frame_of_tick(project, chord.start);
        span.end = std::max(render_frame_of_tick(project, chord.end), span.start);
        spans.push_back(span);
    }
    return spans;
}

// Finds the earliest start of the same key strictly after frame, but no later than candidate,
// which is returned if there is none. The events need no order, as the whole list is scanned.
std::uint64_t next_restrike_start(std::span<const RenderEvent> events, std::uint8_t key, std::uint64_t frame,
                                  std::uint64_t candidate) {
    for (const RenderEvent& event : events) {
        if (event.key == key && event.start > frame) {
            candidate = std::min(candidate, event.start);
        }
    }
    return candidate;
}

// Works in passes: sort the starts, find each event's chord span, count its neighbours in the
// window, then compute start, length and velocity. The notes come out in the order of events, not
// of time.
std::vector<synth_core::BounceNote> shape_score_notes(std::span<const RenderEvent> events,
                                                      std::span<const ChordSpan> spans, std::uint64_t project_end) {
    const std::size_t count = events.size();
    // Event indices by start (stable), and per key its starts ascending.
    std::vector<std::size_t> by_start(count);
    std::iota(by_start.begin(), by_start.end(), std::size_t{0});
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::size_t a, std::size_t b) { return events[a].start < events[b].start; });
    // One list for each value an 8-bit key can take, so indexing by key needs no check. Filling
    // them through by_start leaves them ascending, as the binary search below requires.
    std::array<std::vector<std::uint64_t>, 256> key_starts;
    for (const std::size_t i : by_start) {
        key_starts[events[i].key].push_back(events[i].start);
    }
    const std::vector<const ChordSpan*> holding = spans_holding(events, by_start, spans);

    // (n, L, H) of each event over the window of starts within 529 frames,
    // kept as a key histogram while the window slides over the sorted starts.
    std::vector<std::uint32_t> window_n(count), window_lower(count);
    std::vector<std::uint8_t> window_higher(count);
    std::array<std::uint32_t, 256> in_window{};
    std::size_t low = 0;
    std::size_t high = 0;
    for (const std::size_t i : by_start) {
        const std::uint64_t s = events[i].start;
        const std::uint64_t from = s >= chord_window ? s - chord_window : 0;
        const std::uint64_t to = shaping_add(s, chord_window);
        // Starts ascend, so both edges only move forward and an event enters and leaves the window
        // at most once. The event itself is inside, so the count is at least 1.
        while (high < count && events[by_start[high]].start <= to) {
            ++in_window[events[by_start[high]].key];
            ++high;
        }
        while (low < high && events[by_start[low]].start < from) {
            --in_window[events[by_start[low]].key];
            ++low;
        }
        const std::uint8_t k = events[i].key;
        std::uint32_t lower = 0;
        for (std::size_t key = 0; key < k; ++key) {
            lower += in_window[key];
        }
        bool higher = false;
        for (std::size_t key = static_cast<std::size_t>(k) + 1; key < in_window.size() && !higher; ++key) {
            higher = in_window[key] != 0;
        }
        window_n[i] = static_cast<std::uint32_t>(high - low);
        window_lower[i] = lower;
        window_higher[i] = higher ? 1 : 0;
    }

    std::vector<synth_core::BounceNote> notes;
    notes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const RenderEvent& event = events[i];
        const std::uint64_t s = event.start;
        const std::uint64_t e = event.end;
        const std::uint8_t k = event.key;
        std::uint64_t start = s;
        float chord_weight = 0.94f;
        // Three or more starts in the window count as a chord, which is rolled upwards: 110 frames
        // for each note on a lower key, at most 441. With three notes below the delay is 330
        // frames, with five it is 441, and the lowest note starts on time.
        if (window_n[i] >= 3) {
            start = shaping_add(s, std::min<std::uint64_t>(110ULL * window_lower[i], 441));
            chord_weight = 0.88f;
        }
        const std::uint64_t held = e >= s ? e - s : 0;
        // The tail grows with the held time up to a limit. A note from 0 to 4000 gets 4000 + 1600
        // + 2000 = 7600; one held for 20000 frames gets 1600 + 5015 after its end.
        std::uint64_t release = shaping_add(shaping_add(e, 1600), std::min<std::uint64_t>(held / 2, 5015));
        if (const ChordSpan* span = holding[i]) {
            // Inside a chord span the note may ring on to the span's end, but at most 50715 frames
            // past its own; the tail is never shortened here.
            release = std::max(release, std::min(shaping_add(e, 50715), span->end));
        }
        // A tail stops at the project's end, while a note that itself reaches that end or passes
        // it keeps its own end without a tail.
        std::uint64_t end = e >= project_end ? e : std::min(release, project_end);
        const std::vector<std::uint64_t>& starts = key_starts[k];
        // The note stops 793 frames before the key is struck again: a next start at 10000 cuts it
        // at 9207. upper_bound skips equal starts, so two notes of one key on the same frame do
        // not cut each other.
        if (const auto next = std::upper_bound(starts.begin(), starts.end(), s); next != starts.end()) {
            end = std::min(end, *next >= 793 ? *next - 793 : 0);
        }
        // The roll or the cut can put the end before the start; the test avoids an unsigned wrap
        // and leaves one frame.
        const std::uint64_t length = std::max<std::uint64_t>(end > start ? end - start : 0, 1);
        float weight = chord_weight;
        // Replaces the chord weight: louder for a key from 60 up with nothing higher in its
        // window, softer for 51 and below. Keys in between, and covered ones above, keep it.
        if (k >= 60 && window_higher[i] == 0) {
            weight = 1.08f;
        } else if (k <= 51) {
            weight = 0.84f;
        }
        // A small variation that depends on the index alone, so a repeated render is identical. It
        // runs through 0.976, 0.992, 1.008, 1.024, 0.984, 1.0 and 1.016 and then repeats.
        const float h = 1.0f + (static_cast<float>((37 * i) % 7) - 3.0f) * 0.008f;
        synth_core::BounceNote note;
        note.start_frame = start;
        note.length_frames = length;
        note.cents = 0.0f;
        // Velocity 100 with weight 0.94 and h 0.992 gives about 0.734; the clamp keeps very soft
        // and very loud notes within 0.14 to 0.96.
        note.velocity = std::clamp(static_cast<float>(event.velocity) / 127.0f * weight * h, 0.14f, 0.96f);
        note.key = k;
        notes.push_back(note);
    }
    return notes;
}

}  // namespace lorvane_engine
