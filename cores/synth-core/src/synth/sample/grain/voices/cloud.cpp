// The grain cloud: controls, launches with their seven random draws, the
// per-sample render call and the grain render with batched reads.
#include <algorithm>
#include <cmath>
#include <span>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"
#include "synth_core/grain_cloud.hpp"
#include "synth_core/sample_player.hpp"

namespace synth_core {

namespace {

// The test is made before adding because an unsigned sum would wrap: with a at UINT64_MAX and b at
// 1 the result stays at UINT64_MAX.
std::uint64_t grain_saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// xorshift32 (13, 17, 5): u in [0, 1) from the new state.
double grain_draw_unit(std::uint32_t& state) {
    // The state must not be zero, since xorshift maps zero to itself and would then repeat it
    // forever. From state 1 the three steps give 8193, 8193 and 270369, so the draw is about
    // 0.000063.
    std::uint32_t x = state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return static_cast<double>(x) * 0x1p-32;
}

// Maps the unit draw to [-1, 1), so a spread multiplied by it reaches its full negative value at
// most and stays just below its positive one.
double grain_draw_bipolar(std::uint32_t& state) { return 2.0 * grain_draw_unit(state) - 1.0; }

// A seed equal to seed_base gives an XOR of zero, the one state the generator can't leave, so 1
// takes its place.
std::uint32_t grain_restart_state(const GrainCloud& cloud) {
    const std::uint32_t s = cloud.seed ^ cloud.seed_base;
    return s == 0 ? 1 : s;
}

// Kahan summation of the launch accumulator.
void grain_accumulate(GrainCloud& cloud, double x) {
    // launch_compensation holds the rounding error of the previous addition and is taken off the
    // next one. Very small steps per sample therefore don't drift. Code that clears the
    // accumulator has to clear the compensation too.
    const double y = x - cloud.launch_compensation;
    const double t = cloud.launch_accumulator + y;
    cloud.launch_compensation = (t - cloud.launch_accumulator) - y;
    cloud.launch_accumulator = t;
}

void advance_grain(GrainSlot& g, double step) {
    // The meaning of limit depends on boundary and is set in launch_grain: the absolute last frame
    // for 0, the region length for 1, and the span between first and last frame otherwise.
    switch (g.boundary) {
        case 0:
            g.position = std::clamp(g.position + step, g.region_start, g.limit);
            return;
        case 1: {
            // Wraps relative to the region start. With start 100, limit 50, position 149 and step
            // 3, r is 52, which wraps to 2, so the grain goes on at 102. The range test skips the
            // remainder for steps that stay inside.
            double r = g.position + step - g.region_start;
            if (r < 0.0 || r >= g.limit) {
                r = euclidean_remainder(r, g.limit);
            }
            g.position = g.region_start + r;
            return;
        }
        default:
            // A region of one frame has a span and period of zero, and a remainder by zero would
            // turn the position into NaN.
            if (g.limit == 0.0) {
                g.position = g.region_start;
                return;
            }
            // Back and forth motion is kept as an offset on a circle of twice the span. With limit
            // 10 and period 20, offset 9 plus step 3 gives 12, past the turn, so the position is
            // 20 - 12 = 8 frames from the start.
            g.offset += step;
            if (g.offset < 0.0 || g.offset >= g.period) {
                g.offset = euclidean_remainder(g.offset, g.period);
            }
            g.position = g.region_start + (g.offset <= g.limit ? g.offset : g.period - g.offset);
            return;
    }
}

struct GrainSum {
    double left = 0.0;
    double right = 0.0;
};

// Window, contribution, advance and ageing of one active grain.
void finish_grain(GrainCloud& cloud, GrainSlot& g, const dsp_core::StereoFrame& frame, bool cached, double increment,
                  GrainSum& sum) {
    // The weight belongs to the age at which the frame was read, so it is taken before the advance
    // and the ageing below.
    const double w = cached || g.window.prepared ? cloud.window_cache.value(g.window, g.age)
                                                 : grain_window_value(g.window, g.age);
    sum.left += static_cast<double>(frame.left) * w * g.gain * g.left_gain;
    sum.right += static_cast<double>(frame.right) * w * g.gain * g.right_gain;
    advance_grain(g, g.rate_factor * increment);
    g.age += 1;
    // The last rendered age is length - 1, where the window is zero, so the slot is freed without
    // a click. The active count drops here, in the middle of the render pass.
    if (g.age >= g.window.length) {
        g.active = false;
        cloud.stats.active -= 1;
        cloud.stats.completed = grain_saturating_add(cloud.stats.completed, 1);
    }
}

// Does no bounds check of its own: the caller makes sure that first + Lanes lies within the table.
template <std::size_t Lanes>
bool grains_all_active(const std::vector<GrainSlot>& slots, std::size_t first) {
    for (std::size_t i = first; i < first + Lanes; ++i) {
        if (!slots[i].active) {
            return false;
        }
    }
    return true;
}

template <std::size_t Lanes>
void render_grain_batch(GrainCloud& cloud, std::size_t first, bool cached, double increment, GrainSum& sum) {
    std::array<double, Lanes> positions{};
    std::array<double, Lanes> rates{};
    // Collects the positions before finish_grain moves any of them. The rate passed to the reader
    // is the same step by which each grain then advances.
    for (std::size_t l = 0; l < Lanes; ++l) {
        positions[l] = cloud.slots[first + l].position;
        rates[l] = cloud.slots[first + l].rate_factor * increment;
    }
    std::array<dsp_core::StereoFrame, Lanes> frames;
    if constexpr (Lanes == 8) {
        frames = read_prepared_frames8(*cloud.sample, positions, rates);
    } else {
        frames = read_prepared_frames4(*cloud.sample, positions, rates);
    }
    for (std::size_t l = 0; l < Lanes; ++l) {
        finish_grain(cloud, cloud.slots[first + l], frames[l], cached, increment, sum);
    }
}

// Slots in groups of 8 read together when all are active, else in groups
// of 4, else one by one. Window values come from the cache while four or
// more grains sound (and always for prepared windows).
GrainSum render_grains(GrainCloud& cloud, double increment) {
    // Taken once per pass, because finish_grain lowers the active count as grains end and the
    // choice would otherwise change between slots of the same sample.
    const bool cached = cloud.stats.active >= 4;
    GrainSum sum;
    const std::size_t count = cloud.slots.size();
    for (std::size_t group = 0; group < count; group += 8) {
        if (group + 8 <= count && grains_all_active<8>(cloud.slots, group)) {
            render_grain_batch<8>(cloud, group, cached, increment, sum);
            continue;
        }
        // The last group may be short. With 10 slots the second group covers slots 8 and 9; a quad
        // would end at 12, past the group end, so these two go through the single path.
        const std::size_t group_end = std::min(group + 8, count);
        for (std::size_t quad = group; quad < group_end; quad += 4) {
            if (quad + 4 <= group_end && grains_all_active<4>(cloud.slots, quad)) {
                render_grain_batch<4>(cloud, quad, cached, increment, sum);
                continue;
            }
            for (std::size_t i = quad; i < std::min(quad + 4, group_end); ++i) {
                GrainSlot& g = cloud.slots[i];
                if (g.active) {
                    const dsp_core::StereoFrame frame =
                        read_prepared_frame(*cloud.sample, g.position, g.rate_factor * increment);
                    finish_grain(cloud, g, frame, cached, increment, sum);
                }
            }
        }
    }
    return sum;
}

}  // namespace

GrainControls sanitize_grain_controls(const GrainControls& c) {
    // Starts from a full copy, so fields not set below, such as boundary, window_shape, seed and
    // the flags, pass through as given.
    GrainControls s = c;
    s.region_start = finite_clamped(c.region_start, 0.0f, 0.0f, 1.0f);
    s.region_end = finite_clamped(c.region_end, 1.0f, 0.0f, 1.0f);
    s.scan_position = finite_clamped(c.scan_position, 0.5f, 0.0f, 1.0f);
    s.scan_rate = finite_clamped(c.scan_rate, 0.0f, -4.0f, 4.0f);
    s.density = finite_clamped(c.density, 40.0f, 0.0f, 1000.0f);
    s.launch_spread = finite_clamped(c.launch_spread, 0.0f, 0.0f, 1.0f);
    s.duration_ms = finite_clamped(c.duration_ms, 100.0f, 1.0f, 2000.0f);
    s.duration_spread = finite_clamped(c.duration_spread, 0.0f, 0.0f, 1.0f);
    s.position_spread = finite_clamped(c.position_spread, 0.0f, 0.0f, 1.0f);
    s.pitch_spread = finite_clamped(c.pitch_spread, 0.0f, 0.0f, 2400.0f);
    s.reverse_probability = finite_clamped(c.reverse_probability, 0.0f, 0.0f, 1.0f);
    s.balance = finite_clamped(c.balance, 0.0f, -1.0f, 1.0f);
    s.pan_spread = finite_clamped(c.pan_spread, 0.0f, 0.0f, 1.0f);
    s.gain_spread = finite_clamped(c.gain_spread, 0.0f, 0.0f, 24.0f);
    // The lower bounds of width and peak, and the upper bound of peak, matter to
    // grain_window_value, which divides by the width, by the peak and by one minus the peak.
    s.window_width = finite_clamped(c.window_width, 0.5f, 0.05f, 1.0f);
    s.window_peak = finite_clamped(c.window_peak, 0.5f, 0.05f, 0.95f);
    return s;
}

std::vector<GrainSlot> build_grain_slots(std::uint64_t count) {
    return std::vector<GrainSlot>(static_cast<std::size_t>(count));
}

GrainCloud::GrainCloud(std::shared_ptr<const PreparedSample> prepared, const GrainStorageLayout& layout,
                       std::vector<GrainSlot> grain_slots, std::uint32_t base, GrainWindowBinding binding,
                       double rate)
    : window_cache(layout, std::move(binding)),
      sample(std::move(prepared)),
      slots(std::move(grain_slots)),
      output_rate(std::isfinite(rate) ? std::clamp(rate, 8000.0, 1536000.0) : 48000.0),
      seed_base(base),
      random_state(base == 0 ? 1 : base) {
    pcm_core::require(slots.size() == layout.slot_count, "consumed grain storage layout");
    pcm_core::require(sample != nullptr && sample->frame_count() > 0, "prepared sample has frames");
    // Source frames per output sample at speed 1: a 44100 Hz sample played at 48000 Hz gives
    // 0.91875.
    rate_ratio = static_cast<double>(sample->frames->sample_rate) / output_rate;
}

// Copies the running state into tables the target already owns, hence the demand for equal sizes.
// The sample pointer isn't copied, and since slots hold positions in sample frames, both clouds
// need the same sample for the copy to make sense.
void GrainCloud::copy_checkpoint(GrainCloud& target, const GrainCloud& source) {
    pcm_core::require(target.slots.size() == source.slots.size(), "grain checkpoint twins have equal tables");
    target.window_cache.copy_state(source.window_cache);
    std::copy(source.slots.begin(), source.slots.end(), target.slots.begin());
    target.controls = source.controls;
    target.output_rate = source.output_rate;
    target.rate_ratio = source.rate_ratio;
    target.launch_accumulator = source.launch_accumulator;
    target.launch_compensation = source.launch_compensation;
    target.launch_threshold = source.launch_threshold;
    target.scan_phase = source.scan_phase;
    target.scan = source.scan;
    target.stats = source.stats;
    target.seed_base = source.seed_base;
    target.seed = source.seed;
    target.random_state = source.random_state;
    target.started = source.started;
    target.note_pending = source.note_pending;
    target.previous_gate = source.previous_gate;
    target.previous_trigger = source.previous_trigger;
}

// Returns to the state before the first note but keeps the controls, the seed and the running
// totals. Grains silenced here are not added to the cleared count, unlike those of a note restart.
void grain_cloud_reset(GrainCloud& cloud) {
    std::fill(cloud.slots.begin(), cloud.slots.end(), GrainSlot{});
    cloud.stats.active = 0;
    cloud.launch_accumulator = 0.0;
    cloud.launch_compensation = 0.0;
    cloud.launch_threshold = 1.0;
    cloud.scan_phase = 0.0;
    cloud.scan = 0.0;
    cloud.random_state = grain_restart_state(cloud);
    cloud.started = false;
    cloud.note_pending = false;
    cloud.previous_gate = false;
    cloud.previous_trigger = false;
}

std::pair<bool, double> launch_grain(GrainCloud& cloud, const GrainControls& c) {
    std::uint32_t& state = cloud.random_state;
    // The order of the draws is part of the sound: each launch takes all seven, even for spreads
    // of zero and before a free slot is sought. A dropped grain thus leaves the sequence for later
    // grains unchanged. The result, the next launch threshold, lies in [0.25, 1.75) at full
    // spread.
    const double next = 1.0 + 0.75 * c.launch_spread * grain_draw_bipolar(state);
    const double length_ms =
        std::clamp(c.duration_ms * (1.0 + 0.75 * c.duration_spread * grain_draw_bipolar(state)), 1.0, 2000.0);
    const double birth = std::clamp(cloud.scan + c.position_spread * grain_draw_bipolar(state), 0.0, 1.0);
    // Pitch is in cents, so 1200 doubles the rate and -1200 halves it.
    const double ratio = std::exp2(c.pitch_spread * grain_draw_bipolar(state) / 1200.0);
    // The draw is below 1, so a probability of 1 always reverses, and with 0 the test never holds.
    const bool reversed = grain_draw_unit(state) < c.reverse_probability;
    const double pan = std::clamp(c.balance + c.pan_spread * grain_draw_bipolar(state), -1.0, 1.0);
    const double gain = std::pow(10.0, c.gain_spread * grain_draw_bipolar(state) / 20.0);

    const auto free = std::find_if(cloud.slots.begin(), cloud.slots.end(), [](const GrainSlot& g) { return !g.active; });
    // With no free slot the new grain is dropped and no sounding grain is cut. The drawn threshold
    // is still returned, so launch timing carries on as if the grain had started.
    if (free == cloud.slots.end()) {
        cloud.stats.dropped = grain_saturating_add(cloud.stats.dropped, 1);
        return {true, next};
    }
    pcm_core::require(cloud.sample->frame_count() > 0, "prepared sample has frames");
    const SampleRegion region = sample_region(cloud.sample->frame_count(), c.region_start, c.region_end);
    const auto s0 = static_cast<double>(region.start);
    const auto e0 = static_cast<double>(region.end);
    // One less than the number of frames, so that a birth of 1 lands on the last frame and not
    // past it. For the region [100, 150) the span is 49, and a birth of 0.5 starts at 124.5.
    const double span = e0 - s0 - 1.0;
    GrainSlot& g = *free;
    g.boundary = c.boundary;
    g.region_start = s0;
    g.position = s0 + birth * span;
    g.offset = g.position - s0;
    g.period = 0.0;
    // Sets the bounds in the form advance_grain expects. For the region [100, 150) limit is 149,
    // 50 or 49, the last with a period of 98.
    switch (c.boundary) {
        case 0:
            g.limit = e0 - 1.0;
            break;
        case 1:
            g.limit = e0 - s0;
            break;
        default:
            g.limit = span;
            g.period = 2.0 * span;
            break;
    }
    // 100 ms at 48000 Hz gives 4800 samples. The minimum of 2 keeps the window's division by
    // length - 1 valid.
    const auto length =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(length_ms * cloud.output_rate / 1000.0)), 2);
    // The last argument is the expected distance to the next launch in samples: 1200 for density
    // 40 at 48000 Hz with a threshold of 1. At density 0, possible through a trigger, it is
    // infinite, and bind then leaves masked_index false.
    g.window = cloud.window_cache.bind(c.window_width, c.window_peak, static_cast<GrainWindowShape>(c.window_shape),
                                       length, cloud.output_rate * next / c.density);
    g.age = 0;
    g.rate_factor = reversed ? -ratio : ratio;
    g.gain = gain;
    // The squares of both gains add up to 2 at every pan, which keeps the power constant; the
    // centre gives 1 on each side.
    g.left_gain = std::sqrt(1.0 - pan);
    g.right_gain = std::sqrt(1.0 + pan);
    g.active = true;
    cloud.stats.launched = grain_saturating_add(cloud.stats.launched, 1);
    cloud.stats.active += 1;
    return {false, next};
}

CloudFrame grain_cloud_render(GrainCloud& cloud, const GrainControls& given, bool gate, bool trigger, double speed) {
    // The stored controls are the sanitized ones, so unchanged valid input skips the work, while
    // values that sanitizing altered are processed again on each call.
    if (!(given == cloud.controls)) {
        cloud.controls = sanitize_grain_controls(given);
    }
    const GrainControls& c = cloud.controls;
    // A new seed restarts the random sequence at once, but grains already sounding keep the values
    // they drew.
    if (c.seed != cloud.seed) {
        cloud.seed = c.seed;
        cloud.random_state = grain_restart_state(cloud);
    }
    const bool note_start = cloud.note_pending || (gate && !cloud.previous_gate);
    // The old trigger is saved before the fields are overwritten, since the edge test comes
    // further down.
    const bool trigger_before = cloud.previous_trigger;
    cloud.note_pending = false;
    cloud.previous_gate = gate;
    cloud.previous_trigger = trigger;

    if (note_start && c.restart_on_note) {
        // A restart clears all that shapes the launch sequence, so each such note repeats the same
        // draws from the same seed. This must come before the launch below, which uses the new
        // state and scan.
        cloud.stats.cleared = grain_saturating_add(cloud.stats.cleared, cloud.stats.active);
        for (GrainSlot& g : cloud.slots) {
            g.active = false;
        }
        cloud.stats.active = 0;
        cloud.random_state = grain_restart_state(cloud);
        cloud.launch_accumulator = 0.0;
        cloud.launch_compensation = 0.0;
        cloud.launch_threshold = 1.0;
        cloud.scan_phase = 0.0;
        cloud.scan = c.scan_position;
        cloud.started = true;
    } else if (!(c.freeze && cloud.started)) {
        const double scan = c.scan_position + cloud.scan_phase;
        // Without a phase the scan isn't wrapped, so a scan_position of 1 stays at the end of the
        // region and doesn't jump to 0. A freeze holds the scan only once a first value has been
        // set.
        cloud.scan = cloud.scan_phase != 0.0 ? euclidean_remainder(scan, 1.0) : scan;
        cloud.started = true;
    }

    bool dropped = false;
    // A trigger edge launches at any density, a note start only above zero. The accumulator is
    // then cleared, so the next regular launch is a full threshold away.
    if ((trigger && !trigger_before) || (note_start && c.density > 0.0f)) {
        const auto [was_dropped, next] = launch_grain(cloud, c);
        dropped = was_dropped;
        cloud.launch_accumulator = 0.0;
        cloud.launch_compensation = 0.0;
        cloud.launch_threshold = next;
    } else if (gate) {
        // At density 40 and 48000 Hz each call adds 1/1200, so a threshold of 1 takes about 1200
        // calls. One launch per call is enough: 1000 grains a second at the lowest rate of 8000 Hz
        // adds 0.125, below the least threshold of 0.25.
        grain_accumulate(cloud, c.density / cloud.output_rate);
        if (cloud.launch_accumulator >= cloud.launch_threshold) {
            // Only the threshold is taken off, so the excess counts towards the next launch and
            // the mean density holds.
            grain_accumulate(cloud, -cloud.launch_threshold);
            const auto [was_dropped, next] = launch_grain(cloud, c);
            dropped = was_dropped;
            cloud.launch_threshold = next;
        }
    }

    if (!c.freeze) {
        // Runs after this call's scan was fixed, so it takes effect on the next one. It also runs
        // while the gate is closed. A scan_rate of 1 passes through the region once per second.
        cloud.scan_phase = euclidean_remainder(cloud.scan_phase + c.scan_rate / cloud.output_rate, 1.0);
    }
    // A speed that isn't finite gives a step of 0: grains then stay at their position but still
    // age and end.
    const double increment = std::isfinite(speed) ? std::clamp(speed, -1e6, 1e6) * cloud.rate_ratio : 0.0;
    const GrainSum sum = render_grains(cloud, increment);
    return CloudFrame{cloud.stats.active, cloud.scan, static_cast<float>(sum.left), static_cast<float>(sum.right),
                      dropped};
}

}  // namespace synth_core
