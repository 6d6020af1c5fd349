/*
 * Drives the delay, chorus, flanger, phaser, detune and rotary kernels with impulses, sines and
 * seeded noise, and checks the samples that come out and the state the kernels report. A typical
 * case builds settings with everything but one effect switched off, constructs a kernel on a line
 * sized by its plan, and steps it frame by frame, since the kernels carry their state from call to
 * call. Expected frames follow from arithmetic at 48 samples per millisecond. Where two ways of
 * computing must agree, twin instances get identical input and are compared bit for bit, and one
 * case compares with stored hashes.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filter_core/state_flush.hpp"
#include "filter_core/svf_section.hpp"
#include "fx_core/delay/echo_kernel.hpp"
#include "fx_core/delay/stereo_delay_kernel.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/graph/modulation_processors.hpp"
#include "fx_core/spatial/flanger_kernel.hpp"
#include "fx_core/spatial/pattern_delay_kernel.hpp"
#include "fx_core/spatial/rotary_speaker_kernel.hpp"
#include "fx_core/spatial/stereo_chorus_kernel.hpp"
#include "fx_core/spatial/stereo_detune_kernel.hpp"
#include "fx_core/spatial/stereo_phaser_kernel.hpp"
#include "test_support/bit_patterns.hpp"
#include "test_support/non_finite.hpp"
#include "test_support/sample_hash.hpp"

namespace fx_core {
namespace {

// At this rate a millisecond is exactly 48 samples, so whole-millisecond delays land on whole
// frames: 350 ms is 16800. Changing it would break the frame numbers written out in the tests.
constexpr double kDelayRate = 48000.0;
using test_support::kNaN;

// Sum of squares of `x[from .. from + count)`.
double energy(const std::vector<float>& x, std::size_t from, std::size_t count) {
    // The end is clamped to the vector, so a window that runs past the end sums what is there and
    // one that starts beyond it gives 0.
    double sum = 0.0;
    for (std::size_t n = from; n < std::min(x.size(), from + count); ++n) {
        sum += static_cast<double>(x[n]) * x[n];
    }
    return sum;
}

// Amplitude of the `frequency_hz` component of `x` (one DFT bin).
double tone_amplitude(const std::vector<float>& x, double frequency_hz) {
    // The factor 2/N makes a real sine of amplitude A return A, provided the window holds whole
    // cycles. The callers pass 24000 samples, half a second, so an even number of hertz fits
    // without leaking into the result.
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        sum += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * frequency_hz * n / kDelayRate);
    }
    return 2.0 * std::abs(sum) / static_cast<double>(x.size());
}

// The phase comes from the absolute index n, so a caller that keeps counting gets a continuous
// tone across loops; restarting n would put a jump in the signal.
float delay_sine(double frequency_hz, std::size_t n, double amplitude = 0.5) {
    return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * n / kDelayRate));
}

// ---- echo ----

struct EchoRun {
    std::vector<float> left;
    std::vector<float> right;
};

// The impulse goes in at the first frame of the call, and the one-sample spans are overwritten
// with the output. The echo is not reset, so a later call with a zero impulse simply advances it
// by that many frames.
EchoRun run_echo(EchoKernel& echo, std::size_t frames, StereoFrame impulse) {
    EchoRun out;
    for (std::size_t n = 0; n < frames; ++n) {
        float l = n == 0 ? impulse.left : 0.0f;
        float r = n == 0 ? impulse.right : 0.0f;
        echo.process(std::span(&l, 1), std::span(&r, 1));
        out.left.push_back(l);
        out.right.push_back(r);
    }
    return out;
}

// Fully wet output holds the repeats without the input itself, so an impulse shows up first at the
// delay time. The remaining fields keep their defaults.
EchoSettings wet_echo(double delay_ms, double feedback) {
    EchoSettings s;
    s.delay_ms = delay_ms;
    s.feedback = feedback;
    s.dry_wet = 1.0;
    return s;
}

TEST(EchoKernel, NonFiniteSettingsTakeTheirDefaults) {
    EchoSettings s;
    s.delay_ms = kNaN;
    s.time_constant_ms = kNaN;
    s.feedback = kNaN;
    s.dry_wet = 1.0;
    EchoKernel echo(echo_line_length(48000.0f, 2000.0f), 48000.0f, s);
    // The NaN delay became 350 ms: 350 * 48 = 16800 samples.
    EXPECT_EQ(echo.delay_target_samples(), 350.0 * 48.0);
    // The 350 ms echo of an impulse, scaled by the default feedback 0.35 at
    // the second repeat (after the feedback low-pass).
    const EchoRun out = run_echo(echo, 2 * 16800 + 200, {1.0f, 1.0f});
    // The first repeat must be bit-exact, because it has not yet passed through the feedback path;
    // the filter and the gain act from the second repeat on.
    EXPECT_EQ(out.left[16800], 1.0f);
    // Covers frames 1 to 16799, so nothing may sound between the impulse and its first repeat.
    EXPECT_EQ(energy(out.left, 1, 16799), 0.0);
    const auto second = std::max_element(out.left.begin() + 16801, out.left.end());
    // The feedback low-pass spreads the second repeat over several frames, which may shift its
    // peak slightly and keeps it below the plain feedback gain checked next.
    EXPECT_NEAR(second - out.left.begin(), 2 * 16800, 2);
    EXPECT_LT(*second, 0.35f);
    // A delay beyond the line is held at its end.
    s.delay_ms = 1e9;
    echo.apply_settings(s);
    // An oversized delay is limited to two samples short of the line's length, not rejected and
    // not replaced by the default.
    EXPECT_EQ(echo.delay_target_samples(), static_cast<double>(echo.left_line().length()) - 2.0);
}

TEST(EchoKernel, PingPongAlternatesSides) {
    // The impulse enters on the left alone, so odd repeats belong on the left and even ones on the
    // right. With feedback 0.5 the unfiltered heights would be 1, 0.5 and 0.25.
    EchoSettings s = wet_echo(350.0, 0.5);
    s.ping_pong = true;
    s.feedback_lowpass_hz = 21600.0;
    EchoKernel echo(echo_line_length(48000.0f, 2000.0f), 48000.0f, s);
    const EchoRun out = run_echo(echo, 4 * 16800, {1.0f, 0.0f});
    for (std::size_t repeat = 1; repeat <= 3; ++repeat) {
        SCOPED_TRACE(repeat);
        const double left = energy(out.left, repeat * 16800, 400);
        // A window of 400 frames takes in the filter's tail after the repeat but ends far before
        // the next one, 16800 frames later.
        const double right = energy(out.right, repeat * 16800, 400);
        if (repeat % 2 == 1) {
            EXPECT_GT(left, 1000.0 * right);
        } else {
            EXPECT_GT(right, 1000.0 * left);
        }
        // The floor keeps the ratio checks from passing on tiny leftovers: a third repeat near
        // 0.25 has an energy of about 0.06, well above 1e-4.
        EXPECT_GT(left + right, 1e-4);
    }
}

TEST(EchoKernel, OffsetDelaysOneSide) {
    struct Row {
        double offset_ms;
        std::size_t left_at, right_at;
    };
    // A positive offset delays the right side and a negative one the left: 10 ms adds 480 to the
    // 4800 samples of the 100 ms delay. The 300 ms row expects 9600, so the added delay is held at
    // 4800 samples, 100 ms; unheld, it would land at 19200, past the run.
    for (const Row& row : {Row{10.0, 4800, 5280}, Row{-10.0, 5280, 4800}, Row{300.0, 4800, 9600}}) {
        SCOPED_TRACE(row.offset_ms);
        EchoKernel echo(echo_line_length(48000.0f, 2000.0f), 48000.0f, wet_echo(100.0, 0.0));
        echo.set_offset_ms(row.offset_ms);
        // The offset set just before must survive this call, or both sides would come out at the
        // wrong frame.
        echo.set_offset_ms(kNaN);  // ignored
        const EchoRun out = run_echo(echo, 10000, {1.0f, 1.0f});
        EXPECT_EQ(out.left[row.left_at], 1.0f);
        EXPECT_EQ(out.right[row.right_at], 1.0f);
        // A total of exactly 1 with a unit sample at the expected frame means the rest is zero: no
        // second repeat at feedback 0 and no spreading by interpolation.
        EXPECT_EQ(energy(out.left, 0, 10000), 1.0);
        EXPECT_EQ(energy(out.right, 0, 10000), 1.0);
    }
}

// The glide moves the read position by at most half a sample per frame; a
// time constant of 0 jumps at once.
TEST(EchoKernel, DelayChangesGlideByAtMostHalfASamplePerFrame) {
    EchoSettings s = wet_echo(100.0, 0.35);
    EchoKernel echo(echo_line_length(48000.0f, 2000.0f), 48000.0f, s);
    run_echo(echo, 100, {0.5f, 0.5f});
    s.delay_ms = 500.0;
    echo.apply_settings(s);
    double previous = echo.delay_samples();
    double largest = 0.0;
    for (int n = 0; n < 48000; ++n) {
        run_echo(echo, 1, {0.0f, 0.0f});
        const double step = echo.delay_samples() - previous;
        // The delay is on its way from 4800 to 24000 samples, so a negative step would mean the
        // glide overshot or turned back.
        EXPECT_GE(step, 0.0);
        largest = std::max(largest, step);
        previous = echo.delay_samples();
    }
    // At a steady half sample the 19200-sample gap would close in 38400 frames. Still being short
    // of the target after 48000 shows that the steps shrink as the glide comes near it.
    EXPECT_EQ(largest, 0.5);
    EXPECT_LT(echo.delay_samples(), 500.0 * 48.0);

    s.time_constant_ms = 0.0;
    s.delay_ms = 100.0;
    echo.apply_settings(s);
    // The jump is checked after a frame has run, since processing is what moves the current delay
    // to its target.
    run_echo(echo, 1, {0.0f, 0.0f});
    EXPECT_EQ(echo.delay_samples(), 100.0 * 48.0);
}

// ---- stereo delay ----

StereoDelaySettings plain_stereo_delay() {
    // With feedback and modulation off and the output fully wet, an impulse gives a single echo at
    // a fixed frame, which the tests can compare exactly.
    StereoDelaySettings s;
    s.feedback = 0.0;
    s.modulation_depth_ms = 0.0;
    s.dry_wet = 1.0;
    return s;
}

TEST(StereoDelayKernel, BeatTimesFollowTheTempo) {
    struct Row {
        double beats, tempo;
        std::size_t delay_frames;
    };
    // One beat at 120 BPM is 0.5 s, 24000 frames. One beat at 20 BPM would be 3 s and is held to
    // 96000 frames (2 s); -60 BPM would give a negative time and is held to 48 frames (1 ms). Zero
    // beats fall back to the 340 ms time, and a NaN tempo counts as 120 BPM.
    const Row rows[] = {{1.0, 120.0, 24000}, {1.0, 20.0, 96000}, {0.0, 120.0, 340 * 48},
                        {0.5, kNaN, 12000},  {2.0, 0.0, 96000},  {1.0, -60.0, 48}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.beats << " beats at " << row.tempo << " BPM");
        StereoDelaySettings s = plain_stereo_delay();
        s.left_beats = row.beats;
        StereoDelayKernel k(StereoDelayKernel::line_plan(kDelayRate)->length, kDelayRate, s);
        std::size_t first = 0;
        // Here 0 stands for "not found yet". The loop runs one frame past the expected one, so an
        // echo that comes later or not at all leaves a wrong number and fails the comparison
        // below.
        for (std::size_t n = 0; n <= row.delay_frames + 1 && first == 0; ++n) {
            const StereoFrame y = k.process_frame(n == 0 ? 1.0f : 0.0f, 0.0f, row.tempo);
            if (y.left != 0.0f) {
                first = n;
                EXPECT_EQ(y.left, 1.0f);
            }
        }
        EXPECT_EQ(first, row.delay_frames);
    }
}

TEST(StereoDelayKernel, DuckingScalesTheWetSignalByTheDepth) {
    StereoDelaySettings s = plain_stereo_delay();
    // The input is a constant 1, so after the 480-frame delay the wet signal is 1 as well and the
    // output is the ducking gain itself. The run of 100 ms gives the envelope time to settle at 1.
    s.ducking_depth_db = 12.0;
    s.left_delay_ms = 10.0;
    StereoDelayKernel k(StereoDelayKernel::line_plan(kDelayRate)->length, kDelayRate, s);
    StereoFrame y{};
    for (int n = 0; n < 4800; ++n) {
        y = k.process_frame(1.0f, 1.0f, 120.0);
    }
    EXPECT_NEAR(k.ducking_envelope(), 1.0f, 1e-5f);
    // A depth of 12 dB divides by 10^(12/20) = 3.981, which gives about 0.251.
    EXPECT_NEAR(y.left, 1.0 / std::pow(10.0, 12.0 / 20.0), 1e-6);  // about 1/3.98
    EXPECT_NEAR(y.left, 1.0 / 3.98, 1e-3);
}

TEST(StereoDelayKernel, FeedbackCrossfeedAndWidth) {
    StereoDelaySettings s = plain_stereo_delay();
    s.left_delay_ms = 10.0;
    s.right_delay_ms = 10.0;
    s.feedback = 0.5;
    s.feedback_crossfeed = 1.0;  // every repeat changes sides
    s.feedback_low_cut_hz = 0.0;
    s.feedback_high_cut_hz = 21600.0;
    // The delay is 10 ms on both sides, so repeats fall at frames 480, 960 and 1440. The impulse
    // enters on the left and the full crossfeed sends it to left, right, left.
    StereoDelayKernel k(StereoDelayKernel::line_plan(kDelayRate)->length, kDelayRate, s);
    std::vector<float> left;
    std::vector<float> right;
    for (int n = 0; n < 3 * 480 + 100; ++n) {
        const StereoFrame y = k.process_frame(n == 0 ? 1.0f : 0.0f, 0.0f, 120.0);
        left.push_back(y.left);
        right.push_back(y.right);
    }
    EXPECT_GT(energy(left, 480, 100), 0.5);
    // The first echo has not been through the feedback path yet, so the other side must be exactly
    // silent. Later repeats are compared by ratio instead.
    EXPECT_EQ(energy(right, 480, 100), 0.0);
    EXPECT_GT(energy(right, 960, 100), 1000.0 * energy(left, 960, 100));
    EXPECT_GT(energy(left, 1440, 100), 1000.0 * energy(right, 1440, 100));
    // Width 0 makes the echoes mono.
    s.wet_width = 0.0;
    k.apply_settings(s);
    for (int n = 0; n < 2000; ++n) {
        // The two inputs differ, so equal outputs come from the width and not from the signal. The
        // check begins at the first frame after the change, while the old echoes are still in the
        // line, so the width must act at once.
        const StereoFrame y = k.process_frame(n % 3 == 0 ? 0.5f : 0.0f, -0.25f, 120.0);
        ASSERT_EQ(y.left, y.right);
    }
}

// ---- pattern delay ----

TEST(PatternDelayKernel, BaseTimeFromTheDivisionAndTempo) {
    struct Row {
        double division, tempo, base_ms;
    };
    // Division 1 is one beat: 500 ms at 120 BPM, and at 30 BPM the 2000 ms are held to 1500.
    // Division 6 is a third of a beat, 222.2 ms at 90 BPM. Division 0 ignores the tempo and uses
    // the 360 ms time. The rows with zero, negative, NaN or infinite tempos expect fractions of
    // the 500 ms beat, so these count as 120 BPM.
    const Row rows[] = {{6.0, 90.0, 1000.0 / 4.5},
                        {1.0, 120.0, 500.0},
                        {1.0, 30.0, 1500.0},
                        {1.0, kNaN, 500.0},
                        {4.0, 0.0, 250.0},
                        {7.0, -10.0, 125.0},
                        {0.0, 90.0, 360.0},
                        {2.0, std::numeric_limits<double>::infinity(), 375.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "division " << row.division << " at " << row.tempo);
        PatternDelaySettings s;
        s.timing_division = row.division;
        EXPECT_DOUBLE_EQ(PatternDelayKernel::base_time_ms(s, row.tempo), row.base_ms);
    }
    PatternDelaySettings s;
    // With the division left at its default the base time is used directly: NaN takes the default
    // 360 ms, and a time below the range is raised to 20 ms.
    s.base_time_ms = kNaN;
    EXPECT_EQ(PatternDelayKernel::base_time_ms(s, 120.0), 360.0);
    s.base_time_ms = 5.0;
    EXPECT_EQ(PatternDelayKernel::base_time_ms(s, 120.0), 20.0);
}

// Through the kernel: tap A alone (factor 1), "1/8T", an impulse. At 90 BPM
// the base is 10666.67 samples: the cubic read first reaches the impulse at
// delay 10665 and peaks at 10666 or 10667. A NaN tempo counts as 120 BPM
// (8000 samples).
TEST(PatternDelayKernel, ANoteDivisionPlacesTheTapAtTheTempo) {
    struct Row {
        const char* name;
        double tempo;
        std::size_t first_frame, peak_low, peak_high;
    };
    // A third of a beat at 90 BPM is 48000 * 60 / 90 / 3 = 10666.67 samples, at 120 BPM exactly
    // 8000. The peak range holds two frames in the first row because the read falls between two
    // samples.
    const Row rows[] = {{"90 BPM", 90.0, 10665, 10666, 10667},
                        {"120 BPM", 120.0, 7999, 8000, 8000},
                        {"NaN", kNaN, 7999, 8000, 8000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PatternDelaySettings s;
        s.dry_wet = 1.0;
        s.timing_division = 6.0;
        // Feedback, filters, ducking and trim are turned off so that the output is the bare tap; a
        // filter would move or lower the peak.
        s.feedback = 0.0;
        s.feedback_low_cut_hz = 0.0;
        s.feedback_high_cut_hz = 0.0;
        s.wet_low_cut_hz = 0.0;
        s.wet_high_cut_hz = 0.0;
        s.ducking_depth_db = 0.0;
        s.wet_trim_db = 0.0;
        // The default taps are muted first, then the first one alone is set up again; otherwise
        // their echoes would break the silence check.
        for (PatternTapSettings& tap : s.taps) {
            tap.level = 0.0;
        }
        s.taps[0] = {1.0, 1.0, 0.0};
        PatternDelayKernel k(PatternDelayKernel::line_plan(kDelayRate)->length, kDelayRate, s);
        std::size_t peak_at = 0;
        float peak = 0.0f;
        for (std::size_t n = 0; n < 11000; ++n) {
            const StereoFrame y = k.process_frame(n == 0 ? 1.0f : 0.0f, n == 0 ? 1.0f : 0.0f, row.tempo);
            // This limits how early sound may begin: up to this frame both channels must be
            // exactly zero. It does not demand that sound starts here, which the peak check
            // covers.
            if (n < row.first_frame) {
                ASSERT_EQ(y, (StereoFrame{})) << n;
            }
            if (std::fabs(y.left) > peak) {
                peak = std::fabs(y.left);
                peak_at = n;
            }
        }
        EXPECT_GE(peak_at, row.peak_low);
        EXPECT_LE(peak_at, row.peak_high);
        // Even read between two samples, the impulse must keep more than half its height on the
        // nearer one.
        EXPECT_GT(peak, 0.5f);
    }
}

// One tap at 100 ms, everything else off: the pan keeps 1 - |pan| of the
// pair and moves the same share of its sum, times sqrt(1/2), to its side.
TEST(PatternDelayKernel, PanMovesTheSumToOneSide) {
    struct Row {
        double pan;
        StereoFrame out;
    };
    // The impulse is 1 on the left and 0.5 on the right, a sum of 1.5. At full pan that sum moves
    // to one side as 1.5 * 0.7071 = 1.0607 and the other side is empty; at centre the pair passes
    // unchanged.
    const float moved = 0.70710677f * 1.5f;
    const Row rows[] = {{-1.0, {moved, 0.0f}}, {0.0, {1.0f, 0.5f}}, {1.0, {0.0f, moved}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pan);
        PatternDelaySettings s;
        s.dry_wet = 1.0;
        s.base_time_ms = 100.0;
        s.feedback = 0.0;
        s.wet_low_cut_hz = 0.0;
        s.wet_high_cut_hz = 0.0;
        s.ducking_depth_db = 0.0;
        s.wet_trim_db = 0.0;
        for (PatternTapSettings& tap : s.taps) {
            tap.level = 0.0;
        }
        s.taps[0] = {1.0, 1.0, row.pan};
        PatternDelayKernel k(PatternDelayKernel::line_plan(kDelayRate)->length, kDelayRate, s);
        // Frames 0 to 4799 must be silent; the call after the loop is frame 4800, exactly 100 ms,
        // and carries the echo.
        for (std::size_t n = 0; n < 4800; ++n) {
            const StereoFrame y = k.process_frame(n == 0 ? 1.0f : 0.0f, n == 0 ? 0.5f : 0.0f, 120.0);
            ASSERT_EQ(y, (StereoFrame{})) << n;
        }
        EXPECT_EQ(k.process_frame(0.0f, 0.0f, 120.0), row.out);
    }
}

TEST(PatternDelayKernel, SoftLimitBoundsTheFeedback) {
    // These points fit a curve that passes values up to 1 unchanged and continues as 2 - 1/|x|,
    // with the sign kept: 3 becomes 2 - 1/3 = 5/3. Both parts give 1 at 1, so there is no step.
    EXPECT_EQ(soft_limit(3.0f), 2.0f - 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(soft_limit(3.0f), 5.0f / 3.0f);
    EXPECT_EQ(soft_limit(-3.0f), -soft_limit(3.0f));
    EXPECT_EQ(soft_limit(0.75f), 0.75f);
    EXPECT_EQ(soft_limit(1.0f), 1.0f);
    // For so large an input 1/x vanishes in float rounding and the result may be 2 itself, so the
    // bound must include 2.
    EXPECT_LE(soft_limit(1e30f), 2.0f);
    // Feedback 0.94 with every tap loud and full-scale input stays bounded.
    PatternDelaySettings s;
    s.feedback = 0.94;
    s.dry_wet = 1.0;
    s.timing_division = 7.0;
    for (PatternTapSettings& tap : s.taps) {
        tap.level = 1.0;
    }
    PatternDelayKernel k(PatternDelayKernel::line_plan(kDelayRate)->length, kDelayRate, s);
    float peak = 0.0f;
    for (int n = 0; n < 5 * 48000; ++n) {
        // A full-scale square wave with a period of 50 frames (960 Hz) runs for one second,
        // followed by four seconds of silence in which the feedback must not build up.
        const float x = n < 48000 ? (n % 50 < 25 ? 1.0f : -1.0f) : 0.0f;
        const StereoFrame y = k.process_frame(x, x, 120.0);
        peak = std::max({peak, std::fabs(y.left), std::fabs(y.right)});
    }
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_LT(peak, 40.0f);
}

// ---- choruses ----

TEST(ChorusKernel, SettingsAreSanitised) {
    // Two rules show here: NaN takes the field's default (rate 0.8, base delay 14), while a number
    // out of range goes to the nearest limit (voices 0 to 1, depth 7 to 1, spread -1 to 0,
    // excursion 40 to 12).
    ChorusKernel k(chorus_line_length(48000.0f), 48000.0f,
                   {0, std::numeric_limits<float>::quiet_NaN(), 7.0f, -1.0f, 0.5f,
                    std::numeric_limits<float>::quiet_NaN(), 40.0f});
    EXPECT_EQ(k.settings().voices, 1u);
    EXPECT_EQ(k.settings().rate_hz, 0.8f);
    EXPECT_EQ(k.settings().depth, 1.0f);
    EXPECT_EQ(k.settings().phase_spread, 0.0f);
    EXPECT_EQ(k.settings().base_delay_ms, 14.0f);
    EXPECT_EQ(k.settings().excursion_ms, 12.0f);
    // The opposite limits: nine voices become four, 40 Hz becomes 16, and a base delay of 0.2 ms
    // is raised to 1.
    k.apply_settings({9, 40.0f, 0.5f, 0.5f, 0.5f, 0.2f, 3.0f});
    EXPECT_EQ(k.settings().voices, 4u);
    EXPECT_EQ(k.settings().rate_hz, 16.0f);
    EXPECT_EQ(k.settings().base_delay_ms, 1.0f);
}

TEST(ChorusKernel, NoVoicesActAsOneAndDepthZeroHoldsTheBaseDelay) {
    const ChorusSettings one{1, 0.8f, 0.0f, 0.7f, 1.0f, 10.0f, 6.0f};
    ChorusSettings none = one;
    none.voices = 0;
    ChorusKernel a(chorus_line_length(48000.0f), 48000.0f, one);
    ChorusKernel b(chorus_line_length(48000.0f), 48000.0f, none);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int n = 0; n < 2000; ++n) {
        // The impulse and the silence up to frame 1000 show where the voice sits; the noise after
        // it compares the two kernels on a dense signal. The kernels work in place, so each gets
        // its own copy of the sample.
        float x = n == 0 ? 1.0f : (n > 1000 ? noise(random) : 0.0f);
        float y = x;
        a.process_channel(std::span(&x, 1));
        b.process_channel(std::span(&y, 1));
        ASSERT_SAME_BITS(x, y) << n;
        if (n <= 1000) {
            // Depth 0: the one voice sits at 10 ms (480 samples).
            ASSERT_EQ(x, n == 480 ? 1.0f : 0.0f) << n;
        }
    }
}

TEST(ChorusProcessor, UpdatesOnlyOnBitChangesAndCountsVoicesBySaturation) {
    std::vector<double> values = {0.4, 0.8, 0.5, 0.7, 0.35, 14.0, 6.0};
    ChorusProcessor p = build_chorus_processor(chorus_line_length(48000.0f), 48000.0f, values);
    EXPECT_EQ(p.left.settings().voices, 1u);  // 0.4 builds with 0 voices: one voice
    // The processor keeps the value as it was given, not the limited one the kernel runs with,
    // because later updates are compared with it.
    EXPECT_EQ(p.settings[0], 0.4f);
    values[0] = -3.0;
    values[5] = 20.0;
    p.update(values);
    EXPECT_EQ(p.right.settings().voices, 1u);
    EXPECT_EQ(p.right.settings().base_delay_ms, 20.0f);
    // This lies far beyond the integer range, where a plain C++ conversion would be undefined, so
    // the count has to saturate before the kernel limits it to four.
    values[0] = 1e30;
    p.update(values);
    EXPECT_EQ(p.left.settings().voices, 4u);
    EXPECT_EQ(p.settings[0], 1e30f);
}

// The processors share one LFO computation between their channels while
// the channels agree; the result is exactly that of running each alone, also
// once a channel is set apart.
TEST(ModulationProcessors, FramesMatchTheChannelsRunAlone) {
    const std::vector<double> chorus_values = {4.0, 1.3, 0.7, 0.6, 0.5, 9.0, 5.0};
    const std::vector<double> phaser_values = {1.1, 0.9, 0.4, 0.7};
    ChorusProcessor chorus_pair = build_chorus_processor(chorus_line_length(48000.0f), 48000.0f, chorus_values);
    ChorusProcessor chorus_alone = build_chorus_processor(chorus_line_length(48000.0f), 48000.0f, chorus_values);
    PhaserProcessor phaser_pair = build_phaser_processor(8, 48000.0f, phaser_values);
    PhaserProcessor phaser_alone = build_phaser_processor(8, 48000.0f, phaser_values);
    std::mt19937 random(4);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int n = 0; n < 12000; ++n) {
        // From here the right channels run with other settings than the left, so one LFO result no
        // longer fits both. The change goes to the pair and to the twin at the same frame, or
        // their histories would differ for no good reason.
        if (n == 6000) {
            const ChorusSettings apart{2, 3.0f, 0.2f, 0.1f, 0.9f, 20.0f, 2.0f};
            chorus_pair.right.apply_settings(apart);
            chorus_alone.right.apply_settings(apart);
            phaser_pair.right.depth = phaser_alone.right.depth = 0.3f;
            phaser_pair.right.rate_hz = phaser_alone.right.rate_hz = 4.0f;
        }
        StereoFrame x{noise(random), noise(random)};
        const StereoFrame c = chorus_pair.process_frame(x);
        const StereoFrame p = phaser_pair.process_frame(x);
        // The chorus channels overwrite their sample, so the twin works on a copy and the phaser
        // below still reads the untouched input.
        StereoFrame c_alone = x;
        chorus_alone.left.process_channel(std::span(&c_alone.left, 1));
        chorus_alone.right.process_channel(std::span(&c_alone.right, 1));
        ASSERT_SAME_BITS(c_alone.left, c.left) << n;
        ASSERT_SAME_BITS(c_alone.right, c.right) << n;
        ASSERT_SAME_BITS(phaser_alone.left.process_sample(x.left), p.left) << n;
        ASSERT_SAME_BITS(phaser_alone.right.process_sample(x.right), p.right) << n;
    }
}

// The chorus pair's output bits for fixed inputs and settings, as the
// frame rule gave them when the kernel was first written frame by frame:
// its blocks (and any faster form) must keep them. Each case runs noise
// with a few non-finite and signed-zero samples in blocks of changing
// sizes, mostly through process_block and every fifth frame by frame; half way the settings move (depth and dry/wet glide) and
// in the last case the right channel is set apart.
TEST(ChorusProcessor, OutputBitsStayAsTheFrameRuleGaveThem) {
    struct Case {
        float rate;
        std::array<double, 7> values;
        std::array<double, 7> later;
        bool apart;
        std::uint64_t hash;
    };
    // A hash covers the exact bits of a run, so a change in rounding, or in the order of
    // floating-point operations, can fail it even when the sound is the same.
    const Case cases[] = {
        {44100.0f, {3, 0.36, 0.33, 0.78, 0.26, 11, 3.3}, {3, 0.36, 0.8, 0.78, 0.5, 11, 3.3}, false, 3675960385550648759ull},
        {48000.0f, {4, 1.3, 0.7, 0.6, 0.5, 9, 5}, {2, 6.0, 0.1, 0.3, 0.0, 4, 1}, false, 8002459967041251923ull},
        {44100.0f, {4, 16, 1, 1, 1, 30, 12}, {1, 0.01, 0, 0, 0.7, 1, 0}, true, 4982098468062315589ull},
        {8000.0f, {3, 2, 0.5, 0.5, 0.4, 2, 6}, {4, 2, 0.9, 0.5, 0.4, 1, 12}, false, 9874602727276936894ull},
    };
    // There are seven sizes and every fifth block takes the frame path. As 7 and 5 share no
    // factor, a cycle of 35 blocks (4360 frames) sends each size through both paths.
    constexpr std::size_t kSizes[] = {1, 64, 37, 700, 5, 63, 2};
    for (const Case& c : cases) {
        ChorusProcessor chorus = build_chorus_processor(chorus_line_length(c.rate), c.rate, c.values);
        std::mt19937 random(9);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        std::vector<StereoFrame> x(12000);
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = {noise(random), noise(random)};
            // Frames 5, 1002, 1999 and so on carry a NaN on the left and an infinity on the right,
            // so the handling of such samples is part of the hash.
            if (i % 997 == 5) {
                x[i].left = std::numeric_limits<float>::quiet_NaN();
                x[i].right = -std::numeric_limits<float>::infinity();
            }
            // The last 2999 frames are silence with alternating zero signs on the left. They
            // replace the non-finite samples there and let the line run empty.
            if (i > 9000) {
                x[i] = {i % 2 == 0 ? -0.0f : 0.0f, 0.0f};
            }
        }
        // Both paths below add left then right for each frame, so the order of hashing does not
        // depend on how the run is cut into blocks.
        test_support::SampleHash hash;
        const auto add = [&hash](float v) { hash.add(v); };
        for (std::size_t at = 0, k = 0; at < x.size(); ++k) {
            // The window is as wide as the largest block, so at least one block starts in it.
            // Later blocks that also start there pass the same values again, which update ignores.
            if (at >= 6000 && at < 6000 + 700) {
                chorus.update(c.later);
                if (c.apart) {
                    // This must follow the update: the update sets both channels and would
                    // otherwise replace these settings.
                    chorus.right.apply_settings({2, 3.0f, 0.2f, 0.1f, 0.9f, 20.0f, 2.0f});
                }
            }
            const std::size_t n = std::min(kSizes[k % std::size(kSizes)], x.size() - at);
            if (k % 5 == 4) {
                for (std::size_t i = at; i < at + n; ++i) {
                    const StereoFrame y = chorus.process_frame(x[i]);
                    add(y.left);
                    add(y.right);
                }
            } else {
                std::vector<float> left(n), right(n);
                for (std::size_t i = 0; i < n; ++i) {
                    left[i] = x[at + i].left;
                    right[i] = x[at + i].right;
                }
                // Input and output are the same buffers, so the in-place use is tested as well.
                chorus.process_block(left.data(), right.data(), left.data(), right.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    add(left[i]);
                    add(right[i]);
                }
            }
            at += n;
        }
        // The lines' counts of nonzero samples enter the hash too, so a form that gives the same
        // output but keeps its count differently is noticed.
        add(static_cast<float>(chorus.left.line().nonzero_count()));
        add(static_cast<float>(chorus.right.line().nonzero_count()));
        EXPECT_EQ(hash.value, c.hash) << c.rate << " Hz";
    }
}

// A block writes its samples into the line before its voices read only
// while no write can reach a slot that an earlier frame reads; a voice held
// at the line's end (delay L - 4, read up to L - 1 behind the write) allows
// it for blocks of at most two frames. Settings whose longest voice passes
// the line's 60 ms (and a shorter one) run in blocks of 1 to 130 frames
// against a twin taken frame by frame: every sample and the lines' final
// state agree bit for bit.
TEST(ChorusProcessor, BlocksGiveTheFramesBitForBitUpToTheLinesEnd) {
    struct Case {
        float rate;
        std::array<double, 7> values;
        bool apart;
    };
    const Case cases[] = {
        {8000.0f, {4, 0.5, 1, 1, 0.5, 30, 12}, false},
        {44100.0f, {4, 0.5, 1, 1, 0.5, 30, 12}, false},
        {96000.0f, {4, 16, 1, 0.3, 1, 30, 12}, false},
        {48000.0f, {2, 3, 0.6, 0.7, 0.4, 5, 3}, false},
        {44100.0f, {4, 2, 1, 0.5, 0.8, 30, 12}, true},
    };
    // The small sizes lie on both sides of the two-frame limit, and 63, 64 and 65 lie around a
    // round block size. The sizes repeat until all 30000 samples are used, so they meet many
    // positions of the sweep.
    constexpr std::size_t kSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65, 130, 3, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ChorusProcessor frames = build_chorus_processor(chorus_line_length(c.rate), c.rate, c.values);
        ChorusProcessor blocks = build_chorus_processor(chorus_line_length(c.rate), c.rate, c.values);
        if (c.apart) {
            const ChorusSettings apart{3, 5.0f, 1.0f, 0.2f, 0.6f, 29.0f, 12.0f};
            frames.right.apply_settings(apart);
            blocks.right.apply_settings(apart);
        }
        std::mt19937 random(21);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        std::vector<float> left(30000), right(30000);
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = noise(random);
            right[i] = noise(random);
        }
        for (std::size_t at = 0, k = 0; at < left.size(); ++k) {
            const std::size_t n = std::min(kSizes[k % std::size(kSizes)], left.size() - at);
            // The block is processed in place in copies, because the frame-by-frame twin still
            // needs the original samples below.
            std::vector<float> block_left(left.begin() + at, left.begin() + at + n);
            std::vector<float> block_right(right.begin() + at, right.begin() + at + n);
            blocks.process_block(block_left.data(), block_right.data(), block_left.data(), block_right.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const StereoFrame y = frames.process_frame({left[at + i], right[at + i]});
                ASSERT_SAME_BITS(y.left, block_left[i]) << at + i;
                ASSERT_SAME_BITS(y.right, block_right[i]) << at + i;
            }
            at += n;
        }
        // Equal output alone would not show a wrong sample that no voice has read yet, so the
        // write position, the count and the whole line are compared as well.
        for (const auto& [a, b] : {std::pair{&frames.left, &blocks.left}, std::pair{&frames.right, &blocks.right}}) {
            EXPECT_EQ(a->line().write_index(), b->line().write_index());
            EXPECT_EQ(a->line().nonzero_count(), b->line().nonzero_count());
            const std::span<const float> x = a->line().line().samples();
            const std::span<const float> y = b->line().line().samples();
            ASSERT_EQ(x.size(), y.size());
            for (std::size_t i = 0; i < x.size(); ++i) {
                ASSERT_SAME_BITS(x[i], y[i]) << i;
            }
        }
    }
}

TEST(StereoChorusKernel, CycleInBeatsFollowsTheTempo) {
    struct Row {
        double beats, tempo, rate_hz;
    };
    // Four beats at 120 BPM last 2 s, 0.5 Hz. A hundredth of a beat at 200 BPM would be 333 Hz and
    // is held to 12; 16 beats at 10 BPM would be 0.0104 Hz and are raised to 0.02. Zero beats use
    // the free rate of 0.65 Hz.
    const Row rows[] = {{4.0, 120.0, 0.5}, {0.01, 200.0, 12.0}, {16.0, 10.0, 0.02}, {0.0, 200.0, 0.65}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.beats << " beats at " << row.tempo);
        StereoChorusSettings s;
        s.beats = row.beats;
        StereoChorusKernel k(StereoChorusKernel::line_plan(kDelayRate)->length, kDelayRate, s);
        k.set_tempo(row.tempo);
        EXPECT_DOUBLE_EQ(k.rate_hz(), row.rate_hz);
    }
    StereoChorusSettings s;
    s.beats = 4.0;
    StereoChorusKernel k(StereoChorusKernel::line_plan(kDelayRate)->length, kDelayRate, s);
    for (const double tempo : {0.0, -100.0, kNaN, std::numeric_limits<double>::infinity()}) {
        k.set_tempo(tempo);
        EXPECT_EQ(k.tempo_bpm(), 120.0);
    }
    // A frame is run first so that the tempo changes on a kernel in use. The rate must follow at
    // once: 60 BPM over four beats is 0.25 Hz.
    k.process_frame(0.0f, 0.0f);
    k.set_tempo(60.0);
    EXPECT_EQ(k.tempo_bpm(), 60.0);
    EXPECT_DOUBLE_EQ(k.rate_hz(), 0.25);
    // An unusable sample rate still gives a plan, and a huge one does not give a line in
    // proportion to it.
    EXPECT_EQ(StereoChorusKernel::line_plan(kNaN)->length, 3747u);
    EXPECT_EQ(StereoChorusKernel::line_plan(1e9)->length, 29955u);
}

TEST(StereoChorusKernel, VoicesSwitchedOffFadeToExactlyZero) {
    StereoChorusKernel k(StereoChorusKernel::line_plan(kDelayRate)->length, kDelayRate, StereoChorusSettings{});
    // The default settings use three of the four voices, and these start at full gain without a
    // fade-in.
    EXPECT_EQ(k.voice_gains(), (std::array<double, 4>{1.0, 1.0, 1.0, 0.0}));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int n = 0; n < 100; ++n) {
        k.process_frame(noise(random), noise(random));
    }
    StereoChorusSettings one;
    one.voices = 1;
    k.apply_settings(one);
    int frames = 0;
    // The frame limit keeps a fade that never reaches zero from hanging the test; the gain check
    // after the loop then fails instead.
    while (k.voice_gains()[1] != 0.0 && frames < 48000) {
        const StereoFrame y = k.process_frame(noise(random), noise(random));
        ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right));
        ++frames;
    }
    // The zeros must be exact, which a purely exponential fade would miss for a long time, and the
    // third voice must have finished by the time the second has.
    EXPECT_EQ(k.voice_gains(), (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
    EXPECT_GT(frames, 100);  // a fade, not a jump
    // Parameters that are all zero still leave one voice.
    EXPECT_EQ(StereoChorusSettings::from_parameters(std::vector<double>(15, 0.0)).sanitized().voices, 1);
}

// ---- flanger ----

FlangerSettings wet_flanger() {
    FlangerSettings s;
    s.dry_wet = 1.0;
    return s;
}

TEST(FlangerKernel, RightPhaseAndInversion) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    // With no phase between the sides and the same input on both, the two channels compute the
    // same thing and must agree in their bits. The default settings have a phase, so this one is
    // cleared explicitly.
    FlangerSettings same = wet_flanger();
    same.right_phase_degrees = 0.0;
    FlangerSettings inverted = wet_flanger();
    inverted.invert_wet = 1.0;
    FlangerSettings opposite = wet_flanger();
    opposite.right_phase_degrees = 180.0;
    const std::uint64_t length = FlangerKernel::line_plan(kDelayRate)->length;
    FlangerKernel plain(length, kDelayRate, wet_flanger());
    FlangerKernel one_sweep(length, kDelayRate, same);
    FlangerKernel negated(length, kDelayRate, inverted);
    FlangerKernel mirrored(length, kDelayRate, opposite);
    double difference = 0.0;
    for (int n = 0; n < 20000; ++n) {
        const float x = noise(random);
        const StereoFrame a = one_sweep.process_frame(x, x);
        ASSERT_SAME_BITS(a.left, a.right) << n;
        const StereoFrame p = plain.process_frame(x, x);
        const StereoFrame q = negated.process_frame(x, x);
        // At full wet, inverting flips the sign of the whole output, which is exact in floating
        // point. The comparison is by value, so a zero of either sign counts as equal.
        ASSERT_EQ(-p.left, q.left) << n;
        ASSERT_EQ(-p.right, q.right) << n;
        const StereoFrame m = mirrored.process_frame(x, x);
        difference += std::fabs(m.left - m.right);
    }
    // Over 20000 frames this asks for a mean difference above 0.005 between the sides, enough to
    // show that the sweeps run apart.
    EXPECT_GT(difference, 100.0);
}

TEST(FlangerKernel, StaysStableAtFullFeedbackAndDerivesItsCoefficients) {
    for (const double feedback : {-0.95, 0.95}) {
        SCOPED_TRACE(feedback);
        FlangerSettings s = wet_flanger();
        s.feedback = feedback;
        s.base_delay_ms = 0.4;       // 19.2 samples: the depth is held to 17.2
        // A depth of 8 ms is 384 samples and would carry the read far ahead of the write position;
        // holding it two samples below the base delay keeps the delay at 2 samples or more.
        s.modulation_depth_ms = 8.0;
        FlangerKernel k(FlangerKernel::line_plan(kDelayRate)->length, kDelayRate, s);
        float peak = 0.0f;
        float tail = 0.0f;
        for (int n = 0; n < 96000; ++n) {
            // One second of a full-scale tone fills the feedback loop and one second of silence
            // lets it drain. The right side gets the negated signal.
            const float x = n < 48000 ? delay_sine(3000.0, n, 1.0) : 0.0f;
            const StereoFrame y = k.process_frame(x, -x);
            peak = std::max({peak, std::fabs(y.left), std::fabs(y.right)});
            // The tail is measured from 38000 frames after the tone stops; a loop whose gain
            // reached 1 would still be ringing.
            if (n >= 86000) {
                tail = std::max({tail, std::fabs(y.left), std::fabs(y.right)});
            }
        }
        EXPECT_LT(peak, 40.0f);
        EXPECT_LT(tail, 1e-3f);
    }
    FlangerSettings s = wet_flanger();
    s.feedback_lowpass_hz = 12000.0;
    FlangerKernel k(FlangerKernel::line_plan(kDelayRate)->length, kDelayRate, s);
    // 12000 Hz is a quarter of the rate, where the cosine in the one-pole formula is 0. Half power
    // there requires a*a + 2a - 2 = 0, whose positive root is sqrt(3) - 1.
    EXPECT_EQ(k.lowpass_coefficient(), static_cast<float>(std::sqrt(3.0) - 1.0));
    // A sine of 1 means the default phase of the right side is 90 degrees; the 180 set below must
    // be derived again by apply_settings.
    EXPECT_DOUBLE_EQ(k.sin_phi(), 1.0);
    s.right_phase_degrees = 180.0;
    k.apply_settings(s);
    EXPECT_DOUBLE_EQ(k.cos_phi(), -1.0);
}

// ---- phasers ----

TEST(PhaserKernel, DepthZeroHoldsTheSectionsAt1100Hz) {
    // One section at dry/wet 0.5 notches its centre: the all-pass turns the
    // centre frequency by half a cycle.
    const auto level_at = [](double frequency_hz) {
        // A new kernel is built for each frequency, so no ringing carries over. The rate is set to
        // 5 Hz on purpose: at depth 0 the running sweep must not move the notch.
        PhaserKernel k(1, 48000.0f);
        k.depth = 0.0f;
        k.feedback = 0.0f;
        k.dry_wet = 0.5f;
        k.rate_hz = 5.0f;
        std::vector<float> y;
        for (std::size_t n = 0; n < 48000; ++n) {
            const float out = k.process_sample(delay_sine(frequency_hz, n));
            // The first half second is dropped so that the start-up transient does not count as
            // tone.
            if (n >= 24000) {
                y.push_back(out);
            }
        }
        return tone_amplitude(y, frequency_hz);
    };
    // At the centre the dry half and the wet half are opposite and cancel. Away from it they add
    // up again to most of the input's 0.5.
    EXPECT_LT(level_at(1100.0), 2e-3);
    EXPECT_GT(level_at(300.0), 0.3);
    EXPECT_GT(level_at(4000.0), 0.3);
}

TEST(PhaserKernel, FeedbackAddsAShareOfTheInput) {
    PhaserKernel k(4, 48000.0f);
    k.dry_wet = 1.0f;
    // Phase 0 at depth 0.8: the sections sit at 1100 Hz; the first output of
    // a unit impulse is b0 per section.
    const double w = 2.0 * std::numbers::pi * 1100.0 / 48000.0;
    const double alpha = 0.5 * std::sin(w);
    const double b0 = (1.0 - alpha) / (1.0 + alpha);
    // For w = 0.144, alpha is about 0.0717 and b0 about 0.866, so four sections in a row give
    // 0.563. The default feedback adds 0.15 of the input, 0.713 in total.
    EXPECT_NEAR(k.process_sample(1.0f), 0.15 + std::pow(b0, 4), 1e-6);
    EXPECT_EQ(k.stages(), 4u);
}

TEST(PhaserProcessor, ClampsAndUpdatesOnChange) {
    // The order is rate, depth, feedback, dry/wet. The last three lie outside their ranges and
    // come out as 1, 0.95 and 0.
    std::vector<double> values = {0.0, 1.5, 0.99, -0.2};
    PhaserProcessor p = build_phaser_processor(6, 48000.0f, values);
    EXPECT_EQ(p.stages, 6u);
    EXPECT_EQ(p.left.stages(), 6u);
    EXPECT_EQ(p.left.rate_hz, 0.0f);
    EXPECT_EQ(p.left.depth, 1.0f);
    EXPECT_EQ(p.right.feedback, 0.95f);
    EXPECT_EQ(p.right.dry_wet, 0.0f);
    values = {2.0, 0.5, -3.0, 0.5};
    p.update(values);
    EXPECT_EQ(p.right.rate_hz, 2.0f);
    EXPECT_EQ(p.left.feedback, -0.95f);
    // As in the chorus, the given value is kept while the kernels run with the limited -0.95.
    EXPECT_EQ(p.settings[2], -3.0f);
    // The graph owns the fields: an unchanged value set leaves them alone.
    p.left.dry_wet = 0.25f;
    p.update(values);
    EXPECT_EQ(p.left.dry_wet, 0.25f);
}

TEST(StereoPhaserKernel, TempoRates) {
    struct Row {
        double beats, tempo, rate_hz;
    };
    // A tempo that is not a number (or infinite) counts as 120 BPM.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // At 120 BPM 0.05 beats would be 40 Hz; the expected 16 is the rate of 0.125 beats, so shorter
    // cycles count as that. At 400 BPM 0.125 beats would be 53.3 Hz and are held to 40. A tempo of
    // 0 stops the LFO, unlike the stereo chorus, and zero beats use the free 0.45 Hz.
    const Row rows[] = {{0.05, 120.0, 16.0},
                        {0.125, 400.0, 40.0},
                        {4.0, 120.0, 0.5},
                        {1.0, 0.0, 0.0},
                        {0.0, 120.0, 0.45},
                        {1.0, std::numeric_limits<double>::quiet_NaN(), 2.0},
                        {1.0, kInf, 2.0},
                        {1.0, -kInf, 2.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.beats << " beats at " << row.tempo);
        StereoPhaserSettings s;
        s.beats = row.beats;
        StereoPhaserKernel k(s, 48000.0f);
        EXPECT_DOUBLE_EQ(k.lfo_rate_hz(row.tempo), row.rate_hz);
        k.process_frame(0.0f, 0.0f, row.tempo);
        // The phase starts at 0 and advances by rate / sample rate in each frame, so a single
        // frame shows the rate actually used.
        EXPECT_DOUBLE_EQ(k.phase(), row.rate_hz / 48000.0);
    }
}

TEST(StereoPhaserKernel, StageChoiceCrossfadesToExactGains) {
    StereoPhaserSettings s;
    s.stages = 0.0;
    StereoPhaserKernel k(s, 48000.0f);
    EXPECT_EQ(k.tap_gains(), (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
    // Running a tone first means the change of stages happens while the sections hold signal.
    for (std::size_t n = 0; n < 100; ++n) {
        k.process_frame(delay_sine(440.0, n), delay_sine(440.0, n), 120.0);
    }
    s.stages = 3.0;
    k.apply_settings(s);
    // One frame into the change the old and the new tap both sound, so it is a crossfade and not a
    // switch. After 100 ms more the gains must be exactly 0 and 1.
    k.process_frame(0.1f, 0.1f, 120.0);
    EXPECT_GT(k.tap_gains()[0], 0.0);
    EXPECT_GT(k.tap_gains()[3], 0.0);
    for (std::size_t n = 0; n < 4800; ++n) {
        k.process_frame(delay_sine(440.0, n), delay_sine(440.0, n), 120.0);
    }
    EXPECT_EQ(k.tap_gains(), (std::array<double, 4>{0.0, 0.0, 0.0, 1.0}));
}

// Bass protection high-passes the difference between wet and dry twice: a
// low tone passes nearly dry, where the plain mix changes it.
TEST(StereoPhaserKernel, BassProtectionKeepsTheLowEndDry) {
    // Returns the mean distance between output and input over the second half of the run. A 40 Hz
    // sine of amplitude 0.5 has a mean size of 0.318, so 0.1 is about a third of the signal and
    // 0.02 about 6 percent.
    const auto low_change = [](double protection_hz) {
        StereoPhaserSettings s;
        s.dry_wet = 1.0;
        s.regeneration = 0.0;
        s.bass_protection_hz = protection_hz;
        // Sections held still at 80 Hz turn the phase of a 40 Hz tone noticeably, so a fully wet
        // mix differs clearly from the input unless the protection acts.
        s.center_hz = 80.0;
        s.depth = 0.0;
        StereoPhaserKernel k(s, 48000.0f);
        double change = 0.0;
        for (std::size_t n = 0; n < 48000; ++n) {
            const float x = delay_sine(40.0, n);
            const StereoFrame y = k.process_frame(x, x, 120.0);
            if (n >= 24000) {
                change += std::fabs(y.left - x);
            }
        }
        return change / 24000.0;
    };
    EXPECT_GT(low_change(0.0), 0.1);
    EXPECT_LT(low_change(800.0), 0.02);
}

// The stage and feedback states are doubles and flushed only when they are
// double subnormals: a state of 1e-39 is kept, and silence still comes, also
// at the slowest damping with the most regeneration.
TEST(StereoPhaserKernel, StatesAreFlushedOnlyWhenSubnormal) {
    struct Row {
        const char* name;
        float input;
        double regeneration, damping_hz;
        std::uint64_t bound_frames;
    };
    // 1e-39 is subnormal as a float (normal floats end near 1.2e-38) but an ordinary number as a
    // double, so flushing by the float rule would silence the kernel too early. The second row
    // rings longest and gets 20 s instead of 10.
    const Row rows[] = {{"a state of 1e-39", 1e-39f, 0.35, 6400.0, 480000},
                        {"an impulse, damping 180 Hz, regeneration 0.88", 1.0f, 0.88, 180.0, 20 * 48000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StereoPhaserSettings s;
        s.dry_wet = 1.0;
        s.regeneration = row.regeneration;
        s.damping_hz = row.damping_hz;
        StereoPhaserKernel k(s, 48000.0f);
        k.process_frame(row.input, -row.input, 120.0);
        EXPECT_FALSE(k.is_silent());
        std::uint64_t frames = 0;
        while (!k.is_silent() && frames < row.bound_frames) {
            k.process_frame(0.0f, 0.0f, 120.0);
            ++frames;
        }
        ASSERT_TRUE(k.is_silent()) << "still holding signal after " << frames << " frames";
        // Once the kernel reports silence a caller may skip it, so further silent input must give
        // exact zeros.
        for (int n = 0; n < 100; ++n) {
            ASSERT_EQ(k.process_frame(0.0f, 0.0f, 120.0), (StereoFrame{0.0f, 0.0f}));
        }
    }
}

// ---- stereo detune ----

StereoDetuneSettings plain_detune() {
    // Leaves voice A alone, fully on the left, without detune, drift or dry signal. The high cut
    // stays on at 18000 Hz, so the expected output is a filtered input and not the bare one.
    StereoDetuneSettings s;
    s.dry_level = 0.0;
    s.voice_a_detune_cents = 0.0;
    s.voice_b_detune_cents = 0.0;
    s.voice_a_level = 1.0;
    s.voice_a_pan = -1.0;
    s.voice_b_level = 0.0;
    s.wet_low_cut_hz = 0.0;
    s.wet_high_cut_hz = 18000.0;
    s.drift_depth_cents = 0.0;
    s.transient_protection = 0.0;
    return s;
}

// No detune and no drift: voice A is the filtered input, 17 ms later, all
// on the left.
TEST(StereoDetuneKernel, UndetunedVoicesArePlainDelays) {
    StereoDetuneKernel k(StereoDetuneKernel::line_plan(kDelayRate)->length, 48000.0f, plain_detune());
    EXPECT_EQ(k.voice(0).left_gain, 1.0f);
    EXPECT_EQ(k.voice(0).right_gain, 0.0f);
    // A separate filter with the same cut and a Q of sqrt(1/2) predicts what the kernel writes
    // into its line. The voice's 17 ms are 17 * 48 = 816 samples, so frame n must equal the
    // filtered sample n - 816.
    filter_core::SvfSection reference(48000.0f);
    reference.set(18000.0, 0.7071067811865476);
    std::vector<float> filtered;
    for (int n = 0; n < 3000; ++n) {
        const float x = n == 0 ? 1.0f : 0.0f;
        // Written into the line as the kernel writes: subnormals flushed.
        filtered.push_back(filter_core::flush_state(static_cast<float>(reference.tick(x).low)));
        // The right side carries a quarter of the impulse; as the expected value comes from the
        // left input alone, a leak between the lines would show.
        const StereoFrame y = k.process_frame(x, 0.25f * x);
        const float expected = n >= 816 ? filtered[n - 816] : 0.0f;
        ASSERT_EQ(y.left, expected) << n;
        ASSERT_EQ(y.right, 0.0f) << n;
    }
    // Without detune the read position does not drift from its base, so there is nothing to splice
    // back.
    EXPECT_EQ(k.splice_count(), 0u);
}

TEST(StereoDetuneKernel, PanGainsAreConstantPower) {
    StereoDetuneSettings s = plain_detune();
    s.voice_a_pan = 0.0;
    s.voice_b_pan = 1.0;
    StereoDetuneKernel k(StereoDetuneKernel::line_plan(kDelayRate)->length, 48000.0f, s);
    // The squares of the two gains add up to 1: 0.5 + 0.5 at centre, 0 + 1 at full right. The ends
    // are compared exactly, though a cosine of pi/2 computed in doubles is about 6e-17 and not 0.
    EXPECT_EQ(k.voice(0).left_gain, static_cast<float>(std::sqrt(0.5)));
    EXPECT_EQ(k.voice(0).right_gain, static_cast<float>(std::sqrt(0.5)));
    EXPECT_EQ(k.voice(1).left_gain, 0.0f);
    EXPECT_EQ(k.voice(1).right_gain, 1.0f);
}

TEST(StereoDetuneKernel, DetunedVoicesDriftAndSpliceBack) {
    StereoDetuneSettings s = plain_detune();
    s.voice_a_detune_cents = 50.0;
    StereoDetuneKernel k(StereoDetuneKernel::line_plan(kDelayRate)->length, 48000.0f, s);
    // Reading 50 cents higher shortens the delay by 2^(50/1200) - 1 = 0.0293 samples per frame, so
    // the offset after 100 frames is about -2.93.
    const double slope = 1.0 - std::exp2(50.0 / 1200.0);
    std::size_t n = 0;
    for (; n < 100; ++n) {
        k.process_frame(delay_sine(220.0, n), 0.0f);
    }
    EXPECT_NEAR(k.voice(0).offset, 100.0 * slope, 1e-9);
    float peak = 0.0f;
    for (; n < 4 * 48000; ++n) {
        const StereoFrame y = k.process_frame(delay_sine(220.0, n), 0.0f);
        peak = std::max(peak, std::fabs(y.left));
        // The offset never passes 13 ms by more than one frame's slope.
        ASSERT_LE(std::fabs(k.voice(0).offset), 0.013 * kDelayRate + 1.0);
    }
    // At that slope the offset takes about 21300 frames to cover 13 ms (624 samples), so a run of
    // 192000 frames must splice several times.
    EXPECT_GE(k.splice_count(), 3u);
    // The input peaks at 0.5. Overlapping reads that did not match in a splice would add up
    // unevenly, and the small margin catches a bump.
    EXPECT_LT(peak, 0.6f);
    // A new delay for voice A splices to its base at once (once a running
    // splice has ended).
    while (k.voice(0).splicing) {
        k.process_frame(0.0f, 0.0f);
    }
    s.voice_a_delay_ms = 40.0;
    k.apply_settings(s);
    k.process_frame(0.0f, 0.0f);
    EXPECT_TRUE(k.voice(0).splicing);
    // The base moves to 40 * 48 = 1920 samples as soon as the splice starts, while the old
    // position is still fading out.
    EXPECT_EQ(k.voice(0).base, 40.0 * 48.0);
}

TEST(DetuneVoices, SpliceSearchFindsTheInPhasePositionNearestTheFallback) {
    SpatialBuffer own = SpatialBuffer::zeroed(7059);
    SpatialBuffer other = SpatialBuffer::zeroed(7059);
    // The last member is the share of the other line in the read, 0 here, so the own line is
    // searched alone.
    const DetuneVoices voices{&own, &other, 0.0f};
    // Silent lines: the fallback, unsearched.
    EXPECT_EQ(voices.best_splice_delay(500.0, 600.0, 700.0, 650.0, kDelayRate), 650.0);
    for (std::size_t n = 0; n < 7059; ++n) {
        // The loop fills both lines completely. The other line holds the same tone negated, which
        // makes the half-and-half mix below cancel.
        own.write(delay_sine(1000.0, n));  // a period of 48 samples
        other.write(-delay_sine(1000.0, n));
    }
    // In phase with delay 500: 596, 644 and 692; 644 is nearest 650.
    EXPECT_NEAR(voices.best_splice_delay(500.0, 600.0, 700.0, 650.0, kDelayRate), 644.0, 0.05);
    EXPECT_NEAR(voices.best_splice_delay(500.0, 600.0, 700.0, 690.0, kDelayRate), 692.0, 0.05);
    // Mixed halfway toward the opposite line, the reads cancel: silence.
    const DetuneVoices cancelled{&own, &other, 0.5f};
    // With nothing left to match, the search returns its fallback, as it does for silent lines.
    EXPECT_EQ(cancelled.best_splice_delay(500.0, 600.0, 700.0, 650.0, kDelayRate), 650.0);
}

// ---- rotary speaker ----

RotarySettings plain_rotary() {
    // Doppler and directivity would spread a tone into sidebands and make its level swing; without
    // them one frequency bin measures it fully.
    RotarySettings s;
    s.doppler = 0.0;
    s.directivity = 0.0;
    return s;
}

TEST(RotarySpeakerKernel, MicAngleZeroGivesIdenticalChannels) {
    RotarySettings s;
    // At angle 0 both microphones stand in the same place, so even with the rotors turning and
    // Doppler and directivity at their defaults the two channels must match in their bits.
    s.mic_angle_degrees = 0.0;
    s.rotor_speed = 1.0;
    RotarySpeakerKernel k(*RotarySpeakerKernel::line_plan(kDelayRate), 48000.0f, s);
    std::mt19937 random(2);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int n = 0; n < 20000; ++n) {
        const float x = noise(random);
        const StereoFrame y = k.process_frame(x, x);
        ASSERT_SAME_BITS(y.left, y.right) << n;
    }
}

TEST(RotarySpeakerKernel, BalanceChoosesTheDrumOrTheHorn) {
    // Measures how much of a 0.5 tone comes through at one end of the balance, after half a second
    // to settle. The limit of 5e-4 below is 60 dB under the input.
    const auto level = [](double balance, double frequency_hz) {
        RotarySettings s = plain_rotary();
        s.balance = balance;
        RotarySpeakerKernel k(*RotarySpeakerKernel::line_plan(kDelayRate), 48000.0f, s);
        std::vector<float> y;
        for (std::size_t n = 0; n < 48000; ++n) {
            const StereoFrame out = k.process_frame(delay_sine(frequency_hz, n), delay_sine(frequency_hz, n));
            if (n >= 24000) {
                y.push_back(out.left);
            }
        }
        return tone_amplitude(y, frequency_hz);
    };
    EXPECT_GT(level(-1.0, 100.0), 0.3);
    EXPECT_LT(level(-1.0, 8000.0), 5e-4);
    EXPECT_GT(level(1.0, 8000.0), 0.3);
    EXPECT_LT(level(1.0, 100.0), 5e-4);
}

TEST(RotarySpeakerKernel, StopModeBringsTheRotorsToRest) {
    RotarySettings s;
    s.rotor_speed = 1.0;
    s.drum_deceleration_ms = 100.0;
    s.horn_deceleration_ms = 100.0;
    RotarySpeakerKernel k(*RotarySpeakerKernel::line_plan(kDelayRate), 48000.0f, s);
    // A new kernel starts with its rotors already at the chosen speed, without a run-up, so the
    // slowing can be tested at once.
    EXPECT_EQ(k.drum().speed, 5.95);
    EXPECT_EQ(k.horn().speed, 6.65);
    // The value 2 selects the stop mode, in which the horn's speed must fall without rising again
    // on the way.
    s.rotor_speed = 2.0;
    k.apply_settings(s);
    double last = k.horn().speed;
    for (int n = 0; n < 48000; ++n) {
        k.process_frame(0.0f, 0.0f);
        ASSERT_LE(k.horn().speed, last);
        last = k.horn().speed;
    }
    // One second is ten times the deceleration setting, and by then the speeds must be exactly 0.
    // A tiny remainder would keep turning the phase, which the last check forbids.
    EXPECT_EQ(k.drum().speed, 0.0);
    EXPECT_EQ(k.horn().speed, 0.0);
    const double phase = k.horn().phase;
    k.process_frame(0.0f, 0.0f);
    EXPECT_EQ(k.horn().phase, phase);
}

// A rotor held still: pointing at the microphone it is M - R away at full
// gain, pointing away M + R at its directivity floor, sideways sqrt(M^2 +
// R^2) with the angle between its axis and the path to the microphone.
TEST(RotarySpeakerKernel, MicGeometryOfAStillRotor) {
    const double m = 0.62;
    // Samples per metre of path at a speed of sound of 343 m/s, about 139.9. Pointing at the
    // microphone, the path of 0.62 - 0.17 = 0.45 m becomes about 63 samples.
    const double k = 48000.0 / 343.0;
    struct Row {
        double cos_angle, sin_angle, distance, cos_psi;
    };
    const double r = 0.17;
    const double side = std::sqrt(m * m + r * r);
    // In the sideways row the mouth is at (0, r) and faces along (0, 1), while the path to the
    // microphone runs along (m, -r). Their product over the length is -r / side, about -0.264.
    const Row rows[] = {{1.0, 0.0, m - r, 1.0}, {-1.0, 0.0, m + r, -1.0}, {0.0, 1.0, side, -r / side}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.cos_angle << ", " << row.sin_angle);
        RotarySpeakerKernel::RotorState horn{SpatialBuffer::zeroed(363), SpatialBuffer::zeroed(363), 0.0, 0.0, 0.0, 1.0,
                                        1.0, r, 0.24, 2.0 * std::numbers::pi, 0.0};
        // The histories are filled from end to end with one angle, so a look back to any earlier
        // moment finds the rotor in the same place, as if it had stood still.
        for (int n = 0; n < 363; ++n) {
            horn.cos_history.write(static_cast<float>(row.cos_angle));
            horn.sin_history.write(static_cast<float>(row.sin_angle));
        }
        const RotarySpeakerKernel::Geometry g = RotarySpeakerKernel::mic_geometry(horn, {1.0, 0.0}, m, k);
        EXPECT_NEAR(g.delay_samples, row.distance * k, 1e-9);
        // The cosine is mapped from -1..1 to 0..1 and squared: facing gives a gain of 1, facing
        // away the floor of 0.24, and sideways 0.76 * 0.368^2 + 0.24, about 0.343.
        const double a = (row.cos_psi + 1.0) / 2.0;
        EXPECT_NEAR(g.gain, 0.76 * a * a + 0.24, 1e-12);
    }
}

}  // namespace
}  // namespace fx_core
