/*
 * Simulates a room in stereo: the input passes a low cut, a predelay, early taps and three
 * all-pass diffusers per channel, then feeds eight tank lines that recirculate through a Hadamard
 * matrix. The line_group() helpers size the lines first, and RoomKernel allocates them from that
 * layout. AcousticRoomKernel attaches an optional state to the same kernel; when present,
 * process_frame() crossfades size and predelay instead of gliding them, uses three decay bands,
 * and adds cross reflections and ducking. tank_update() derives coefficients periodically, and
 * only when an input changed.
 */
#include "fx_core/spatial/room.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "filter_core/state_flush.hpp"
#include "fx_core/graph/line_plans.hpp"
#include "fx_core/spatial/one_pole.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

using filter_core::flush_state;

// ln(1000): a gain of exp(-kLn1000 t / rt60) loses 60 dB after rt60.
constexpr double kLn1000 = 6.907755278982137;
constexpr float kHadamardScale = 0.35355338f;  // 1 / sqrt(8)

// The first three belong to the left channel, the last three to the right, as process_frame()
// indexes them by 3 x channel + stage.
constexpr std::array<double, 6> kDiffuserMs{2.31, 4.93, 8.17, 2.83, 5.59, 9.71};
// Line lengths, against the read times below. Each is twice its read time plus 2 ms, for example 2
// x 21.48 + 2 = 44.96, which leaves that margin for modulation at a room size of 2.
constexpr std::array<double, 8> kTankLineMs{44.96, 53.54, 64.46, 74.2, 85.3, 99.46, 113.8, 127.96};
constexpr std::array<double, 8> kTankTimesMs{21.48, 25.77, 31.23, 36.1, 41.65, 48.73, 55.9, 62.98};
// The last tap of a channel at a room size of 2 falls on the early line length asked for in
// room_line_lengths(): 2 x 27.3 = 54.6 and 2 x 31.7 = 63.4. Later taps need longer lines there.
constexpr std::array<std::array<double, 4>, 2> kEarlyTapsMs{{{3.7, 8.6, 16.1, 27.3}, {4.9, 10.1, 19.8, 31.7}}};
constexpr std::array<float, 4> kEarlyWeights{0.57f, -0.29f, 0.22f, 0.15f};
constexpr std::array<float, 3> kDiffuserGains{0.71f, -0.67f, 0.64f};
// Signs of the second late tap.
constexpr std::array<float, 8> kLateSigns{1, -1, 1, -1, -1, 1, -1, 1};

// Sizes N lines and adds up their storage without allocating. The first line that cannot be sized,
// or a sum that fails, ends it with that error. Lines hold 4-byte floats, hence the byte count.
template <std::size_t N>
std::expected<RoomLineGroup<N>, StorageError> line_group(const std::array<double, N>& times_ms, double rate) {
    RoomLineGroup<N> group;
    std::array<StorageFootprint, N> parts{};
    for (std::size_t i = 0; i < N; ++i) {
        const auto length = history_line_length(times_ms[i], rate);
        if (!length) {
            return std::unexpected(length.error());
        }
        group.lengths[i] = *length;
        group.bytes[i] = 4 * *length;
        parts[i] = StorageFootprint::of_line(*length);
    }
    std::expected<StorageFootprint, StorageError> total;
    if constexpr (N == 2) {
        // add_lines() takes four footprints, so a pair is filled up with two empty ones.
        total = StorageFootprint::add_lines({parts[0], parts[1], StorageFootprint{}, StorageFootprint{}});
    } else if constexpr (N == 6) {
        total = StorageFootprint::add_six(parts);
    } else {
        total = StorageFootprint::add_eight(parts);
    }
    if (!total) {
        return std::unexpected(total.error());
    }
    group.total = *total;
    return group;
}

template <std::size_t N>
std::array<SpatialBuffer, N> zeroed_lines(const std::array<std::uint64_t, N>& lengths) {
    // Expanding the indices builds each buffer directly in the array, so SpatialBuffer needs no
    // default constructor.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<SpatialBuffer, N>{SpatialBuffer::zeroed(lengths[I])...};
    }(std::make_index_sequence<N>{});
}

// Moves `current` toward `target` by at most `step`.
double toward(double current, double target, double step) {
    return current + std::clamp(target - current, -step, step);
}

float magnitude_or_smaller(float x) { return std::isnan(x) ? 0.0f : std::fabs(x); }

// Rotates (cos, sin) of an angle by 2 pi `cycles`, a phase step far below a
// cycle (at most 4 x 1.317 Hz at 8000 Hz: 7e-4 cycles), with the series of
// cos and sin to the order where the next term is below 1e-24.
void rotate(double& c, double& s, double cycles) {
    const double x = 2.0 * std::numbers::pi * cycles;
    const double x2 = x * x;
    const double cos_x = 1.0 - x2 / 2.0 * (1.0 - x2 / 12.0 * (1.0 - x2 / 30.0));
    const double sin_x = x * (1.0 - x2 / 6.0 * (1.0 - x2 / 20.0 * (1.0 - x2 / 42.0)));
    // Kept apart until s is done, since the new s still needs the old c.
    const double rotated_c = c * cos_x - s * sin_x;
    s = s * cos_x + c * sin_x;
    c = rotated_c;
}

}  // namespace

// Works out all line lengths before anything is allocated. A failure in any of the four groups is
// reported as CapacityOverflow whatever its own error was; a failure of the grand total keeps its
// error.
std::expected<RoomLayout, StorageError> room_line_lengths(float sample_rate_hz) {
    const double rate = sample_rate_hz;
    RoomLayout layout;
    layout.sample_rate_hz = rate;
    const auto predelay = line_group<2>({250.0, 250.0}, rate);
    const auto early = line_group<2>({54.6, 63.4}, rate);
    const auto diffusers = RoomDiffusers::layout(rate);
    const auto tank = RoomLateReverb::create(rate);
    if (!predelay || !early || !diffusers || !tank) {
        return std::unexpected(StorageError::CapacityOverflow);
    }
    layout.predelay = *predelay;
    layout.early = *early;
    layout.diffusers = *diffusers;
    layout.tank = *tank;
    const auto total =
        StorageFootprint::add_lines({predelay->total, early->total, diffusers->total, tank->total});
    if (!total) {
        return std::unexpected(total.error());
    }
    layout.total = *total;
    return layout;
}

std::expected<RoomLineGroup<6>, StorageError> RoomDiffusers::layout(double sample_rate_hz) {
    return line_group(kDiffuserMs, sample_rate_hz);
}

std::array<SpatialBuffer, 6> RoomDiffusers::create(const std::array<std::uint64_t, 6>& lengths) {
    return zeroed_lines(lengths);
}

// Gives the tank's lengths and storage only; the buffers themselves come from RoomTank::create().
std::expected<RoomLineGroup<8>, StorageError> RoomLateReverb::create(double sample_rate_hz) {
    return line_group(kTankLineMs, sample_rate_hz);
}

std::array<SpatialBuffer, 8> RoomTank::create(const std::array<std::uint64_t, 8>& lengths) {
    return zeroed_lines(lengths);
}

RoomSettings RoomSettings::from_parameters(std::span<const double> values) {
    const std::span<const double> v = descriptor_values(values, 13, "room descriptor shape");
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]};
}

AcousticRoomSettings AcousticRoomSettings::from_parameters(std::span<const double> values) {
    const std::span<const double> v = descriptor_values(values, 18, "acoustic room descriptor shape");
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8],
            v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17]};
}

// The list is positional and must follow the member order of RoomSettings. The five values left
// out, the bass ratio and crossover, reflection width and two ducking settings, reach the kernel
// through AcousticRoomState.
RoomSettings AcousticRoomSettings::room_settings() const {
    return {dry_wet,           predelay_ms,        mid_decay_s,        room_size,          diffusion,
            early_late_balance, treble_decay_ratio, treble_crossover_hz, wet_low_cut_hz,    wet_high_cut_hz,
            tail_width,         modulation_rate_hz, modulation_depth_ms};
}

// Returns the weight of new_value. A new target is taken up only when no fade is running, so one
// that arrives during a fade waits for its end and then starts another from the value reached.
// old_value and new_value may change in this call, so callers read them afterwards.
double RoomCrossfade::step(double target) {
    if (position == length) {
        if (target == new_value) {
            return 1.0;
        }
        old_value = new_value;
        new_value = target;
        position = 0;
    }
    const double t = static_cast<double>(position) / static_cast<double>(length);
    ++position;
    // Smoothstep, flat at both ends: a quarter of the way gives 2.5 x 0.0625 = 0.156, halfway
    // gives 0.5. The first frame of a fade has weight 0, and the frame after the last returns 1
    // above.
    return (3.0 - 2.0 * t) * t * t;
}

void RoomCrossfade::settle(double value) {
    old_value = new_value = value;
    position = length;
}

RoomKernel::RoomKernel(const RoomLayout& layout, const RoomSettings& s)
    : settings(s),
      predelay_lines_(zeroed_lines(layout.predelay.lengths)),
      early_lines_(zeroed_lines(layout.early.lengths)),
      diffuser_lines_(RoomDiffusers::create(layout.diffusers.lengths)),
      tank_lines_(RoomTank::create(layout.tank.lengths)),
      sample_rate_hz_(layout.sample_rate_hz),
      update_period_(static_cast<std::uint32_t>(std::floor(layout.sample_rate_hz / 2000.0))) {
    const double per_ms = sample_rate_hz_ / 1000.0;
    for (std::size_t i = 0; i < diffuser_delays_.size(); ++i) {
        diffuser_delays_[i] = kDiffuserMs[i] * per_ms;
    }
    for (std::size_t i = 0; i < tank_delays_.size(); ++i) {
        tank_delays_[i] = kTankTimesMs[i] * per_ms;
    }
    // Predelay and size start at their targets, so a new kernel does not glide in. The NaN inputs
    // then make tank_update() derive everything at once.
    current_predelay_ = s.predelay_ms * per_ms;
    current_size_ = s.room_size;
    last_update_inputs_.fill(kNaN);
    tank_update();
}

// Only stores the values. Predelay and size approach them in process_frame(), and the derived
// coefficients follow at the next tank_update().
void RoomKernel::set_parameters(std::span<const double> values) { settings = RoomSettings::from_parameters(values); }

void RoomKernel::tank_update() {
    const RoomSettings& s = settings;
    const double bass_ratio = acoustic_ ? acoustic_->bass_decay_ratio : 0.0;
    const double bass_crossover = acoustic_ ? acoustic_->bass_crossover_hz : 0.0;
    // The current size is compared, not the target, so the decay gains keep following while the
    // size moves. Room mode enters 0 for the two bass values, which then never count as a change.
    const std::array<double, 8> inputs{s.decay_s,        current_size_,     s.high_decay_ratio, s.decay_crossover_hz,
                                       s.wet_low_cut_hz, s.wet_high_cut_hz, bass_ratio,         bass_crossover};
    bool any = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        any = any || changed(inputs[i], last_update_inputs_[i]);
    }
    if (!any) {
        return;
    }
    last_update_inputs_ = inputs;
    const double fs = sample_rate_hz_;
    // 1 - exp(-2 pi f / fs), with expm1 keeping precision at low cutoffs. A cutoff of 0 gives
    // exactly 0, which process_frame() takes as the low cut being off.
    low_cut_coefficient_ = static_cast<float>(-std::expm1(-2.0 * std::numbers::pi * s.wet_low_cut_hz / fs));
    // Cutoffs are held below 0.45 x rate (the graph's domains already do so),
    // where the one-pole and band coefficients stay stable.
    high_cut_coefficient_ = static_cast<float>(one_pole_coefficient(std::min(s.wet_high_cut_hz, 0.45 * fs), fs));
    damping_coefficient_ = static_cast<float>(one_pole_coefficient(std::min(s.decay_crossover_hz, 0.45 * fs), fs));
    if (acoustic_) {
        AcousticRoomKernel::configure_tank(*acoustic_, kTankTimesMs, current_size_, s.decay_s, s.high_decay_ratio,
                                           s.decay_crossover_hz);
        return;
    }
    for (std::size_t i = 0; i < kTankTimesMs.size(); ++i) {
        const double log_gain = -kLn1000 * kTankTimesMs[i] * current_size_ * 0.001 / s.decay_s;
        const double low = std::exp(log_gain);
        const double high = std::exp(log_gain / s.high_decay_ratio);
        // Stored as difference and high gain because the output is damped x (low - high) + read x
        // high: steady signals, where damped equals read, get the low gain, and fast ones that the
        // damping removes get the high gain.
        tank_gains_[i] = {static_cast<float>(low - high), static_cast<float>(high)};
    }
}

void RoomKernel::glide() {
    const double per_ms = sample_rate_hz_ / 1000.0;
    // At most 0.45 samples per frame, so the read position never jumps: a change of 480 samples
    // takes about 1067 frames.
    current_predelay_ = toward(current_predelay_, settings.predelay_ms * per_ms, 0.45);
    // The size step is scaled by the longest read time, so that line's delay moves by at most 0.25
    // samples per frame and the shorter ones by less.
    current_size_ = toward(current_size_, settings.room_size, 0.25 / (kTankTimesMs.back() * per_ms));
}

float RoomKernel::early_taps(const SpatialBuffer& line, const std::array<double, 4>& taps_ms, double size) const {
    const double per_ms = sample_rate_hz_ / 1000.0;
    float sum = 0.0f;
    for (std::size_t k = 0; k < taps_ms.size(); ++k) {
        sum += kEarlyWeights[k] * line.read_delayed(taps_ms[k] * size * per_ms);
    }
    return sum;
}

// Runs one frame in a fixed order: predelay and size, periodic update, early part and diffusers,
// tank reads, matrix and tank writes, output mix. Lines are read before this frame's sample goes
// in, apart from the predelay, whose read is handed that sample.
filter_core::StereoFrame RoomKernel::process_frame(filter_core::StereoFrame frame) {
    const RoomSettings& s = settings;
    const double per_ms = sample_rate_hz_ / 1000.0;
    const std::array<float, 2> input{finite_or_zero(frame.left), finite_or_zero(frame.right)};

    // Predelay and size: a glide in room mode, crossfaded reads in acoustic
    // mode (weights of the new value; old and new sizes).
    double predelay_weight = 1.0;
    double size_weight = 1.0;
    std::array<double, 2> sizes{current_size_, current_size_};
    std::array<double, 2> predelays{current_predelay_, current_predelay_};
    if (acoustic_) {
        // step() has to run before old_value and new_value are read, because it may start a fade
        // and replace both.
        predelay_weight = acoustic_->predelay.step(s.predelay_ms * per_ms);
        size_weight = acoustic_->size.step(s.room_size);
        predelays = {acoustic_->predelay.old_value, acoustic_->predelay.new_value};
        sizes = {acoustic_->size.old_value, acoustic_->size.new_value};
        // Kept up to date in acoustic mode as well, since tank_update() takes the size from here.
        current_predelay_ = acoustic_->predelay.value(predelay_weight);
        current_size_ = acoustic_->size.value(size_weight);
    } else {
        glide();
        sizes = {current_size_, current_size_};
        predelays = {current_predelay_, current_predelay_};
    }
    const auto blend = [](float from, float to, double w) {
        // A weight of 1 returns the new value itself, without the rounding of the sum.
        return w == 1.0 ? to : from + static_cast<float>(w) * (to - from);
    };

    // With a period of 24 at 48000 Hz this runs every 24 frames. Taking the phasors afresh from
    // the phases discards the rounding error that rotate() gathers in between.
    if (update_countdown_ == 0) {
        tank_update();
        update_countdown_ = update_period_;
        modulation_phasors_ = {std::cos(2.0 * std::numbers::pi * phase_a_), std::sin(2.0 * std::numbers::pi * phase_a_),
                               std::cos(2.0 * std::numbers::pi * phase_b_), std::sin(2.0 * std::numbers::pi * phase_b_)};
    }
    --update_countdown_;

    // Cross reflections, from the early lines as they stand.
    std::array<float, 2> cross{};
    // Each side hears the opposite early line, and both are read before the loop below writes to
    // them, so the two channels see the same moment.
    if (acoustic_) {
        const auto reflection = [&](const SpatialBuffer& line, double first_ms, double second_ms) {
            const auto at = [&](double size) {
                return 0.24f * line.read_delayed(first_ms * size * per_ms) -
                       0.12f * line.read_delayed(second_ms * size * per_ms);
            };
            return size_weight == 1.0 ? at(sizes[1]) : blend(at(sizes[0]), at(sizes[1]), size_weight);
        };
        cross = {reflection(early_lines_[1], 7.9, 15.6), reflection(early_lines_[0], 9.1, 20.6)};
    }

    std::array<float, 2> early{};
    std::array<float, 2> diffused{};
    const float diffusion = static_cast<float>(s.diffusion);
    for (std::size_t c = 0; c < 2; ++c) {
        float x = input[c];
        // The low cut subtracts a one-pole low-pass from the input. When it is off the state is
        // cleared, so switching it on later starts from 0 and not from an old level.
        if (low_cut_coefficient_ != 0.0f) {
            low_cut_states_[c] = flush_state(low_cut_states_[c] + low_cut_coefficient_ * (x - low_cut_states_[c]));
            x -= low_cut_states_[c];
        } else {
            low_cut_states_[c] = 0.0f;
        }
        SpatialBuffer& predelay = predelay_lines_[c];
        // x enters the line only with the write below, so the read receives it as an argument.
        // Outside a fade one read is enough.
        const float h = predelay_weight == 1.0 ? predelay.read_interpolated(x, predelays[1])
                                               : blend(predelay.read_interpolated(x, predelays[0]),
                                                       predelay.read_interpolated(x, predelays[1]), predelay_weight);
        predelay.write(flush_state(x));

        SpatialBuffer& early_line = early_lines_[c];
        early[c] = size_weight == 1.0 ? early_taps(early_line, kEarlyTapsMs[c], sizes[1])
                                      : blend(early_taps(early_line, kEarlyTapsMs[c], sizes[0]),
                                              early_taps(early_line, kEarlyTapsMs[c], sizes[1]), size_weight);
        early_line.write(flush_state(h));

        float y = h;
        // Three all-pass stages in series: each stores w = y + g v and gives v - g w, which
        // spreads the signal in time and leaves the level of its frequencies alone.
        for (std::size_t stage = 0; stage < 3; ++stage) {
            SpatialBuffer& line = diffuser_lines_[3 * c + stage];
            const float g = kDiffuserGains[stage] * diffusion;
            const float v = line.read_linear(diffuser_delays_[3 * c + stage]);
            const float w = flush_state(y + g * v);
            line.write(w);
            y = v - g * w;
        }
        // Diffusion acts twice, on the stage gains and on this blend. At 0 the tank gets the plain
        // predelayed signal, although the diffuser lines keep running.
        diffused[c] = h + diffusion * (y - h);
    }

    // Slow modulation of the tank reads: two phases, four lines each.
    auto& [cos_a, sin_a, cos_b, sin_b] = modulation_phasors_;
    const double depth = s.modulation_depth_ms * per_ms;
    // Within each group of four the offsets are a quarter cycle apart and add up to 0, so the
    // lines do not all lengthen or shorten together.
    const std::array<double, 8> modulation{sin_a * depth, -cos_a * depth, -sin_a * depth, cos_a * depth,
                                           sin_b * depth, -cos_b * depth, -sin_b * depth, cos_b * depth};
    const double step_a = s.modulation_rate_hz / sample_rate_hz_;
    const double step_b = 1.317 * s.modulation_rate_hz / sample_rate_hz_;
    phase_a_ += step_a;
    if (phase_a_ >= 1.0) {
        phase_a_ -= 1.0;
    }
    phase_b_ += step_b;
    if (phase_b_ >= 1.0) {
        phase_b_ -= 1.0;
    }
    // The phasors advance by the same steps as the phases, which replaces four sine and cosine
    // calls per frame by a few products.
    rotate(cos_a, sin_a, step_a);
    rotate(cos_b, sin_b, step_b);

    std::array<float, 8> reads{};
    std::array<float, 8> outputs{};
    for (std::size_t i = 0; i < kTankLines; ++i) {
        const SpatialBuffer& line = tank_lines_[i];
        if (!acoustic_) {
            // Room mode lets the read position slide through fractional delays as the size glides;
            // the damping state then splits the read into the two decay bands.
            tank_read_delays_[i] = tank_delays_[i] * current_size_ + modulation[i];
            const float r = line.read_linear(tank_read_delays_[i]);
            damping_states_[i] = flush_state(damping_states_[i] + damping_coefficient_ * (r - damping_states_[i]));
            reads[i] = r;
            outputs[i] = damping_states_[i] * tank_gains_[i][0] + r * tank_gains_[i][1];
            continue;
        }
        const auto read_at = [&](double size) {
            // The unmodulated delay is a whole number of samples, as in configure_tank(), so the
            // decay gains match the time actually travelled. With no modulation the read needs no
            // interpolation.
            const double whole = std::round(tank_delays_[i] * size);
            tank_read_delays_[i] = whole + modulation[i];
            return modulation[i] == 0.0 ? line.read_linear(whole) : line.read_delayed(whole + modulation[i]);
        };
        float r = 0.0f;
        if (size_weight == 1.0) {
            r = read_at(sizes[1]);
        } else {
            // The old size is read first in its own statement, because read_at() also sets
            // tank_read_delays_[i] and the new size's delay has to be the one that stays.
            const float from = read_at(sizes[0]);
            r = blend(from, read_at(sizes[1]), size_weight);
        }
        // Zero-delay-feedback one-poles at the bass and treble crossovers.
        auto& states = acoustic_->band_states[i];
        // Trapezoidal one-pole: v is the half step, out the low-pass output, and the state moves
        // on by two half steps. It expects g = t / (1 + t) as made by configure_tank().
        const auto low_pass = [&](float& state, float g) {
            const float v = (r - state) * g;
            const float out = v + state;
            state = flush_state(out + v);
            return out;
        };
        const float bass = low_pass(states[0], acoustic_->bass_coefficient);
        const float treble = low_pass(states[1], acoustic_->treble_coefficient);
        const auto& gains = acoustic_->band_gains[i];
        reads[i] = r;
        // Below the bass crossover both low-passes equal r and the terms add up to gains[0];
        // between the crossovers only treble does, leaving gains[1]; above both, r x gains[2]
        // remains.
        outputs[i] = bass * (gains[0] - gains[1]) + treble * (gains[1] - gains[2]) + r * gains[2];
    }
    float late_a = 0.0f;
    float late_b = 0.0f;
    for (std::size_t i = 0; i < kTankLines; ++i) {
        // The late output is tapped before the decay gains. Both sides use all eight reads, and
        // the signs on the right, four of each, make it differ from the left.
        late_a += reads[i];
        late_b += kLateSigns[i] * reads[i];
    }

    // Hadamard feedback with the diffused input injected.
    const float sc = kHadamardScale;
    const float u = (diffused[0] + diffused[1]) * sc * 0.67f;
    const float v = (diffused[0] - diffused[1]) * sc * 0.67f;
    // Sums and differences of pairs save additions in the eight matrix rows. Scaled by 1 / sqrt(8)
    // the matrix is orthogonal: it mixes the lines without changing their total energy, so the
    // decay is set by the gains in outputs. A changed sign in a row would break that.
    const float p01 = outputs[0] + outputs[1], q01 = outputs[0] - outputs[1];
    const float p23 = outputs[2] + outputs[3], q23 = outputs[2] - outputs[3];
    const float p45 = outputs[4] + outputs[5], q45 = outputs[4] - outputs[5];
    const float p67 = outputs[6] + outputs[7], q67 = outputs[6] - outputs[7];
    const std::array<float, 8> feedback{
        sc * (p01 + p23 + p45 + p67) + u, sc * (q01 + q23 + q45 + q67) + v, sc * (p01 - p23 + p45 - p67) + u,
        sc * (q01 - q23 + q45 - q67) + v, sc * (p01 + p23 - p45 - p67) + v, sc * (q01 + q23 - q45 - q67) + u,
        sc * (p01 - p23 - p45 + p67) + v, sc * (q01 - q23 - q45 + q67) + u,
    };
    // Written only after all eight lines were read, since every row needs the outputs of all of
    // them.
    for (std::size_t i = 0; i < kTankLines; ++i) {
        tank_lines_[i].write(flush_state(feedback[i]));
    }

    std::array<float, 2> late{sc * late_a, sc * late_b};
    if (acoustic_) {
        for (std::size_t c = 0; c < 2; ++c) {
            early[c] = 0.89f * early[c] + cross[c];
        }
        // Scales the difference of the channels around their mean: width 0 gives mono, and a pair
        // of 1 and 0 at width 2 becomes 1.5 and -0.5. Acoustic mode widens early and late parts
        // separately, so the width near the end of this function is for room mode only.
        const auto widen = [](std::array<float, 2>& pair, float width) {
            if (width != 1.0f) {
                const float mid = (pair[0] + pair[1]) / 2.0f;
                const float side = width * (pair[0] - pair[1]) / 2.0f;
                pair = {mid + side, mid - side};
            }
        };
        widen(early, acoustic_->reflection_width);
        widen(late, static_cast<float>(s.wet_width));
    }
    const auto balance = static_cast<float>(s.early_late_balance);
    std::array<float, 2> wet{};
    for (std::size_t c = 0; c < 2; ++c) {
        // A balance of 0 leaves the early part alone, 1 the late part alone.
        const float mixed = balance * late[c] + (1.0f - balance) * early[c];
        high_cut_states_[c] = flush_state(high_cut_states_[c] + high_cut_coefficient_ * (mixed - high_cut_states_[c]));
        wet[c] = high_cut_states_[c];
    }
    if (acoustic_) {
        // The dry input ducks the wet signal: 6 ms down, the recovery up.
        const float x = std::max(magnitude_or_smaller(input[0]), std::fabs(input[1]));
        // Maps the peak to a level below 1: an input of 0.125 gives 0.5, an input of 1 gives
        // 0.889.
        const float level = x / (0.125f + x);
        float& e = acoustic_->ducking_envelope;
        e = flush_state(e + (level > e ? acoustic_->ducking_attack : acoustic_->ducking_release) * (level - e));
        // No ducking at an envelope of 0. With an envelope of 0.5 and a factor of 3 the wet signal
        // is scaled by 1 / 2.5 = 0.4.
        const float duck = 1.0f / (1.0f + e * acoustic_->ducking_factor);
        wet = {wet[0] * duck, wet[1] * duck};
    }

    // Returned only now, so lines and filters have advanced. Unlike a raw bypass this gives the
    // input with non-finite samples replaced.
    if (s.dry_wet == 0.0) {
        return {input[0], input[1]};
    }
    if (!acoustic_ && s.wet_width != 1.0) {
        const float mid = (wet[0] + wet[1]) / 2.0f;
        const float side = static_cast<float>(s.wet_width) * (wet[0] - wet[1]) / 2.0f;
        wet = {mid + side, mid - side};
    }
    const auto dry_wet = static_cast<float>(s.dry_wet);
    return {input[0] * (1.0f - dry_wet) + wet[0] * dry_wet, input[1] * (1.0f - dry_wet) + wet[1] * dry_wet};
}

void RoomKernel::reset() {
    for (std::span<SpatialBuffer> lines : {std::span<SpatialBuffer>(predelay_lines_), std::span<SpatialBuffer>(early_lines_),
                                           std::span<SpatialBuffer>(diffuser_lines_), std::span<SpatialBuffer>(tank_lines_)}) {
        for (SpatialBuffer& line : lines) {
            line.clear();
        }
    }
    phase_a_ = phase_b_ = 0.0;
    // Cosine 1 and sine 0 match the phases just set to 0; the next periodic update may be some
    // frames away.
    modulation_phasors_ = {1.0, 0.0, 1.0, 0.0};
    low_cut_states_ = {};
    high_cut_states_ = {};
    damping_states_ = {};
    // Predelay and size jump to their settings, and settling the fades on the same values keeps
    // the next step() from starting one. Settings and derived coefficients are kept.
    current_predelay_ = settings.predelay_ms * sample_rate_hz_ / 1000.0;
    current_size_ = settings.room_size;
    if (acoustic_) {
        acoustic_->predelay.settle(current_predelay_);
        acoustic_->size.settle(current_size_);
        acoustic_->ducking_envelope = 0.0f;
        for (auto& states : acoustic_->band_states) {
            states = {};
        }
    }
}

// Looks only at state that can hold signal: the lines and the filter states, with the band states
// in acoustic mode. Phases and the ducking envelope do not count.
bool RoomKernel::is_silent() const {
    const auto lines_silent = [](std::span<const SpatialBuffer> lines) {
        return std::all_of(lines.begin(), lines.end(), [](const SpatialBuffer& l) { return l.nonzero_count() == 0; });
    };
    const auto zeros = [](std::span<const float> states) {
        return std::all_of(states.begin(), states.end(), [](float s) { return s == 0.0f; });
    };
    if (!lines_silent(predelay_lines_) || !lines_silent(early_lines_) || !lines_silent(diffuser_lines_) ||
        !lines_silent(tank_lines_) || !zeros(low_cut_states_) || !zeros(high_cut_states_) || !zeros(damping_states_)) {
        return false;
    }
    if (acoustic_) {
        for (const auto& states : acoustic_->band_states) {
            if (!zeros(states)) {
                return false;
            }
        }
    }
    return true;
}

const std::array<double, 8>& AcousticRoomKernel::tank_times_ms() { return kTankTimesMs; }

// The constructor has already run tank_update() in room mode, as acoustic_ was still empty. Once
// the state is attached, the NaN inputs force a second run that goes through configure_tank().
RoomKernel AcousticRoomKernel::create(const RoomLayout& layout, const AcousticRoomSettings& s) {
    RoomKernel kernel(layout, s.room_settings());
    AcousticRoomState state;
    const double rate = layout.sample_rate_hz;
    // A 24 ms fade, 1152 frames at 48000 Hz. The lengths must be set before settle(), which marks
    // a fade as finished by copying its length.
    const auto crossfade_length = static_cast<std::uint64_t>(std::round(0.024 * rate));
    state.predelay.length = state.size.length = crossfade_length;
    state.predelay.settle(kernel.current_predelay_);
    state.size.settle(kernel.current_size_);
    state.sample_rate_hz = rate;
    state.reflection_width = static_cast<float>(s.reflection_width);
    state.bass_decay_ratio = s.bass_decay_ratio;
    state.bass_crossover_hz = s.bass_crossover_hz;
    state.ducking_attack = static_cast<float>(time_coefficient(6.0, rate));
    state.ducking_release = static_cast<float>(time_coefficient(s.ducking_recovery_ms, rate));
    state.ducking_factor = static_cast<float>(decibels_to_gain(s.ducking_depth_db) - 1.0);
    state.last_ducking_depth_db = s.ducking_depth_db;
    state.last_ducking_recovery_ms = s.ducking_recovery_ms;
    kernel.acoustic_ = state;
    kernel.last_update_inputs_.fill(kNaN);
    kernel.tank_update();
    return kernel;
}

// Needs a kernel made by create(). Reflection width and ducking apply from the next frame; the
// bass values wait for tank_update(), and predelay and size fade in through process_frame().
void AcousticRoomKernel::set_parameters(RoomKernel& kernel, std::span<const double> values) {
    if (!kernel.acoustic_) {
        fail_precondition("acoustic room");
    }
    const AcousticRoomSettings s = AcousticRoomSettings::from_parameters(values);
    kernel.settings = s.room_settings();
    AcousticRoomState& state = *kernel.acoustic_;
    state.reflection_width = static_cast<float>(s.reflection_width);
    state.bass_decay_ratio = s.bass_decay_ratio;
    state.bass_crossover_hz = s.bass_crossover_hz;
    // The conversions run only for a value that changed, and the remembered one is updated with
    // it.
    if (changed(s.ducking_depth_db, state.last_ducking_depth_db)) {
        state.ducking_factor = static_cast<float>(decibels_to_gain(s.ducking_depth_db) - 1.0);
        state.last_ducking_depth_db = s.ducking_depth_db;
    }
    if (changed(s.ducking_recovery_ms, state.last_ducking_recovery_ms)) {
        state.ducking_release = static_cast<float>(time_coefficient(s.ducking_recovery_ms, state.sample_rate_hz));
        state.last_ducking_recovery_ms = s.ducking_recovery_ms;
    }
}

void AcousticRoomKernel::configure_tank(AcousticRoomState& state, const std::array<double, 8>& times_ms,
                                        double room_size, double rt60_s, double treble_decay_ratio,
                                        double treble_crossover_hz) {
    const double r = state.sample_rate_hz;
    const auto coefficient = [&](double f) {
        // The tangent grows without bound toward half the rate, so f is held at 0.45 of it. A
        // quarter of the rate gives t = 1 and a coefficient of 0.5.
        const double t = std::tan(std::numbers::pi * std::min(f, 0.45 * r) / r);
        return static_cast<float>(t / (1.0 + t));
    };
    state.bass_coefficient = coefficient(state.bass_crossover_hz);
    state.treble_coefficient = coefficient(treble_crossover_hz);
    for (std::size_t i = 0; i < times_ms.size(); ++i) {
        // Uses the whole sample count that process_frame() reads at. For n = 4800 at 48000 Hz and
        // a 1 s decay, m is -0.691 and the mid gain 0.501; a bass ratio of 2 gives 0.708, a treble
        // ratio of 0.5 gives 0.251.
        const double n = std::round(times_ms[i] * room_size * r * 0.001);
        const double m = -kLn1000 * (n / r) / rt60_s;
        state.band_gains[i] = {static_cast<float>(std::exp(m / state.bass_decay_ratio)),
                               static_cast<float>(std::exp(m)), static_cast<float>(std::exp(m / treble_decay_ratio))};
    }
}

}  // namespace fx_core
