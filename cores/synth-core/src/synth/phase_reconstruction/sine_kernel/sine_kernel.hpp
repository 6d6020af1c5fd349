// The packed sine kernel and the reconstructed sine and FM sources: the
// controls of the last 20 output samples rebuild the phase, phase
// modulation and amplitude over one output interval; the sine is read at 32
// sub-samples through a table of cubic segments, scaled by the amplitude and
// decimated back to one output sample.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dsp_core/memory.hpp"
#include "synth/phase_reconstruction/decimator/laws/decimator.hpp"
#include "synth/phase_reconstruction/interpolation/interpolation.hpp"

namespace synth_core::phase_reconstruction {

inline constexpr std::size_t sine_segment_count = 1024;

struct SineKernelTable {
    // Segment k covers the phases [k/1024, (k+1)/1024): c0 + c1 t + c2 t^2 + c3 t^3.
    double segments[sine_segment_count][4];
    KernelSimdLevel level;  // 2 needs AVX2 as well as AVX-512F

    static void build(SineKernelTable& destination);
    // Test hook: the same segments with a chosen level byte.
    static void build_at_level(SineKernelTable& destination, KernelSimdLevel level);
};

// 32 phases in turns to 32 sines; a non-finite phase gives 0.
void packed_sine(const double* phases, const SineKernelTable& table, double* out);
void packed_sine_avx(const double* phases, const SineKernelTable& table, double* out);
void packed_sine_avx512(const double* phases, const SineKernelTable& table, double* out);
// The form the table's level byte selects (the baseline where the processor
// lacks it).
void packed_sine_at_level(const double* phases, const SineKernelTable& table, double* out);

// The instrument's shared kernel set, one object.
struct ReconstructedPhasePlan {
    InterpolationKernels interpolation;
    SineKernelTable sine;
    DecimatorKernels decimator;
};

// Fills a plan in place (interpolation kernels, decimator kernels, sine
// table, in this order).
void build_reconstructed_phase_plan(ReconstructedPhasePlan& destination);
// The plan in a shared block charged to nothing.
dsp_core::SharedBacking make_reconstructed_phase_plan();
// The plan in a block paid for by `reservation`, which must hold exactly
// the block size of reconstructed_phase_plan_bytes (else the program stops).
dsp_core::SharedBacking make_reconstructed_phase_plan(dsp_core::SynthesisReservation reservation);

struct SourceHistoryEntry {
    double phase_modulation;  // radians, [-6.4e7, 6.4e7]
    double amplitude;         // [0, 4]
    double morph;             // [0, 1]
    double frequency;         // Hz, +-0.45 x rate
    double phase;             // turns at the start of the output sample, [0, 1)
    double increment;         // turns per output sample
};

inline constexpr std::size_t source_history_length = 20;

// One output sample's controls from the sine and wavetable sources.
struct SourceControls {
    double phase_modulation;
    float frequency;
    float amplitude;
    float morph;
};

// One output sample's controls from the native FM node.
struct WideSourceControls {
    double frequency;
    double phase_modulation;
    double amplitude;
    double morph;
};

// The per-voice kernel state of a reconstructed source.
struct SharedSourceState {
    dsp_core::SharedBacking plan;            // interpolation kernels and sine table
    dsp_core::SharedBacking decimator_plan;  // the same plan, for the decimator kernels
    std::unique_ptr<DecimatorState> decimator;
    double phase;
    std::array<SourceHistoryEntry, source_history_length> history;
    bool primed;
    float rate;

    // Rate: non-finite reads 48000, else clamped to [8000, 1536000]; phase =
    // start (non-finite 0) wrapped into [0, 1); everything else zero.
    static SharedSourceState allocate(dsp_core::SharedBacking plan, float rate, double start);
};

inline constexpr std::size_t reconstructed_phase_plan_bytes = sizeof(ReconstructedPhasePlan);
inline constexpr std::size_t shared_source_state_bytes = sizeof(SharedSourceState);
inline constexpr std::size_t decimator_state_bytes = sizeof(DecimatorState);
// The reservations are sized from these; each record holds at least its
// tables and rings.
static_assert(reconstructed_phase_plan_bytes >= sizeof(double) * (20 * 32 + 1024 * 4 + 16 + 64 + 1));
static_assert(decimator_state_bytes >= sizeof(double) * (4 * (128 + 32) + 512));
static_assert(shared_source_state_bytes >= sizeof(SourceHistoryEntry) * source_history_length);

// A phase in turns wrapped into [0, 1) the way the sources keep it.
double wrap_source_phase(double phase);

// A copy of a source's phase, history and primed flag (what a sample
// advances before it commits).
struct SourceHistoryState {
    double phase = 0.0;
    std::array<SourceHistoryEntry, source_history_length> history{};
    bool primed = false;
};

struct CardinalPolynomial;

struct SourceHistory {
    // Stores one sample's clamped controls (priming the whole history when it
    // is not primed) and returns the sample's phase increment.
    static double push(SharedSourceState& state, const SourceControls& controls, float rate);
    static double push(SourceHistoryState& state, const SourceControls& controls, float rate);
    // Pushes the controls into the copy, then builds the output interval's
    // trajectory: row j from entry j, the phases unwrapped around entry 9
    // (whose stored phase is kept), linear when all 20 stored increments
    // equal the new one exactly. Defined with the Moment20 source.
    static CardinalPolynomial trajectory(SourceHistoryState& copy, const SourceControls& controls, float rate);
    // The same with binary64 controls and bounds.
    static double push_wide(SharedSourceState& state, const WideSourceControls& controls, float rate);
};

struct SineKernelSource {
    static double render_frame(SharedSourceState& state, const SourceControls& controls);
    // phase = x (non-finite 0) wrapped; history, primed and decimator cleared.
    static void reset_phase(SharedSourceState& state, double phase);
};

struct ReconstructedFmSource {
    static double render_block(SharedSourceState& state, const WideSourceControls& controls);
};

// Whether all 20 stored increments equal `increment` exactly (the phase
// channel then takes the linear shortcut).
bool history_is_linear(const SharedSourceState& state, double increment);

// The 32 amplitude-scaled sines of the current interval (the part of a
// frame before decimation), for benchmarks and tests.
void reconstructed_subsamples(const SharedSourceState& state, double increment, double* out);

}  // namespace synth_core::phase_reconstruction
