// The wide path's carrier, precise pitch and binary64 input gatherings.
#include "wide.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/precise.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth_core::modular {
namespace {

// The length check comes before the copy, so a checkpoint is written into the storage already
// there and no vector is ever resized.
template <class T>
void copy_equal(std::vector<T>& to, const std::vector<T>& from) {
    pcm_core::require(to.size() == from.size(), "checkpoint carrier lengths");
    std::copy(from.begin(), from.end(), to.begin());
}

// a + b + c, compensated unless all three are 0.
double exponent_sum(double a, double b, double c) {
    // Plain addition keeps -0 when all three are -0. The sign matters because advance uses the
    // exponent's bits as a cache key.
    if (a == 0.0 && b == 0.0 && c == 0.0) {
        return (a + b) + c;
    }
    const DoubleDouble ab = two_sum(a, b);
    const DoubleDouble abc = two_sum(ab.hi, c);
    // The two rounding errors are added together first and then to the high part. With a = 1e16, b
    // = 1, c = -1e16 a plain sum gives 0; here ab.lo holds the lost 1 and the result is 1.
    return abc.hi + (ab.lo + abc.lo);
}

// Multiplies by 2^(exponent / 12): 440 with exponent 12 gives 880, with -12 gives 220. An exponent
// of 0 returns the base bit for bit.
double semitone_power(double base, double exponent) {
    return exponent == 0.0 ? base : base * std::exp2(exponent / 12.0);
}

// The sum over a slot's connections, each source read by `source(k)`.
template <class Source>
double connection_sum(const InputSlot& slot, bool compensated, Source source) {
    if (!compensated) {
        // Starting at -0.0 leaves the first term unchanged, including its sign; +0.0 would turn a
        // sum of -0 terms into +0.
        double sum = -0.0;
        for (std::size_t k = 0; k < slot.connections.size(); ++k) {
            const Connection& c = slot.connections[k];
            sum += c.offset + c.gain * source(k);
        }
        return safe_wide_signal(sum);
    }
    // high is the running rounded sum and low collects what each addition rounded away. The terms
    // 1e16, 1 and -1e16 leave high = 0 and low = 1, so 1 is returned.
    double high = -0.0;
    double low = 0.0;
    const auto accumulate = [&](double x) {
        const DoubleDouble s = two_sum(high, x);
        high = s.hi;
        low += s.lo;
    };
    for (std::size_t k = 0; k < slot.connections.size(); ++k) {
        const Connection& c = slot.connections[k];
        const double x = source(k);
        // Only a product of two non-zero factors has a rounding error worth splitting off. A zero
        // product goes in as one term, so no extra zero term can change its sign.
        if (c.gain != 0.0 && x != 0.0) {
            const DoubleDouble product = two_product(c.gain, x);
            accumulate(product.hi);
            accumulate(product.lo);
        } else {
            accumulate(c.gain * x);
        }
        // The offset is a term of its own, so it is not rounded together with the product as in
        // the plain sum above.
        accumulate(c.offset);
    }
    // Adding a low of +0 to a high of -0 would give +0, so a zero low is left out.
    return safe_wide_signal(low == 0.0 ? high : high + low);
}

// Reads the value written `delay` lanes ago in the ring that starts at `base`. The unsigned
// subtraction may wrap, and the mask brings it back into the ring: cursor 1, delay 3, mask 7 gives
// slot 6. This needs mask + 1 to be a power of two.
double history_at(const WideTransport& transport, std::uint64_t base, std::uint16_t delay) {
    return transport.history.at(base + ((transport.cursor - delay) & transport.mask));
}

// One body serves both forms. The untimed one passes null for the last three pointers, which is
// allowed because each use of them sits under `if constexpr (Timed)`.
template <bool Timed>
void gather(std::span<const InputSlot> slots, std::span<const double> values, const WidePerformanceFrame& frame,
            std::span<double> destination, bool compensated, const WideTransport* transport,
            const NodeTransport* reads, const TransportMetadata* metadata) {
    // The destination may be longer than the slot list; entries past the last slot keep what an
    // earlier gathering left there.
    pcm_core::require(slots.size() <= destination.size(), "gathered inputs within the wide inputs");
    if constexpr (Timed) {
        pcm_core::require(reads->reads.size() >= slots.size(), "a timed read row for every input slot");
    }
    for (std::size_t s = 0; s < slots.size(); ++s) {
        const InputSlot& slot = slots[s];
        [[maybe_unused]] const TimedInputRow* row = nullptr;
        if constexpr (Timed) {
            row = &reads->reads[s];
            // This is tested per slot even when its delays are all 0, so whether an absent
            // transport is accepted depends on the kind of slot and not on the delays.
            if (transport == nullptr && (!slot.connections.empty() || slot.fallback == InputFallback::Gate)) {
                pcm_core::precondition_failed("compiled wide transport");
            }
            pcm_core::require(row->connections.size() >= slot.connections.size(),
                              "a timed read for every connection");
        }
        double value = 0.0;
        // A single connection is enough to switch the fallback off, even if its gain is 0.
        if (!slot.connections.empty()) {
            value = connection_sum(slot, compensated, [&](std::size_t k) {
                const Connection& c = slot.connections[k];
                if constexpr (Timed) {
                    const DelayedRead& delayed = row->connections[k];
                    // Delay 0 reads the values array directly, which holds this lane's output only
                    // if the source has already run or, for a unit delay, been published.
                    if (delayed.delay != 0) {
                        return history_at(*transport, delayed.base, delayed.delay);
                    }
                }
                return values[c.source];
            });
        } else {
            // Fallback values are stored as they are; they do not pass through safe_wide_signal as
            // a connected sum does.
            switch (slot.fallback) {
                case InputFallback::Zero:
                    value = 0.0;
                    break;
                case InputFallback::Frequency:
                    value = frame.values[0];
                    break;
                case InputFallback::Gate:
                    value = frame.values[2];
                    if constexpr (Timed) {
                        // A delayed gate replaces the current one. It is read from the gate's own
                        // ring, which render_wide_epoch writes at the cursor before its first
                        // gathering.
                        if (row->gate_delay != 0) {
                            if (!metadata->gate_base) {
                                pcm_core::precondition_failed("gate history");
                            }
                            value = history_at(*transport, *metadata->gate_base, row->gate_delay);
                        }
                    }
                    break;
                case InputFallback::One:
                    value = 1.0;
                    break;
                case InputFallback::CopySlot:
                    // Slots are filled in ascending order, so the copied slot must come before
                    // this one to hold this node's input; slot 1 may copy slot 0. The check covers
                    // only the bounds.
                    pcm_core::require(slot.copy_slot < destination.size(), "copied slot within the wide inputs");
                    value = destination[slot.copy_slot];
                    break;
            }
        }
        destination[s] = value;
    }
}

}  // namespace

// ---- PrecisePitch ----

PrecisePitch PrecisePitch::create(const MonoSettings& voice_mode, float graph_rate) {
    // Whether a glide exists is settled here for good: set_glide_law does not add one to a
    // polyphonic voice, and copy_checkpoint requires both pitches to agree on it.
    PrecisePitch pitch;
    if (!voice_mode.polyphonic()) {
        PreciseGlide glide;
        glide.settings = checked_glide_law(voice_mode);
        // Both steps are worked out in advance for the graph rate, so advance only has to choose
        // one per lane.
        glide.rise_step = glide_step(glide.settings, glide.settings.rise, graph_rate);
        glide.fall_step = glide_step(glide.settings, glide.settings.fall, graph_rate);
        pitch.glide = glide;
    }
    return pitch;
}

// May be called in the middle of a glide: value, target and base_hz are kept, so the pitch carries
// on from where it is with the new steps.
void PrecisePitch::set_glide_law(const MonoSettings& mode, float graph_rate) {
    if (!glide) {
        return;
    }
    const auto within = [](float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; };
    MonoSettings taken = mode;
    // Law 0 accepts any rise and fall, because both are replaced here. advance jumps under this
    // law and does not use the steps.
    if (taken.law == 0) {
        taken.rise = 24.0f;
        taken.fall = 36.0f;
    } else if (taken.law == 1 ? !(within(taken.rise, 0.0f, 1e9f) && within(taken.fall, 0.0f, 1e9f))
                              : taken.law == 2
                                    ? !(within(taken.rise, 0.01f, 60000.0f) && within(taken.fall, 0.01f, 60000.0f))
                                    : true) {
        // Refusal comes before any write, so the old law, steps and remainder stay in force. Law 1
        // with a rise of -1, law 2 with a fall of 0, and law 3 all end here.
        return;
    }
    glide->settings = taken;
    glide->rise_step = glide_step(taken, taken.rise, graph_rate);
    glide->fall_step = glide_step(taken, taken.fall, graph_rate);
    // The remainder was built up under the old step, so it must not carry over to the new one.
    glide->remainder = 0.0;
}

void PrecisePitch::start_note(std::uint8_t key, bool glide_on, double hz, double offset_semitones) {
    const double h = std::isfinite(hz) && hz >= 1e-6 && hz <= 1e6 ? hz : 440.0;
    const double o = std::isfinite(offset_semitones) ? std::clamp(offset_semitones, -96.0, 96.0) : 0.0;
    if (glide) {
        PreciseGlide& g = *glide;
        // The new glide starts from where the last note is: partway along its glide, or at its own
        // frequency once settled. With base_hz 220 and current 6 that is about 311.1 Hz. Bend and
        // transpose are left out because advance adds them each lane.
        const double previous =
            !g.settled ? semitone_power(g.base_hz, g.current) : semitone_power(reference_hz, offset);
        g.glide_requested = glide_on;
        // A first note has nothing to glide from. With flags[2] at 0 every later note glides;
        // otherwise the note must ask for it through glide_on.
        if (g.has_previous && g.settings.law != 0 && (glide_on || g.settings.flags[2] == 0)) {
            g.base_hz = previous;
            const double next = semitone_power(h, o);
            // Both branches give the distance in semitones. Within an octave log1p works on the
            // relative difference, which keeps precision for tiny intervals. From 440 Hz, 1760
            // takes the first branch and gives 24; 660 takes the second and gives about 7.02.
            if (next < previous / 2.0 || next > 2.0 * previous) {
                g.target = 12.0 * std::log2(next / previous);
            } else {
                g.target = 12.0 * std::log1p((next - previous) / previous) / std::numbers::ln2;
            }
            g.settled = g.target == 0.0;
        } else {
            g.base_hz = semitone_power(h, o);
            g.target = 0.0;
            g.settled = true;
        }
        // base_hz already holds the starting pitch, so the slew runs from 0 to target.
        g.current = 0.0;
        g.value = 0.0;
        g.remainder = 0.0;
        g.moving = false;
        g.has_previous = true;
    }
    // These must be overwritten after the glide block, which reads the previous note's frequency
    // and offset from them.
    reference_hz = h;
    offset = o;
    // Keys above 127 count as 127; key 60 with an offset of 0.5 gives 60.5.
    key_value = static_cast<double>(std::min<std::uint8_t>(key, 127)) + o;
}

// Must run once per lane, since each call moves the glide one step. An unsettled glide sounds
// base_hz shifted by current; otherwise the note's own reference_hz and offset are used, so a
// finished glide lands on the note without the rounding of the logarithm.
double PrecisePitch::advance(double bend, double transpose) {
    const double b = std::isfinite(bend) ? bend : 0.0;
    const double t = std::isfinite(transpose) ? transpose : 0.0;
    double base = reference_hz;
    double exponent = 0.0;
    bool gliding = false;
    if (glide) {
        PreciseGlide& g = *glide;
        const bool jump = g.settings.law == 0 || (g.settings.flags[2] == 1 && !g.glide_requested);
        g.moving = false;
        const double goal = std::isfinite(g.target) ? std::clamp(g.target, -1e6, 1e6) : 0.0;
        if (jump) {
            g.remainder = 0.0;
            g.value = goal;
        } else {
            // The direction is chosen anew each lane from the current value, so a changed target
            // or law takes the right step at once.
            const double step = goal >= g.value ? g.rise_step : g.fall_step;
            g.value = step_toward_target(step, g.settings.law == 2 ? StepLawMode::OnePole : StepLawMode::RateLimited,
                                         g.remainder, g.value, goal);
        }
        g.current = g.value;
        if (g.settings.law != 0) {
            // The glide is settled only when the slew equals the goal bit for bit; being close is
            // not enough.
            g.settled = jump || std::bit_cast<std::uint64_t>(g.value) == std::bit_cast<std::uint64_t>(goal);
            if (!g.settled) {
                base = g.base_hz;
                exponent = exponent_sum(b, g.current, t);
                gliding = true;
            }
        } else {
            g.settled = true;
        }
    }
    if (!gliding) {
        exponent = exponent_sum(b, offset, t);
    }
    const auto base_bits = std::bit_cast<std::uint64_t>(base);
    const auto exponent_bits = std::bit_cast<std::uint64_t>(exponent);
    // A steady pitch skips the exp2. The initial all-ones keys are a NaN pattern that a finite
    // base cannot match, so the first call always computes.
    if (base_bits == cached_base && exponent_bits == cached_exponent) {
        return cached_frequency;
    }
    cached_base = base_bits;
    cached_exponent = exponent_bits;
    // Bend and transpose are each finite here, but their sum can still overflow; the base alone is
    // used then.
    const double hz = std::isfinite(exponent) ? semitone_power(base, exponent) : base;
    cached_frequency = std::clamp(hz, 1e-6, 1e6);
    return cached_frequency;
}

void PrecisePitch::reset() {
    reference_hz = 440.0;
    offset = 0.0;
    key_value = 69.0;
    // Invalidates the cache, so the zero stored as cached_frequency cannot be returned.
    cached_base = ~std::uint64_t{0};
    cached_exponent = ~std::uint64_t{0};
    cached_frequency = 0.0;
    // The law and its steps survive a reset. Clearing has_previous makes the next note start at
    // its own pitch without a glide.
    if (glide) {
        PreciseGlide& g = *glide;
        g.value = 0.0;
        g.remainder = 0.0;
        g.moving = false;
        g.base_hz = 440.0;
        g.current = 0.0;
        g.target = 0.0;
        g.glide_requested = false;
        g.has_previous = false;
        g.settled = true;
    }
}

void PrecisePitch::copy_checkpoint(const PrecisePitch& source) {
    // The assignment below takes over everything, including the glide law and the cache, so only
    // the presence of a glide has to match beforehand.
    if (glide.has_value() != source.glide.has_value()) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: one pitch topology owns the cold checkpoint shape");
    }
    *this = source;
}

// ---- Binary64Carrier ----

WideTransport bind_wide_transport(const WideLayout& layout, const TransportMetadata& metadata) {
    // The ring bases come from the metadata while the history is sized from the layout, so the two
    // must agree.
    pcm_core::require(layout.history == metadata.history_length, "wide history length of the plan and the graph");
    pcm_core::require(layout.period == metadata.period && layout.period != 0,
                      "wide history period of the plan and the graph");
    WideTransport transport;
    transport.history.assign(static_cast<std::size_t>(layout.history), 0.0);
    // period - 1 acts as a wrap mask only for a power of two: period 8 gives mask 7. A period of
    // 0, refused above, would give an all-ones mask.
    transport.mask = layout.period - 1;
    return transport;
}

Binary64Carrier Binary64Carrier::create(const ValidatedModularGraph& graph, const WideLayout& layout,
                                        float graph_rate) {
    if (!graph.wide_carrier) {
        pcm_core::precondition_failed("compiled wide carrier domain");
    }
    // The nodes' output spans and input counts come from the graph, but the buffers are sized from
    // the layout, hence both checks.
    pcm_core::require(layout.slots == graph.signal_slots, "wide slot count of the plan and the graph");
    pcm_core::require(layout.inputs == graph.input_scratch, "wide input count of the plan and the graph");
    Binary64Carrier carrier;
    carrier.wide_values.assign(static_cast<std::size_t>(layout.slots), 0.0);
    carrier.wide_inputs.assign(static_cast<std::size_t>(layout.inputs), 0.0);
    carrier.scratch_inputs.assign(static_cast<std::size_t>(layout.scratch_inputs), 0.0f);
    carrier.scratch_outputs.assign(static_cast<std::size_t>(layout.scratch_outputs), 0.0f);
    // The transport exists only for a timed layout, and render_wide_lane picks the timed form by
    // its presence.
    if (layout.timed) {
        if (!graph.transport) {
            pcm_core::precondition_failed("wide timing plan");
        }
        carrier.wide_transport = bind_wide_transport(layout, *graph.transport);
    }
    carrier.pitch = PrecisePitch::create(graph.voice_mode, graph_rate);
    return carrier;
}

void Binary64Carrier::copy_checkpoint(const Binary64Carrier& source) {
    copy_equal(wide_values, source.wide_values);
    copy_equal(wide_inputs, source.wide_inputs);
    copy_equal(scratch_inputs, source.scratch_inputs);
    copy_equal(scratch_outputs, source.scratch_outputs);
    if (wide_transport.has_value() != source.wide_transport.has_value()) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: compiled signal domain binds transport");
    }
    if (wide_transport) {
        copy_equal(wide_transport->history, source.wide_transport->history);
        // A ring slot has meaning only relative to the cursor, so history and cursor must be
        // copied together.
        wide_transport->cursor = source.wide_transport->cursor;
        wide_transport->mask = source.wide_transport->mask;
    }
    pitch.copy_checkpoint(source.pitch);
}

// wide_inputs is not cleared, because a node's slots are gathered again before they are read. The
// mask belongs to the layout and stays.
void Binary64Carrier::reset() {
    std::fill(wide_values.begin(), wide_values.end(), 0.0);
    if (wide_transport) {
        std::fill(wide_transport->history.begin(), wide_transport->history.end(), 0.0);
        wide_transport->cursor = 0;
    }
    pitch.reset();
}

// ---- gatherings ----

void gather_wide_inputs_untimed(std::span<const InputSlot> slots, std::span<const double> values,
                                const WidePerformanceFrame& frame, std::span<double> destination, bool compensated) {
    gather<false>(slots, values, frame, destination, compensated, nullptr, nullptr, nullptr);
}

void gather_wide_inputs(std::span<const InputSlot> slots, std::span<const double> values,
                        const WidePerformanceFrame& frame, std::span<double> destination, bool compensated,
                        const WideTransport* transport, const NodeTransport& reads, const TransportMetadata& metadata) {
    gather<true>(slots, values, frame, destination, compensated, transport, &reads, &metadata);
}

std::pair<float, float> wide_return_sample(std::span<const double> values, std::uint64_t o) {
    // Comparing the remaining length with 2 avoids computing o + 1, which could wrap for a huge o.
    // The right side is the slot after the left.
    pcm_core::require(o < values.size() && values.size() - o >= 2, "wide return slots within the values");
    return {static_cast<float>(values[o]), static_cast<float>(values[o + 1])};
}

}  // namespace synth_core::modular
