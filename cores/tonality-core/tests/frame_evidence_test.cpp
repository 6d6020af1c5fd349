/*
 * Synthesises steady tones of known pitch and checks what frame_evidence reads from their spectra:
 * a chroma, a bass and a single-note flag. steady makes the samples, middle_frame runs them
 * through the spectrogram and the harmonic mask and returns one frame of each, and evidence_of
 * passes that pair on. Other tests call the inner steps directly, from picking peaks to adding
 * harmonic support and recognising a single note, some of them with hand-made spectra or peak
 * lists.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "chord/spectral/frame_geometry.hpp"
#include "chord/spectral/harmonic_persistence.hpp"
#include "chord/spectral/spectrum/frame_evidence.hpp"
#include "chord/spectral/spectrum/spectral_peak.hpp"
#include "spectrum_core/stft_plan.hpp"
#include "tone_synth.hpp"

namespace tonality_core {
namespace {

constexpr std::uint32_t kRate = 44100;

// Steady tones (no decay) given as (frequency, amplitude) partials.
struct Partial {
    double hz;
    double amplitude;
};

std::vector<float> steady(const std::vector<Partial>& partials, double seconds) {
    std::vector<float> v(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < v.size(); ++i) {
        double s = 0.0;
        for (const Partial& p : partials) {
            s += p.amplitude * std::sin(2.0 * std::numbers::pi * p.hz * static_cast<double>(i) / kRate);
        }
        v[i] = static_cast<float>(s);
    }
    return v;
}

// Harmonic h gets amplitude / h: a 220 Hz tone at 0.3 has 440 Hz at 0.15 and 660 Hz at 0.1.
std::vector<Partial> harmonic_tone(double f0, int count, double amplitude) {
    std::vector<Partial> partials;
    for (int h = 1; h <= count; ++h) {
        partials.push_back({f0 * h, amplitude / h});
    }
    return partials;
}

// Spectrum and harmonic mask of the middle frame of a 2 s signal, as the
// front end makes them at 44.1 kHz.
struct FrameSpectra {
    std::vector<float> magnitudes;
    std::vector<float> filtered;
};

FrameSpectra middle_frame(const std::vector<float>& signal) {
    const auto g = detail::frame_geometry(kRate);
    auto plan = spectrum_core::StftPlan::create(g.fft_size);
    const auto spectra = plan->spectrogram(signal, {g.fft_size, g.hop, g.rate});
    std::vector<std::vector<float>> magnitudes;
    for (const auto& s : *spectra) {
        magnitudes.push_back(s.magnitudes);
    }
    // The mask is computed from the magnitudes of all frames, so the whole spectrogram is needed
    // even though one frame is returned.
    const auto filtered = detail::harmonic_persistence(magnitudes, g.band_lo, g.band_hi);
    const std::size_t mid = magnitudes.size() / 3;
    return {magnitudes[mid], filtered[mid]};
}

detail::FrameEvidence evidence_of(const std::vector<float>& signal, float tuning = 0.0F) {
    const FrameSpectra f = middle_frame(signal);
    // 16384 has to agree with the fft_size that frame_geometry gives at this rate, since rate /
    // size, here 2.69 Hz, turns bins into frequencies. With another size the peaks would land on
    // wrong pitches.
    return detail::frame_evidence(f.filtered, f.magnitudes, kRate, 16384, tuning);
}

int argmax(const std::array<float, 12>& v) {
    return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

TEST(FrameEvidence, HarmonicToneIsASingleNoteWithItsBass) {
    const auto e = evidence_of(steady(harmonic_tone(220.0, 8, 0.3), 2.0));
    std::array<float, 12> expected_bass{};
    // 220 Hz is an A, class 9. Its third and fifth harmonics are E and C sharp, so the chroma is
    // checked by its largest entry, while the bass must be purely A.
    expected_bass[9] = 1.0F;
    EXPECT_EQ(e.bass, expected_bass);
    EXPECT_TRUE(e.single_note);
    EXPECT_EQ(argmax(e.chroma), 9);
    float sum = 0.0F;
    for (const float v : e.chroma) {
        sum += v;
    }
    EXPECT_NEAR(sum, 1.0F, 1e-5F);
}

TEST(FrameEvidence, TriadGivesItsThreePitchClassesAndNoSingleNote) {
    std::vector<Partial> partials;
    for (const int midi : {60, 64, 67}) {
        for (const Partial& p : harmonic_tone(test::midi_hz(midi), 4, 0.2)) {
            partials.push_back(p);
        }
    }
    const auto e = evidence_of(steady(partials, 2.0));
    EXPECT_FALSE(e.single_note);
    for (const int pc : {0, 4, 7}) {
        SCOPED_TRACE(pc);
        EXPECT_GT(e.chroma[pc], 0.15F);
    }
    // Leaves room for harmonics outside the triad: the third harmonic of E is a B and that of G is
    // a D.
    EXPECT_GT(e.chroma[0] + e.chroma[4] + e.chroma[7], 0.85F);
    EXPECT_EQ(e.bass[0], 1.0F);  // C4 is the lowest clear note
}

TEST(FrameEvidence, BassOnlyFromClearLowPeaks) {
    struct Case {
        const char* name;
        double hz;
        int bass;  // -1: none
    };
    // The upper limit of the bass range lies between 329.63 and 352 Hz. The 352 Hz tone is close
    // to an F, so a bass wrongly taken from it would set entry 5.
    const Case cases[] = {
        {"E4 at 329.6 Hz is a bass", 329.63, 4},
        {"352 Hz lies above the bass range", 352.0, -1},
        {"A2 at 110 Hz", 110.0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = evidence_of(steady(harmonic_tone(c.hz, 4, 0.3), 2.0));
        std::array<float, 12> expected{};
        if (c.bass >= 0) {
            expected[static_cast<std::size_t>(c.bass)] = 1.0F;
        }
        EXPECT_EQ(e.bass, expected);
    }
}

TEST(FrameEvidence, PeaksOnlyBetween40And5500Hz) {
    const FrameSpectra f = middle_frame(steady({{30.0, 0.3}, {220.0, 0.3}, {6000.0, 0.3}}, 2.0));
    const detail::FrameQuantities q{kRate / 16384.0F, *std::max_element(f.magnitudes.begin(), f.magnitudes.end()),
                                    *std::max_element(f.filtered.begin(), f.filtered.end()), 0.0F};
    const auto lists = detail::pick_spectral_peaks(f.filtered, f.magnitudes, q);
    ASSERT_FALSE(lists.raw.empty());
    for (const auto* list : {&lists.raw, &lists.harmonic, &lists.pitched}) {
        for (const auto& p : *list) {
            EXPECT_GE(p.freq, 40.0F);
            EXPECT_LE(p.freq, 5500.0F);
        }
    }
    // The interpolated raw peak of the 220 Hz tone lies within a tenth of a bin.
    const bool found = std::ranges::any_of(lists.raw, [](const auto& p) { return std::fabs(p.freq - 220.0F) < 0.27F; });
    // The nearest bin centre is bin 82 at 220.7 Hz, 0.7 Hz off, so only an interpolated frequency
    // can pass.
    EXPECT_TRUE(found);
}

TEST(FrameEvidence, TuningMovesThePitchGrid) {
    // With the tuning at +50 cents, 452.9 Hz is an exactly tuned A.
    const float hz = 440.0F * std::exp2(50.0F / 1200.0F);
    EXPECT_NEAR(detail::semitone_position(hz, 50.0F), 69.0F, 1e-4F);
    EXPECT_NEAR(detail::tuning_closeness(hz, 50.0F), 1.0F, 1e-6F);
    // Both values fit exp(-(cents / 25)^2 / 2): 25 cents off gives exp(-0.5) = 0.61, and 50 cents
    // off gives exp(-2) = 0.14.
    EXPECT_NEAR(detail::tuning_closeness(440.0F * std::exp2(25.0F / 1200.0F), 0.0F), std::exp(-0.5F), 1e-4F);
    EXPECT_NEAR(detail::tuning_closeness(440.0F * std::exp2(50.0F / 1200.0F), 0.0F), std::exp(-2.0F), 1e-4F);
    // Read with tuning 0, the same tone would lie halfway between A and A sharp.
    const auto e = evidence_of(steady(harmonic_tone(hz, 6, 0.3), 2.0), 50.0F);
    EXPECT_EQ(argmax(e.chroma), 9);
}

TEST(FrameEvidence, DegenerateSpectraGiveNothing) {
    const std::vector<float> two(2, 1.0F);
    const std::vector<float> three = {0.0F, 1.0F, 0.0F};
    const std::vector<float> four = {0.0F, 1.0F, 0.0F, 0.0F};
    struct Case {
        const char* name;
        std::span<const float> filtered;
        std::span<const float> magnitudes;
        std::uint32_t rate;
        std::size_t fft;
    };
    // The last two rows use a spectrum of valid length with a peak in the middle, so only the zero
    // rate or size can be what stops them. The bin width is rate / size, which a zero size would
    // make a division by zero.
    const Case cases[] = {
        {"two bins", two, two, kRate, 16384},
        {"lengths differ", three, four, kRate, 16384},
        {"rate 0", three, three, 0, 16384},
        {"fft 0", three, three, kRate, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = detail::frame_evidence(c.filtered, c.magnitudes, c.rate, c.fft, 0.0F);
        EXPECT_EQ(e.chroma, (std::array<float, 12>{}));
        EXPECT_EQ(e.bass, (std::array<float, 12>{}));
        EXPECT_FALSE(e.single_note);
    }
}

TEST(FrameEvidence, NoRawPeaksMeansNoHarmonicSupport) {
    const std::vector<float> magnitudes(100, 1.0F);
    const detail::FrameQuantities q{10.0F, 1.0F, 1.0F, 0.0F};
    // 440 Hz is exactly tuned (closeness 1); 453 Hz is half a semitone off.
    std::vector<detail::SpectralPeak> pitched = {{440.0F, 0.1F, 1.0F}, {452.9F, 0.9F, 1.0F}};
    detail::reinforce_harmonic_support(magnitudes, q, pitched, {});
    // Without raw peaks the support is 0.3 times the closeness, so 0.3 x 1 replaces the old 0.1.
    // The larger of the new and old weight stays, and residual is set to match.
    EXPECT_NEAR(pitched[0].weight, 0.3F, 1e-6F);
    EXPECT_EQ(pitched[0].residual, pitched[0].weight);
    EXPECT_EQ(pitched[1].weight, 0.9F);  // 0.3 x 0.14 stays below the weight it had
    // A present second and third harmonic raise the support to 1.
    std::vector<detail::SpectralPeak> again = {{440.0F, 0.1F, 1.0F}};
    const std::vector<detail::SpectralPeak> raw = {{880.0F, 1.0F, 1.0F}, {1320.0F, 1.0F, 1.0F}};
    detail::reinforce_harmonic_support(magnitudes, q, again, raw);
    EXPECT_NEAR(again[0].weight, 1.0F, 1e-6F);
}

TEST(SingleNote, HarmonicSeriesAndChords) {
    auto series = [](float f0, int count) {
        std::vector<detail::SpectralPeak> peaks;
        for (int h = 1; h <= count; ++h) {
            const float w = 1.0F / static_cast<float>(h);
            peaks.push_back({f0 * static_cast<float>(h), w, w});
        }
        return peaks;
    };
    EXPECT_TRUE(detail::is_single_note(series(220.0F, 10), 1.0F));
    // Two notes a fifth apart share few partials: no candidate explains 88 %.
    auto two = series(220.0F, 6);
    for (const auto& p : series(329.63F, 6)) {
        two.push_back(p);
    }
    std::ranges::sort(two, {}, &detail::SpectralPeak::freq);
    // Each series weighs 2.45 in total. The 220 Hz one also nearly meets the second, fourth and
    // sixth partials of the other, 0.92 more, so it accounts for 3.37 of 4.9, about 69 %.
    EXPECT_FALSE(detail::is_single_note(two, 1.0F));
    EXPECT_FALSE(detail::is_single_note({}, 1.0F));
    const std::vector<detail::SpectralPeak> silent = {{220.0F, 0.0F, 0.0F}};
    // A total weight of 0 leaves no share to compute, so silence is not a single note.
    EXPECT_FALSE(detail::is_single_note(silent, 1.0F));
}

}  // namespace
}  // namespace tonality_core
