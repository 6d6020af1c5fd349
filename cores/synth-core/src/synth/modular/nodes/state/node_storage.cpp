// Node storage construction, note-start reset, smoother advance and the
// dispatch of the kinds with a storage row.
#include "node_storage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "family_rows.hpp"
#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/control/control_storage.hpp"
#include "synth/modular/nodes/sources/source_rows.hpp"
#include "synth/modular/runtime/checked_frame.hpp"

namespace synth_core::modular {
namespace {

// Bound of the binary32 path. clamp_wide_output writes the same number out as a literal, so a
// change here has to be made there too, or a node would be limited differently on the two paths.
constexpr float node_output_limit = 1000000.0f;

// An infinite or NaN sample becomes 0, not the limit. The finite test has to come first because
// std::clamp hands a NaN back unchanged.
float clamp_node_output(float value) {
    return std::isfinite(value) ? std::clamp(value, -node_output_limit, node_output_limit) : 0.0f;
}

// Per-frame weight of a one-pole smoother, 1 - exp(-1/n), where n is the smoothing time in frames.
// At 48000 Hz and 10 ms, n is 480 and the weight is about 0.00208. Rates below 1 count as 1 and
// negative times as 0.
float binary32_coefficient(float rate, float smoothing_ms) {
    const float samples = std::max(rate, 1.0f) * std::max(smoothing_ms, 0.0f) / 1000.0f;
    // The comparison is negated so that a NaN lands here as well as a zero time. A weight of 1
    // means the value reaches its target in one step, and the test also keeps the division below
    // away from zero.
    if (!(samples > 0x1p-23f)) {
        return 1.0f;
    }
    return 1.0f - std::exp(-1.0f / samples);
}

// Same law as binary32_coefficient in double precision, for the binary64 and double-double rows. A
// rate or time that is not finite gives 1, so the smoother jumps to its target.
double binary64_coefficient(double rate, double smoothing_ms) {
    if (!std::isfinite(rate) || !std::isfinite(smoothing_ms)) {
        return 1.0;
    }
    const double samples = std::max(rate, 1.0) * std::max(smoothing_ms, 0.0) * 0.001;
    if (!(samples > 0x1p-52)) {
        return 1.0;
    }
    // expm1 keeps the digits of a very small result. With a long smoothing time, exp(-1/n) lies so
    // close to 1 that subtracting it from 1 would lose most of them.
    return -std::expm1(-1.0 / samples);
}

// A word with the lowest count bits set: 0 gives 0, 3 gives 7. The case of 64 or more is split off
// because shifting a 64-bit value by 64 is undefined.
std::uint64_t low_bits(std::uint64_t count) {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// Sets the bit of each row in a two-level mask. Rows 0 to 63 sit in active_low, row 64 * (h + 1) +
// b is bit b of active_words[h], and bit h of active_summary says that word h may hold work. With
// 70 rows and one word, active_low is all ones, the word is 0x3f and the summary is 1.
void mark_all_active(NodeControlStorage& controls, std::uint64_t rows) {
    controls.active_low = low_bits(std::min<std::uint64_t>(rows, 64));
    for (std::size_t h = 0; h < controls.active_words.size(); ++h) {
        const std::uint64_t covered = 64 * (h + 1);
        // The test against covered comes before the subtraction, which is unsigned and would wrap
        // to a huge count for a word past the last row.
        controls.active_words[h] = rows > covered ? low_bits(std::min<std::uint64_t>(rows - covered, 64)) : 0;
    }
    // Summary bits are set even for words that hold no rows. advance_smoothers finds such a word
    // zero and drops its bit on the first pass.
    controls.active_summary = low_bits(std::min<std::uint64_t>(controls.active_words.size(), 64));
}

// One step of smoother i; true when it settled (its state unchanged).
bool step_smoother(NodeControlStorage& controls, std::size_t i) {
    // Guards the plain indexing of values further down; the row and wide value lookups check their
    // own index through at().
    pcm_core::require(i < controls.values.size(), "smoother index within the control values");
    if (controls.precision == SmootherPrecision::Binary32) {
        Binary32SmootherRow& row = controls.rows32.at(i);
        // Moves a fixed fraction of the remaining distance each frame. From 0 towards 1 with
        // coefficient 0.25 the values are 0.25, 0.4375 and so on.
        const float next = (row.target - row.current) * row.coefficient + row.current;
        // Settled means that the step no longer changes the stored bits, which may happen slightly
        // short of the target once the increment is lost to rounding. Comparing bits also lets a
        // NaN count as equal to itself, so such a row can stop being stepped.
        const bool settled = std::bit_cast<std::uint32_t>(next) == std::bit_cast<std::uint32_t>(row.current);
        row.current = next;
        if (controls.has_wide_values) {
            controls.wide_values.at(i) = next;
        }
        controls.values[i] = next;
        return settled;
    }
    if (controls.precision == SmootherPrecision::DoubleDouble) {
        DoubleDoubleSmootherRow& row = controls.rows_dd.at(i);
        // The step updates the row in place, so the earlier pair is kept here for the settled test
        // below.
        const double high = row.high;
        const double low = row.low;
        const double next = double_double_smoother_step(row);
        if (controls.has_wide_values) {
            controls.wide_values.at(i) = next;
        }
        controls.values[i] = static_cast<float>(next);
        // Both halves have to stand still. The high part alone can repeat while the low part is
        // still gathering progress, and stopping then would freeze the value early.
        return std::bit_cast<std::uint64_t>(row.high) == std::bit_cast<std::uint64_t>(high) &&
               std::bit_cast<std::uint64_t>(row.low) == std::bit_cast<std::uint64_t>(low);
    }
    Binary64SmootherRow& row = controls.rows64.at(i);
    double next = row.target;
    // A coefficient of exactly 1 takes the target as it is, without a subtraction and addition
    // that could round it.
    if (row.coefficient != 1.0) {
        const double d = row.target - row.current;
        // The difference of two finite values can overflow: from -1.5e308 to 1.5e308 it is
        // infinite. The weighted sum reaches the same point without ever forming that difference.
        next = std::isfinite(d) ? row.coefficient * d + row.current
                                : (1.0 - row.coefficient) * row.current + row.target * row.coefficient;
    }
    const bool settled = std::bit_cast<std::uint64_t>(next) == std::bit_cast<std::uint64_t>(row.current);
    row.current = next;
    if (controls.has_wide_values) {
        controls.wide_values.at(i) = next;
    }
    controls.values[i] = static_cast<float>(next);
    return settled;
}

// Reserves the full count up front, so that the pushes that fill the rows never reallocate.
template <class Row>
std::vector<Row> exact_rows(std::size_t count) {
    std::vector<Row> rows;
    rows.reserve(count);
    return rows;
}

// Each tick advances a 32-bit xorshift state and turns its top 24 bits into a sample. The state
// must not be zero, since shifts and exclusive ors of zero give zero again and the output would
// stop changing.
void white_noise_tick(WhiteNoiseRuntime& state, std::span<const float> controls, std::span<float> outputs) {
    std::uint32_t s = state.state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    state.state = s;
    // Dropping 8 bits leaves an integer below 2^24, which a float holds exactly. Scaled by 2^-23
    // it lies in [0, 2), and minus 1 in [-1, 1), before control 0 sets the level.
    outputs[0] = (static_cast<float>(s >> 8) * 0x1p-23f - 1.0f) * controls[0];
}

// Takes input 0 at the frame where input 1 rises to 0.5 or above, and repeats it until the next
// rise. A trigger kept high for 100 frames samples once, and the new value is already output in
// the frame of the rise. A NaN trigger compares as low.
void sample_hold_tick(SampleHoldRuntime& state, std::span<const float> inputs, std::span<float> outputs) {
    const bool trigger = inputs[1] >= 0.5f;
    if (trigger && !state.trigger) {
        state.held = inputs[0];
    }
    // Stored on every frame, falling ones included; otherwise the next rise would not be seen as
    // one.
    state.trigger = trigger;
    outputs[0] = state.held;
}

// Sets pulse width and frequency before drawing the sample, so modulation takes effect in the same
// frame. Control 3 is the output level, and control 4 plus input 3 is the width.
void oscillator_tick(OscillatorRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                     std::span<float> outputs) {
    float width = controls[4] + inputs[3];
    // Keeps the pulse away from the ends, where it would collapse to a constant: 0.9 plus a
    // modulation of 0.2 is held at 0.95. A sum that is not finite falls back to a square, 0.5.
    width = std::isfinite(width) ? std::clamp(width, 0.05f, 0.95f) : 0.5f;
    state.oscillator.pulse_width = width;
    const float hz = tuning_law_frequency(state.tuning, inputs, controls);
    state.oscillator.set_frequency(oscillator_frequency(hz, state.oscillator.sample_rate));
    outputs[0] = state.oscillator.next_sample() * controls[3];
}

// Builds the oscillator used under oscillator law 0, at a rate of at least 8000. At that lowest
// rate 0.45 * rate is 3600, so the initial frequency is 440, which the first oscillator_tick
// replaces.
OscillatorRuntime make_oscillator(OscillatorShape shape, float sample_rate, float start_phase) {
    OscillatorRuntime runtime;
    const float rate = std::isfinite(sample_rate) ? std::max(sample_rate, 8000.0f) : 8000.0f;
    BlepOscillator& oscillator = runtime.oscillator;
    oscillator.sample_rate = rate;
    oscillator.pulse_width = 0.5f;
    oscillator.waveform = static_cast<Waveform>(shape);
    oscillator.set_frequency(std::min(0.45f * rate, 440.0f));
    // Wraps the start phase into one cycle: -0.25 becomes 0.75 and 2.5 becomes 0.5.
    float phase = std::isfinite(start_phase) ? start_phase - std::floor(start_phase) : 0.0f;
    // A tiny negative phase such as -1e-9 minus its floor of -1 rounds to exactly 1.0 in single
    // precision, which is outside the cycle.
    if (phase >= 1.0f) {
        phase = 0.0f;
    }
    oscillator.phase = phase;
    // Starts the triangle at the value that belongs to the phase: -1 at phase 0, 0 at 0.25 and 1
    // at 0.5.
    oscillator.triangle_state = 1.0f - 4.0f * std::abs(phase - 0.5f);
    return runtime;
}

}  // namespace

// Builds a node's storage from a recipe made earlier for the same node. The control rows come
// first because many of the state builders below read controls.values or controls.wide_values. A
// recipe that does not match the node fails a precondition before anything is built.
NodeStorage persist_node_storage(const GraphNode& node, std::uint32_t seed, const NodeStorageRecipe& recipe,
                                 float sample_rate, const dsp_core::SharedBacking* reconstruction,
                                 const GrainWindowBinding& grain_window, const MomentBinding& moment) {
    pcm_core::require(recipe.kind == node.kind, "node storage kind");
    pcm_core::require(recipe.laws.source == node.laws.source, "node storage source law");
    pcm_core::require(recipe.laws.fm == node.laws.fm, "node storage FM arithmetic law");
    pcm_core::require(recipe.laws.signal == node.laws.signal, "node storage signal law");
    pcm_core::require(recipe.laws.parameter == node.laws.parameter, "node storage parameter law");
    const ControlLayout& layout = recipe.controls;
    const auto descriptors = node_parameter_names(node.kind);
    // The node's values, the recipe's count and the parameter descriptors must agree in number,
    // since the loop below indexes values and descriptors with the same i.
    pcm_core::require(node.values.values.size() == layout.binary32_values, "complete control catalog");
    pcm_core::require(node.values.values.size() == descriptors.size(), "complete smoother catalog");
    // The check runs both ways: binary64 values with another smoother precision are refused, and
    // so are double-double smoothers for values that are not binary64.
    pcm_core::require((layout.precision == SmootherPrecision::DoubleDouble) ==
                          (node.values.precision == ValuePrecision::Binary64),
                      "double-double smoothers are built exactly for binary64 rows");

    NodeStorage storage;
    storage.kind = recipe.storage_kind;
    NodeControlStorage& controls = storage.controls;
    controls.precision = layout.precision;
    const std::size_t count = descriptors.size();
    controls.values.reserve(layout.binary32_values);
    if (layout.precision == SmootherPrecision::Binary32) {
        controls.rows32 = exact_rows<Binary32SmootherRow>(count);
    } else if (layout.precision == SmootherPrecision::Binary64) {
        controls.rows64 = exact_rows<Binary64SmootherRow>(count);
    } else {
        controls.rows_dd = exact_rows<DoubleDoubleSmootherRow>(count);
    }
    // Each row starts with current equal to target, so a new node does not glide in from zero.
    // Exactly one of the three row vectors is filled, the one its precision selects.
    for (std::size_t i = 0; i < count; ++i) {
        const float value = static_cast<float>(node.values.values[i]);
        controls.values.push_back(value);
        if (layout.precision == SmootherPrecision::Binary32) {
            controls.rows32.push_back({value, value, binary32_coefficient(sample_rate, descriptors[i].smoothing_ms)});
        } else if (layout.precision == SmootherPrecision::Binary64) {
            const double wide = std::isfinite(node.values.values[i]) ? node.values.values[i] : 0.0;
            controls.rows64.push_back({wide, wide, binary64_coefficient(sample_rate, descriptors[i].smoothing_ms)});
        } else {
            const double given = node.values.values[i];
            // Values beyond dd_smoother_limit are replaced by 0, as are infinities and NaN.
            // reset_node_controls applies the same limit before it accepts a target.
            const double wide = std::isfinite(given) && std::abs(given) <= dd_smoother_limit ? given : 0.0;
            // The pair holds the scaled current value, while the target stays unscaled. Code that
            // sets the pair from a target has to multiply by dd_smoother_scale, as
            // reset_node_controls does.
            controls.rows_dd.push_back({wide * dd_smoother_scale, 0.0, wide,
                                        binary64_coefficient(sample_rate, descriptors[i].smoothing_ms)});
        }
    }
    // has_wide_values steers later code: step_smoother then keeps this double copy up to date, and
    // native_wide_tick chooses the tick that reads it.
    if (layout.wide_values) {
        controls.has_wide_values = true;
        controls.wide_values.reserve(count);
        controls.wide_values.assign(node.values.values.begin(), node.values.values.end());
    }
    controls.active_words.reserve(layout.active_words);
    controls.active_words.resize(layout.active_words);
    // Rows begin active although they already sit on their targets; each drops out once a step
    // leaves it unchanged.
    mark_all_active(controls, count);

    controls.overlay = ModulationOverlay::build(node.modulation, descriptors, recipe.modulation, sample_rate);

    switch (recipe.storage_kind) {
        case NodeStorageKind::Oscillator: {
            // Control 5, the start phase, is read just below, and oscillator_tick reads controls 3
            // and 4 without a bounds check.
            pcm_core::require(controls.values.size() >= 6, "oscillator controls");
            const auto& oscillator = std::get<kind::Oscillator>(node.kind);
            // One storage kind has two possible states. The dispatchers tell them apart by the
            // type held in the variant, so law 0 must keep producing OscillatorRuntime.
            if (node.laws.oscillator == 0) {
                storage.state = make_oscillator(oscillator.waveform, sample_rate, controls.values[5]);
            } else {
                // The start phase comes from the node's own double value, not from the float copy
                // that the other branch uses.
                storage.state = make_shape_oscillator(oscillator.waveform, node.laws.oscillator, sample_rate,
                                                      node.values.values[5]);
            }
            break;
        }
        case NodeStorageKind::WhiteNoise:
            storage.state = WhiteNoiseRuntime{seed, seed};
            break;
        case NodeStorageKind::SampleHold:
            storage.state = SampleHoldRuntime{};
            break;
        case NodeStorageKind::UnitDelay:
            storage.state = UnitDelayRuntime{};
            break;
        case NodeStorageKind::Svf:
            storage.state = make_svf_node(static_cast<std::uint8_t>(std::get<kind::Filter>(node.kind).mode), sample_rate);
            break;
        // Both kinds share one state type and differ in how they are ticked: the native wide kind
        // runs in native_wide_tick on wide_values, the other in binary32_node_dispatch. The ladder
        // pair below works the same way.
        case NodeStorageKind::StateVariable:
        case NodeStorageKind::NativeWideStateVariable:
            storage.state = make_state_variable_node(sample_rate);
            break;
        case NodeStorageKind::Ladder:
        case NodeStorageKind::NativeWideLadder:
            storage.state =
                make_ladder_node(static_cast<std::uint8_t>(std::get<kind::LadderFilter>(node.kind).mode), sample_rate);
            break;
        case NodeStorageKind::FilterBank:
            storage.state = make_filter_bank_node(sample_rate);
            break;
        case NodeStorageKind::Wavefolder:
            storage.state = make_wavefolder_node(controls.values);
            break;
        case NodeStorageKind::Contour:
            storage.state = make_contour_node(controls.values, sample_rate, true);
            break;
        case NodeStorageKind::Lfo:
            storage.state = make_lfo(std::get<kind::Lfo>(node.kind).shape, node.laws.lfo, sample_rate);
            break;
        case NodeStorageKind::SyncOscillator:
        case NodeStorageKind::MultiWave: {
            const bool multi = recipe.storage_kind == NodeStorageKind::MultiWave;
            // A multi wave node does not hold a SyncOscillator, so std::get would throw for it; it
            // passes a fixed shape instead.
            const OscillatorShape waveform =
                multi ? OscillatorShape::Sine : std::get<kind::SyncOscillator>(node.kind).waveform;
            // The size test keeps a node with fewer than nine inputs from being indexed past its
            // end. The connection is looked up here at construction and handed on as a flag.
            const bool connected = node.inputs.size() > 8 && !node.inputs[8].connections.empty();
            // Oscillator law 3 is passed on as it is, and any other law becomes 2.
            storage.state = make_sync_node(multi, waveform, node.laws.oscillator == 3 ? 3 : 2, sample_rate, connected,
                                           controls.values);
            break;
        }
        case NodeStorageKind::Function: {
            const auto& function = std::get<kind::FunctionGenerator>(node.kind);
            storage.state = make_function_node(static_cast<std::uint8_t>(function.mode), function.segments,
                                               controls.values, sample_rate);
            break;
        }
        case NodeStorageKind::NativeFunction: {
            // This state is built from wide_values and ticked from them, so a recipe without them
            // is stopped here and not at the first frame.
            if (!controls.has_wide_values) {
                pcm_core::precondition_failed("compiled native function values");
            }
            const auto& function = std::get<kind::FunctionGenerator>(node.kind);
            storage.state = make_wide_function_node(static_cast<std::uint8_t>(function.mode), function.segments,
                                                    controls.wide_values, sample_rate);
            break;
        }
        case NodeStorageKind::Unison: {
            const auto& unison = std::get<kind::Unison>(node.kind);
            storage.state = make_unison(unison.waveform, unison.oscillators, sample_rate, controls.values);
            break;
        }
        case NodeStorageKind::Utility:
            storage.state = make_utility_node(node.kind, controls.values);
            break;
        case NodeStorageKind::SequentialSwitch:
            storage.state = make_switch_node(node, controls.values);
            break;
        case NodeStorageKind::MusicalClock:
            storage.state = make_musical_clock_node(node);
            break;
        case NodeStorageKind::Comb: {
            // The history is built for the voice's rate: it must be the one
            // the recipe sized and the reservation counted.
            const auto& comb = std::get<kind::CombResonator>(node.kind);
            const auto prepared = comb_memory_layout(sample_rate, comb.minimum_frequency_hz);
            pcm_core::require(prepared.has_value() && recipe.comb_layout == *prepared, "prepared comb layout");
            storage.state = make_comb_node(comb, sample_rate, controls.values);
            break;
        }
        case NodeStorageKind::Envelope:
            storage.state = EnvelopeAdapter::create(
                controls.values, node.laws.envelope != 0 ? EnvelopeForm::Binary64 : EnvelopeForm::Binary32,
                sample_rate);
            break;
        default:
            // Kinds without a case of their own are offered to the family rows first and then to
            // the source rows. binary32_node_dispatch asks in the same order, so the module that
            // built a state is the one that ticks it.
            if (family_storage_kind(recipe.storage_kind)) {
                storage.state =
                    build_family_runtime(node, recipe.storage_kind, controls.values, seed, sample_rate, grain_window);
                break;
            }
            if (source_storage_kind(recipe.storage_kind)) {
                storage.state =
                    build_source_runtime(node, recipe.storage_kind, controls.values, reconstruction, sample_rate, moment);
                break;
            }
            pcm_core::precondition_failed("internal error: entered unreachable code: node storage row");
    }
    return storage;
}

// Brings each control straight to its target, so that a new note does not start with the tail of
// an earlier glide. It touches the controls and the overlay flag; the node's own state is left as
// it is.
void reset_node_controls(NodeControlStorage& controls) {
    if (controls.overlay) {
        controls.overlay->applied = false;
    }
    // Only the vector that matches the precision holds rows, so its size is the smoother count.
    const std::size_t rows = controls.precision == SmootherPrecision::Binary32   ? controls.rows32.size()
                             : controls.precision == SmootherPrecision::Binary64 ? controls.rows64.size()
                                                                                  : controls.rows_dd.size();
    const std::size_t count = std::min(rows, controls.values.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (controls.precision == SmootherPrecision::Binary32) {
            Binary32SmootherRow& row = controls.rows32[i];
            // A target that is not finite leaves the current value in place, and that value is
            // then published again.
            if (std::isfinite(row.target)) {
                row.current = row.target;
            }
            controls.values[i] = row.current;
        } else if (controls.precision == SmootherPrecision::DoubleDouble) {
            DoubleDoubleSmootherRow& row = controls.rows_dd[i];
            // Repeats the scaling used at construction: the high part takes the whole scaled
            // target and the low part is cleared, so no remainder of the old glide survives.
            if (std::isfinite(row.target) && std::abs(row.target) <= dd_smoother_limit) {
                row.high = row.target * dd_smoother_scale;
                row.low = 0.0;
            }
            const double current = double_double_current(row);
            if (controls.has_wide_values && i < controls.wide_values.size()) {
                controls.wide_values[i] = current;
            }
            controls.values[i] = static_cast<float>(current);
        } else {
            Binary64SmootherRow& row = controls.rows64[i];
            if (std::isfinite(row.target)) {
                row.current = row.target;
            }
            if (controls.has_wide_values && i < controls.wide_values.size()) {
                controls.wide_values[i] = row.current;
            }
            controls.values[i] = static_cast<float>(row.current);
        }
    }
    // Settled rows had lost their bits. Setting them again lets each row be stepped until it
    // proves unchanged.
    mark_all_active(controls, rows);
}

// Steps the rows whose bit is set and clears the bit of each one that settled, so the cost follows
// the number of moving controls. Code that changes a target has to set the row's bit, and the
// summary bit for rows from 64 on, or the row will not move.
void advance_smoothers(NodeControlStorage& controls) {
    // bits is a copy, so clearing active_low inside the loop does not disturb the walk. bits &=
    // bits - 1 removes the lowest set bit: 0b10100 visits row 2, then row 4.
    for (std::uint64_t bits = controls.active_low; bits != 0; bits &= bits - 1) {
        const int b = std::countr_zero(bits);
        if (step_smoother(controls, static_cast<std::size_t>(b))) {
            controls.active_low &= ~(std::uint64_t{1} << b);
        }
    }
    for (std::uint64_t summary = controls.active_summary; summary != 0; summary &= summary - 1) {
        const int h = std::countr_zero(summary);
        std::uint64_t& word = controls.active_words.at(static_cast<std::size_t>(h));
        for (std::uint64_t bits = word; bits != 0; bits &= bits - 1) {
            const int b = std::countr_zero(bits);
            // Words start after the first 64 rows, so bit 5 of word 0 is row 69.
            if (step_smoother(controls, 64 * (static_cast<std::size_t>(h) + 1) + static_cast<std::size_t>(b))) {
                word &= ~(std::uint64_t{1} << b);
            }
        }
        // Checked after the walk, so it also catches a word that was empty from the start and
        // spares later frames the visit.
        if (word == 0) {
            controls.active_summary &= ~(std::uint64_t{1} << h);
        }
    }
}

// Runs one frame of a node in single precision, reading the controls as they stand; the smoothers
// are not advanced here.
void binary32_node_dispatch(NodeStorage& storage, std::span<const float> inputs, const PerformanceFrame& frame,
                            std::span<float> outputs) {
    const float key = frame.values[1];
    // Clearing first means that a tick which leaves an output unwritten yields 0 there and not the
    // previous frame's value. The unit delay case relies on it.
    std::fill(outputs.begin(), outputs.end(), 0.0f);
    const std::span<const float> controls = storage.controls.values;
    switch (storage.kind) {
        case NodeStorageKind::Oscillator:
            if (auto* shape = std::get_if<ShapeOscillatorRuntime>(&storage.state)) {
                shape_oscillator_tick(*shape, inputs, controls, outputs);
            } else {
                oscillator_tick(std::get<OscillatorRuntime>(storage.state), inputs, controls, outputs);
            }
            break;
        case NodeStorageKind::WhiteNoise:
            white_noise_tick(std::get<WhiteNoiseRuntime>(storage.state), controls, outputs);
            break;
        case NodeStorageKind::SampleHold:
            sample_hold_tick(std::get<SampleHoldRuntime>(storage.state), inputs, outputs);
            break;
        case NodeStorageKind::UnitDelay:
            break;  // the render loop publishes the held value
        case NodeStorageKind::Svf:
            svf_node_tick(std::get<SvfNodeRuntime>(storage.state), key, inputs, controls, outputs);
            break;
        case NodeStorageKind::StateVariable:
            state_variable_tick(std::get<StateVariableRuntime>(storage.state), key, inputs, controls, outputs);
            break;
        case NodeStorageKind::Ladder:
            ladder_tick(std::get<LadderRuntime>(storage.state), key, inputs, controls, outputs);
            break;
        case NodeStorageKind::FilterBank:
            filter_bank_tick(std::get<FilterBankRuntime>(storage.state), key, inputs, controls, outputs);
            break;
        case NodeStorageKind::Wavefolder:
            wavefolder_tick(std::get<WavefolderRuntime>(storage.state), inputs, controls, outputs);
            break;
        case NodeStorageKind::Contour:
            contour_tick(std::get<ContourRuntime>(storage.state), inputs, controls, outputs);
            break;
        case NodeStorageKind::Lfo:
            lfo_tick(std::get<LfoRuntime>(storage.state), controls, outputs);
            break;
        case NodeStorageKind::SyncOscillator:
        case NodeStorageKind::MultiWave:
            sync_node_tick(std::get<SyncNodeRuntime>(storage.state), inputs, controls, outputs);
            break;
        case NodeStorageKind::Function:
            function_node_tick(std::get<FunctionNodeRuntime>(storage.state), inputs, controls, outputs);
            break;
        case NodeStorageKind::Unison:
            unison_tick(std::get<UnisonRuntime>(storage.state), inputs, controls, outputs);
            break;
        case NodeStorageKind::Utility:
            utility_node_tick(std::get<UtilityRuntime>(storage.state), inputs, controls, frame.values, outputs);
            break;
        case NodeStorageKind::Envelope:
            std::get<EnvelopeAdapter>(storage.state)
                .tick(inputs, controls, storage.controls.overlay.has_value(), outputs);
            break;
        // The native wide kinds, this one and the next four labels, have their ticks in
        // native_wide_tick. That function returns false for four of them when wide values are
        // absent, and the call then ends here in a failed precondition instead of a wrong sample.
        case NodeStorageKind::NativeFm:
            pcm_core::precondition_failed(
                "internal error: entered unreachable code: native FM requires the validated wide entry");
        case NodeStorageKind::NativeWideLadder:
        case NodeStorageKind::NativeWideStateVariable:
            pcm_core::precondition_failed(
                "internal error: entered unreachable code: native wide filter cannot enter binary32 dispatcher");
        case NodeStorageKind::NativeFunction:
            pcm_core::precondition_failed(
                "internal error: entered unreachable code: native function cannot enter binary32 dispatcher");
        case NodeStorageKind::WideValue:
            pcm_core::precondition_failed(
                "internal error: entered unreachable code: wide value state requires precise signal dispatch");
        case NodeStorageKind::MusicalClock:
            // The clock is a pointer in the frame and may be null for other nodes, so it is
            // checked before it is dereferenced.
            pcm_core::require(frame.clock != nullptr, "a musical clock node reads its voice's clock");
            musical_clock_tick(std::get<MusicalClockRuntime>(storage.state), controls, *frame.clock, outputs);
            break;
        case NodeStorageKind::SequentialSwitch:
            switch_node_tick(std::get<SwitchRuntime>(storage.state), inputs, controls, outputs);
            break;
        case NodeStorageKind::Comb:
            comb_node_tick(std::get<CombRuntime>(storage.state), inputs, controls, outputs);
            break;
        default:
            if (family_storage_kind(storage.kind)) {
                family_tick(storage, inputs, outputs);
                break;
            }
            if (source_storage_kind(storage.kind)) {
                source_tick(storage, inputs, outputs);
                break;
            }
            pcm_core::precondition_failed("internal error: entered unreachable code: node storage row");
    }
    // Applied after every kind, so a NaN or runaway value from one node is not passed on to its
    // outputs. The node's internal state is not corrected by this.
    for (float& value : outputs) {
        value = clamp_node_output(value);
    }
}

namespace {

// Double form of clamp_node_output, with the same bound and the same 0 for values that are not
// finite.
double clamp_wide_output(double value) {
    return std::isfinite(value) ? std::clamp(value, -1000000.0, 1000000.0) : 0.0;
}

// The kinds computed in binary64; false for those that go through the
// binary32 tick.
bool native_wide_tick(NodeStorage& storage, std::span<const double> inputs, const WidePerformanceFrame& frame,
                      std::span<double> outputs) {
    const NodeControlStorage& controls = storage.controls;
    // Selects the controls to read: the double copy when it is kept, otherwise the float values
    // through the mixed ticks, which still take double inputs.
    const bool wide = controls.has_wide_values;
    switch (storage.kind) {
        case NodeStorageKind::Oscillator: {
            auto* shape = std::get_if<ShapeOscillatorRuntime>(&storage.state);
            // Plain oscillators and shape laws below 2 are computed in single precision. Returning
            // before any output is written leaves the frame to the binary32 path.
            if (shape == nullptr || shape->oscillator_law < 2) {
                return false;
            }
            if (wide) {
                shape_oscillator_tick_precise(*shape, inputs, controls.wide_values, outputs);
            } else {
                shape_oscillator_tick_mixed(*shape, inputs, controls.values, outputs);
            }
            return true;
        }
        case NodeStorageKind::WideValue:
            wide_value_dispatch(storage, inputs, outputs);
            return true;
        case NodeStorageKind::Slew:
            if (wide) {
                slew_tick_wide(std::get<SlewRuntime>(storage.state), inputs, controls.wide_values, outputs);
            } else {
                slew_tick_mixed(std::get<SlewRuntime>(storage.state), inputs, controls.values, outputs);
            }
            return true;
        case NodeStorageKind::Utility:
            if (wide) {
                utility_node_tick_wide(std::get<UtilityRuntime>(storage.state), inputs, controls.wide_values,
                                       frame.values, outputs);
            } else {
                utility_node_tick_mixed(std::get<UtilityRuntime>(storage.state), inputs, controls.values,
                                        frame.values, outputs);
            }
            return true;
        case NodeStorageKind::NativeFm:
            // Without wide values there is no mixed form to fall back on. The false result leads
            // to binary32_node_dispatch, which refuses the kind.
            if (!wide) return false;
            native_fm_wide_tick(storage, inputs, outputs);
            return true;
        case NodeStorageKind::NativeWideLadder:
            if (!wide) return false;
            ladder_tick_precise(std::get<LadderRuntime>(storage.state), frame.values[1], inputs, controls.wide_values,
                                outputs);
            return true;
        case NodeStorageKind::NativeWideStateVariable:
            if (!wide) return false;
            state_variable_tick_precise(std::get<StateVariableRuntime>(storage.state), frame.values[1], inputs,
                                        controls.wide_values, outputs);
            return true;
        case NodeStorageKind::NativeFunction:
            if (!wide) return false;
            wide_function_node_tick(std::get<WideFunctionNodeRuntime>(storage.state), inputs, controls.wide_values,
                                    outputs);
            return true;
        default:
            return false;
    }
}

}  // namespace

// Runs one frame with double inputs and outputs. Kinds without a binary64 tick are narrowed into
// the scratch spans, run in single precision and widened again. A result other than nullopt comes
// from the checked wavetable path alone, and the outputs are then still the zeros written first.
std::optional<SourceRenderFailure> precise_wide_dispatch(NodeStorage& storage, std::span<const double> inputs,
                                                         const WidePerformanceFrame& frame, std::span<double> outputs,
                                                         std::span<float> scratch_inputs,
                                                         std::span<float> scratch_outputs,
                                                         const WideDispatchCheck* check) {
    std::fill(outputs.begin(), outputs.end(), 0.0);
    if (!native_wide_tick(storage, inputs, frame, outputs)) {
        // The scratch spans are shared work space and may be larger than this node needs, but
        // never smaller, since the narrowing loop writes one entry per input.
        pcm_core::require(inputs.size() <= scratch_inputs.size(), "compiled adapter input span");
        pcm_core::require(outputs.size() <= scratch_outputs.size(), "compiled adapter output span");
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            scratch_inputs[i] = static_cast<float>(inputs[i]);
        }
        // Each value of the frame is narrowed, while the clock pointer is passed on, so both paths
        // read the same clock.
        PerformanceFrame narrow;
        for (std::size_t i = 0; i < narrow.values.size(); ++i) {
            narrow.values[i] = static_cast<float>(frame.values[i]);
        }
        narrow.clock = frame.clock;
        // Cut to this node's exact counts, so the dispatcher sees the port counts it expects and
        // does not clear or clamp scratch entries beyond them.
        const auto narrow_inputs = std::span<const float>(scratch_inputs.first(inputs.size()));
        const auto narrow_outputs = scratch_outputs.first(outputs.size());
        // The check matters for wavetable sources with a context. Any other node, or a call
        // without a check, takes the plain dispatcher.
        if (check != nullptr && check->context != nullptr && storage.kind == NodeStorageKind::WavetableSource) {
            if (auto failure = checked_wavetable_dispatch(*check->context, storage, check->voice_index, narrow_inputs,
                                                          narrow, narrow_outputs, check->lane)) {
                return failure;
            }
        } else {
            binary32_node_dispatch(storage, narrow_inputs, narrow, narrow_outputs);
        }
        std::copy(narrow_outputs.begin(), narrow_outputs.end(), outputs.begin());
    }
    // Needed for the native ticks, which have not been limited yet. Values already clamped by the
    // binary32 dispatcher pass through unchanged.
    for (double& value : outputs) {
        value = clamp_wide_output(value);
    }
    return std::nullopt;
}

// Form for callers that hold a single precision frame. It widens the values exactly and passes no
// check, so the wavetable failure path cannot be entered and the discarded result is nullopt.
void precise_wide_dispatch(NodeStorage& storage, std::span<const double> inputs, const PerformanceFrame& frame,
                           std::span<double> outputs, std::span<float> scratch_inputs,
                           std::span<float> scratch_outputs) {
    WidePerformanceFrame wide;
    std::copy(frame.values.begin(), frame.values.end(), wide.values.begin());
    wide.clock = frame.clock;
    (void)precise_wide_dispatch(storage, inputs, wide, outputs, scratch_inputs, scratch_outputs, nullptr);
}

// Copies a node's running state into another storage of the same shape. Each comparison is made
// before the first write, so a false result leaves the destination untouched.
bool copy_node_storage_checkpoint(NodeStorage& destination, const NodeStorage& source) {
    NodeControlStorage& d = destination.controls;
    const NodeControlStorage& s = source.controls;
    // Equal sizes let the copies below write into the vectors the destination already has, without
    // resizing them.
    if (destination.kind != source.kind || d.precision != s.precision || d.rows32.size() != s.rows32.size() ||
        d.rows64.size() != s.rows64.size() ||
        d.rows_dd.size() != s.rows_dd.size() || d.values.size() != s.values.size() ||
        d.active_words.size() != s.active_words.size() || d.has_wide_values != s.has_wide_values ||
        d.wide_values.size() != s.wide_values.size() || d.overlay.has_value() != s.overlay.has_value()) {
        return false;
    }
    // Both overlays are known to be present or absent together from the test above, so d.overlay
    // can be dereferenced whenever s.overlay is set.
    if (s.overlay && (d.overlay->offset_law != s.overlay->offset_law ||
                      d.overlay->has_offset_slots != s.overlay->has_offset_slots ||
                      d.overlay->has_wide_bases != s.overlay->has_wide_bases ||
                      d.overlay->offset_slots.size() != s.overlay->offset_slots.size() ||
                      d.overlay->saved_bases.size() != s.overlay->saved_bases.size() ||
                      d.overlay->domains.size() != s.overlay->domains.size() ||
                      d.overlay->wide_bases.size() != s.overlay->wide_bases.size())) {
        return false;
    }
    // Row vectors that the precision does not use are empty on both sides, so copying the three
    // needs no branch.
    std::copy(s.rows32.begin(), s.rows32.end(), d.rows32.begin());
    std::copy(s.rows64.begin(), s.rows64.end(), d.rows64.begin());
    std::copy(s.rows_dd.begin(), s.rows_dd.end(), d.rows_dd.begin());
    std::copy(s.values.begin(), s.values.end(), d.values.begin());
    std::copy(s.active_words.begin(), s.active_words.end(), d.active_words.begin());
    std::copy(s.wide_values.begin(), s.wide_values.end(), d.wide_values.begin());
    // The masks belong to the rows just copied. With old masks, a row still gliding in the source
    // could stand still in the destination.
    d.active_low = s.active_low;
    d.active_summary = s.active_summary;
    if (s.overlay) {
        d.overlay->copy_from(*s.overlay);
    }
    // The states of these kinds are plain records, copied by assignment.
    destination.state = source.state;
    return true;
}

}  // namespace synth_core::modular
