// The wide (binary64) path of a modular voice: its carrier (the binary64
// signal values, the gathered inputs, the adapters' binary32 scratch, the
// binary64 history of delayed connections and the precise pitch), the
// precise pitch with its glide, and the binary64 input gatherings. Built
// once with the voice; nothing here allocates afterwards. One owner, one
// thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "synth_core/host_update.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"

namespace synth_core::modular {

// A signal value of the wide path made safe: non-finite 0, the others
// clamped to [-1e6, 1e6].
inline double safe_wide_signal(double value) {
    return std::isfinite(value) ? std::clamp(value, -1000000.0, 1000000.0) : 0.0;
}

// The glide of a mono voice on the wide path, in semitones relative to
// `base_hz`.
struct PreciseGlide {
    MonoSettings settings;  // the checked voice mode
    double value = 0.0;     // the slew's current value
    double remainder = 0.0;
    double rise_step = 0.0;  // per lane: semitones (law 1) or a coefficient (law 2)
    double fall_step = 0.0;
    bool moving = false;
    double base_hz = 440.0;
    double current = 0.0;
    double target = 0.0;
    bool glide_requested = false;
    bool has_previous = false;
    bool settled = true;
};

// The pitch of a wide voice: the note's key frequency and offset, the
// optional glide, the bend and the transpose, combined in binary64.
struct PrecisePitch {
    double reference_hz = 440.0;
    double offset = 0.0;      // semitones, within [-96, 96]
    double key_value = 69.0;  // key + offset: performance value 1
    std::uint64_t cached_base = ~std::uint64_t{0};
    std::uint64_t cached_exponent = ~std::uint64_t{0};
    double cached_frequency = 0.0;
    std::optional<PreciseGlide> glide;  // a mono voice

    // A polyphonic mode (law 3) has no glide; a failed law 1 or 2 becomes
    // law 0 as for the binary32 glide.
    static PrecisePitch create(const MonoSettings& voice_mode, float graph_rate);
    // hz outside [1e-6, 1e6] (or not finite) is 440; the offset is clamped.
    void start_note(std::uint8_t key, bool glide_on, double hz, double offset_semitones);
    // One lane: the frequency in Hz, within [1e-6, 1e6].
    double advance(double bend, double transpose);
    void reset();
    // Both pitches must have a glide or neither.
    void copy_checkpoint(const PrecisePitch& source);
    // The voice mode of the mono voice (a refused law leaves it unchanged).
    void set_glide_law(const MonoSettings& mode, float graph_rate);
};

// The binary64 history of delayed connections: rings of mask + 1 values.
struct WideTransport {
    std::vector<double> history;
    std::uint64_t cursor = 0;
    std::uint64_t mask = 0;
};

// The transport of a timed wide layout: zeroed history, cursor 0.
WideTransport bind_wide_transport(const WideLayout& layout, const TransportMetadata& metadata);

struct Binary64Carrier {
    std::vector<double> wide_values;
    std::vector<double> wide_inputs;
    std::vector<float> scratch_inputs;
    std::vector<float> scratch_outputs;
    std::optional<WideTransport> wide_transport;
    PrecisePitch pitch;

    // The graph must be marked for the wide carrier ("compiled wide carrier
    // domain"); a timed layout needs transport metadata ("wide timing plan").
    static Binary64Carrier create(const ValidatedModularGraph& graph, const WideLayout& layout, float graph_rate);
    // Element by element into equal lengths.
    void copy_checkpoint(const Binary64Carrier& source);
    // Values, history and cursor to zero; the pitch reset.
    void reset();
};

// The binary64 gatherings: destination[i] for every input slot. A
// connected slot sums gain x source + offset (compensated: exactly, with
// error-free products and sums), then a non-finite sum is 0 and the others
// are clamped to [-1e6, 1e6]; an unconnected one takes its fallback.
void gather_wide_inputs_untimed(std::span<const InputSlot> slots, std::span<const double> values,
                                const WidePerformanceFrame& frame, std::span<double> destination, bool compensated);
// The timed form: a connection with a read delay d reads the history d
// lanes back, and so does a delayed gate fallback. `transport` may be
// absent only when no slot is connected or falls back to the gate.
void gather_wide_inputs(std::span<const InputSlot> slots, std::span<const double> values,
                        const WidePerformanceFrame& frame, std::span<double> destination, bool compensated,
                        const WideTransport* transport, const NodeTransport& reads, const TransportMetadata& metadata);

// A node that failed in a checked wide lane.
struct WideNodeFault {
    NodeId node;
    SourceRenderFailure cause;
};

// The stereo return at slot o of the wide values, rounded to binary32 (a
// range failure when o + 1 lies outside).
std::pair<float, float> wide_return_sample(std::span<const double> values, std::uint64_t o);

}  // namespace synth_core::modular
