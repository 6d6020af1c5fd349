#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "harmony_core/chord_label.hpp"
#include "lorvane_engine/domain/harmony/harmony.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "min_confidence.hpp"
#include "tonality_core/chord_from_pitch_classes.hpp"
#include "tonality_core/chord_template.hpp"
#include "tonality_core/key_analysis.hpp"

namespace lorvane_engine {

namespace {

using harmony_core::ChordQuality;

// A window needs this many pitch classes of at least this weight to be
// asked for a chord, and the chord at least this score.
constexpr int min_strong_classes = 3;
constexpr float strong_class_weight = 0.2f;
constexpr float min_chord_score = 0.3f;
// A note covering this share of a window may be its bass.
constexpr float bass_coverage = 0.25f;

std::optional<TonalKey> key_from_notes(const std::vector<Note>& notes) {
    // Each pitch class weighted by the ticks its notes last.
    std::array<float, 12> profile{};
    for (const Note& n : notes) {
        profile[n.pitch % 12] += static_cast<float>(n.end - n.start);
    }
    return tonal_key_from_estimate(tonality_core::estimate_key_from_profile(profile, "piano-notes"));
}

harmony_core::PitchClass bass_for(const tonality_core::PitchClassChord& chord, std::optional<std::uint8_t> bass_pitch) {
    if (!bass_pitch) {
        return harmony_core::kNoBass;
    }
    const auto bass_class = static_cast<harmony_core::PitchClass>(*bass_pitch % 12);
    for (const tonality_core::ChordTone& tone : tonality_core::chord_template(chord.quality)) {
        if ((chord.root + tone.interval) % 12 == bass_class) {
            return bass_class;
        }
    }
    return harmony_core::kNoBass;
}

// The chord of one eighth-note window [start, end), from the notes sounding in
// it; none when too few pitch classes are strong or no chord scores enough.
std::optional<Chord> window_chord(const std::vector<Note>& notes, const std::multiset<std::pair<std::uint64_t, std::size_t>>& sounding,
                                  std::uint64_t start, std::uint64_t end) {
    const auto length = static_cast<float>(end - start);
    std::array<float, 12> weights{};
    std::optional<std::uint8_t> bass_pitch;
    for (const auto& [note_end, index] : sounding) {
        const Note& n = notes[index];
        const auto overlap = static_cast<float>(std::min(n.end, end) - std::max(n.start, start));
        const float fraction = overlap / length;
        const float weight = fraction * (static_cast<float>(n.velocity) / 640.0f + 0.8f);
        float& slot = weights[n.pitch % 12];
        slot = std::max(slot, weight);
        if (fraction >= bass_coverage && (!bass_pitch || n.pitch < *bass_pitch)) {
            bass_pitch = n.pitch;
        }
    }
    const auto strong = std::count_if(weights.begin(), weights.end(), [](float w) { return w >= strong_class_weight; });
    if (strong < min_strong_classes) {
        return std::nullopt;
    }
    const tonality_core::PitchClassChord chord = tonality_core::chord_from_pitch_classes(weights, min_chord_score);
    if (chord.quality == ChordQuality::NoChord) {
        return std::nullopt;
    }
    auto label = harmony_core::chord_label(chord.root, chord.quality, bass_for(chord, bass_pitch));
    if (!label) {
        return std::nullopt;
    }
    return Chord{start, end, std::move(*label), chord.confidence};
}

// A chord of at most a quarter note between two equal chords that it
// touches on both sides is absorbed into them: A B A becomes one A.
std::vector<Chord> smooth(std::vector<Chord> chords, std::uint64_t ppq) {
    if (chords.size() < 3) {
        return chords;
    }
    std::vector<Chord> out;
    out.reserve(chords.size());
    out.push_back(std::move(chords[0]));
    std::size_t next = 1;  // the middle chord B; its follower is C
    while (next + 1 < chords.size()) {
        Chord& a = out.back();
        const Chord& b = chords[next];
        const Chord& c = chords[next + 1];
        if (a.label == c.label && b.start == a.end && c.start == b.end && b.end - b.start <= ppq) {
            a.end = c.end;
            a.confidence = detail::min_confidence(a.confidence, c.confidence);
            next += 2;  // the merged chord meets the next two
        } else {
            out.push_back(std::move(chords[next]));
            next += 1;
        }
    }
    for (; next < chords.size(); ++next) {
        out.push_back(std::move(chords[next]));
    }
    return out;
}

// The end of the window that starts at `start`: windows are counted from
// every barline, so a chord that changes with the bar starts on it; the last
// window of a bar that is not a whole number of windows long is shorter.
// Ticks outside the measures are counted from the barline before them (0
// before the first). `bar` is the first measure that may hold `start` and
// only moves forward.
std::uint64_t window_end(const std::vector<Measure>& bars, std::size_t& bar, std::uint64_t start, std::uint64_t window,
                         std::uint64_t last) {
    while (bar < bars.size() && bars[bar].end <= start) {
        ++bar;
    }
    std::uint64_t anchor = bars.empty() ? 0 : bars.back().end;
    std::uint64_t bound = last;
    if (bar < bars.size()) {
        if (bars[bar].start <= start) {
            anchor = bars[bar].start;
            bound = bars[bar].end;
        } else {
            anchor = bar > 0 ? bars[bar - 1].end : 0;
            bound = bars[bar].start;
        }
    }
    const std::uint64_t next = anchor + ((start - anchor) / window + 1) * window;
    return std::min({next, bound, last});
}

}  // namespace

void Project::detect_harmony() {
    std::optional<TonalKey> detected_key = key_from_notes(notes);

    const std::uint64_t ppq = clock.ppq();
    const std::uint64_t window = std::max<std::uint64_t>(1, ppq / 2);
    // Windows past the limit could never be kept (the project would fail
    // validation), and a huge end tick must not stall the caller.
    const std::uint64_t last = std::min(end_tick, limit_end_tick(clock));

    std::vector<Chord> detected;
    // Sounding notes ordered by end tick; notes enter in start order.
    std::multiset<std::pair<std::uint64_t, std::size_t>> sounding;
    std::size_t next_note = 0;
    const std::vector<Measure> bars = measures();
    std::size_t bar = 0;
    for (std::uint64_t start = 0, end = 0; start < last; start = end) {
        end = window_end(bars, bar, start, window, last);
        while (next_note < notes.size() && notes[next_note].start < end) {
            sounding.emplace(notes[next_note].end, next_note);
            ++next_note;
        }
        while (!sounding.empty() && sounding.begin()->first <= start) {
            sounding.erase(sounding.begin());
        }
        if (auto chord = window_chord(notes, sounding, start, end)) {
            push_chord_merged(detected, std::move(*chord));
        }
    }

    chords = smooth(std::move(detected), ppq);
    key = detected_key;
}

}  // namespace lorvane_engine
