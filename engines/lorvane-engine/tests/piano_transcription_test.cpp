/*
 * Checks piano transcription against scripted model replies and sine signals whose pitch, level
 * and extent are known exactly. The tests climb from the harmonic energy of one window, through
 * matching a note against a list and merging passages, to the whole service with its thresholds,
 * progress, cancellation and errors. The harness answers the passage classifier with a fixed mask
 * and the piano model from a queue, so replies must be queued in the order of the runs: the
 * separated stem first, then the mix. Many cases come in pairs one step either side of a limit,
 * which pins whether the limit itself is included.
 */
#include "lorvane_engine/service/piano/piano_transcription.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_model_services.hpp"

namespace lorvane_engine {
namespace {

using pitch_core::TranscribedNote;

constexpr std::uint32_t kRate = 22050;
// Integer division drops half a sample: the chunk is 5512 samples, not 5512.5, so chunk 8 starts
// at sample 44,096 (1999.8 ms). The notes' chunk numbers in the tests below rest on this length.
constexpr std::size_t kChunk = kRate / 4;  // one activity chunk, 0.25 s
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pitch 69 is 440 Hz and twelve steps double it, so middle C (60) gives about 261.63 Hz. Dividing
// by 12.0 keeps the fraction; an integer division would collapse the semitones of an octave.
double midi_hz(int pitch) { return 440.0 * std::exp2((pitch - 69) / 12.0); }

// Rounds down to a whole sample: 2247 ms is 49,546.35 and gives 49,546, which is 62 samples before
// chunk 9 starts at 49,608.
std::size_t sample_at_ms(std::uint64_t ms) { return static_cast<std::size_t>(ms * kRate / 1000); }

// A mono 22,050 Hz signal made of sine tones whose phase counts from sample
// 0, so that two tones of one frequency are in phase wherever both sound.
struct Signal {
    std::vector<float> samples;

    explicit Signal(std::size_t length) : samples(length, 0.0f) {}

    // Adds to what is already there, so tones can be layered, over the half-open range from first
    // to last, cut at the signal's end. Returning the signal itself lets calls be chained; when
    // chained on a temporary, the result must be copied into a value, not held by reference.
    Signal& tone(std::size_t first, std::size_t last, double hz, float amplitude) {
        for (std::size_t i = first; i < last && i < samples.size(); ++i) {
            samples[i] += amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / kRate));
        }
        return *this;
    }
    Signal scaled(float factor) const {
        Signal out = *this;
        for (float& x : out.samples) x *= factor;
        return out;
    }
    // A length beyond the signal's own is filled with silence, because the new signal starts as
    // zeros and only the shared part is copied.
    Signal prefix(std::size_t length) const {
        Signal out(length);
        std::copy_n(samples.begin(), std::min(length, samples.size()), out.samples.begin());
        return out;
    }
    pcm_core::AudioBuffer buffer() const {
        pcm_core::AudioBuffer b;
        b.layout = pcm_core::PcmLayout::mono();
        b.samples = samples;
        b.sample_rate = kRate;
        return b;
    }
};

// The end is the start plus 250 ms with no overflow check, so a start within 250 ms of the largest
// 64-bit value wraps round and the caller must set the end itself.
TranscribedNote note(std::uint64_t start_ms, std::uint8_t pitch, float strength, std::string label = "piano-note") {
    TranscribedNote n;
    n.label = std::move(label);
    n.start_ms = start_ms;
    n.end_ms = start_ms + 250;
    n.strength = strength;
    n.pitch = pitch;
    n.velocity = 80;
    return n;
}

// The fake's passage mask and piano runs, answered in call order; every
// run reports its own fraction 0.5 and the reading that gives is kept.
struct Harness {
    testing::FakeModelServices models;
    RuntimeLibraryIdentity runtime;
    CancelToken cancel;
    JobProgress progress;
    // One entry is taken from the front per piano run. An entry may hold an error instead of
    // notes, which makes that run fail.
    std::deque<std::expected<NoteList, std::string>> piano_replies;
    // Filled by the harness's own piano function only: a test that puts its own function in its
    // place gets no readings and uses no scripted replies.
    std::vector<ProgressReading> readings;

    // The piano function captures the harness's address, so the harness must stay where it was
    // built; a copy's function would still use the first one's queue. The mask is captured by
    // value and is the same for each classifier call.
    explicit Harness(std::expected<pitch_core::PassageMask, std::string> mask) {
        models.passages = [mask](const pcm_core::AudioBuffer&, const CancelToken&) { return mask; };
        models.piano = [this](const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress& report,
                              float) -> std::expected<NoteList, std::string> {
            // Reporting comes before the reply is taken, so a run that fails also leaves a
            // reading. The service turns the run's fraction into overall progress, and that mapped
            // value is what gets read back.
            report(0.5f);
            readings.push_back(progress.read());
            // An empty queue answers with an error rather than an empty list, so a run the test
            // did not expect surfaces as a failed result instead of passing for silence.
            if (piano_replies.empty()) {
                return std::unexpected(std::string("no reply scripted for this run"));
            }
            auto reply = std::move(piano_replies.front());
            piano_replies.pop_front();
            return reply;
        };
    }

    std::expected<NoteList, std::string> piano(const Signal& mix, const Signal& stem, float sensitivity = 0.5f) {
        return transcribe_piano(models, mix.buffer(), stem.buffer(), runtime, cancel, progress, sensitivity);
    }
    // Takes notes that already exist in place of a stem, so the one piano run this route can make
    // in these tests is the run over the mix.
    std::expected<NoteList, std::string> solo(const Signal& mix, NoteList notes, float sensitivity = 0.5f) {
        return transcribe_solo_keyboard(models, mix.buffer(), std::move(notes), runtime, cancel, progress,
                                        sensitivity);
    }
};

std::vector<std::uint64_t> starts(const NoteList& notes) {
    std::vector<std::uint64_t> out;
    for (const TranscribedNote& n : notes) out.push_back(n.start_ms);
    return out;
}

// --- piano_window_energy -------------------------------------------------

TEST(PianoWindowEnergy, SumsFourHarmonicsWeightedByOrder) {
    // At 2048 samples a bin is about 10.77 Hz wide, so 330 Hz and its multiples lie some 30 bins
    // apart and a tone at one harmonic adds next to nothing at the others.
    const double f0 = 330.0;
    const Signal second = Signal(2048).tone(0, 2048, 2.0 * f0, 0.5f);
    const Signal third = Signal(2048).tone(0, 2048, 3.0 * f0, 0.5f);
    const Signal fifth = Signal(2048).tone(0, 2048, 5.0 * f0, 0.5f);
    // A tone at k f0 enters the energy of f0 with weight 1/k: compare with
    // its own energy as a fundamental (where it enters with weight 1).
    EXPECT_NEAR(piano_window_energy(f0, second.samples, kRate) / piano_window_energy(2.0 * f0, second.samples, kRate),
                0.5, 0.01);
    EXPECT_NEAR(piano_window_energy(f0, third.samples, kRate) / piano_window_energy(3.0 * f0, third.samples, kRate),
                1.0 / 3.0, 0.01);
    // The fifth harmonic is not counted.
    EXPECT_LT(piano_window_energy(f0, fifth.samples, kRate), 1e-3 * piano_window_energy(5.0 * f0, fifth.samples, kRate));
    // Energy, not magnitude: twice the amplitude gives four times as much.
    EXPECT_NEAR(piano_window_energy(f0, second.scaled(2.0f).samples, kRate) / piano_window_energy(f0, second.samples, kRate),
                4.0, 1e-4);
}

TEST(PianoWindowEnergy, HarmonicWithoutBinAboveIsSkipped) {
    // An 11,020 Hz tone lies in bins 1023 and 1024 of the 1025. For f0 =
    // 5,505 Hz the second harmonic rounds to bin 1023 (bins 1022..1024
    // summed); for 5,510 Hz it rounds to 1024, which has no bin above it.
    const Signal high = Signal(2048).tone(0, 2048, 11020.0, 0.5f);
    // Only the second harmonic can pick up this tone: the fundamental sits near bin 511, and the
    // third and fourth harmonics lie above half the sample rate.
    const double counted = piano_window_energy(5505.0, high.samples, kRate);
    const double skipped = piano_window_energy(5510.0, high.samples, kRate);
    // Without this floor the ratio check below could not tell a skipped harmonic from a tone that
    // was never measured.
    EXPECT_GT(counted, 1000.0);
    EXPECT_LT(skipped, 1e-3 * counted);
    // A frequency that is not a number reads bins 0..1 only.
    EXPECT_TRUE(std::isfinite(piano_window_energy(std::nan(""), high.samples, kRate)));
    // No samples at all give exactly zero energy.
    EXPECT_EQ(piano_window_energy(440.0, {}, kRate), 0.0);
}

// --- has_matching_note -----------------------------------------------------

TEST(HasMatchingNote, PitchConfidenceAndWindow) {
    struct Row {
        const char* name;
        NoteList reference;
        bool expected;
    };
    // The window is 35 ms to either side with both ends included, so a note at 1000 ms matches
    // from 965 to 1035. The confidence limit 0.82 is included too, and a confidence that is not a
    // number fails it. In the long rows a near miss must not end the search: the match at 1020
    // comes after a weak note and one of another pitch.
    const std::vector<Row> rows = {
        {"earliest start", {note(965, 60, 0.82f)}, true},
        {"latest start", {note(1035, 60, 0.82f)}, true},
        {"one ms too early", {note(964, 60, 0.9f)}, false},
        {"one ms too late", {note(1036, 60, 0.9f)}, false},
        {"other pitch", {note(1000, 61, 0.9f)}, false},
        {"too weak", {note(1000, 60, 0.8199f)}, false},
        {"confidence not a number", {note(1000, 60, kNaN)}, false},
        {"walks past near misses",
         {note(900, 60, 0.9f), note(990, 60, 0.5f), note(1000, 62, 0.9f), note(1020, 60, 0.83f), note(1100, 60, 0.9f)},
         true},
        {"only near misses", {note(900, 60, 0.9f), note(990, 60, 0.5f), note(1000, 62, 0.9f), note(1100, 60, 0.9f)},
         false},
        {"empty", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The probe's own confidence is 0.5, below the limit, and still matches: the limit applies
        // to the reference notes alone.
        EXPECT_EQ(has_matching_note(row.reference, note(1000, 60, 0.5f), 35, 0.82f), row.expected);
    }
}

TEST(HasMatchingNote, WindowClipsAtTheEndsOfTime) {
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // The window would start at 10 - 35 ms; in unsigned arithmetic that wraps to a huge value and
    // would shut out the note at 0.
    const NoteList at_zero = {note(0, 60, 1.0f)};
    EXPECT_TRUE(has_matching_note(at_zero, note(10, 60, 1.0f), 35, 0.0f));
    // Against the probe at last - 5, the first note lies exactly 35 ms earlier, on the edge of the
    // window, and the second 5 ms later. The window's upper end, last + 30, would wrap to a small
    // number if it were not clipped.
    NoteList at_end = {note(last - 40, 60, 1.0f), note(last, 60, 1.0f)};
    // The helper's ends have wrapped past zero here, so both are set to the last representable
    // time.
    at_end[0].end_ms = at_end[1].end_ms = last;
    TranscribedNote probe = note(0, 60, 1.0f);
    probe.start_ms = last - 5;
    EXPECT_TRUE(has_matching_note(NoteList{at_end[1]}, probe, 35, 0.0f));
    EXPECT_TRUE(has_matching_note(at_end, probe, 35, 0.0f));
}

// --- merge_piano_passages --------------------------------------------------

TEST(MergePianoPassages, MixNoteConfirmsHeldBackNote) {
    struct Row {
        std::uint64_t mix_start;
        float mix_confidence;
        bool confirmed;
    };
    const std::vector<Row> rows = {
        {965, 0.82f, true}, {1000, 0.82f, true}, {1035, 0.82f, true}, {964, 0.82f, false},
        {1036, 0.82f, false}, {1000, 0.81f, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "mix note at " << row.mix_start << " ms, " << row.mix_confidence);
        Harness h(pitch_core::PassageMask{});
        h.piano_replies.push_back(NoteList{note(row.mix_start, 60, row.mix_confidence)});
        // The held note has its own label and confidence, so the comparison below shows that a
        // confirmed note comes back as it was and not as the mix note that confirmed it.
        const NoteList held = {note(1000, 60, 0.75f, "stem")};
        const auto result = merge_piano_passages(h.models, Signal(kRate).buffer(), {}, held, {}, h.runtime, h.cancel,
                                                 0.5f, h.progress);
        ASSERT_TRUE(result.has_value()) << result.error();
        // Without passages the mix notes themselves never enter the result.
        EXPECT_EQ(*result, row.confirmed ? held : NoteList{});
        EXPECT_EQ(h.models.piano_calls, 1);
    }
}

TEST(MergePianoPassages, WithoutPassagesOrHeldBackNotesKeepsTheListAsGiven) {
    Harness h(pitch_core::PassageMask{0, 0, 0});
    // Neither in time order nor all confident, yet expected back unchanged: with no passage and
    // nothing to confirm, the list is not sorted or filtered and the piano model is not run.
    const NoteList notes = {note(900, 64, 0.9f, "basic-pitch"), note(100, 60, 0.3f, "basic-pitch"),
                            note(100, 48, 0.7f, "basic-pitch")};
    const auto result = h.solo(Signal(kRate), notes);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, notes);
    EXPECT_EQ(h.models.passage_calls, 1);
    EXPECT_EQ(h.models.piano_calls, 0);
}

TEST(MergePianoPassages, PassageNotesReplaceKeptNotesInsideAndNearThem) {
    // Frames 2 and 3 are a passage: starts from 1200 to 2159 ms.
    Harness h(pitch_core::PassageMask{0, 0, 1, 1, 0, 0});
    h.piano_replies.push_back(NoteList{
        note(1000, 72, 0.9f, "mix"),  // outside the passage: not taken
        note(1200, 64, 0.1f, "mix"),  // a weak passage note still replaces neighbours
        note(1500, 67, 0.9f, "mix"),
        note(1500, 60, 0.9f, "mix"),
        note(2200, 64, 0.9f, "mix"),  // outside again
    });
    // Also out of order, so the expected list shows the sort by start and then pitch as well as
    // the replacement. A gap of 40 ms to a passage note of the same pitch still counts as near; 41
    // ms does not.
    const NoteList kept = {
        note(1160, 64, 0.9f, "bp"),  // 40 ms before a passage note of its pitch: dropped
        note(1159, 64, 0.9f, "bp"),  // 41 ms before: stays
        note(1190, 65, 0.9f, "bp"),  // other pitch: stays
        note(1700, 55, 0.9f, "bp"),  // inside the passage: dropped
        note(2160, 64, 0.9f, "bp"),  // just after it: stays (2200 is no passage note)
        note(300, 72, 0.9f, "bp"),
    };
    const auto result = h.solo(Signal(3 * kRate), kept);
    ASSERT_TRUE(result.has_value()) << result.error();
    const NoteList expected = {note(300, 72, 0.9f, "bp"),   note(1159, 64, 0.9f, "bp"), note(1190, 65, 0.9f, "bp"),
                               note(1200, 64, 0.1f, "mix"), note(1500, 60, 0.9f, "mix"), note(1500, 67, 0.9f, "mix"),
                               note(2160, 64, 0.9f, "bp")};
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(h.models.piano_calls, 1);
}

TEST(MergePianoPassages, ResultOrderedByStartThenPitchKeepingTies) {
    // More notes than an insertion sort handles; equal (start, pitch) pairs
    // carry their input position in the label and must keep that order.
    Harness h(pitch_core::PassageMask{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // The one passage frame, frame 10, starts at 240 + 10 * 480 = 5040 ms, far past the kept
    // notes. It forces the merge and its sort to run without removing anything.
    h.piano_replies.push_back(NoteList{});
    NoteList kept;
    // Starts repeat every 5 notes and pitches every 3, so a (start, pitch) pair returns after 15:
    // notes 0 and 15 are both (0 ms, 60). With 27 notes that makes 12 tied pairs.
    for (int i = 0; i < 27; ++i) {
        const std::uint64_t start = static_cast<std::uint64_t>((i * 7) % 5) * 100;
        const auto pitch = static_cast<std::uint8_t>(60 + (i * 5) % 3);
        kept.push_back(note(start, pitch, 0.9f, std::to_string(i)));
    }
    const auto result = h.solo(Signal(kRate), kept);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->size(), kept.size());
    for (std::size_t i = 1; i < result->size(); ++i) {
        const TranscribedNote& a = (*result)[i - 1];
        const TranscribedNote& b = (*result)[i];
        SCOPED_TRACE(::testing::Message() << "position " << i);
        ASSERT_LE(a.start_ms, b.start_ms);
        if (a.start_ms == b.start_ms) {
            ASSERT_LE(a.pitch, b.pitch);
            if (a.pitch == b.pitch) {
                // Compared as numbers because as text "9" would sort after "15".
                EXPECT_LT(std::stoi(a.label), std::stoi(b.label));
            }
        }
    }
}

// --- transcribe_piano --------------------------------------------------------

// The stem plays middle C from start to end; the mix is the stem alone, so
// every stem note has all of its harmonic energy in the stem.
constexpr std::size_t kSignalChunks = 20;
// 20 chunks of 5512 samples make 110,240 samples, just under five seconds.
Signal steady_stem() { return Signal(kSignalChunks * kChunk).tone(0, kSignalChunks * kChunk, midi_hz(60), 0.2f); }

TEST(TranscribePiano, StemNoteStartsUseTheirPassageFrame) {
    struct Row {
        pitch_core::PassageMask mask;
        std::uint64_t start;
        bool kept;
    };
    // From 720 ms on, a start belongs to frame (start - 240) / 480 rounded down, and everything
    // earlier belongs to frame 0: 719 is in frame 0, 720 in frame 1 and 1200 in frame 2. A note at
    // 4000 ms falls in frame 7, past a mask of three, and counts as outside any passage.
    const std::vector<Row> rows = {
        {{1}, 0, false},       {{1}, 239, false},     {{1}, 719, false},   {{1}, 720, true},
        {{0, 1}, 0, true},     {{0, 1}, 239, true},   {{0, 1}, 720, false}, {{0, 1}, 1199, false},
        {{0, 1}, 1200, true},  {{1, 1, 1}, 4000, true},  // beyond the mask: no passage
    };
    const Signal stem = steady_stem();
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "note at " << row.start << " ms, mask of " << row.mask.size());
        Harness h(row.mask);
        h.piano_replies.push_back(NoteList{note(row.start, 60, 0.9f)});
        // The passage makes the mix run necessary. Its empty reply means that a note in the result
        // can only have come from the stem.
        h.piano_replies.push_back(NoteList{});
        const auto result = h.piano(stem, stem);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(starts(*result), row.kept ? std::vector<std::uint64_t>{row.start} : std::vector<std::uint64_t>{});
    }
}

// Kept and HeldBack both end with the note in the result; they differ in whether a run over the
// mix was needed to confirm it. Dropped notes cause no such run.
enum class Outcome { Kept, HeldBack, Dropped };

// Where the stem sounds, around a note in chunk 8 of 20 (chunks of 0.25 s).
enum class StemLayout {
    Everywhere,   // every chunk active: dense, the note's chunk active
    // Silence runs from sample 44,096 to 49,545; the tone then fills only the last 62 samples of
    // chunk 8, too little to make that chunk active.
    GapAtNote,    // silent in chunk 8 up to the note: dense, the note's chunk quiet
    OnlyAtNote,   // chunk 8 alone: sparse, the note's chunk active
    OnlyAfterNote  // from the note to the end of chunk 9: sparse, the note's chunk quiet
};

TEST(TranscribePiano, StemNotesJudgedByActivityShareAndConfidence) {
    // Sensitivity 0: the stem run's threshold is 0.78 and t' (that
    // threshold as passed, plus 0.08) is 0.86, so a note just below t'
    // still reaches 0.7. The note's confidence is made from the threshold
    // the run receives.
    constexpr float kSensitivity = 0.0f;
    using Confidence = float (*)(float t_prime);
    // Adds nothing to the value the model function computes, so the note sits exactly on the
    // limit; the next one is a single float step below it.
    const Confidence at_t_prime = [](float t) { return t; };
    const Confidence below_t_prime = [](float t) { return std::nextafter(t, 0.0f); };
    const Confidence weak = [](float) { return 0.1f; };
    const Confidence sure = [](float) { return 0.99f; };
    const Confidence below_0_7 = [](float) { return 0.69f; };
    // 2100 ms lies well inside chunk 8 (samples 44,096..49,607); 2247 ms is
    // 62 samples before its end, so its window lies in chunk 9.
    struct Row {
        const char* name;
        StemLayout layout;
        std::uint64_t start;
        double share;  // the stem's share of the note's harmonic energy
        Confidence confidence;
        Outcome outcome;
    };
    // In a dense stem a large share keeps even a weak note, and a middling share needs confidence
    // t'. Below that, an active chunk allows a second chance through the mix, while a quiet chunk
    // does not. In a sparse stem share outweighs confidence: 0.8 passes at confidence 0.1, but 0.6
    // fails at 0.99.
    const std::vector<Row> rows = {
        {"dense, share 0.3, at t'", StemLayout::Everywhere, 2100, 0.3, at_t_prime, Outcome::Kept},
        {"dense, share 0.3, below t'", StemLayout::Everywhere, 2100, 0.3, below_t_prime, Outcome::HeldBack},
        {"dense, share 0.3, below 0.7", StemLayout::Everywhere, 2100, 0.3, below_0_7, Outcome::Dropped},
        {"dense, share 0.08, confident", StemLayout::Everywhere, 2100, 0.08, sure, Outcome::HeldBack},
        {"dense, share 0.03, confident", StemLayout::Everywhere, 2100, 0.03, sure, Outcome::Dropped},
        {"dense, share 0.6, weak", StemLayout::Everywhere, 2100, 0.6, weak, Outcome::Kept},
        {"dense, share 0.9, weak", StemLayout::Everywhere, 2100, 0.9, weak, Outcome::Kept},
        {"dense, quiet chunk, share 0.3, at t'", StemLayout::GapAtNote, 2247, 0.3, at_t_prime, Outcome::Kept},
        {"dense, quiet chunk, share 0.3, below t'", StemLayout::GapAtNote, 2247, 0.3, below_t_prime,
         Outcome::Dropped},
        {"dense, quiet chunk, share 0.9, weak", StemLayout::GapAtNote, 2247, 0.9, weak, Outcome::Kept},
        {"sparse, share 0.8, weak", StemLayout::OnlyAtNote, 2100, 0.8, weak, Outcome::Kept},
        {"sparse, share 0.6, confident", StemLayout::OnlyAtNote, 2100, 0.6, sure, Outcome::Dropped},
        {"sparse, quiet chunk, share 1", StemLayout::OnlyAfterNote, 2247, 1.0, sure, Outcome::Dropped},
    };
    const double hz = midi_hz(60);
    const std::size_t length = kSignalChunks * kChunk;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t at = sample_at_ms(row.start);
        Signal stem(length);
        // The smallest share, 0.03, needs k of about 5.69, which puts the mix at 0.02 * 6.69 =
        // 0.13. A stem at 0.2 would push that mix past full scale.
        constexpr float a = 0.02f;
        switch (row.layout) {
            case StemLayout::Everywhere: stem.tone(0, length, hz, a); break;
            // The two stretches stay in phase because phase counts from sample 0, so scaling the
            // stem gives a consistent mix on both sides of the gap.
            case StemLayout::GapAtNote: stem.tone(0, 8 * kChunk, hz, a).tone(at, length, hz, a); break;
            case StemLayout::OnlyAtNote: stem.tone(8 * kChunk, 9 * kChunk, hz, a); break;
            case StemLayout::OnlyAfterNote: stem.tone(at, 10 * kChunk, hz, a); break;
        }
        // The backing doubles the stem's note at k times its level, so the
        // stem's share of the energy is 1 / (1 + k^2).
        const auto k = static_cast<float>(std::sqrt(1.0 / row.share - 1.0));
        // For share 0.3, k is the square root of 2.333, about 1.53, so the mix is 2.53 times the
        // stem and the stem's share is 1 / (1 + 2.333) = 0.3. For share 1, k is 0 and the mix
        // equals the stem.
        const Signal mix = stem.scaled(1.0f + k);

        Harness h(pitch_core::PassageMask{});
        std::optional<TranscribedNote> stem_note;
        // Replaces the scripted queue because the note's confidence depends on the threshold
        // passed in. The first call is taken as the stem run; a second one, over the mix, returns
        // a confident note of the same pitch and start, which confirms whatever was held back.
        h.models.piano = [&](const pcm_core::AudioBuffer&, const CancelToken&, const ModelProgress&,
                             float threshold) -> std::expected<NoteList, std::string> {
            if (!stem_note) {
                stem_note = note(row.start, 60, row.confidence(threshold + 0.08f));
                return NoteList{*stem_note};
            }
            return NoteList{note(row.start, 60, 0.95f, "mix")};
        };
        const auto result = h.piano(mix, stem, kSensitivity);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(stem_note.has_value());
        EXPECT_FLOAT_EQ(h.models.piano_thresholds[0], 0.78f);
        // The number of runs is what separates Kept from HeldBack, since both return the same
        // list.
        switch (row.outcome) {
            case Outcome::Kept:  // no passage and nothing to confirm: the mix is not transcribed
                EXPECT_EQ(*result, NoteList{*stem_note});
                EXPECT_EQ(h.models.piano_calls, 1);
                break;
            case Outcome::HeldBack:  // the mix run ran and confirmed it
                EXPECT_EQ(*result, NoteList{*stem_note});
                EXPECT_EQ(h.models.piano_calls, 2);
                break;
            case Outcome::Dropped:
                EXPECT_EQ(*result, NoteList{});
                EXPECT_EQ(h.models.piano_calls, 1);
                break;
        }
    }
}

TEST(TranscribePiano, HeldBackNoteWithoutConfirmationIsDropped) {
    Signal stem(kSignalChunks * kChunk);
    stem.tone(0, stem.samples.size(), midi_hz(60), 0.02f);
    const Signal mix = stem.scaled(1.0f + std::sqrt(7.0f / 3.0f));  // share 0.3
    Harness h(pitch_core::PassageMask{});
    // At sensitivity 0 the limit t' is 0.86, so the note at 0.8 is held back while the one at 0.9
    // is kept at once.
    h.piano_replies.push_back(NoteList{note(2100, 60, 0.8f), note(3000, 60, 0.9f)});
    // At 2100 ms the mix has only pitch 62, which does not confirm pitch 60. Its note at 3000 ms
    // is not added either, as there is no passage.
    h.piano_replies.push_back(NoteList{note(3000, 60, 0.95f, "mix"), note(2100, 62, 0.95f, "mix")});
    const auto result = h.piano(mix, stem, 0.0f);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, NoteList{note(3000, 60, 0.9f)});
    EXPECT_EQ(h.models.piano_calls, 2);
}

TEST(TranscribePiano, NotesPastEitherSignalAreDropped) {
    struct Row {
        const char* name;
        std::size_t mix_length;
        std::uint64_t start;
        bool kept;
    };
    // The starts fall at samples 41,895 (chunk 7), 66,150 (chunk 12), 46,305 (chunk 8) and 43,218
    // (chunk 7). In the third row the mix ends at 44,196, before the note. In the last row 978
    // samples remain after the start, less than a full 2048-sample window, and the note is still
    // judged on them.
    const std::vector<Row> rows = {
        {"mix of 10 chunks, note in chunk 7", 10 * kChunk, 1900, true},
        {"mix of 10 chunks, note in chunk 12", 10 * kChunk, 3000, false},
        // The mix ends 100 samples into chunk 8, before the note's start.
        {"mix ends inside the note's chunk", 8 * kChunk + 100, 2100, false},
        {"mix ends inside the note's window", 8 * kChunk + 100, 1960, true},
    };
    const Signal stem = steady_stem();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(pitch_core::PassageMask{});
        h.piano_replies.push_back(NoteList{note(row.start, 60, 0.9f)});
        // The mix is a cut copy of the stem, so wherever both sound the stem holds all the energy
        // and only the missing audio can drop a note. One reply is enough: with no passage and
        // nothing held back, the mix is not run.
        const auto result = h.piano(stem.prefix(row.mix_length), stem);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->size(), row.kept ? 1u : 0u);
    }
}

TEST(TranscribePiano, SilentStemGivesOnlyPassageNotesOfTheMix) {
    const Signal silent(kSignalChunks * kChunk);
    const Signal mix = steady_stem();
    {
        SCOPED_TRACE("passage in frame 1");
        Harness h(pitch_core::PassageMask{0, 1, 0, 0});
        // 800 ms lies in frame 1, which covers 720 to 1199 ms; 2000 ms lies in frame 3, outside
        // the passage. This single reply goes to the mix run, because a silent stem is not
        // transcribed.
        h.piano_replies.push_back(NoteList{note(800, 60, 0.9f, "mix"), note(2000, 64, 0.9f, "mix")});
        const auto result = h.piano(mix, silent);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, NoteList{note(800, 60, 0.9f, "mix")});
        EXPECT_EQ(h.models.piano_thresholds, std::vector<float>{0.45f});  // the mix run only
    }
    {
        SCOPED_TRACE("no passage");
        Harness h(pitch_core::PassageMask{0, 0, 0, 0});
        const auto result = h.piano(mix, silent);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(result->empty());
        EXPECT_EQ(h.models.piano_calls, 0);
    }
}

TEST(TranscribePiano, ThresholdsAndProgressFollowTheSensitivity) {
    struct Row {
        float sensitivity;
        float stem_threshold;
        float mix_threshold;
    };
    // Both thresholds fall in a straight line as sensitivity s rises: 0.78 - 0.36 s for the stem
    // and 0.6 - 0.3 s for the mix, so 0.25 gives 0.69 and 0.525. Values outside 0 to 1 are clamped
    // to the nearer end.
    const std::vector<Row> rows = {
        {0.5f, 0.6f, 0.45f}, {0.0f, 0.78f, 0.6f},  {1.0f, 0.42f, 0.3f}, {0.25f, 0.69f, 0.525f},
        {-2.0f, 0.78f, 0.6f}, {9.0f, 0.42f, 0.3f}, {kNaN, 0.6f, 0.45f},  // not a number: the middle setting
    };
    const Signal stem = steady_stem();
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "sensitivity " << row.sensitivity);
        // The passage in frame 0 makes the mix run happen even though the stem run finds no notes,
        // so both thresholds can be observed.
        Harness h(pitch_core::PassageMask{1});
        h.piano_replies.push_back(NoteList{});
        h.piano_replies.push_back(NoteList{});
        const auto result = h.piano(stem, stem, row.sensitivity);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ(h.models.piano_thresholds.size(), 2u);
        EXPECT_FLOAT_EQ(h.models.piano_thresholds[0], row.stem_threshold);
        EXPECT_FLOAT_EQ(h.models.piano_thresholds[1], row.mix_threshold);
        // Each run reported its own fraction 0.5.
        ASSERT_EQ(h.readings.size(), 2u);
        EXPECT_EQ(h.readings[0].stage, ProgressStage::Notes);
        // Half of a run's own progress moves the overall figure by 0.09 from where that run
        // starts: 0.45 for the stem and 0.64 for the mix.
        EXPECT_FLOAT_EQ(h.readings[0].fraction, 0.45f + 0.09f);
        EXPECT_EQ(h.readings[1].stage, ProgressStage::Notes);
        EXPECT_FLOAT_EQ(h.readings[1].fraction, 0.64f + 0.09f);
    }
}

TEST(TranscribePiano, CancellationBetweenStemNotesEndsTheService) {
    const Signal stem = steady_stem();
    Harness h(pitch_core::PassageMask{1});
    NoteList many;
    // Starts run from 720 to 2670 ms, all after the passage in frame 0, so the passage alone does
    // not rule these notes out.
    for (std::uint64_t i = 0; i < 40; ++i) many.push_back(note(720 + 50 * i, 60, 0.9f));
    h.models.piano = [&](const pcm_core::AudioBuffer&, const CancelToken& token, const ModelProgress&,
                         float) -> std::expected<NoteList, std::string> {
        // Cancels during the run but still returns notes as a success, so the error checked below
        // has to come from the service noticing the token afterwards.
        token.cancel();
        return many;
    };
    const auto result = h.piano(stem, stem);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Operation cancelled.");
    // The mask holds a passage, so carrying on would have led to a second run over the mix.
    EXPECT_EQ(h.models.piano_calls, 1);
}

TEST(PianoTranscription, ModelErrorsEndTheServiceWithTheirText) {
    enum class Route { Separated, Solo };
    struct Row {
        const char* name;
        Route route;
        bool passages_fail;
        int failing_run;  // 1-based piano run that fails; 0: none
        std::string text;
        int expected_runs;
    };
    // The run counts also fix the order of the steps: a failing classifier means no piano run at
    // all, and a failing stem run means the mix is not tried. The lower-case cancellation text
    // comes from the model and is passed on as it stands, unlike the service's own message in the
    // test above.
    const std::vector<Row> rows = {
        {"classifier", Route::Separated, true, 0, "backend unavailable: no classifier", 0},
        {"stem run", Route::Separated, false, 1, "analysis failed: bad frame", 1},
        {"mix run", Route::Separated, false, 2, "operation cancelled", 2},
        {"solo classifier", Route::Solo, true, 0, "backend unavailable: no classifier", 0},
        {"solo mix run", Route::Solo, false, 1, "resample failed: ratio", 1},
    };
    const Signal stem = steady_stem();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(row.passages_fail ? std::expected<pitch_core::PassageMask, std::string>(std::unexpected(row.text))
                                    : pitch_core::PassageMask{1});
        // Two replies are queued for either route. The solo route uses at most the first, and
        // replies left over are harmless.
        for (int run = 1; run <= 2; ++run) {
            if (run == row.failing_run) {
                h.piano_replies.push_back(std::unexpected(row.text));
            } else {
                h.piano_replies.push_back(NoteList{note(900, 60, 0.9f)});
            }
        }
        const auto result = row.route == Route::Separated ? h.piano(stem, stem)
                                                          : h.solo(stem, NoteList{note(100, 60, 0.9f, "bp")});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.text);
        EXPECT_EQ(h.models.piano_calls, row.expected_runs);
    }
}

}  // namespace
}  // namespace lorvane_engine
