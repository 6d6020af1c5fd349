/*
 * Turns trigger edges into delayed pulses on up to 32 channels, counted in whole samples. Times in
 * milliseconds are multiplied by the sample rate in exact 256-bit fixed point and rounded up once,
 * at the end. Each tick first steps the trigger latches, then the reset latch, and then walks the
 * channels in index order, because a channel whose delay ends can start the next one within the
 * same tick. A bank has to come from create, which fixes the sample rate and the limit that the
 * conversion reads.
 */
#include "synth_core/trigger_delay.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"

namespace synth_core {
namespace {

using u128 = unsigned __int128;
// Bits below the binary point. The smallest binary32 exponent is -149 and a rate of 8000 or more
// has an exponent of at least -11, so a time multiplied by the rate needs a shift of at least 160
// - 149 - 11 = 0 and loses no bit.
constexpr int delay_fraction_bits = 160;

// A finite, non-negative binary32 value as significand x 2^exponent
// (significand 0 for zero).
struct Binary32Parts {
    std::uint32_t significand = 0;
    int exponent = 0;
};

// Splits the bit pattern without rounding: 1.0f has the field 127 and gives 0x800000 x 2^-23. The
// sign has no place in the result, so callers pass magnitudes and keep track of the sign
// themselves.
[[gnu::always_inline]] inline Binary32Parts binary32_parts(float x) {
    pcm_core::require(std::isfinite(x) && !std::signbit(x), "exact product of a finite, non-negative value");
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t field = (bits >> 23) & 0xffu;
    std::uint32_t significand = bits & 0x7fffffu;
    int exponent = -149;
    // A normal number has an implicit leading one, added here. A field of 0 means zero or a
    // subnormal, which has no such bit and keeps the exponent -149.
    if (field != 0) {
        significand |= 0x800000u;
        exponent = static_cast<int>(field) - 150;
    }
    return {significand, exponent};
}

FixedPoint256 fixed_add(const FixedPoint256& a, const FixedPoint256& b) {
    FixedPoint256 out;
    out.lo = a.lo + b.lo;
    // The low half wraps on overflow, and a wrapped sum is smaller than either operand; that is
    // the carry into the high half.
    out.hi = a.hi + b.hi + (out.lo < a.lo ? 1 : 0);
    return out;
}

bool fixed_less(const FixedPoint256& a, const FixedPoint256& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }

// a - b for a >= b.
FixedPoint256 fixed_subtract(const FixedPoint256& a, const FixedPoint256& b) {
    FixedPoint256 out;
    out.lo = a.lo - b.lo;
    out.hi = a.hi - b.hi - (a.lo < b.lo ? 1 : 0);
    return out;
}

// ceil(x / 1000) of a fixed-point number no larger than a bank's limit, whose
// integer part (below 2^45 samples x 1000) fits 64 bits.
std::uint64_t ceil_thousandths(const FixedPoint256& x) {
    // Of the 160 fraction bits, 128 fill the low half, so the lowest 32 bits of the high half are
    // fraction too and the integer starts above them.
    constexpr int integer_shift = delay_fraction_bits - 128;  // within the high half
    const u128 integer = x.hi >> integer_shift;
    pcm_core::require(integer <= u64_max, "trigger delay total within the bank's limit");
    const auto whole = static_cast<std::uint64_t>(integer);
    const bool fraction = (x.hi & ((u128{1} << integer_shift) - 1)) != 0 || x.lo != 0;
    // Whole samples are rounded up when either the remainder or the binary fraction is not zero:
    // 2000 gives 2, while 2500, or 2000 plus the smallest fraction, gives 3.
    return whole / 1000 + ((whole % 1000 != 0 || fraction) ? 1 : 0);
}

[[gnu::always_inline]] inline FixedPoint256 fixed_product(Binary32Parts x, Binary32Parts y) {
    // Two 24-bit significands give at most 48 bits, so the product is exact in 64 bits; it is
    // widened only for the shifts below.
    u128 product = static_cast<u128>(static_cast<std::uint64_t>(x.significand) * y.significand);
    if (product == 0) {
        return {};
    }
    int shift = x.exponent + y.exponent + delay_fraction_bits;
    if (shift < 0) {
        // Trailing zero bits of the significands leave the exponent room.
        const int zeros = std::min(std::countr_zero(static_cast<std::uint64_t>(product)), -shift);
        product >>= zeros;
        shift += zeros;
    }
    const int width = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(product)));
    pcm_core::require(shift >= 0 && shift + width <= 256, "trigger delay time outside the fixed-point range");
    FixedPoint256 out;
    if (shift >= 128) {
        out.hi = product << (shift - 128);
    } else {
        out.lo = product << shift;
        // A shift of 0 is handled apart because shifting a 128-bit value by 128 is undefined.
        out.hi = shift == 0 ? 0 : product >> (128 - shift);
    }
    return out;
}

float trigger_threshold(float threshold) { return finite_clamped(threshold, 0.5f, -16.0f, 16.0f); }
float trigger_width(float width) { return finite_clamped(width, 0.0f, 0.0f, 32.0f); }

}  // namespace

namespace {

// A comparator with hysteresis, computed in the input's own type T. With threshold 0.5 and width
// 0.2 the latch sets at 0.6 or above and clears below 0.4; values between leave it as it is, so
// noise around the threshold gives no extra edges.
template <class T>
TriggerEdge latch_step(bool& latch, BasicTriggerInput<T> input, float threshold, float width) {
    TriggerEdge edge;
    if (!input.connected || !std::isfinite(input.value)) {
        // An unplugged or non-finite input clears the latch without reporting a falling edge. If
        // the input comes back high, that counts as a new rising edge.
        latch = false;
        return edge;
    }
    const T t = trigger_threshold(threshold);
    const T h = static_cast<T>(trigger_width(width)) * T{0.5};
    if (!latch && input.value >= t + h) {
        latch = true;
        edge.rising = true;
    } else if (latch && input.value < t - h) {
        latch = false;
        edge.falling = true;
    }
    edge.high = latch;
    return edge;
}

}  // namespace

TriggerEdge update_trigger_latch(bool& latch, TriggerInput input, float threshold, float width) {
    return latch_step(latch, input, threshold, width);
}

TriggerEdge update_trigger_latch(bool& latch, WideTriggerInput input, float threshold, float width) {
    return latch_step(latch, input, threshold, width);
}

FixedPoint256 exact_product(float a, float b) { return fixed_product(binary32_parts(a), binary32_parts(b)); }

// Milliseconds times hertz gives thousandths of a sample, hence the final division by 1000. At
// 48000 Hz, 2 ms with an offset of -0.5 ms is 96000 - 24000 = 72000, or 72 samples.
std::uint64_t trigger_delay_samples(const TriggerDelayBank& bank, float time_ms, float offset_ms) {
    const float offset = finite_clamped(offset_ms, 0.0f, -60000.0f, 60000.0f);
    const Binary32Parts rate = binary32_parts(bank.sample_rate);
    FixedPoint256 total = fixed_product(binary32_parts(time_ms), rate);
    // The offset is multiplied as a magnitude, since binary32_parts refuses a set sign bit; its
    // sign then chooses between adding and subtracting.
    const FixedPoint256 shift = fixed_product(binary32_parts(std::abs(offset)), rate);
    if (offset >= 0.0f) {
        total = fixed_add(total, shift);
    } else if (fixed_less(total, shift)) {
        // An offset that reaches back past the trigger gives no delay. The test also keeps
        // fixed_subtract within its precondition.
        return 0;
    } else {
        total = fixed_subtract(total, shift);
    }
    if (fixed_less(bank.limit, total)) {
        total = bank.limit;
    }
    return ceil_thousandths(total);
}

TriggerDelayBank TriggerDelayBank::create(std::uint8_t channel_count, float sample_rate) {
    TriggerDelayBank bank;
    bank.count = static_cast<std::uint8_t>(std::clamp<int>(channel_count, 1, 32));
    bank.sample_rate = finite_clamped(sample_rate, 48000.0f, 8000.0f, 1536000.0f);
    // The limit is kept in the same unscaled product as the totals it is compared with, so it must
    // be computed after the sample rate is settled. At 48000 Hz it comes to 737280000 samples.
    bank.limit = exact_product(bank.sample_rate, 15360000.0f);
    return bank;
}

void TriggerDelayBank::tick(std::span<const TriggerDelayControls> controls,
                            std::span<const TriggerDelayChannelInput> inputs, TriggerCoupling coupling, bool run,
                            TriggerInput reset, TriggerDelayOutputs& outputs) {
    const TriggerDelayControls missing;
    const auto control_of = [&](std::size_t c) -> const TriggerDelayControls& {
        return c < controls.size() ? controls[c] : missing;
    };
    const auto input_of = [&](std::size_t c) {
        return c < inputs.size() ? inputs[c] : TriggerDelayChannelInput{};
    };
    std::array<bool, 32> edges{};
    // Latches are stepped even while the bank is stopped or being reset, so an edge that arrives
    // then is used up and does not fire later.
    for (std::size_t c = 0; c < channels.size(); ++c) {
        edges[c] = update_trigger_latch(latches[c], input_of(c).trigger, control_of(c).threshold, control_of(c).width)
                       .rising;
    }
    const bool reset_edge = update_trigger_latch(reset_latch, reset, 0.5f, 0.0f).rising;
    if (reset_edge) {
        // Only the channels are cleared, not their latches: a trigger still held high after a
        // reset must fall and rise again before it starts anything.
        channels.fill(TriggerDelayChannel{});
    }
    outputs = TriggerDelayOutputs{};
    const bool moving = !reset_edge && run;
    bool carry = false;
    for (std::size_t c = 0; c < count; ++c) {
        TriggerDelayChannel& channel = channels[c];
        const TriggerDelayControls& control = control_of(c);
        if (moving) {
            // carry comes from the channel just before this one in the same tick. With delays of 0
            // a whole series therefore starts in one tick.
            const bool triggered = edges[c] || (coupling == TriggerCoupling::Parallel && edges[0]) || carry;
            if (triggered) {
                const TriggerDelayChannelInput input = input_of(c);
                // Both times are fixed at the moment of the trigger; later control changes do not
                // alter a delay already running.
                const std::uint64_t delay = trigger_delay_samples(
                    *this, finite_clamped(control.delay_ms, 0.0f, 0.0f, 60000.0f), input.delay_offset_ms);
                const std::uint64_t pulse = trigger_delay_samples(
                    *this, finite_clamped(control.pulse_ms, 0.0f, 0.0f, 60000.0f), input.pulse_offset_ms);
                const bool idle = !channel.delaying && channel.pulse_counter == 0;
                // A busy channel ignores the trigger in mode 0, extends its pulse in mode 2 and
                // starts over in any other mode. Starting over cuts a sounding pulse until the new
                // delay has passed.
                if (idle || (control.busy_mode != 0 && control.busy_mode != 2)) {
                    channel.delaying = true;
                    channel.delay_counter = delay;
                    channel.pending_pulse = pulse;
                    channel.pulse_counter = 0;
                    channel.chain = coupling == TriggerCoupling::Series || carry;
                } else if (control.busy_mode == 2) {
                    if (channel.delaying) {
                        // The longer length wins, so a retrigger can never shorten a pulse: with
                        // 10 samples left and a new length of 48, 48 remain. The delay is not
                        // started again.
                        channel.pending_pulse = std::max(channel.pending_pulse, pulse);
                    } else {
                        channel.pulse_counter = std::max(channel.pulse_counter, pulse);
                    }
                }
            }
            carry = false;
            // Tested before the counters go down, so a delay of N starts the pulse exactly N ticks
            // after the trigger, and a delay of 0 in the same tick. A pulse length of 0 still
            // reports a start and still passes the carry on.
            if (channel.delaying && channel.delay_counter == 0) {
                channel.delaying = false;
                channel.pulse_counter = channel.pending_pulse;
                outputs.pulse_started[c] = true;
                carry = channel.chain;
            }
            const bool pulsing = channel.pulse_counter != 0;
            outputs.level[c] = pulsing ? finite_clamped(control.level, 1.0f, -16.0f, 16.0f) : 0.0f;
            outputs.pulse_active[c] = pulsing;
            outputs.busy[c] = pulsing || channel.delaying;
            if (channel.delay_counter != 0) {
                --channel.delay_counter;
            }
            if (channel.pulse_counter != 0) {
                --channel.pulse_counter;
            }
        } else {
            // A stopped bank leaves its counters untouched, so a delay or pulse goes on from where
            // it was when run returns.
            outputs.busy[c] = channel.pulse_counter != 0 || channel.delaying;
        }
        outputs.any_busy = outputs.any_busy || outputs.busy[c];
        outputs.any_started = outputs.any_started || outputs.pulse_started[c];
    }
}

}  // namespace synth_core
