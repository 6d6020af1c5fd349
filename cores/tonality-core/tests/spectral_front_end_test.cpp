#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "chord/spectral/frame_geometry.hpp"
#include "chord/spectral/harmonic_persistence.hpp"
#include "chord/spectral/harmonic_spectra.hpp"
#include "chord/spectral/spectral_front_end.hpp"
#include "spectrum_core/frame_view.hpp"
#include "spectrum_core/stft_plan.hpp"
#include "tone_synth.hpp"

namespace tonality_core {
namespace {

std::vector<float> sine(float hz, double seconds, std::uint32_t rate, float amplitude = 0.3F) {
    std::vector<float> v(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return v;
}

std::vector<SpectralFrame> frames_of(std::span<const float> mono, std::optional<std::span<const float>> side,
                                     std::uint32_t rate, float duration) {
    const auto input = spectral_input_new(mono, side, rate, duration);
    EXPECT_TRUE(input.has_value());
    auto frames = detail::extract_spectral_frames(*input, {});
    EXPECT_TRUE(frames.has_value());
    return frames.value_or(std::vector<SpectralFrame>{});
}

TEST(SpectralFrontEnd, FrameTimesAtCdRate) {
    const auto signal = sine(261.63F, 10.0, 44100);
    const auto frames = frames_of(signal, std::nullopt, 44100, 10.0F);
    // 100 STFT frames; the centre of frame 99 (10.086 s) lies past the end.
    ASSERT_EQ(frames.size(), 99u);
    const float half = 16384.0F / 44100.0F * 0.5F;  // 0.18576 s
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        const float start = static_cast<float>(k * 4410) / 44100.0F;
        EXPECT_EQ(frames[k].time, start + half);
        EXPECT_EQ(frames[k].end, std::min(frames[k].time + 0.1F, 10.0F));
    }
    EXPECT_NEAR(frames.back().time, 9.98576F, 1e-5F);
    EXPECT_NEAR(frames[0].level, 0.3F / std::sqrt(2.0F), 1e-3F);
}

TEST(SpectralFrontEnd, LowRateUsesTheSmallFrame) {
    // 2000 Hz: hop 256, FFT 8192, one frame spans 4.096 s; frames are kept
    // while their centre (start + 2.048 s) lies before the end.
    const auto signal = sine(220.0F, 5.0, 2000);
    const auto frames = frames_of(signal, std::nullopt, 2000, 5.0F);
    const std::size_t expected = static_cast<std::size_t>(std::ceil((5.0 - 2.048) * 2000.0 / 256.0));
    ASSERT_EQ(frames.size(), expected);
    EXPECT_FLOAT_EQ(frames[1].time - frames[0].time, 256.0F / 2000.0F);
    EXPECT_FLOAT_EQ(frames[0].time, 2.048F);
}

TEST(SpectralFrontEnd, EmptyOrZeroLengthInputGivesNoFrames) {
    const auto signal = sine(220.0F, 1.0, 44100);
    EXPECT_TRUE(frames_of({}, std::nullopt, 44100, 1.0F).empty());
    EXPECT_TRUE(frames_of(signal, std::nullopt, 44100, 0.0F).empty());
    EXPECT_TRUE(frames_of(signal, std::nullopt, 44100, -1.0F).empty());
    // A duration shorter than half a frame keeps no frame either.
    EXPECT_TRUE(frames_of(signal, std::nullopt, 44100, 0.1F).empty());
}

TEST(SpectralFrontEnd, RecordingTuning) {
    struct Case {
        float hz;
        float cents;
    };
    // 1200 log2(446 / 440) = 23.45 cents sharp.
    const Case cases[] = {{440.0F, 0.0F}, {446.0F, 23.45F}, {440.0F * std::exp2(-30.0F / 1200.0F), -30.0F}};
    const auto g = detail::frame_geometry(44100);
    auto plan = spectrum_core::StftPlan::create(g.fft_size);
    ASSERT_TRUE(plan.has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        const auto signal = sine(c.hz, 4.0, 44100);
        const auto views = spectrum_core::view_frames(signal, {g.fft_size, g.hop, g.rate});
        const auto tuning = detail::recording_tuning(*plan, views, g.rate);
        ASSERT_TRUE(tuning.has_value());
        EXPECT_NEAR(*tuning, c.cents, 2.0F);
    }
    const std::vector<float> silence(44100, 0.0F);
    const auto views = spectrum_core::view_frames(silence, {g.fft_size, g.hop, g.rate});
    EXPECT_EQ(detail::recording_tuning(*plan, views, g.rate).value(), 0.0F);
}

TEST(HarmonicPersistence, KeepsSteadyLinesAndSuppressesClicks) {
    // Seven frames of 100 bins: a steady line at bin 40 over a faint floor;
    // the middle frame also carries a broadband click.
    std::vector<std::vector<float>> spectra(7, std::vector<float>(100, 0.01F));
    for (auto& s : spectra) {
        s[40] = 1.0F;
    }
    for (float& v : spectra[3]) {
        v += 0.5F;
    }
    const auto filtered = detail::harmonic_persistence(spectra, 10, 90);
    ASSERT_EQ(filtered.size(), 7u);
    for (std::size_t i = 0; i < filtered.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(filtered[i].size(), 100u);
        EXPECT_EQ(filtered[i][5], 0.0F);   // below lo
        EXPECT_EQ(filtered[i][95], 0.0F);  // above hi
    }
    // The line: H = its magnitude, P = the floor, so it passes almost whole.
    EXPECT_GT(filtered[0][40] / spectra[0][40], 0.99F);
    EXPECT_GT(filtered[3][40] / spectra[3][40], 0.4F);
    // The click: H is the floor (0.01), P is 0.51, so it is nearly gone.
    EXPECT_LT(filtered[3][20], 1e-3F * spectra[3][20]);
    // Worked by hand: 0.51 x 0.01^2 / (0.01^2 + 0.51^2).
    EXPECT_NEAR(filtered[3][20], 0.51F * 1e-4F / (1e-4F + 0.51F * 0.51F), 1e-9F);
}

// The front end computes spectra and masks frame by frame from views into
// the signal; they must equal the whole-list route (spectrogram, then the
// mask over every spectrum) bit for bit.
TEST(HarmonicPersistence, FrameByFrameEqualsTheWholeList) {
    std::vector<test::Note> notes;
    test::add_chord(notes, {48, 64, 67}, 0.0, 1.2, 0.4);
    test::add_chord(notes, {53, 65, 69}, 1.2, 1.0, 0.5);
    const auto signal = test::render_notes(notes, 2.2, 22050);
    const auto g = detail::frame_geometry(22050);
    auto plan = spectrum_core::StftPlan::create(g.fft_size);
    ASSERT_TRUE(plan.has_value());
    const auto spectra = plan->spectrogram(signal, {g.fft_size, g.hop, g.rate});
    ASSERT_TRUE(spectra.has_value());
    std::vector<std::vector<float>> magnitudes;
    for (const auto& s : *spectra) {
        magnitudes.push_back(s.magnitudes);
    }
    const auto filtered = detail::harmonic_persistence(magnitudes, g.band_lo, g.band_hi);

    detail::HarmonicSpectra stream(*plan, signal, g);
    ASSERT_EQ(stream.count(), magnitudes.size());
    for (std::size_t k = 0; k < stream.count(); k += (k == 3 ? 4 : 1)) {  // one jump ahead
        SCOPED_TRACE(k);
        ASSERT_TRUE(stream.seek(k).has_value());
        EXPECT_TRUE(std::ranges::equal(stream.spectrum(), magnitudes[k]));
        EXPECT_TRUE(std::ranges::equal(stream.filtered(), filtered[k]));
        EXPECT_EQ(stream.view(k).time_seconds, (*spectra)[k].time_seconds);
    }
}

TEST(SpectralFrontEnd, SideSignalBlend) {
    // Mono: a single C note; side: a loud C major triad, or the same triad
    // at 1 % of the level.
    std::vector<test::Note> single;
    single.push_back({60, 0.0, 3.0, 0.3F});
    std::vector<test::Note> triad;
    test::add_chord(triad, {60, 64, 67}, 0.0, 3.0, 3.0);
    const auto mono = test::render_notes(single, 3.0, 22050);
    const auto side = test::render_notes(triad, 3.0, 22050);
    std::vector<float> quiet_side = side;
    for (float& v : quiet_side) {
        v *= 0.01F;
    }
    const auto plain = frames_of(mono, std::nullopt, 22050, 3.0F);
    const auto blended = frames_of(mono, std::span<const float>(side), 22050, 3.0F);
    const auto quiet = frames_of(mono, std::span<const float>(quiet_side), 22050, 3.0F);
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(blended.size(), plain.size());
    ASSERT_EQ(quiet.size(), plain.size());
    const std::size_t mid = plain.size() / 2;
    EXPECT_TRUE(plain[mid].single_note);
    EXPECT_LT(plain[mid].chroma[4] + plain[mid].chroma[7], 0.2F);
    EXPECT_FALSE(blended[mid].single_note);
    EXPECT_GT(blended[mid].chroma[4], 0.15F);
    EXPECT_GT(blended[mid].chroma[7], 0.15F);
    EXPECT_EQ(blended[mid].bass, plain[mid].bass);  // the bass stays the mono one
    for (std::size_t k = 0; k < plain.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(quiet[k].chroma, plain[k].chroma);
        EXPECT_EQ(quiet[k].single_note, plain[k].single_note);
    }
}

}  // namespace
}  // namespace tonality_core
