#include "lorvane_engine/service/piano/piano_transcription.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "lorvane_engine/service/lists/list_filters.hpp"
#include "lorvane_engine/service/lists/list_orders.hpp"
#include "spectrum_core/frame_magnitude_spectrum.hpp"

namespace lorvane_engine {

namespace {

using pitch_core::TranscribedNote;

// Spectra of the stem and of the residual span 2048 samples from a note's
// start.
constexpr std::size_t window_samples = 2048;
constexpr std::size_t window_fft_size = 2048;
// One passage frame of the classifier, and the offset that centres a time
// on it.
constexpr std::uint64_t passage_frame_ms = 480;
constexpr std::uint64_t passage_centre_ms = 240;
// The stem is quiet in a chunk below 0.001 of the mix's mean square, and
// never active below 6.25e-6 (a level of 0.0025).
constexpr double activity_mix_ratio = 0.001;
constexpr double activity_floor = 6.25e-6;
// Every 32nd stem note polls the cancellation.
constexpr std::size_t cancel_poll_interval = 32;
// Confirmation of a held-back stem note by the mix model.
constexpr std::uint64_t confirm_tolerance_ms = 35;
constexpr float confirm_min_confidence = 0.82f;
// A kept note outside the passages that a passage note of the same pitch
// starts near is the same note heard twice.
constexpr std::uint64_t duplicate_tolerance_ms = 40;

// clamp(s, 0, 1) - 0.5; a sensitivity that is not a number counts as the
// middle setting, so that no threshold becomes NaN.
float centred_sensitivity(float sensitivity) {
    if (std::isnan(sensitivity)) {
        return 0.0f;
    }
    return std::clamp(sensitivity, 0.0f, 1.0f) - 0.5f;
}

float stem_onset_threshold(float sensitivity) { return 0.6f - 0.36f * centred_sensitivity(sensitivity); }
float mix_onset_threshold(float sensitivity) { return 0.45f - 0.3f * centred_sensitivity(sensitivity); }

ModelProgress notes_stage_progress(JobProgress& progress, float base) {
    return [&progress, base](float x) { report_progress(progress, ProgressStage::Notes, base + 0.18f * x); };
}

// A time of t ms falls into passage frame max(t - 240, 0) / 480; a frame
// beyond the mask is no passage.
bool in_passage(const pitch_core::PassageMask& mask, std::uint64_t start_ms) {
    const std::uint64_t frame = (std::max(start_ms, passage_centre_ms) - passage_centre_ms) / passage_frame_ms;
    return frame < mask.size() && mask[frame] != 0;
}

// The samples of a buffer as one mono signal; a buffer with more channels
// is mixed down first. Not movable: the view may point into the copy.
class MonoSignal {
public:
    explicit MonoSignal(const pcm_core::AudioBuffer& buffer) {
        if (buffer.channels() == 1) {
            view_ = buffer.samples;
        } else {
            owned_ = buffer.downmix_to_mono().samples;
            view_ = owned_;
        }
    }
    MonoSignal(const MonoSignal&) = delete;
    MonoSignal& operator=(const MonoSignal&) = delete;

    std::span<const float> samples() const { return view_; }

private:
    std::vector<float> owned_;
    std::span<const float> view_;
};

double mean_square(std::span<const float> samples) {
    if (samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (const float x : samples) {
        sum += static_cast<double>(x) * static_cast<double>(x);
    }
    return sum / static_cast<double>(samples.size());
}

std::span<const float> chunk_of(std::span<const float> signal, std::size_t index, std::size_t chunk) {
    const std::size_t first = index * chunk;
    return signal.subspan(first, std::min(chunk, signal.size() - first));
}

// One flag per chunk of both signals (as many as the shorter has chunks;
// the last may be short): set where the stem's mean square reaches
// max(0.001 x the mix's, 6.25e-6).
std::vector<std::uint8_t> activity_flags(std::span<const float> stem, std::span<const float> mix, std::size_t chunk) {
    const auto chunk_count = [chunk](std::size_t n) { return n / chunk + (n % chunk != 0 ? 1 : 0); };
    const std::size_t count = std::min(chunk_count(stem.size()), chunk_count(mix.size()));
    std::vector<std::uint8_t> flags(count, 0);
    for (std::size_t j = 0; j < count; ++j) {
        const double stem_level = mean_square(chunk_of(stem, j, chunk));
        const double mix_level = mean_square(chunk_of(mix, j, chunk));
        flags[j] = stem_level >= std::max(activity_mix_ratio * mix_level, activity_floor) ? 1 : 0;
    }
    return flags;
}

// floor(ms x rate / 1000) without overflow; saturates.
std::size_t sample_index(std::uint64_t ms, std::uint32_t rate) {
    if (rate == 0) {
        return 0;
    }
    const std::uint64_t whole_seconds = ms / 1000;
    const std::uint64_t rest_ms = ms % 1000;
    constexpr std::uint64_t largest = std::numeric_limits<std::size_t>::max();
    if (whole_seconds > largest / rate - 1) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(whole_seconds * rate + rest_ms * rate / 1000);
}

double pitch_frequency(std::uint8_t pitch) { return 440.0 * std::exp2((static_cast<double>(pitch) - 69.0) / 12.0); }

enum class Verdict : std::uint8_t { Drop, Keep, Unconfirmed };

// The decision for one stem note from the stem's share of its harmonic
// energy, the activity around it (dense: at least 60 % of the chunks from
// 4 before to 4 after are active; active: its own chunk is) and its
// confidence against the confident threshold t'.
Verdict judge_stem_note(double share, bool dense, bool active, float confidence, float confident_threshold) {
    if (!dense) {
        return share >= 0.75 ? Verdict::Keep : Verdict::Drop;
    }
    if (share >= 0.75 && active) {
        return Verdict::Keep;
    }
    if (share >= 0.5) {
        return Verdict::Keep;
    }
    if (share >= 0.12 && confidence >= confident_threshold) {
        return Verdict::Keep;
    }
    if (active && confidence >= 0.7f && share >= 0.04) {
        return Verdict::Unconfirmed;
    }
    return Verdict::Drop;
}

struct StemJudgement {
    std::span<const float> mix;
    std::span<const float> stem;
    std::uint32_t rate = 0;
    std::size_t chunk = 1;
    std::span<const std::uint8_t> flags;
    const pitch_core::PassageMask* mask = nullptr;
    float confident_threshold = 0.0f;

    Verdict operator()(const TranscribedNote& note) const {
        // The mix model covers the passages.
        if (in_passage(*mask, note.start_ms)) {
            return Verdict::Drop;
        }
        const std::size_t first = sample_index(note.start_ms, rate);
        const std::size_t c = first / chunk;
        if (c >= flags.size()) {
            return Verdict::Drop;
        }
        const std::size_t lo = c >= 4 ? c - 4 : 0;
        const std::size_t hi = std::min(c + 5, flags.size());
        const std::size_t width = hi - lo;
        const auto set = static_cast<std::size_t>(std::count_if(flags.begin() + static_cast<std::ptrdiff_t>(lo),
                                                                flags.begin() + static_cast<std::ptrdiff_t>(hi),
                                                                [](std::uint8_t f) { return f != 0; }));
        const bool dense = 5 * set >= 3 * width;
        const bool active = flags[c] != 0;
        if (!dense && !active) {
            return Verdict::Drop;
        }
        // first lies inside the last chunk at most, so the sum cannot wrap.
        const std::size_t last = std::min({first + window_samples, mix.size(), stem.size()});
        if (last <= first) {
            return Verdict::Drop;
        }
        const std::vector<float> residual = sample_difference(mix, stem, first, last);
        const double f0 = pitch_frequency(note.pitch);
        const double stem_energy = piano_window_energy(f0, stem.subspan(first, last - first), rate);
        const double residual_energy = piano_window_energy(f0, residual, rate);
        const double share = stem_energy / (stem_energy + residual_energy + 1e-12);
        return judge_stem_note(share, dense, active, note.strength, confident_threshold);
    }
};

// Start, then pitch; stable.
void sort_by_start_then_pitch(NoteList& notes) {
    struct Entry {
        std::uint64_t start;
        std::uint8_t key;
        TranscribedNote note;
    };
    std::vector<Entry> entries;
    entries.reserve(notes.size());
    for (TranscribedNote& n : notes) {
        entries.push_back(Entry{n.start_ms, n.pitch, std::move(n)});
    }
    sort_by_start_then_key(std::span<Entry>(entries));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        notes[i] = std::move(entries[i].note);
    }
}

bool ascends_by_start(const NoteList& notes) {
    return std::is_sorted(notes.begin(), notes.end(),
                          [](const TranscribedNote& a, const TranscribedNote& b) { return a.start_ms < b.start_ms; });
}

}  // namespace

double piano_window_energy(double f0, std::span<const float> samples, std::uint32_t sample_rate) {
    const std::vector<float> spectrum = spectrum_core::frame_magnitude_spectrum(samples, window_fft_size);
    double energy = 0.0;
    for (int k = 1; k <= 4; ++k) {
        double bin = std::round(f0 * k * static_cast<double>(window_fft_size) / static_cast<double>(sample_rate));
        if (!(bin >= 0.0)) {
            bin = 0.0;
        }
        // Bin b + 1 must exist (this also rules out an infinite bin).
        if (!(bin + 1.0 < static_cast<double>(spectrum.size()))) {
            continue;
        }
        const auto b = static_cast<std::size_t>(bin);
        double harmonic = 0.0;
        for (std::size_t i = b == 0 ? 0 : b - 1; i <= b + 1; ++i) {
            harmonic += static_cast<double>(spectrum[i]) * static_cast<double>(spectrum[i]);
        }
        energy += harmonic / k;
    }
    return energy;
}

bool has_matching_note(std::span<const TranscribedNote> reference, const TranscribedNote& note,
                       std::uint64_t tolerance_ms, float min_confidence) {
    const std::uint64_t earliest = note.start_ms >= tolerance_ms ? note.start_ms - tolerance_ms : 0;
    const std::uint64_t latest = note.start_ms <= std::numeric_limits<std::uint64_t>::max() - tolerance_ms
                                     ? note.start_ms + tolerance_ms
                                     : std::numeric_limits<std::uint64_t>::max();
    auto it = std::partition_point(reference.begin(), reference.end(),
                                   [earliest](const TranscribedNote& r) { return r.start_ms < earliest; });
    for (; it != reference.end() && it->start_ms <= latest; ++it) {
        if (it->pitch == note.pitch && it->strength >= min_confidence) {
            return true;
        }
    }
    return false;
}

std::expected<NoteList, std::string> merge_piano_passages(ModelServices& models, const pcm_core::AudioBuffer& mix,
                                                          NoteList kept, NoteList unconfirmed,
                                                          const pitch_core::PassageMask& mask,
                                                          const RuntimeLibraryIdentity& runtime,
                                                          const CancelToken& cancel, float sensitivity,
                                                          JobProgress& progress) {
    if (!pitch_core::passage_mask_any(mask) && unconfirmed.empty()) {
        return kept;
    }
    auto mix_notes = models.run_piano_transcription(mix, runtime, cancel, notes_stage_progress(progress, 0.64f),
                                                    mix_onset_threshold(sensitivity));
    if (!mix_notes) {
        return std::unexpected(std::move(mix_notes.error()));
    }
    // The look-ups below bisect by start. The model gives its notes in that
    // order; should it not, sorting them here changes nothing else, since the
    // passage notes are sorted into the result anyway.
    if (!ascends_by_start(*mix_notes)) {
        sort_by_start_then_pitch(*mix_notes);
    }

    for (TranscribedNote& u : unconfirmed) {
        if (has_matching_note(*mix_notes, u, confirm_tolerance_ms, confirm_min_confidence)) {
            kept.push_back(std::move(u));
        }
    }

    NoteList result;
    for (TranscribedNote& n : *mix_notes) {
        if (in_passage(mask, n.start_ms)) {
            result.push_back(std::move(n));
        }
    }
    const std::span<const TranscribedNote> passage_notes(result.data(), result.size());
    NoteList outside;
    for (TranscribedNote& n : kept) {
        if (!in_passage(mask, n.start_ms) && !has_matching_note(passage_notes, n, duplicate_tolerance_ms, 0.0f)) {
            outside.push_back(std::move(n));
        }
    }
    result.reserve(result.size() + outside.size());
    std::move(outside.begin(), outside.end(), std::back_inserter(result));
    sort_by_start_then_pitch(result);
    return result;
}

std::expected<NoteList, std::string> transcribe_piano(ModelServices& models, const pcm_core::AudioBuffer& mix,
                                                      const pcm_core::AudioBuffer& keyboard,
                                                      const RuntimeLibraryIdentity& runtime, const CancelToken& cancel,
                                                      JobProgress& progress, float sensitivity) {
    auto mask = models.detect_piano_passages(mix, runtime, cancel);
    if (!mask) {
        return std::unexpected(std::move(mask.error()));
    }

    const MonoSignal mix_signal(mix);
    const MonoSignal stem_signal(keyboard);
    const std::uint32_t rate = keyboard.sample_rate;
    const std::size_t chunk = std::max<std::size_t>(rate / 4, 1);
    const std::vector<std::uint8_t> flags = activity_flags(stem_signal.samples(), mix_signal.samples(), chunk);

    NoteList kept;
    NoteList unconfirmed;
    if (std::any_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; })) {
        const float threshold = stem_onset_threshold(sensitivity);
        auto notes = models.run_piano_transcription(keyboard, runtime, cancel, notes_stage_progress(progress, 0.45f),
                                                    threshold);
        if (!notes) {
            return std::unexpected(std::move(notes.error()));
        }
        const StemJudgement judge{mix_signal.samples(), stem_signal.samples(), rate, chunk, flags, &*mask,
                                  threshold + 0.08f};
        for (std::size_t i = 0; i < notes->size(); ++i) {
            if (i % cancel_poll_interval == 0) {
                if (auto polled = cancel_check(cancel); !polled) {
                    return std::unexpected(std::move(polled.error()));
                }
            }
            TranscribedNote& note = (*notes)[i];
            switch (judge(note)) {
                case Verdict::Keep:
                    kept.push_back(std::move(note));
                    break;
                case Verdict::Unconfirmed:
                    unconfirmed.push_back(std::move(note));
                    break;
                case Verdict::Drop:
                    break;
            }
        }
    }
    return merge_piano_passages(models, mix, std::move(kept), std::move(unconfirmed), *mask, runtime, cancel,
                                sensitivity, progress);
}

std::expected<NoteList, std::string> transcribe_solo_keyboard(ModelServices& models, const pcm_core::AudioBuffer& mix,
                                                              NoteList basic_pitch_notes,
                                                              const RuntimeLibraryIdentity& runtime,
                                                              const CancelToken& cancel, JobProgress& progress,
                                                              float sensitivity) {
    auto mask = models.detect_piano_passages(mix, runtime, cancel);
    if (!mask) {
        return std::unexpected(std::move(mask.error()));
    }
    return merge_piano_passages(models, mix, std::move(basic_pitch_notes), NoteList{}, *mask, runtime, cancel,
                                sensitivity, progress);
}

}  // namespace lorvane_engine
