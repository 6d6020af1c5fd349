/*
 * Simulates a two-rotor speaker picked up by two microphones. Each frame first advances both
 * rotors, which write their direction into angle histories, then solves the path from either rotor
 * to either microphone, and last runs the audio of each channel through its own microphone. There
 * the input is split into a low and a high band, held in two delay lines, and read back with a
 * delay and gain taken from the solved paths. The rotors are shared by both channels, so they must
 * advance once per frame, before the paths are solved.
 */
#include "fx_core/spatial/rotary_speaker_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "fx_core/spatial/one_pole.hpp"
#include "kernel_values.hpp"
#include "precondition.hpp"

namespace fx_core {
namespace {

using filter_core::flush_state;

constexpr double kSpeedOfSoundMps = 343.0;

// NaN compares unequal to every value, so these serve as starting settings that no incoming
// setting equals.
RotarySettings unset_rotary_settings() {
    const double n = kNaN;
    return {n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n};
}

// 90 % of a speed change within `ms`.
double speed_coefficient(double ms, double rate) { return 1.0 - std::exp(-std::numbers::ln10 * 1000.0 / (ms * rate)); }

// Phase counts turns, not radians: at 6 Hz and 48000 samples per second a step adds 0.000125, so a
// turn takes 8000 samples. The angle written is the one before the step, which makes phase 0 the
// first entry after a reset.
void advance_rotor(RotarySpeakerKernel::RotorState& rotor, double rate) {
    const double k = rotor.speed_target >= rotor.speed ? rotor.acceleration : rotor.deceleration;
    rotor.speed += k * (rotor.speed_target - rotor.speed);
    // The exponential approach only creeps toward its target; the snap ends it, so a stopping
    // rotor really reaches 0.
    if (std::fabs(rotor.speed_target - rotor.speed) < 1e-8) {
        rotor.speed = rotor.speed_target;
    }
    const double p = rotor.phase;
    rotor.phase += rotor.speed / rate;
    // One subtraction is enough as long as the rotor makes less than one turn per sample.
    if (rotor.phase >= 1.0) {
        rotor.phase -= 1.0;
    }
    const double angle = (p + rotor.angle_offset) * rotor.angle_scale;
    // Cosine and sine are stored instead of the angle because they stay continuous where the phase
    // wraps.
    rotor.cos_history.write(flush_state(static_cast<float>(std::cos(angle))));
    rotor.sin_history.write(flush_state(static_cast<float>(std::sin(angle))));
}

// Solves for the retarded time: the sound heard now left the rotor d / 343 s
// ago, when it pointed elsewhere. Two fixed-point steps from the static
// distance, then the third read gives the direction used. The lanes (a rotor
// and a microphone each) are solved in step with one another, so their
// square roots and reads overlap; each lane's arithmetic is that of one
// solve.
template <std::size_t N>
void solve_geometry(const std::array<const RotarySpeakerKernel::RotorState*, N>& rotors,
                    const std::array<const std::array<double, 2>*, N>& mics, double m, double k,
                    std::array<RotarySpeakerKernel::Geometry, N>& out) {
    std::array<double, N> t;
    std::array<double, N> q;
    // The dot product of the rotor's past direction and the microphone's unit vector is the cosine
    // between them. The clamp keeps the squared distance at or above (r - m) squared, so the
    // square root never sees a negative number.
    const auto cosine_at = [&](std::size_t i, double delay) {
        const filter_core::StereoFrameF64 angle =
            SpatialBuffer::read_frame(rotors[i]->cos_history, rotors[i]->sin_history, delay);
        return std::clamp(angle.left * (*mics[i])[0] + angle.right * (*mics[i])[1], -1.0, 1.0);
    };
    // Law of cosines: with r = 0.17 and m = 1, a cosine of 1 gives 0.83 m and -1 gives 1.17 m.
    const auto distance = [&](std::size_t i, double cosine) {
        const double r = rotors[i]->radius_m;
        return std::sqrt(r * r + m * m - 2.0 * r * m * cosine);
    };
    // k is samples per metre, so t holds delays in samples; 1 m at 48000 is about 140.
    t.fill(m * k);
    for (int step = 0; step < 2; ++step) {
        for (std::size_t i = 0; i < N; ++i) {
            q[i] = cosine_at(i, t[i]);
        }
        for (std::size_t i = 0; i < N; ++i) {
            t[i] = distance(i, q[i]) * k;
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        q[i] = cosine_at(i, t[i]);
    }
    for (std::size_t i = 0; i < N; ++i) {
        const double r = rotors[i]->radius_m;
        const double floor = rotors[i]->directivity_floor;
        const double d = distance(i, q[i]);
        // Cosine between the rotor's pointing direction and the line from its mouth to the
        // microphone. Facing it, a is 1 and the gain 1; facing away, a is 0 and the gain drops to
        // the floor.
        const double cos_psi = (m * q[i] - r) / d;
        const double a = (cos_psi + 1.0) / 2.0;
        out[i] = {d * k, (1.0 - floor) * a * a + floor};
    }
}

}  // namespace

RotarySettings RotarySettings::from_parameters(std::span<const double> v) {
    if (v.size() != 18) {
        fail_precondition("rotary speaker descriptor shape");
    }
    // Values are matched by position, so the descriptor order must equal the field order of
    // RotarySettings.
    return {v[0], v[1],  v[2],  v[3],  v[4],  v[5],  v[6],  v[7],  v[8],
            v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17]};
}

RotarySpeakerKernel::RotarySpeakerKernel(const RotaryLinePlan& plan, float sample_rate_hz,
                                         const RotarySettings& settings)
    : RotarySpeakerKernel(RotaryBuffers(plan), RotaryBuffers(plan), sample_rate_hz, settings) {}

RotarySpeakerKernel::RotarySpeakerKernel(RotaryBuffers audio, RotaryBuffers histories, float sample_rate_hz,
                                         const RotarySettings& settings)
    : mics_{Microphone{std::move(audio.lines[0]), std::move(audio.lines[1]),
                       filter_core::CrossoverSplit(sample_rate_hz)},
            Microphone{std::move(audio.lines[2]), std::move(audio.lines[3]),
                       filter_core::CrossoverSplit(sample_rate_hz)}},
      drum_{std::move(histories.lines[0]), std::move(histories.lines[1]), 0.0, 0.0, 0.0, 1.0, 1.0, 0.14, 0.62,
            -kTwoPi, 0.25},
      horn_{std::move(histories.lines[2]), std::move(histories.lines[3]), 0.0, 0.0, 0.0, 1.0, 1.0, 0.17, 0.24,
            kTwoPi, 0.0},
      settings_(unset_rotary_settings()),
      sample_rate_hz_(sample_rate_hz) {
    // Settings come first because reset copies the speed targets into the speeds; the rotors thus
    // start at full speed instead of spinning up.
    apply_settings(settings);
    reset();
}

void RotarySpeakerKernel::apply_settings(const RotarySettings& s) {
    const double rate = sample_rate_hz_;
    // The fraction is dropped, so 1.9 still means fast. 2 stops both rotors, and anything else,
    // NaN included, selects slow. Only the targets change here; advance_rotor glides toward them.
    const double mode = std::trunc(std::clamp(s.rotor_speed, 0.0, 255.0));
    if (mode == 1.0) {
        drum_.speed_target = s.drum_fast_hz;
        horn_.speed_target = s.horn_fast_hz;
    } else if (mode == 2.0) {
        drum_.speed_target = horn_.speed_target = 0.0;
    } else {
        drum_.speed_target = s.drum_slow_hz;
        horn_.speed_target = s.horn_slow_hz;
    }
    if (changed(s.drum_acceleration_ms, settings_.drum_acceleration_ms) ||
        changed(s.drum_deceleration_ms, settings_.drum_deceleration_ms)) {
        // For 1000 ms at 48000 the coefficient is about 0.000048, leaving a tenth of the change
        // after 48000 samples.
        drum_.acceleration = speed_coefficient(s.drum_acceleration_ms, rate);
        drum_.deceleration = speed_coefficient(s.drum_deceleration_ms, rate);
    }
    if (changed(s.horn_acceleration_ms, settings_.horn_acceleration_ms) ||
        changed(s.horn_deceleration_ms, settings_.horn_deceleration_ms)) {
        horn_.acceleration = speed_coefficient(s.horn_acceleration_ms, rate);
        horn_.deceleration = speed_coefficient(s.horn_deceleration_ms, rate);
    }
    if (changed(s.crossover_hz, settings_.crossover_hz)) {
        for (Microphone& mic : mics_) {
            mic.crossover.set_cutoff(s.crossover_hz);
        }
    }
    if (changed(s.mic_angle_degrees, settings_.mic_angle_degrees)) {
        // The microphones sit half the angle to either side of the axis: 90 degrees gives (0.707,
        // -0.707) and (0.707, 0.707).
        const double half = s.mic_angle_degrees * std::numbers::pi / 180.0 / 2.0;
        mics_[0].direction = {std::cos(half), -std::sin(half)};
        mics_[1].direction = {std::cos(half), std::sin(half)};
    }
    if (changed(s.cabinet_high_cut_hz, settings_.cabinet_high_cut_hz)) {
        // The cap keeps the cutoff below half the sample rate, at 21600 Hz for 48000.
        cabinet_coefficient_ =
            static_cast<float>(one_pole_coefficient(std::min(s.cabinet_high_cut_hz, 0.45 * rate), rate));
    }
    if (changed(s.wet_trim_db, settings_.wet_trim_db)) {
        trim_ = static_cast<float>(decibels_to_gain(s.wet_trim_db));
    }
    // Stored last, since the checks above compare against the previous values. Doppler,
    // directivity, balance, distance and dry/wet have no derived copy and are read from here every
    // frame.
    settings_ = s;
}

// Solves a single path with the same template that process_frame runs on four, so both follow the
// same arithmetic.
RotarySpeakerKernel::Geometry RotarySpeakerKernel::mic_geometry(const RotorState& rotor,
                                                                const std::array<double, 2>& mic, double m, double k) {
    std::array<Geometry, 1> out;
    solve_geometry<1>({&rotor}, {&mic}, m, k, out);
    return out[0];
}

float RotarySpeakerKernel::process_channel(Microphone& mic, float input, double s, double drum_gain,
                                           double horn_gain, const Geometry& drum, const Geometry& horn) {
    const RotarySettings& set = settings_;
    const filter_core::CrossoverOutputs bands = mic.crossover.process(input);
    // Doppler blends from the fixed delay s at 0 to the moving one at 1: with s = 140, a path of
    // 116 and 0.5, the read is at 128. Reading before writing means the line holds earlier samples
    // only; swapping the two would shift the delay.
    const float y_drum = mic.drum_line.read_delayed(s + set.doppler * (drum.delay_samples - s));
    mic.drum_line.write(flush_state(static_cast<float>(bands.low)));
    const float y_horn = mic.horn_line.read_delayed(s + set.doppler * (horn.delay_samples - s));
    mic.horn_line.write(flush_state(static_cast<float>(bands.high)));
    // Directivity blends the same way: a gain of 0.24 at 0.5 becomes 0.62. The factor s / delay
    // makes a nearer mouth louder, here 140 / 116, or about 1.21.
    const double v_drum = y_drum * drum_gain * (1.0 + set.directivity * (drum.gain - 1.0)) * s / drum.delay_samples;
    const double v_horn = y_horn * horn_gain * (1.0 + set.directivity * (horn.gain - 1.0)) * s / horn.delay_samples;
    // One-pole low-pass over the sum of both rotors. The trim is applied outside the state, so
    // changing it does not disturb the filter.
    mic.cabinet = flush_state(
        static_cast<float>(mic.cabinet + cabinet_coefficient_ * (v_drum + v_horn - static_cast<double>(mic.cabinet))));
    return mic.cabinet * trim_;
}

StereoFrame RotarySpeakerKernel::process_frame(float left, float right) {
    // Samples that are not finite count as 0 from here on; only the exact
    // dry path at a dry/wet of 0 passes them on.
    const float in_left = finite_or_zero(left);
    const float in_right = finite_or_zero(right);
    const double rate = sample_rate_hz_;
    advance_rotor(drum_, rate);
    advance_rotor(horn_, rate);
    const RotarySettings& s = settings_;
    const double static_delay = s.mic_distance_m * rate / kSpeedOfSoundMps;
    // Balance only ever attenuates: 0.25 lowers the drum to 0.75 and leaves the horn at 1, while
    // -0.25 does the reverse.
    const double drum_gain = 1.0 - std::max(s.balance, 0.0);
    const double horn_gain = 1.0 + std::min(s.balance, 0.0);
    // The geometry reads only the angle histories, so all four paths (drum
    // and horn to each microphone) are solved together before the audio.
    std::array<Geometry, 4> paths;
    solve_geometry<4>({&drum_, &horn_, &drum_, &horn_},
                      {&mics_[0].direction, &mics_[0].direction, &mics_[1].direction, &mics_[1].direction},
                      s.mic_distance_m, static_cast<double>(sample_rate_hz_) / kSpeedOfSoundMps, paths);
    const float wet_left = process_channel(mics_[0], in_left, static_delay, drum_gain, horn_gain, paths[0], paths[1]);
    const float wet_right =
        process_channel(mics_[1], in_right, static_delay, drum_gain, horn_gain, paths[2], paths[3]);
    const double m = s.dry_wet;
    // Tested after the wet path has run, so lines, filters and rotors stay current and raising
    // dry/wet later brings in up-to-date sound.
    if (m == 0.0) {
        return {left, right};
    }
    return {static_cast<float>((1.0 - m) * in_left + m * wet_left), static_cast<float>((1.0 - m) * in_right + m * wet_right)};
}

// Clears the running state but keeps settings and coefficients. Speeds jump straight to their
// targets, with no glide.
void RotarySpeakerKernel::reset() {
    for (Microphone& mic : mics_) {
        mic.crossover.clear();
        mic.drum_line.clear();
        mic.horn_line.clear();
        mic.cabinet = 0.0f;
    }
    for (RotorState* rotor : {&drum_, &horn_}) {
        rotor->cos_history.clear();
        rotor->sin_history.clear();
        rotor->phase = 0.0;
        rotor->speed = rotor->speed_target;
    }
}

// Looks at audio state only. The rotors are left out because they merely shape what the lines
// hold, and their histories carry nonzero values even without sound.
bool RotarySpeakerKernel::is_silent() const {
    for (const Microphone& mic : mics_) {
        if (!mic.crossover.is_silent() || mic.cabinet != 0.0f || mic.drum_line.nonzero_count() != 0 ||
            mic.horn_line.nonzero_count() != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace fx_core
