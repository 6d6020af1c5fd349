// Random lengths, rates and sizes with NaN and infinite samples through
// every entry point: each call returns a value or an error, never crashes
// (the sanitizer builds watch memory), hangs or allocates without bound.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quorbel_dsp/features/chroma/stft.hpp"
#include "quorbel_dsp/features/onset/consensus.hpp"
#include "quorbel_dsp/features/onset/energy_flux.hpp"
#include "quorbel_dsp/features/onset/hfc.hpp"
#include "quorbel_dsp/features/onset/hpss.hpp"
#include "quorbel_dsp/features/onset/spectral_flux.hpp"
#include "quorbel_dsp/features/period/autocorrelation.hpp"
#include "quorbel_dsp/features/period/candidate_filter.hpp"
#include "quorbel_dsp/features/period/comb_filter.hpp"
#include "quorbel_dsp/features/period/legacy_bpm.hpp"
#include "quorbel_dsp/features/period/novelty.hpp"
#include "quorbel_dsp/features/period/tempogram.hpp"
#include "quorbel_dsp/features/period/tempogram_autocorr.hpp"
#include "quorbel_dsp/features/period/tempogram_fft.hpp"
#include "quorbel_dsp/preprocessing/normalization.hpp"
#include "quorbel_dsp/preprocessing/silence.hpp"
#include "test_support/non_finite.hpp"

namespace quorbel {
namespace {

using test_support::kNaNf;
using test_support::kInff;

// One generator with a fixed seed feeds every draw, so a failing round can be repeated. Adding,
// removing or moving a draw changes all the values after it.
struct Fuzzer {
    std::mt19937 rng{20261215};

    template <class T>
    T pick(std::initializer_list<T> values) {
        // The distribution includes both ends, hence size - 1. The list must not be empty, or the
        // bound would wrap.
        std::uniform_int_distribution<std::size_t> d(0, values.size() - 1);
        return *(values.begin() + static_cast<std::ptrdiff_t>(d(rng)));
    }
    // Gives 0 to n - 1. n must be above 0, since n - 1 would wrap at 0.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    std::vector<float> samples(std::size_t n) {
        std::uniform_real_distribution<float> amplitude(-1.0f, 1.0f);
        std::vector<float> v(n);
        for (float& x : v) {
            // Out of 100 draws, one each is NaN, plus infinity and minus infinity, 27 are zero (3
            // to 29) and the other 70 are ordinary samples.
            const std::size_t r = below(100);
            x = r == 0 ? kNaNf : r == 1 ? kInff : r == 2 ? -kInff : r < 30 ? 0.0f : amplitude(rng);
        }
        return v;
    }

    // Callers draw the lower and upper limit separately, so the range can be reversed, empty or
    // not a number.
    float bpm() { return pick({-10.0f, 0.0f, 1e-30f, 30.0f, 40.0f, 60.0f, 180.0f, 240.0f, 400.0f, kNaNf, kInff}); }
    // A step of 1e-7 over 30 to 240 BPM would mean about 2 billion candidates, which tests that
    // the work stays bounded.
    float resolution() { return pick({-1.0f, 0.0f, 1e-7f, 0.5f, 1.0f, 7.0f, kNaNf, kInff}); }
    std::uint32_t rate() { return pick<std::uint32_t>({0, 1, 100, 8000, 22050, 44100, 192000}); }
};

// Either outcome is fine; an error must carry a message.
template <class T>
void outcome(const std::expected<T, AnalysisError>& result) {
    if (!result) {
        EXPECT_FALSE(result.error().message.empty());
    }
}

TEST(Fuzz, EveryEntryPointReturnsAValueOrAnError) {
    Fuzzer f;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const std::size_t n = f.pick<std::size_t>({0, 1, 2, 3, 100, 1000, 6000});
        std::vector<float> samples = f.samples(n);
        const std::uint32_t rate = f.rate();

        for (const NormalizationMethod method :
             {NormalizationMethod::Peak, NormalizationMethod::RMS, NormalizationMethod::Loudness}) {
            // normalize gets a fresh copy, so each method starts from the same samples and the
            // later calls see the untouched input.
            std::vector<float> copy = samples;
            outcome(normalize(copy, {-14.0f, f.pick({1.0f, -3.0f, kNaNf}), method},
                              f.pick({0.0f, 2.0f, 44100.0f, kNaNf, kInff, -1.0f})));
        }
        // 4000000000 is near the top of the 32-bit range, so even doubling it overflows 32-bit
        // arithmetic.
        const auto trimmed = trim_silence(
            samples, rate,
            {f.pick<std::size_t>({0, 1, 2, 7, 2048}), -40.0f, f.pick<std::uint32_t>({0, 500, 4000000000u})});
        outcome(trimmed);
        if (trimmed) {
            // Trimming may only remove samples.
            EXPECT_LE(trimmed->samples.size(), n);
        }

        const std::size_t frame = f.pick<std::size_t>({0, 1, 2, 3, 16, 64, 256});
        const std::size_t hop = f.pick<std::size_t>({0, 1, 7, 64, 512});
        const auto energy = detect_energy_flux_onsets(samples, frame, hop, f.pick({-20.0f, 0.0f, kNaNf}));
        outcome(energy);
        // The hop is raised to at least 8, which holds 6000 samples to roughly 750 frames. Hops of
        // 0 and 1 still reach the other functions.
        const auto spectrogram = compute_stft(samples, frame, std::max<std::size_t>(hop, 8));
        outcome(spectrogram);
        // A failed transform becomes an empty spectrogram, so the rest of the round still runs.
        Spectrogram frames = spectrogram ? *spectrogram : Spectrogram{};
        if (frames.size() > 300) {
            frames.resize(300);
        }
        // The empty check must come first, because back() needs a frame. About one round in four
        // with frames shortens the last one.
        if (!frames.empty() && f.below(4) == 0) {
            frames.back().pop_back();  // a ragged spectrogram
        }
        const float percentile = f.pick({0.0f, 0.8f, 1.0f, 1.5f, kNaNf});
        outcome(detect_spectral_flux_onsets(frames, percentile));
        outcome(detect_hfc_onsets(frames, rate, percentile));
        if (frames.size() <= 60) {
            // 2^62 is wider than any spectrogram. Twice that still fits an unsigned 64-bit size
            // but not a signed one.
            const auto parts = separate_hpss(frames, f.pick<std::size_t>({0, 3, 10, std::size_t{1} << 62}));
            outcome(parts);
            if (parts) {
                outcome(detect_hpss_onsets(parts->percussive, percentile));
            }
        }
        outcome(spectral_flux_novelty(frames, f.pick<std::size_t>({0, 4, std::size_t{1} << 62})));
        // Adding 1 to the largest size wraps to 0, so the lag can't be compared through a plain
        // sum.
        outcome(band_spectral_flux_novelty(frames, std::numeric_limits<std::size_t>::max(), 3, 30));
        // The last two arguments are drawn separately, so the first can exceed the second, and
        // 1000 lies past the 129 bins of the largest frame.
        outcome(band_spectral_flux_novelty(frames, 4, f.below(40), f.pick<std::size_t>({0, 10, 1000})));
        outcome(band_hfc_novelty(frames, 1, 20));
        outcome(mel_flux_novelty(frames, rate, f.pick<std::size_t>({0, 40}), 2, f.pick({-5.0f, 30.0f, kNaNf}),
                                 f.pick({0.0f, 8000.0f, kInff, kNaNf})));
        // C++ leaves the evaluation order of these arguments open, so the drawn values can differ
        // between compilers despite the seed. The hop here is the raw one and may be 0.
        outcome(estimate_tempogram_bpm(frames, rate, static_cast<std::uint32_t>(hop), std::nullopt, f.bpm(), f.bpm(),
                                       f.resolution()));

        std::vector<std::size_t> onsets;
        // below(n) needs n > 0, so no onsets are drawn for empty audio. The positions are unsorted
        // and may repeat.
        for (std::size_t i = 0, count = f.below(30); i < count && n > 0; ++i) {
            onsets.push_back(f.below(n));
        }
        const float min_bpm = f.bpm();
        const float max_bpm = f.bpm();
        const float resolution = f.resolution();
        const std::size_t onset_hop = f.pick<std::size_t>({0, 1, 512});
        outcome(estimate_bpm_comb_filter(onsets, rate, min_bpm, max_bpm, resolution, n));
        outcome(estimate_bpm_autocorrelation(onsets, rate, onset_hop, min_bpm, max_bpm, n));
        outcome(estimate_bpm(onsets, rate, onset_hop, LegacyGuardrails{}, min_bpm, max_bpm, resolution, n));
        // Two empty onset lists and a NaN weight go in next to two equal lists.
        outcome(
            vote_onsets({onsets, onsets, {}, {}}, {0.25f, 0.25f, kNaNf, 0.0f}, f.pick<std::uint32_t>({0, 1, 50}), rate));
        // The curve has its own length and the same share of non-finite values as the audio.
        const std::vector<float> curve = f.samples(f.pick<std::size_t>({0, 1, 5, 500}));
        outcome(fft_tempogram(curve, rate, static_cast<std::uint32_t>(hop), min_bpm, max_bpm));
        outcome(autocorrelation_tempogram(curve, rate, static_cast<std::uint32_t>(hop), min_bpm, max_bpm, resolution));
        // The combined curve may be shorter than its inputs but never longer.
        EXPECT_LE(combined_novelty(curve, curve, curve, kNaNf, 1.0f, kInff, 16, 5).size(), curve.size());
        // The result is dropped: returning from NaN, zero and infinite candidates is the whole
        // check.
        merge_bpm_candidates({{kNaNf, 1.0f}, {120.0f, kNaNf}}, {{0.0f, 1.0f}, {kInff, 0.5f}}, 50.0f);
    }
}

}  // namespace
}  // namespace quorbel
